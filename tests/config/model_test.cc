/*
 * Unit tests for the configuration model's derived values and normalization: settings defaults,
 * firewall mark parsing, profile endpoints, ALPN lists and certificate pins, rule labels, group
 * normalization with the JSON field layout, and generated IDs. Each test builds values in memory
 * and calls the model's methods directly, with no store involved.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace dorv::config {
namespace {

TEST(Settings, NormalizeFillsOnlyUnusableValues) {
  Settings s = DefaultSettings();
  // Normalize replaces values it cannot use, such as unknown names, empty strings or zero, but
  // keeps the rest as given: the negative SocksPort and the false AllowLAN stay.
  s.Mode = "Redirect";
  s.ActiveKind = "Group";
  s.DNSMode = "";
  s.TunMTU = 0;
  s.AllowLAN = false;
  s.SocksPort = -5;
  s.HTTPPort = 0;
  s.DNS = "";
  s.Normalize();
  EXPECT_EQ(s.Mode, "mixed");
  EXPECT_EQ(s.ActiveKind, "profile");
  EXPECT_EQ(s.DNSMode, "redirect");
  EXPECT_EQ(s.TunMTU, 8500);
  EXPECT_FALSE(s.AllowLAN);
  EXPECT_EQ(s.SocksPort, -5);
  EXPECT_EQ(s.HTTPPort, 10809);
  EXPECT_EQ(s.DNS, "1.1.1.1");
}

TEST(Settings, Marks) {
  struct Case {
    const char* fw;
    int value;
  };
  // Decimal, 0x, 0o, 0b and leading-zero octal all give 480, as do surrounding spaces and single
  // underscores between digits; zero, negatives, junk, a bare prefix, double underscores and
  // 4294967296 fall back to 480, while 0x100 and 1_000 are used as written.
  Case cases[] = {{"480", 480},      {"0x1e0", 480},  {"0o740", 480}, {"0b111100000", 480}, {"0740", 480},
                  {" 0x1_e0 ", 480}, {"0", 480},      {"-5", 480},    {"abc", 480},         {"", 480},
                  {"0x100", 256},    {"1_000", 1000}, {"0x_", 480},   {"1__0", 480},        {"4294967296", 480}};
  for (const auto& c : cases) {
    Settings s;
    s.FwMark = c.fw;
    EXPECT_EQ(s.MarkValue(), c.value) << c.fw;
  }
  Settings s;
  s.FwMark = "0x100";
  EXPECT_EQ(s.MarkHex(), "0x100");
  // The tun mark is the base mark plus 2: 0x100 gives 0x102, and the default mark 480, which is
  // 0x1e0, gives 0x1e2.
  EXPECT_EQ(s.MarkTunHex(), "0x102");
  EXPECT_EQ(DefaultSettings().MarkTunHex(), "0x1e2");
}

TEST(Profile, DerivedValues) {
  Profile p;
  p.Address = "2001:db8::1";
  p.Port = 443;
  // IPv6 addresses are bracketed before the port, and Label falls back to the endpoint when the
  // profile has no name.
  EXPECT_EQ(p.Endpoint(), "[2001:db8::1]:443");
  EXPECT_EQ(p.Label(), "[2001:db8::1]:443");
  // VerifiableName is empty for a bare IP address and returns the SNI once one is set.
  EXPECT_EQ(p.VerifiableName(), "");
  p.SNI = "example.com";
  EXPECT_EQ(p.VerifiableName(), "example.com");
  p.Address = "192.0.2.10";
  p.Port = 8443;
  EXPECT_EQ(p.Endpoint(), "192.0.2.10:8443");

  p.ALPN = "h2, h3,,http/1.1";
  p.Network = "tcp";
  // Empty entries are dropped, and h3 survives only when the network is quic.
  EXPECT_EQ(p.ALPNList(), (std::vector<std::string>{"h2", "http/1.1"}));
  p.Network = "quic";
  EXPECT_EQ(p.ALPNList(), (std::vector<std::string>{"h2", "h3", "http/1.1"}));

  std::string pairs;
  // Thirty-two colon-separated uppercase pairs normalize to 64 lowercase hex digits; 63 digits or
  // a non-hex character make the pin invalid, while a blank value counts as valid.
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("AB");
  p.PinnedCert = pairs;
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(p.PinnedCertHex(), want);
  p.PinnedCert = std::string(63, 'a');
  EXPECT_EQ(p.PinnedCertHex(), "");
  EXPECT_FALSE(p.PinnedCertValid());
  p.PinnedCert = std::string(63, 'a') + "g";
  EXPECT_FALSE(p.PinnedCertValid());
  p.PinnedCert = "  ";
  EXPECT_TRUE(p.PinnedCertValid());

  p.PinAuto = true;
  p.Security = "tls";
  p.SNI = "";
  // Auto-pinning is allowed with TLS and no SNI, and is refused once an SNI is set.
  EXPECT_TRUE(p.CanAutoPin());
  p.SNI = "example.com";
  EXPECT_FALSE(p.CanAutoPin());
}

TEST(Rule, LabelAndMatchers) {
  Rule r;
  r.ID = "r1";
  // Label uses the ID until a matcher exists, then a matcher, with a domain preferred over an IP;
  // only the geosite domain needs geo data.
  EXPECT_EQ(r.Label(), "r1");
  EXPECT_FALSE(r.HasMatcher());
  r.IPs = {"10.0.0.0/8"};
  EXPECT_EQ(r.Label(), "10.0.0.0/8");
  EXPECT_FALSE(r.NeedsGeoData());
  r.Domains = {"geosite:cn"};
  EXPECT_TRUE(r.NeedsGeoData());
  EXPECT_EQ(r.Label(), "geosite:cn");
}

TEST(Data, NormalizeGroupsAndJsonForm) {
  Data d = DefaultData();
  Group g;
  g.ID = "g1";
  g.Strategy = "LeastPing";
  d.Groups.push_back(g);
  d.Normalize();
  // Group normalization rewrites the strategy to its canonical spelling and fills in the default
  // probe URL and a 60s interval.
  EXPECT_EQ(d.Groups[0].Strategy, "leastPing");
  EXPECT_EQ(d.Groups[0].ProbeURL, DefaultProbeURL());
  EXPECT_EQ(d.Groups[0].ProbeInterval, "60s");

  base::Json j = base::ToJSON(d);
  // Null lists stay null in the JSON form, warnings are not written, and portal_port is left out
  // of the settings.
  EXPECT_TRUE(j["profiles"].is_null());
  EXPECT_TRUE(j["groups"][0]["members"].is_null());
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_FALSE(j["settings"].contains("portal_port"));
  std::string keys;
  for (auto it = j["settings"].begin(); it != j["settings"].end(); ++it) keys += it.key() + ",";
  // Settings keys come out in a fixed order, as the pinned prefix and suffix of the key list show.
  EXPECT_EQ(keys.substr(0, 48), "enabled,mode,active,active_kind,socks_port,http_");
  EXPECT_TRUE(base::HasSuffix(keys, "update_check,update_repo,bypass_ip,bypass_mac,"));
  EXPECT_EQ(keys.find("portal"), std::string::npos);

  Profile p;
  p.ID = "p1";
  p.Proto = "vless";
  // The profile keeps id, name, proto, address, port, network and security even when empty or
  // zero, and leaves out the other empty fields.
  EXPECT_EQ(base::DumpJSON(base::ToJSON(p)),
            R"({"id":"p1","name":"","proto":"vless","address":"","port":0,"network":"","security":""})");
}

TEST(NewID, PrefixAndHexDigits) {
  std::string id = NewID("p");
  // An ID is the prefix followed by eight lowercase hex digits, and two calls are expected to
  // differ.
  ASSERT_EQ(id.size(), 9u);
  EXPECT_EQ(id[0], 'p');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(NewID("g"), NewID("g"));
}

}  // namespace
}  // namespace dorv::config
