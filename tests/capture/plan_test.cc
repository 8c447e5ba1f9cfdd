/*
 * Unit tests for capture plans and the backend helpers. They cover how a Plan merges and
 * normalizes its bypass networks, LAN router addresses and MAC lists, and how marks are printed.
 * They also cover which addresses, MACs and device names the validators accept, and how Check
 * names a bad value together with its setting. The rest check how New picks a backend from the
 * firewall kind, and how the list and command helpers behave against a fake runner. Each test
 * builds its own Plan, Env or FakeRunner, so no state is shared between them.
 */
#include "capture/plan.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "capture/backend.h"
#include "capture/env.h"
#include "capture/valid.h"
#include "support/fakerunner.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

TEST(Plan, AllBypassKeepsReservedFirstThenLanThenSettingWithoutRepeats) {
  Plan p;
  p.LANCIDRs = {" 192.168.1.1/24 ", "", "10.0.0.0/8"};
  p.BypassCIDRs = {"203.0.113.9", "  ", "192.168.1.1/24", "203.0.113.9", "198.51.100.0/24"};
  Strings want = ReservedRanges();
  want.insert(want.end(), {"192.168.1.1/24", "203.0.113.9", "198.51.100.0/24"});
  EXPECT_EQ(p.AllBypass(), want);
  EXPECT_EQ(ReservedRanges().size(), 11u);
  EXPECT_EQ(ReservedRanges().front(), "0.0.0.0/8");
  EXPECT_EQ(ReservedRanges().back(), "240.0.0.0/4");
}

TEST(Plan, RouterAddrsTakeIPv4AddressesOfLanNetworks) {
  Plan p;
  p.LANCIDRs = {"192.168.1.1/24", " 10.1.1.1 ", "0.0.0.0/0", "fd00::1/64",
                "192.168.1.1/16", "junk/24",    "",          "172.16.0.1/12"};
  EXPECT_EQ(p.RouterAddrs(), (Strings{"192.168.1.1", "10.1.1.1", "172.16.0.1"}));
}

// Hyphens become colons, letters are lowered and blanks dropped. Both spellings of
// 02:00:5e:10:00:02 collapse into one entry, in first-seen order.
TEST(Plan, MACsAreWrittenTheWayTheToolsTakeThem) {
  Plan p;
  p.BypassMACs = {" 02-00-5E-10-00-02 ", "", "02:00:5e:10:00:02", "AA:BB:CC:DD:EE:FF"};
  EXPECT_EQ(p.MACs(), (Strings{"02:00:5e:10:00:02", "aa:bb:cc:dd:ee:ff"}));
}

// 480 is 0x1e0 and 482 is 0x1e2, the same fwmark texts the tunnel tests expect in ip rule output.
TEST(Plan, MarkTextIsLowerCaseHex) {
  EXPECT_EQ(MarkText(480), "0x1e0");
  EXPECT_EQ(MarkText(482), "0x1e2");
  EXPECT_EQ(MarkText(0xABCDEF), "0xabcdef");
}

// Refused forms include short or long dotted forms, octets over 255, leading zeros, prefixes
// outside 0 to 32, IPv6, host names, surrounding spaces and strings carrying rule syntax.
TEST(Valid, AddressesNetworksMacsAndDeviceNames) {
  for (const char* ok :
       {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.0/8", "192.168.1.1/24", "0.0.0.0/0", "1.2.3.4/32"})
    EXPECT_TRUE(ValidIPv4Net(ok)) << ok;
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4/33", "1.2.3.4/", "/24", "1.2.3.4/-1", "::1",
        "fd00::/8", "1.2.3.4 } ; flush ruleset", "1.2.3.4,5.6.7.8", " 1.2.3.4", "example.com", "1.2.3.4/24/8"})
    EXPECT_FALSE(ValidIPv4Net(bad)) << bad;

  for (const char* ok : {"02:00:5e:10:00:02", "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff"})
    EXPECT_TRUE(ValidMAC(ok)) << ok;
  for (const char* bad : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aa:bb-cc:dd:ee:ff", "gg:bb:cc:dd:ee:ff",
                          "aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff }", "a:b:c:d:e:f"})
    EXPECT_FALSE(ValidMAC(bad)) << bad;

  // Names up to 15 characters pass and 16 fail. Dot, colon, dash and '*' are allowed, while
  // quotes, whitespace, braces, semicolons, backslashes and DEL are refused.
  for (const char* ok : {"br-lan", "eth0", "eth0.2", "wlan0-1", "a", "abcdefghijklmno", "eth*", "eth0:1"})
    EXPECT_TRUE(ValidIfName(ok)) << ok;
  for (const char* bad : {"", "abcdefghijklmnop", "eth0\"", "eth'0", "br lan", "eth0\n", "eth0\t", "eth{0}", "eth0;",
                          "eth0\\", "e\x7f", "\"x\" } return; flush ruleset"})
    EXPECT_FALSE(ValidIfName(bad)) << bad;
}

