/*
 * Unit tests for the builder. They cover the order in which Build reports the first problem in its
 * input, the DNS helpers that choose resolver targets and bootstrap addresses, outbound
 * construction against a probed core that lacks features, server address resolution, and the
 * rendered text. Most cases are tables run in a loop over a fresh fixture input, where an empty
 * expected message means the build succeeds. The internal helpers are called directly, while Build
 * and Render check the whole path.
 */
#include "core/builder.h"

#include <gtest/gtest.h>

#include "build_fixtures.h"
#include "core/builder_internal.h"
#include "core/outbound.h"

namespace dorv::core {
namespace {

using namespace fixtures;
using namespace internal;
using Strings = std::vector<std::string>;

// Reduces the result to its message so tables can compare one string. A successful build gives the
// empty string.
std::string buildError(const BuildInput& in) {
  auto c = Build(in);
  return c.ok() ? "" : c.error().Message();
}

// Each case breaks the valid fixture in one or more ways and expects the first message Build
// reaches. Cases with two faults therefore fix which check runs first.
TEST(Build, RefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(BuildInput&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"no settings",
       [](BuildInput& in) {
         // With both settings and profile removed, the settings message must win, so settings are
         // checked before the profile.
         in.Settings.reset();
         in.Profile.reset();
       },
       "no settings given"},
      {"nothing to connect", [](BuildInput& in) { in.Profile.reset(); }, "no profile or group given"},
      {"profile unchanged", [](BuildInput& in) { in.Profile->Port = 0; }, "invalid port 0"},
      {"group invalid",
       [](BuildInput& in) {
         // The valid profile p1 is still set, yet the group's unknown strategy is reported, so a
         // group is checked even alongside a profile.
         in.Group = group("random", {profile("m1", "vless", "tcp", "none")});
         in.Group->Strategy = "fastest";
       },
       "unknown strategy \"fastest\""},
      {"group without usable members",
       [](BuildInput& in) {
         in.Profile.reset();
         // The group names m1 but Members stays empty, so none of its references resolve.
         in.Group = group("random", {profile("m1", "vless", "tcp", "none")});
       },
       "group Pool has no usable members: every profile it referenced is gone"},
      {"group named by id",
       [](BuildInput& in) {
         in.Profile.reset();
         in.Group = group("random", {profile("m1", "vless", "tcp", "none")});
         // With an empty name, the message falls back to the group ID g1.
         in.Group->Name = "";
       },
       "group g1 has no usable members: every profile it referenced is gone"},
      {"member wrapped",
       [](BuildInput& in) {
         auto bad = profile("m2", "vmess", "tcp", "none");
         bad.UUID = "";
         in.Members = {profile("m1", "vless", "tcp", "none"), bad};
         in.Group = group("random", in.Members);
       },
       "group Pool, member Server m2: vmess profile needs a uuid"},
      {"enabled rule unchanged", [](BuildInput& in) { in.Rules = {rule("r1", "direct", {"10.0.0.1"})}; },
       "rule \"Rule r1\": \"10.0.0.1\" is an address, not a domain; put it in the addresses field instead"},
      {"geodata asked", [](BuildInput& in) { in.Rules = {rule("r1", "direct", {"geosite:cn"})}; },
       "rule \"Rule r1\" uses a geosite/geoip list, but the geo data files are not installed; install xray-geodata "
       "or use plain domains and addresses"},
      {"member before rule",
       [](BuildInput& in) {
         // The invalid rule is ignored in favour of the bad member, so members are checked before
         // rules.
         auto bad = profile("m1", "trojan", "tcp", "none");
         bad.Password = "";
         in.Members = {bad};
         in.Group = group("random", in.Members);
         in.Rules = {rule("r1", "direct", {"10.0.0.1"})};
       },
       "group Pool, member Server m1: trojan profile needs a password"},
      {"disabled rule skipped",
       [](BuildInput& in) {
         // A disabled rule with an unknown action still lets the build succeed.
         auto r = rule("r1", "nonsense", {});
         r.Enabled = false;
         in.Rules = {r};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh valid input per case, so no edit carries over to the next case.
    auto in = single(profile("p1", "vless", "tcp", "none"));
    c.edit(in);
    EXPECT_EQ(buildError(in), c.want) << c.name;
  }
}

TEST(Build, DNSPieces) {
  EXPECT_EQ(localResolvers({"127.0.0.1", " ", "localhost", "dns.example", "::1", "2001:db8::53", " 192.168.1.1 ",
                            "10.0.0.1", "10.0.0.2"}),
            (Strings{"192.168.1.1", "10.0.0.1"}));
  EXPECT_TRUE(localResolvers({"127.0.0.53"}).empty());

  struct Case {
    const char* dns;
    const char* target;
    const char* host;
  };
  // dnsTarget: empty and system use the first local resolver, and schemes and numeric ports are
  // stripped. Brackets around an IPv6 address are removed except in the https form, and a
  // non-numeric suffix like ":x" is kept. resolverHost is non-empty only for a host name in https,
  // tls, quic or h2c form.
  const Case cases[] = {
      {"", "192.168.1.1", ""},
      {" system ", "192.168.1.1", ""},
      {"8.8.8.8", "8.8.8.8", ""},
      {"8.8.8.8:53", "8.8.8.8", ""},  // the port would make the core read a host name
      {"tcp://9.9.9.9:5353", "9.9.9.9", ""},
      {"udp://[2001:db8::53]:53", "2001:db8::53", ""},
      {"dns.example:x", "dns.example:x", ""},
      {"https://dns.google/dns-query", "dns.google", "dns.google"},
      {"https://doh.example:8443/q", "doh.example", "doh.example"},
      {"tls://dns.example", "dns.example", "dns.example"},
      {"quic://dns.example", "dns.example", "dns.example"},
      {"h2c://dns.example/q", "dns.example", "dns.example"},
      {"https+local://dns.example/q", "dns.example", ""},  // not a bootstrapped form
      {"https://1.1.1.1/dns-query", "1.1.1.1", ""},
      {"https://[2001:db8::1]/dns-query", "[2001:db8::1]", ""},
      {"tcp://dns.example", "dns.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsTarget(c.dns, {"192.168.1.1"}), c.target) << c.dns;
    EXPECT_EQ(resolverHost(c.dns), c.host) << c.dns;
  }
  // With no local resolver, system falls back to 1.1.1.1.
  EXPECT_EQ(dnsTarget("system", {}), "1.1.1.1");

  // A known DoH host maps to fixed addresses. An unknown one gives nullptr.
  ASSERT_NE(knownResolver("dns.google"), nullptr);
  EXPECT_EQ(*knownResolver("dns.google"), (Strings{"8.8.8.8", "8.8.4.4"}));
  EXPECT_EQ(knownResolver("doh.example"), nullptr);
}

TEST(Build, SystemDNSWithoutResolversFallsBack) {
  auto in = single(profile("p1", "vless", "tcp", "none"));
  in.Settings->DNS = "system";
  in.Resolvers = {"127.0.0.1", "fe80::1"};
  auto c = Build(in);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->DNS.has_value());
  ASSERT_EQ(c->DNS->Servers.size(), 1u);
  EXPECT_EQ(std::get<std::string>(c->DNS->Servers[0]), "tcp://1.1.1.1");
  EXPECT_EQ(c->Inbounds.back().Settings["address"], "1.1.1.1");

  // An unknown DoH host with no local resolver is bootstrapped through the default.
  in.Settings->DNS = "https://doh.example/q";
  c = Build(in);
  ASSERT_TRUE(c.ok());
  // The first server answers only full:doh.example and sets SkipFallback, so only the lookup of
  // the DoH host itself goes to 1.1.1.1.
  const auto& first = std::get<DNSServer>(c->DNS->Servers[0]);
  EXPECT_EQ(first.Address, "1.1.1.1");
  EXPECT_EQ(first.Domains, Strings{"full:doh.example"});
  EXPECT_TRUE(first.SkipFallback);
}

// A probed core with every feature flag false, so each feature check refuses.
Capabilities oldCore() {
  Capabilities c;  // every feature missing
  c.Version = "25.1.1";
  c.Probed = true;
  return c;
}

// Each profile is built twice. Against oldCore it must give the listed message. Through Build with
// Caps left unset it must succeed, except for the malformed pin, which is refused whatever the
// core.
TEST(Outbound, RefusalsOfMissingFeatures) {
  struct Case {
    const char* name;
    std::function<void(config::Profile&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"bad pin",
       [](config::Profile& p) {
         p.Security = "tls";
         p.PinnedCert = "abc";
       },
       "pinned_cert on this profile is not a SHA-256 digest: \"abc\". It must be 64 hex characters (the AA:BB: form "
       "openssl prints is fine). Run `dorv fetch-cert p1` to fill it in from the server itself"},
      {"pin unsupported",
       [](config::Profile& p) {
         p.Security = "tls";
         p.PinnedCert = std::string(64, 'a');
       },
       "this profile pins a certificate, which core 25.1.1 does not support (pinnedPeerCertSha256 is unknown to it). "
       "Upgrade the core, or clear pinned_cert and set allow_insecure instead"},
      {"insecure removed",
       [](config::Profile& p) {
         p.Security = "tls";
         p.AllowInsecure = true;
       },
       "this profile sets allowInsecure, which core 25.1.1 has removed. Pin the server's certificate instead: run "
       "`dorv fetch-cert p1` on this device, which records the certificate the server presents and turns "
       "allowInsecure off"},
      {"kcp seed",
       [](config::Profile& p) {
         p.Network = "mkcp";
         p.Seed = "s";
       },
       "this profile uses the mKCP header/seed options, which core 25.1.1 has removed; ask the server operator for a "
       "current link"},
      {"kcp header",
       [](config::Profile& p) {
         p.Network = "kcp";
         p.HeaderType = "srtp";
       },
       "this profile uses the mKCP header/seed options, which core 25.1.1 has removed; ask the server operator for a "
       "current link"},
      {"quic", [](config::Profile& p) { p.Network = "quic"; },
       "this profile uses the QUIC transport, which core 25.1.1 has removed in favour of XHTTP; ask the server "
       "operator for a current link"},
      {"h2", [](config::Profile& p) { p.Network = "http"; },
       "this profile uses the HTTP/2 transport, which core 25.1.1 has removed in favour of XHTTP; ask the server "
       "operator for a current link"},
      {"security decided first",
       [](config::Profile& p) {
         // Security and transport are both unsupported here, and the allowInsecure message shows
         // that security is checked first.
         p.Network = "quic";
         p.Security = "tls";
         p.AllowInsecure = true;
       },
       "this profile sets allowInsecure, which core 25.1.1 has removed. Pin the server's certificate instead: run "
       "`dorv fetch-cert p1` on this device, which records the certificate the server presents and turns "
       "allowInsecure off"},
      {"mkcp without header or seed",
       [](config::Profile& p) {
         p.Network = "mkcp";
         // A header type of none, in any case and padded with spaces, counts as no header, so
         // plain mkcp is still accepted by the old core.
         p.HeaderType = " None ";
       },
       ""},
      {"pin wins over insecure",
       [](config::Profile& p) {
         p.Security = "tls";
         p.AllowInsecure = true;
         // With both options set, only the pin is reported, as in the golden case where the pin
         // wins.
         p.PinnedCert = std::string(64, 'b');
       },
       "this profile pins a certificate, which core 25.1.1 does not support (pinnedPeerCertSha256 is unknown to it). "
       "Upgrade the core, or clear pinned_cert and set allow_insecure instead"},
  };
  for (const auto& c : cases) {
    auto p = profile("p1", "vless", "tcp", "none");
    c.edit(p);
    // 480 is the socket mark, which appears as sockopt.mark in SettingsEdges. nullptr means there
    // is no resolver, so the address stays as written.
    auto o = buildProxyOutbound(p, "proxy", 480, oldCore(), nullptr);
    EXPECT_EQ(o.ok() ? "" : o.error().Message(), c.want) << c.name;
    // An unprobed core is trusted with everything.
    auto in = single(p);
    EXPECT_EQ(buildError(in), std::string(c.name) == "bad pin" ? c.want : "") << c.name;
  }
}

// A core that supports pinned certificates and nothing else.
TEST(Outbound, SettingsEdges) {
  Capabilities pinOnly = oldCore();
  pinOnly.PinnedCert = true;
  auto p = profile("p1", "vless", "ws", "tls");
  p.AllowInsecure = true;
  // Spaces and colons are expected to be stripped and the digits lowercased. Here "AB:cd" plus 60
  // zeros becomes "abcd" plus 60 zeros, which is 64 hex digits. The pin also turns AllowInsecure
  // off.
  p.PinnedCert = " AB:cd" + std::string(60, '0') + " ";
  auto o = buildProxyOutbound(p, "proxy", 480, pinOnly, nullptr);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->StreamSettings->TLSSettings->PinnedPeerCertSha256, "abcd" + std::string(60, '0'));
  EXPECT_FALSE(o->StreamSettings->TLSSettings->AllowInsecure);
  EXPECT_EQ(o->StreamSettings->WSSettings->HeartbeatPeriod, 0);  // the probed core lacks it

  // REALITY without any name: no serverName, the default fingerprint.
  auto r = profile("p2", "vless", "tcp", "reality");
  r.SNI = "";
  // A mark of 0 leaves sockopt out entirely, unlike the 480 used further down.
  auto ro = buildStream(r, 0, oldCore());
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(
      ToJSON(*ro).dump(),
      R"({"network":"tcp","security":"reality","realitySettings":{"fingerprint":"chrome","publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLXm5ho","shortId":"6ba85179e30d4fc2"}})");

  // Empty network: plain tcp, nothing else.
  auto plain = profile("p3", "trojan", "", "");
  auto po = buildStream(plain, 480, oldCore());
  ASSERT_TRUE(po.ok());
  EXPECT_EQ(ToJSON(*po).dump(), R"({"network":"tcp","security":"none","sockopt":{"mark":480}})");

  // vmess writes alterId 0; vless writes encryption "none" and no flow.
  auto vm = buildProxyOutbound(profile("p4", "vmess", "", ""), "proxy", 1, oldCore(), nullptr);
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->Settings["vnext"][0]["users"][0].dump(),
            R"({"alterId":0,"id":"2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21","security":"auto"})");
  auto vl = buildProxyOutbound(profile("p5", "vless", "", ""), "proxy", 1, oldCore(), nullptr);
  ASSERT_TRUE(vl.ok());
  EXPECT_EQ(vl->Settings["vnext"][0]["users"][0].dump(),
            R"({"encryption":"none","id":"2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21"})");
}

// Counts lookups so the test can show that literal addresses skip the resolver.
TEST(Outbound, ServerAddressResolution) {
  int calls = 0;
  Resolver resolve = [&](const std::string& host) {
    ++calls;
    return host == "known.example" ? std::string("203.0.113.4") : std::string();
  };
  auto p = profile("p1", "vless", "", "");
  p.Address = "known.example";
  EXPECT_EQ(serverAddress(p, resolve), "203.0.113.4");
  // An unresolved host keeps the written address instead of failing.
  p.Address = "unknown.example";
  EXPECT_EQ(serverAddress(p, resolve), "unknown.example");
  EXPECT_EQ(serverAddress(p, nullptr), "unknown.example");
  // Reset so only the lookups of the two literals below are counted.
  calls = 0;
  for (const char* literal : {"198.51.100.1", "2001:db8::2"}) {
    p.Address = literal;
    EXPECT_EQ(serverAddress(p, resolve), literal);
  }
  EXPECT_EQ(calls, 0);  // literals are never looked up

  // The TLS name stays the profile's own address, not the resolved one.
  auto t = profile("p2", "trojan", "", "tls");
  t.SNI = "";
  t.Address = "known.example";
  auto o = buildProxyOutbound(t, "proxy", 480, AllFeatures(), resolve);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Settings["servers"][0]["address"], "203.0.113.4");
  EXPECT_EQ(o->StreamSettings->TLSSettings->ServerName, "known.example");
}

TEST(Render, TwoSpaceIndentAndSafeText) {
  auto p = profile("p1", "vless", "ws", "none");
  p.Path = "/a<b>&c\xff";
  auto c = Build(single(p));
  ASSERT_TRUE(c.ok());
  std::string text = Render(*c);
  // rfind starting at position 0 serves as a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"log\": {\n    \"loglevel\": \"warning\",", 0), 0u);
  EXPECT_NE(text.find(R"("path": "/a\u003cb\u003e\u0026c\ufffd")"), std::string::npos);
  EXPECT_EQ(text, base::DumpJSON(ToJSON(*c), 2));  // the fast path writes what the general writer does
}

}  // namespace
}  // namespace dorv::core
