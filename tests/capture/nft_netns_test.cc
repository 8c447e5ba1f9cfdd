// The nftables backend against the real kernel, inside network namespaces each test
// makes and removes. Needs root and the nft and ip programs.
#include <gtest/gtest.h>

#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/nft.h"
#include "capture/plans.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using dorv::test::Netns;

// Root is needed for namespaces, ip builds and inspects them, and the backend loads its rules with
// nft, so a test can run only when all three are present.
bool HaveTools() {
  return dorv::test::IsRoot() && base::LookPath("nft").ok() && base::LookPath("ip").ok();
}
// The trailing static_assert(true) makes each use end with a semicolon like an ordinary statement,
// without leaving a stray empty statement.
#define REQUIRE_KERNEL_LAB()                                                               \
  if (!HaveTools()) GTEST_SKIP() << "needs root and the nft and ip programs (namespaces)"; \
  static_assert(true)

using test::BasePlan;

// A failed listing comes back as "error: " and the message, so it can never compare equal to an
// empty ruleset or to an earlier listing.
std::string Ruleset(Netns& ns) {
  auto r = ns.Exec("nft", {"list", "ruleset"});
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST(NftKernel, EveryPlanLoadsInstallsAndReverts) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nft");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  NftBackend nft(&ns.runner());

  // A clean namespace: nothing installed, and reverting nothing succeeds.
  EXPECT_FALSE(nft.Installed());
  // Someone else's table with a similar name is not ours.
  ASSERT_TRUE(ns.Exec("nft", {"add", "table", "ip", "dorvx"}).ok());
  EXPECT_FALSE(nft.Installed());
  ASSERT_TRUE(ns.Exec("nft", {"delete", "table", "ip", "dorvx"}).ok());
  EXPECT_FALSE(nft.Revert());
  EXPECT_FALSE(nft.Installed());

  int combos = 0;
  // Each mode gets 32 variants from five bits: 1 turns on DNS redirection, 2 router capture, 4
  // QUIC blocking, 8 two bypassed MACs, and 16 drops the LAN devices and networks. That makes 3 ×
  // 32 = 96 loads, which the count at the end checks.
  for (const char* mode : {"redirect", "mixed", "tun"})
    for (int bits = 0; bits < 32; bits++) {
      Plan p = BasePlan();
      p.Mode = mode;
      p.RedirectDNS = bits & 1;
      p.ProxyRouter = bits & 2;
      p.BlockQUIC = bits & 4;
      if (bits & 8) p.BypassMACs = {"02:00:5e:10:00:02", "02:00:5e:10:00:03"};
      if (bits & 16) {
        p.WANDevice = "eth1";  // no LAN device: everything but the WAN side is captured
      } else {
        p.LANDevices = {"br-lan", "eth2"};
        p.LANCIDRs = {"192.168.1.1/24", "10.8.0.1/16"};
        p.WANDevice = "eth1";
      }
      // A network and a bare address together, so every variant loads both forms into the bypass
      // set.
      p.BypassCIDRs = {"203.0.113.0/24", "198.51.100.7"};
      SCOPED_TRACE(base::Sprintf("mode %s, variant %d", mode, bits));
      base::Error e = nft.Apply(p);
      ASSERT_FALSE(e) << e.Message();
      EXPECT_TRUE(nft.Installed());
      // Variants 0, 8, 16 and 24 (DNS, router and QUIC bits all clear) are loaded twice in each
      // mode, so the second load lands on a table that is already installed.
      if (bits % 8 == 0) {
        // Loading over an installed table replaces it.
        e = nft.Apply(p);
        ASSERT_FALSE(e) << e.Message();
        EXPECT_TRUE(nft.Installed());
      }
      // Reverting after every variant means each Apply, apart from the repeated ones, starts from
      // an empty namespace.
      EXPECT_FALSE(nft.Revert());
      EXPECT_FALSE(nft.Installed());
      combos++;
    }
  EXPECT_EQ(combos, 96);
  // An empty listing after all 96 loads shows that none of them left a table behind.
  EXPECT_EQ(Ruleset(ns), "");
}

