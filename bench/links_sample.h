// Share links of the four kinds a provider serves, for the benchmarks that read
// them. A later `generation` changes every tenth server's address, as a provider's
// list changes between two fetches.
#pragma once

#include <string>

#include "base/base64.h"

namespace dorv::bench {

// Appends n links, each ending in a newline, and picks the kind by i % 4, so n = 5 gives vless,
// vmess, trojan, ss, vless. Nothing random is used, so equal arguments always give equal text.
inline std::string MixedLinks(int n, int generation = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The host changes only when generation > 0 and i % 10 == 0. Generation 1 gives
    // srv20-g1.example.com for i = 20, while i = 21 keeps srv21.example.com.
    std::string host = "srv" + std::to_string(i) +
                       (generation > 0 && i % 10 == 0 ? "-g" + std::to_string(generation) : "") + ".example.com";
    // Ports start at 1000 and wrap every 50000 servers, so i = 50003 gets 1003.
    std::string port = std::to_string(1000 + i % 50000);
    switch (i % 4) {
      case 0:
        out += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":" + port +
               "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.org&fp=chrome"
               "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#%E6%97%A5%E6%9C%AC%20" +
               std::to_string(i);
        break;
      case 1:
        // The whole JSON object is Base64-encoded after the scheme, with the port stored as a
        // string.
        out += "vmess://" + base::Base64Encode(R"({"v":"2","ps":"node )" + std::to_string(i) + R"(","add":")" + host +
                                               R"(","port":")" + port +
                                               R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0",)"
                                               R"("scy":"auto","net":"ws","type":"none","host":"cdn.example.com",)"
                                               R"("path":"/ray","tls":"tls","sni":"","alpn":"","fp":"chrome"})");
        break;
      case 2:
        out += "trojan://s3cr3t-pass@" + host + ":" + port + "?security=tls&type=grpc&serviceName=svc&sni=" + host +
               "#trojan%20" + std::to_string(i);
        break;
      default:
        // Only the method and password are Base64-encoded; the host and port stay readable after
        // the @.
        out += "ss://" + base::Base64Encode("chacha20-ietf-poly1305:pass" + std::to_string(i)) + "@" + host + ":" +
               port + "#ss%20" + std::to_string(i);
    }
    out += "\n";
  }
  return out;
}

}  // namespace dorv::bench
