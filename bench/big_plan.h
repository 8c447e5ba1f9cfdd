// The capture plan the firewall benchmarks load: one LAN device, DNS redirected,
// one bypassed client and 10,000 bypass networks.
#pragma once

#include "base/strfmt.h"
#include "capture/plan.h"

namespace dorv::bench {

inline capture::Plan BigPlan(const char* mode, bool proxyRouter) {
  capture::Plan p;
  p.Mode = mode;
  p.LANDevices = {"br-lan"};
  p.LANCIDRs = {"192.168.1.1/24"};
  p.WANDevice = "eth1";
  p.TProxyPort = 12345;
  p.DNSPort = 15353;
  p.Mark = 480;
  p.MarkTun = 482;
  p.RedirectDNS = true;
  p.ProxyRouter = proxyRouter;
  p.BypassMACs = {"02:00:5e:10:00:02"};
  // 10,000 separate /24 networks (every other one, so none merge).
  for (int i = 0; i < 10000; i++) {
    int n = i * 2;
    p.BypassCIDRs.push_back(base::Sprintf("%d.%d.%d.0/24", 20 + n / 65536, (n / 256) % 256, n % 256));
  }
  return p;
}

}  // namespace dorv::bench
