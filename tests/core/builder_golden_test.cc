// Rendered documents compared byte for byte with checked-in files. Run with
// DORV_UPDATE_GOLDEN=1 to rewrite the files after an intended change, then review
// the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "build_fixtures.h"
#include "core/builder.h"
#include "support/tempdir.h"

namespace dorv::core {
namespace {

using namespace fixtures;

// AllFeatures marked as probed, with a fixed version. Only the pinned-certificate case sets Caps
// to it.
Capabilities fullCore() {
  Capabilities c = AllFeatures();
  c.Version = "1.8.24";
  c.Probed = true;
  return c;
}

// name selects the golden file and labels failures. input builds a fresh BuildInput each time it
// is called.
struct GoldenCase {
  const char* name;
  std::function<BuildInput()> input;
};

// Built on the first call and kept for the life of the process. Each lambda starts from a fixture
// and changes only what its case is about.
const std::vector<GoldenCase>& cases() {
  static const std::vector<GoldenCase> all = {
      {"vless-reality",
       [] {
         auto p = profile("p1", "vless", "tcp", "reality");
         p.Flow = "xtls-rprx-vision";
         p.SpiderX = "/";
         return single(p);
       }},
      {"vmess-ws-tls-pinned",
       [] {
         auto p = profile("p2", "vmess", "ws", "tls");
         p.Address = "vmess.example.net";
         p.Mux = true;
         p.ALPN = "h2, h3,http/1.1";
         p.Fingerprint = "chrome";
         p.AllowInsecure = true;  // the pin wins
         p.PinnedCert =
             "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
         auto in = single(p);
         in.Caps = fullCore();
         // Only vmess.example.net resolves. Every other host gets an empty answer.
         in.Resolve = [](const std::string& host) { return host == "vmess.example.net" ? "203.0.113.9" : ""; };
         return in;
       }},
      {"trojan-grpc-system-dns",
       [] {
         auto p = profile("p3", "trojan", "grpc", "tls");
         p.HeaderType = "Multi";
         p.AllowInsecure = true;
         auto in = single(p);
         in.Settings->DNS = "system";
         in.Resolvers = {"127.0.0.1", "192.168.1.1", "10.0.0.1", "10.0.0.2"};
         // Bypass mixes prefixes with host bits set, padded and empty entries, an IPv6 prefix and
         // a duplicate of the LAN network, so the golden file records how each kind is written.
         in.Bypass = {"10.1.2.3/8", "192.168.1.7/24", " 203.0.113.5 ", "", "2001:db8::1/32", "192.168.1.0/24"};
         return in;
       }},
      {"shadowsocks-tcp-http-header",
       [] {
         auto p = profile("p4", "shadowsocks", "", "none");
         p.HeaderType = "HTTP";
         p.Host = "a.example,b.example";
         auto in = single(p);
         in.Settings->DNS = "8.8.8.8:53";
         return in;
       }},
      {"vless-xhttp-doh-known",
       [] {
         auto in = single(profile("p5", "vless", "xhttp", "tls"));
         in.Settings->DNS = "https://dns.google/dns-query";
         return in;
       }},
      {"vless-httpupgrade-doh-unknown",
       [] {
         auto in = single(profile("p6", "vless", "httpupgrade", "none"));
         in.Settings->DNS = "https://doh.example.net:8443/dns-query";
         in.Resolvers = {"192.168.1.1", "10.0.0.1"};
         return in;
       }},
      {"vmess-mkcp-dns-off",
       [] {
         auto p = profile("p7", "vmess", "mkcp", "none");
         p.HeaderType = "wechat-video";
         p.Seed = "kcp-seed";
         p.AlterID = 0;
         auto in = single(p);
         in.Settings->DNSMode = "off";
         auto r = rule("r1", "direct", {"bank.example"});
         auto bt = rule("r2", "block", {});
         bt.Protocols = {"bittorrent"};
         in.Rules = {r, bt};
         return in;
       }},
      {"trojan-h2-tun-nolan",
       [] {
         auto in = single(profile("p8", "trojan", "h2", "tls"));
         in.Settings->Mode = "tun";
         in.Settings->AllowLAN = false;
         in.Settings->IPv6 = true;
         in.Settings->LogLevel = "info";
         in.Settings->FwMark = "0x100";
         return in;
       }},
      {"vless-quic-rules-geodata",
       [] {
         auto in = single(profile("p9", "vless", "quic", "tls"));
         in.Geodata = true;
         // Padded entries, prefixed forms and the domain that r2 repeats record in the golden file
         // how such domains are written.
         auto direct = rule("r1", "direct", {"bank.example", " geosite:cn ", "full:pay.example"});
         auto direct2 = rule("r2", "direct", {"bank.example", "keyword:tax"}, {"geoip:cn"});
         auto fromClient = rule("r3", "direct", {"games.example"});
         fromClient.Sources = {"192.168.1.50"};  // client-scoped: not resolved locally
         auto block = rule("r4", "block", {}, {"203.0.113.0/24", " 198.51.100.9 "});
         block.Port = " 25,465-587 ";
         block.Network = "tcp";
         auto proxy = rule("r5", "proxy", {"video.example"});
         proxy.SourcePort = "1000-2000";
         auto off = rule("r6", "block", {"not valid at all/"});
         off.Enabled = false;  // disabled: neither checked nor written
         in.Rules = {direct, direct2, fromClient, block, proxy, off};
         return in;
       }},
  };
  return all;
}

// Returns fresh copies on each call. GroupPerStrategy calls it twice: once for the group's member
// IDs and once for the profiles themselves.
std::vector<config::Profile> members() {
  auto a = profile("m1", "vless", "ws", "tls");
  auto b = profile("m2", "vmess", "tcp", "none");
  auto c = profile("m3", "shadowsocks", "", "none");
  c.Address = "ss.example.net";
  return {a, b, c};
}

// Uses the working directory when DORV_SOURCE_DIR is unset. For example, "group-random" becomes
// ./tests/core/testdata/builder/group-random.json.
std::string goldenPath(const std::string& name) {
  const char* src = std::getenv("DORV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/core/testdata/builder/" + name + ".json";
}

// Makes two checks. First, Render must equal the general JSON writer with a two-space indent.
// Second, it must equal the checked-in file. Both sides get a trailing newline, so the files end
// with one. With DORV_UPDATE_GOLDEN set, the function writes the file and returns before reading
// it, so an update run cannot fail on a stale file.
void checkGolden(const std::string& name, const BuildInput& in) {
  auto c = Build(in);
  ASSERT_TRUE(c.ok()) << name << ": " << c.error().Message();
  std::string got = Render(*c) + "\n";
  EXPECT_EQ(got, base::DumpJSON(ToJSON(*c), 2) + "\n") << name;
  const std::string path = goldenPath(name);
  if (std::getenv("DORV_UPDATE_GOLDEN")) {
    ASSERT_FALSE(base::WriteFileAtomic(path, got, 0644, ".golden-"));
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want.ok()) << path << ": " << want.error().Message();
  EXPECT_EQ(got, *want) << "rendered document differs from " << path;
}

TEST(BuilderGolden, SingleProfiles) {
  for (const auto& c : cases()) checkGolden(c.name, c.input());
}

TEST(BuilderGolden, GroupPerStrategy) {
  // Produces one golden file per strategy, named group-<strategy>. Only leastPing also sets a
  // probe interval.
  for (const char* s : {"leastPing", "leastLoad", "balance", "random", "roundRobin"}) {
    auto in = grouped(group(s, members()), members());
    in.Rules = {rule("r1", "proxy", {"video.example"})};
    if (std::string(s) == "leastPing") in.Group->ProbeInterval = "30s";
    checkGolden(std::string("group-") + s, in);
  }
}

}  // namespace
}  // namespace dorv::core
