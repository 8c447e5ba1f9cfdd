// Plans the capture tests start from.
#pragma once

#include "capture/plan.h"

namespace dorv::capture::test {

// Redirect mode on LAN devices br-lan and eth2 (router 192.168.1.1/24), WAN eth1,
// tunnel dorv0, ports 12345 and 15353, the default marks, DNS redirected.
inline Plan RedirectExample() {
  Plan p;
  p.Mode = "redirect";
  p.LANDevices = {"br-lan", "eth2"};
  p.LANCIDRs = {"192.168.1.1/24"};
  p.WANDevice = "eth1";
  p.TunDevice = "dorv0";
  p.TProxyPort = 12345;
  p.DNSPort = 15353;
  p.Mark = 480;
  p.MarkTun = 482;
  p.RedirectDNS = true;
  return p;
}

}  // namespace dorv::capture::test
