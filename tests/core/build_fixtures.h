// Inputs shared by the builder tests: a settings record, profiles of each protocol
// and groups, all with fixed values so the rendered documents are stable.
#pragma once

#include <string>
#include <vector>

#include "config/model.h"
#include "core/builder.h"

namespace dorv::core::fixtures {

// Starts from DefaultSettings, sets UpdateRepo and calls Normalize last, so the normalization also
// sees the changed field.
inline config::Settings settings() {
  config::Settings s = config::DefaultSettings();
  s.UpdateRepo = "owner/name";
  s.Normalize();
  return s;
}

// Fills only the fields that the protocol, security and transport use. For example, profile("p3",
// "trojan", "grpc", "tls") gets Password, SNI edge.example.net and ServiceName "svc", but no UUID,
// Path or PublicKey. Tests that need a missing or broken field change it afterwards.
inline config::Profile profile(const std::string& id, const std::string& proto, const std::string& network,
                               const std::string& security) {
  config::Profile p;
  p.ID = id;
  p.Name = "Server " + id;
  p.Proto = proto;
  p.Address = "198.51.100.7";
  p.Port = 443;
  p.Network = network;
  p.Security = security;
  if (proto == "vless" || proto == "vmess") p.UUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
  if (proto == "trojan" || proto == "shadowsocks") p.Password = "secret-pass";
  if (proto == "shadowsocks") p.Method = "aes-128-gcm";
  if (security == "tls") p.SNI = "edge.example.net";
  if (security == "reality") {
    p.SNI = "www.example.com";
    p.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLXm5ho";
    p.ShortID = "6ba85179e30d4fc2";
  }
  // These four transports get the same Path and Host. tcp, mkcp, quic, grpc and an empty network
  // get neither.
  if (network == "ws" || network == "h2" || network == "xhttp" || network == "httpupgrade") {
    p.Path = "/tunnel";
    p.Host = "edge.example.net";
  }
  if (network == "grpc") p.ServiceName = "svc";
  return p;
}

// Members holds only profile IDs, so callers also pass the same profiles as BuildInput.Members.
// ProbeURL is set after Normalize, so Normalize cannot replace it.
inline config::Group group(const std::string& strategy, const std::vector<config::Profile>& members) {
  config::Group g;
  g.ID = "g1";
  g.Name = "Pool";
  g.Strategy = strategy;
  for (const auto& m : members) g.Members.push_back(m.ID);
  g.Normalize();
  g.ProbeURL = "https://health.example/generate_204";
  return g;
}

// Rules start enabled. ips defaults to none, so a domain-only rule needs one argument fewer.
inline config::Rule rule(const std::string& id, const std::string& action, std::vector<std::string> domains,
                         std::vector<std::string> ips = {}) {
  config::Rule r;
  r.ID = id;
  r.Name = "Rule " + id;
  r.Enabled = true;
  r.Action = action;
  r.Domains = std::move(domains);
  r.IPs = std::move(ips);
  return r;
}

// A single-profile input with a LAN network, one WAN resolver and no geodata.
inline BuildInput single(const config::Profile& p) {
  BuildInput in;
  in.Profile = p;
  in.Settings = settings();
  in.Bypass = {"192.168.1.0/24"};
  in.Resolvers = {"192.168.1.1"};
  in.Geodata = false;
  return in;
}

// Uses the same LAN network, resolver and geodata choice as single, but sets a group and its
// member profiles instead of a Profile.
inline BuildInput grouped(const config::Group& g, const std::vector<config::Profile>& members) {
  BuildInput in;
  in.Group = g;
  in.Members = members;
  in.Settings = settings();
  in.Bypass = {"192.168.1.0/24"};
  in.Resolvers = {"192.168.1.1"};
  in.Geodata = false;
  return in;
}

}  // namespace dorv::core::fixtures
