// Generated documents accepted by a real core: Debian's v2ray 4.34 behind the
// test-only `xray` shim (tests/support/v2ray-shim). That core lacks grpc, xhttp,
// httpupgrade and REALITY; those stay covered by the golden files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/runner.h"
#include "base/text.h"
#include "build_fixtures.h"
#include "core/builder.h"
#include "core/xray.h"
#include "support/tempdir.h"

namespace dorv::core {
namespace {

using namespace fixtures;

std::string shimPath() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "build/tests/support") + "/v2ray-shim/xray";
}

class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("v2ray").ok() || !base::LookPath("python3").ok())
      GTEST_SKIP() << "Debian's v2ray package (or python3) is not installed; `sh scripts/deps.sh test` as root "
                      "installs it";
    if (!base::PathExists(shimPath())) GTEST_SKIP() << "the xray shim was not built at " << shimPath();
  }

  // Renders, writes and has the core test the document; the core's output on failure.
  void expectAccepted(const std::string& name, const BuildInput& in) {
    auto c = Build(in);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Message();
    const std::string path = dir_ / (name + ".json");
    ASSERT_FALSE(base::WriteFileAtomic(path, Render(*c), 0600, ".xray-"));
    auto out = runner_.Run(shimPath(), {"run", "-c", path, "-test"});
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().Message();
    EXPECT_TRUE(base::Contains(*out, "Configuration OK")) << name << ":\n" << *out;
  }

  test::TempDir dir_;
  base::ExecRunner runner_;
};

TEST_F(RealCore, ShimSpeaksTheProgramInterface) {
  EXPECT_EQ(Version(runner_, shimPath()), "4.34.0");
  // A refused document is reported as refused, with the core's reason.
  const std::string bad = dir_ / "bad.json";
  test::WriteText(bad, R"({"outbounds":[{"protocol":"vless","settings":{"vnext":"x"}}]})");
  auto v = Validate(runner_, shimPath(), bad);
  EXPECT_EQ(v.verdict, Validation::Rejected);
  EXPECT_FALSE(v.reason.empty());
}

TEST_F(RealCore, AcceptsEveryProtocolOverEveryTransport) {
  for (const char* proto : {"vless", "vmess", "trojan", "shadowsocks"})
    for (const char* network : {"tcp", "ws", "kcp", "quic", "h2"})
      for (const char* security : {"none", "tls"}) {
        auto p = profile("p1", proto, network, security);
        if (std::string(network) == "kcp") {
          p.HeaderType = "wechat-video";
          p.Seed = "seed";
        }
        if (std::string(network) == "tcp") {
          p.HeaderType = "http";
          p.Host = "a.example,b.example";
        }
        if (std::string(network) == "quic") p.HeaderType = "srtp";
        if (std::string(security) == "tls") {
          p.ALPN = "h2,http/1.1";
          p.AllowInsecure = true;
        }
        auto in = single(p);
        in.Rules = {rule("r1", "direct", {"bank.example", "full:pay.example"}, {"203.0.113.0/24"})};
        expectAccepted(std::string(proto) + "-" + network + "-" + security, in);
      }
}

TEST_F(RealCore, AcceptsGroupsOfEveryStrategy) {
  std::vector<config::Profile> members = {profile("m1", "vless", "ws", "tls"), profile("m2", "vmess", "kcp", "none"),
                                          profile("m3", "trojan", "tcp", "tls"),
                                          profile("m4", "shadowsocks", "", "none")};
  for (const char* s : {"leastPing", "leastLoad", "balance", "random", "roundRobin"}) {
    auto in = grouped(group(s, members), members);
    in.Rules = {rule("r1", "proxy", {"video.example"}), rule("r2", "block", {}, {"198.51.100.0/24"})};
    expectAccepted(std::string("group-") + s, in);
  }
}

TEST_F(RealCore, AcceptsTheSettingsVariants) {
  struct Variant {
    const char* name;
    void (*edit)(BuildInput&);
  };
  const Variant variants[] = {
      {"dns-off", [](BuildInput& in) { in.Settings->DNSMode = "off"; in.Rules = {rule("r1", "direct", {"a.example"})}; }},
      {"tun-nolan", [](BuildInput& in) { in.Settings->Mode = "tun"; in.Settings->AllowLAN = false; in.Settings->IPv6 = true; }},
      {"system-dns", [](BuildInput& in) { in.Settings->DNS = "system"; in.Resolvers = {"192.168.1.1", "10.0.0.1"}; }},
      // A known resolver host ("hosts" with two addresses) is left to the golden files:
      // that core takes one address per host only.
      {"doh-unknown", [](BuildInput& in) { in.Settings->DNS = "https://doh.example.net/dns-query"; }},
      {"no-http", [](BuildInput& in) { in.Settings->HTTPPort = 0; in.Settings->LogLevel = "debug"; }},
  };
  for (const auto& v : variants) {
    auto in = single(profile("p1", "vmess", "ws", "tls"));
    v.edit(in);
    expectAccepted(v.name, in);
  }
}

}  // namespace
}  // namespace dorv::core