// Each case starts from a plan that passes Check, applies one change, then expects the error text
// to contain the quoted bad value and the setting name.
TEST(Plan, CheckNamesTheValueAndTheSetting) {
  struct Case {
    const char* name;
    void (*change)(Plan&);
    const char* want;
  };
  const Case cases[] = {
      {"bypass entry",
       [](Plan& p) {
         p.BypassCIDRs = {"8.8.8.8", "1.2.3.4 } ; flush ruleset"};
       },
       "the bypass_ip entry \"1.2.3.4 } ; flush ruleset\" is not an IPv4 address or network (like 192.0.2.7 or "
       "192.0.2.0/24); no capture rules were installed; correct the bypass_ip setting"},
      {"ipv6 bypass entry", [](Plan& p) { p.BypassCIDRs = {"fd00::/8"}; }, "the bypass_ip entry \"fd00::/8\""},
      {"mac",
       [](Plan& p) {
         p.BypassMACs = {"02:00:5e:10:00:02", "aa:bb:cc:dd:ee:ff }"};
       },
       "the bypass_mac entry \"aa:bb:cc:dd:ee:ff }\" is not a MAC address (like 02:00:5e:10:00:01); no capture "
       "rules were installed; correct the bypass_mac setting"},
      {"lan device",
       [](Plan& p) {
         p.LANDevices = {"br-lan", "eth0\" } accept"};
       },
       "the LAN device \"eth0\\\" } accept\" is not a valid device name; no capture rules were installed; correct "
       "the lan_device setting"},
      {"lan network", [](Plan& p) { p.LANCIDRs = {"192.168.1.1/24 }"}; }, "the LAN network \"192.168.1.1/24 }\""},
      {"wan device", [](Plan& p) { p.WANDevice = "eth1\nflush ruleset"; },
       "the WAN device \"eth1\\nflush ruleset\" is not a valid device name; no capture rules were installed; "
       "correct the wan_device setting"},
      {"tun device",
       [](Plan& p) {
         // Mixed mode is needed so the tunnel name is examined at all; the redirect plan below
         // accepts the same name.
         p.Mode = "mixed";
         p.TunDevice = "dorv0;";
       },
       "correct the tun_name setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    p.Mode = "redirect";
    p.LANDevices = {"br-lan"};
    p.LANCIDRs = {"192.168.1.1/24"};
    // The base plan must pass first, otherwise a later failure could come from the base rather
    // than the change.
    EXPECT_FALSE(p.Check()) << p.Check().Message();
    c.change(p);
    base::Error e = p.Check();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
  }
  // Redirect mode makes no tunnel, so its device name is not looked at.
  Plan redirect;
  redirect.Mode = "redirect";
  redirect.TunDevice = "dorv0;";
  EXPECT_FALSE(redirect.Check());
  // Blank list entries are dropped rather than refused.
  Plan blanks;
  blanks.BypassCIDRs = {" "};
  blanks.BypassMACs = {""};
  EXPECT_FALSE(blanks.Check());
}

// Only the nftables and iptables kinds yield a backend. The none kind, an empty kind and an
// unknown one all give the same tagged error with code fw.none_found and no arguments.
TEST(Backend, NewChoosesByFirewallKind) {
  Env env;
  env.firewall = kFirewallNFTables;
  auto nft = New(env);
  ASSERT_TRUE(nft.ok()) << nft.error().Message();
  EXPECT_EQ((*nft)->Name(), "nftables");
  env.firewall = kFirewallIPTables;
  auto ipt = New(env);
  ASSERT_TRUE(ipt.ok()) << ipt.error().Message();
  EXPECT_EQ((*ipt)->Name(), "iptables");

  for (const Firewall& fw : {kFirewallNone, Firewall{""}, Firewall{"pf"}}) {
    env.firewall = fw;
    auto none = New(env);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "no supported firewall found: install nftables or iptables");
    EXPECT_EQ(base::CodeOf(none.error()), "fw.none_found");
    auto* tag = base::As<base::Tagged>(none.error());
    ASSERT_NE(tag, nullptr);
    EXPECT_TRUE(tag->args.empty());
  }
}

TEST(Backend, ListHelpers) {
  // Entries are trimmed and blanks dropped, keeping the first occurrence: "b " equals "b" once
  // trimmed.
  EXPECT_EQ(Dedupe({" a ", "b", "", "a", "  ", "b ", "c"}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Dedupe({}), Strings{});
  EXPECT_EQ(QuoteList({"br-lan", "eth2"}), "\"br-lan\", \"eth2\"");
  EXPECT_EQ(QuoteList({}), "");
  // Splits on \n and strips a trailing \r. The empty piece after a final newline is kept, so empty
  // input gives one empty line, and a lone \r does not split.
  EXPECT_EQ(SplitLines("a\r\nb\nc\r\n"), (Strings{"a", "b", "c", ""}));
  EXPECT_EQ(SplitLines(""), (Strings{""}));
  EXPECT_EQ(SplitLines("x\ry"), (Strings{"x\ry"}));
}

// The fake answers list with output, delete with status 1 and error text, and rule deletion with
// status 2 and no output.
TEST(Backend, CommandRunners) {
  dorv::test::FakeRunner f;
  f.OnOutput("nft list tables", "table ip dorv\n");
  base::ExecResult failed;
  failed.status = 1;
  failed.combined = "  Error: no such table\n";
  failed.err = failed.combined;
  f.On("nft delete table ip dorv", failed);
  f.OnOutput("ip rule del pref 181", "", 2);

  EXPECT_FALSE(capture::Run(f, "nft", {"list", "tables"}));
  // The message is the command line, then the trimmed error text.
  EXPECT_EQ(capture::Run(f, "nft", {"delete", "table", "ip", "dorv"}).Message(),
            "nft delete table ip dorv: Error: no such table");
  // With no output the message falls back to the exit status.
  EXPECT_EQ(capture::Run(f, "ip", {"rule", "del", "pref", "181"}).Message(), "ip rule del pref 181: exit status 2");
  // RunQuiet's result is not examined; only the call's completion matters here.
  RunQuiet(f, "ip", {"rule", "del", "pref", "181"});
  auto out = Output(f, "nft", {"list", "tables"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "table ip dorv\n");
  EXPECT_FALSE(Output(f, "nft", {"delete", "table", "ip", "dorv"}).ok());
}

}  // namespace
}  // namespace dorv::capture