// Routing for table 181 may be left over with several fwmarks. Revert must remove all three pref
// 181 rules and flush the table's local route, while the pref 182 rule, which is not the
// backend's, stays.
TEST(NftKernel, RevertRemovesStaleRoutingOfTable181) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nftrt");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  ASSERT_FALSE(ns.Ip({"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "181"}));
  for (const char* mark : {"0x1", "0x2", "0x3"})
    ASSERT_FALSE(ns.Ip({"rule", "add", "pref", "181", "fwmark", mark, "lookup", "181"}));
  ASSERT_FALSE(ns.Ip({"rule", "add", "pref", "182", "fwmark", "0x4", "lookup", "182"}));

  NftBackend nft(&ns.runner());
  EXPECT_FALSE(nft.Revert());
  auto rules = ns.Exec("ip", {"rule", "show"});
  ASSERT_TRUE(rules.ok());
  // ip rule show prefixes each rule with its preference and a colon, so no "181:" means all three
  // rules went.
  EXPECT_FALSE(base::Contains(*rules, "181:")) << *rules;
  EXPECT_TRUE(base::Contains(*rules, "182:")) << *rules;
  auto routes = ns.Exec("ip", {"route", "show", "table", "181"});
  // Listing a table with no routes can fail or print nothing, and both count as flushed.
  EXPECT_TRUE(!routes.ok() || base::Trim(*routes).empty()) << *routes;
}

// A good plan is installed first and its listing kept. Each bad plan must then fail with the
// expected text and leave the listing byte for byte the same.
TEST(NftKernel, RefusedOrFailedPlansLeaveTheInstalledRulesAlone) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nftbad");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  NftBackend nft(&ns.runner());
  Plan good = BasePlan();
  good.LANDevices = {"br-lan"};
  good.LANCIDRs = {"192.168.1.1/24"};
  ASSERT_FALSE(nft.Apply(good));
  const std::string before = Ruleset(ns);
  ASSERT_TRUE(base::Contains(before, "table ip dorv")) << before;

  struct Case {
    const char* name;
    void (*change)(Plan&);
    const char* want;
  };
  // These values, pasted into the ruleset text, would end a set or a quoted string and add
  // commands of their own. The first four are refused with the backend's own messages; the last is
  // refused by nft.
  const Case cases[] = {
      {"bypass entry that closes the set", [](Plan& p) { p.BypassCIDRs = {"1.2.3.4 } ; flush ruleset"}; },
       "the bypass_ip entry \"1.2.3.4 } ; flush ruleset\" is not an IPv4 address or network"},
      {"device name with a quote",
       [](Plan& p) {
         p.LANDevices = {"br-lan", "x\" } return; flush ruleset; add table ip y {"};
       },
       "the LAN device \"x\\\" } return; flush ruleset; add table ip y {\" is not a valid device name"},
      {"wan device with a quote",
       [](Plan& p) {
         // With no LAN device the WAN device goes into the device guard, so its bad value must be
         // refused too.
         p.LANDevices.clear();
         p.WANDevice = "eth1\" accept";
       },
       "correct the wan_device setting"},
      {"mac that closes the set", [](Plan& p) { p.BypassMACs = {"02:00:5e:10:00:02 } ; flush ruleset ; set x {"}; },
       "the bypass_mac entry"},
      // Values that pass the checks but that nft itself refuses: the load fails whole.
      {"port out of range", [](Plan& p) { p.TProxyPort = 70000; }, "nft: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = good;
    c.change(p);
    base::Error e = nft.Apply(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::Contains(e.Message(), c.want)) << e.Message();
    EXPECT_EQ(Ruleset(ns), before);
  }
  // The failure message ends with the exact text handed to nft, after a "--- ruleset ---" line, so
  // the rule nft complains about can be found.
  Plan p = good;
  p.TProxyPort = 70000;
  std::string msg = nft.Apply(p).Message();
  EXPECT_TRUE(base::Contains(msg, "\n--- ruleset ---\n" + NftRuleset(p))) << msg;
}

}  // namespace
}  // namespace dorv::capture
