// Plans the capture tests start from.
#pragma once

#include "capture/plan.h"

namespace dorv::capture::test {

inline constexpr int kTProxyPort = 12345;
inline constexpr int kDNSPort = 15353;

// Redirect mode, tunnel dorv0, ports 12345 and 15353 and the default marks; no
// devices or networks yet.
inline Plan BasePlan() {
  Plan p;
  p.Mode = "redirect";
  p.TunDevice = "dorv0";
  p.TProxyPort = kTProxyPort;
  p.DNSPort = kDNSPort;
  p.Mark = 480;
  p.MarkTun = 482;
  return p;
}

// The base plan on LAN devices br-lan and eth2 (router 192.168.1.1/24) and WAN eth1,
// with DNS redirected.
inline Plan RedirectExample() {
  Plan p = BasePlan();
  p.LANDevices = {"br-lan", "eth2"};
  p.LANCIDRs = {"192.168.1.1/24"};
  p.WANDevice = "eth1";
  p.RedirectDNS = true;
  return p;
}

}  // namespace dorv::capture::test
