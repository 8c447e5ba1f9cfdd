// LAN devices with a policy of their own: what the plan makes of them and the rules
// each backend writes for them. Without devices nothing changes; nft_test.cc and
// ipt_test.cc hold those rule sets.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "capture/ipt.h"
#include "capture/nft.h"
#include "capture/plans.h"
#include "support/fakerunner.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

// Sets only the address and the policy; every other device field keeps its default.
config::Device Dev(const char* address, const char* policy) {
  config::Device d;
  d.Address = address;
  d.Policy = policy;
  return d;
}

// br-lan only, redirect mode, DNS off: the shortest rule set that shows the guards.
Plan Small(const char* mode) {
  // BasePlan supplies every other setting; only the mode and the LAN device list are replaced.
  Plan p = test::BasePlan();
  p.Mode = mode;
  p.LANDevices = {"br-lan"};
  return p;
}

// The lines of one chain, from its "chain" line up to its closing brace.
Strings Chain(const std::string& ruleset, const std::string& name) {
  // Lines are trimmed before matching, so indentation does not matter. Collection starts at the
  // exact "chain NAME {" line and stops at the first lone "}", which is left out. A chain that is
  // absent gives an empty list.
  Strings out;
  bool in = false;
  for (const auto& line : base::Split(ruleset, "\n")) {
    std::string t = base::Trim(line);
    if (t == "chain " + name + " {") in = true;
    if (!in) continue;
    if (t == "}") break;
    out.push_back(t);
  }
  return out;
}

TEST(DevicePlan, AddressesByPolicyInTheToolsForm) {
  Plan p;
  // MAC text is accepted in either case and with - or : separators, and comes out lower-case with
  // colons. 02-00-5E-10-00-03 and 02:00:5e:10:00:03 therefore end up as one entry. IPv4 text is
  // trimmed.
  p.Devices = {Dev("02-00-5E-10-00-03", "direct"), Dev(" 192.168.1.20 ", "direct"), Dev("02:00:5e:10:00:03", "direct"),
               Dev("192.168.1.30", "proxy"),       Dev("192.168.1.40", ""),         Dev("192.168.1.50", "default")};
  EXPECT_EQ(p.DeviceMACs("direct"), Strings{"02:00:5e:10:00:03"});
  EXPECT_EQ(p.DeviceAddrs("direct"), Strings{"192.168.1.20"});
  EXPECT_EQ(p.DeviceAddrs("proxy"), Strings{"192.168.1.30"});
  // No policy reads as the default one.
  EXPECT_EQ(p.DeviceAddrs("default"), (Strings{"192.168.1.40", "192.168.1.50"}));
  // A policy with no MAC devices gives an empty list.
  EXPECT_TRUE(p.DeviceMACs("proxy").empty());
}

TEST(DevicePlan, CheckRefusesWhatIsNoAddressOrPolicy) {
  struct Case {
    config::Device dev;
    const char* want;  // empty: accepted
  };
  // Only a MAC address or a single IPv4 address passes. A prefix, IPv6, a short MAC, empty text,
  // or text that would close a rule block is refused. The policy must match one of the three names
  // exactly, case included.
  const Case cases[] = {
      {Dev("02:00:5e:10:00:03", "direct"), ""},
      {Dev("192.168.1.20", "proxy"), ""},
      {Dev("192.168.1.20", ""), ""},
      {Dev("192.168.1.20 } accept; flush ruleset", "direct"),
       "the device address \"192.168.1.20 } accept; flush ruleset\" is not a MAC address (like 02:00:5e:10:00:01) "
       "or an IPv4 address (like 192.168.1.20); no capture rules were installed; correct the devices setting"},
      {Dev("192.168.1.0/24", "direct"), "the device address \"192.168.1.0/24\" is not"},
      {Dev("fd00::1", "direct"), "the device address \"fd00::1\" is not"},
      {Dev("02:00:5e:10:00", "direct"), "the device address \"02:00:5e:10:00\" is not"},
      {Dev("", "direct"), "the device address \"\" is not"},
      {Dev("192.168.1.20", "Direct"),
       "the device \"192.168.1.20\" has the policy \"Direct\", which is not one of direct, proxy, default; no capture "
       "rules were installed; correct the devices setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev.Address);
    Plan p = Small("redirect");
    p.Devices = {c.dev};
    base::Error e = p.Check();
    // An empty want means the device must be accepted; *c.want tests its first character.
    if (!*c.want) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e);
    // Messages are compared by prefix, since only the first refusals spell out the whole text.
    EXPECT_TRUE(base::HasPrefix(e.Message(), c.want)) << e.Message();
  }
}

TEST(DeviceNft, DirectDevicesAreLeftAloneInEveryLanChain) {
  Plan p = test::RedirectExample();
  // BlockQUIC adds the forward chain and BypassMACs adds the bypassmac set, so the device returns
  // show next to both.
  p.BlockQUIC = true;
  p.BypassMACs = {"02:00:5e:10:00:09"};
  p.Devices = {Dev("192.168.1.20", "direct"), Dev("02:00:5E:10:00:03", "direct"), Dev("192.168.1.30", "proxy"),
               Dev("192.168.1.40", "default")};
  // The sets are matched as one block of text, so their order is fixed: bypassmac, devdirect,
  // devdirectmac, then the prerouting chain.
  std::string rs = NftRuleset(p);
  // The sets follow bypassmac; proxy devices need none while every device is captured.
  EXPECT_NE(rs.find("\tset bypassmac {\n\t\ttype ether_addr\n\t\telements = { 02:00:5e:10:00:09 }\n\t}\n\n"
                    "\tset devdirect {\n\t\ttype ipv4_addr\n\t\telements = { 192.168.1.20 }\n\t}\n\n"
                    "\tset devdirectmac {\n\t\ttype ether_addr\n\t\telements = { 02:00:5e:10:00:03 }\n\t}\n\n"
                    "\tchain prerouting {\n"),
            std::string::npos)
      << rs;
  EXPECT_EQ(rs.find("devproxy"), std::string::npos);
  // The DNS redirect to the router's own address sits above the interface guard, so it does not
  // depend on the interface or the device. The device returns come after bypassmac and before the
  // bypass destination return, with the MAC set first.
  EXPECT_EQ(Chain(rs, "prerouting"), (Strings{
                                         "chain prerouting {",
                                         "type nat hook prerouting priority -105; policy accept;",
                                         "ip daddr 192.168.1.1 udp dport 53 counter redirect to :15353",
                                         "ip daddr 192.168.1.1 tcp dport 53 counter redirect to :15353",
                                         "iifname != { \"br-lan\", \"eth2\" } return",
                                         "ether saddr @bypassmac return",
                                         "ether saddr @devdirectmac return",
                                         "ip saddr @devdirect return",
                                         "ip daddr @bypass return",
                                         "udp dport 53 counter redirect to :15353",
                                         "tcp dport 53 counter redirect to :15353",
                                         "meta l4proto tcp counter redirect to :12345",
                                     }));
  // The QUIC reject in forward is reached only by traffic that passes the same guards and returns.
  EXPECT_EQ(Chain(rs, "forward"), (Strings{
                                      "chain forward {",
                                      "type filter hook forward priority -25; policy accept;",
                                      "iifname != { \"br-lan\", \"eth2\" } return",
                                      "ether saddr @bypassmac return",
                                      "ether saddr @devdirectmac return",
                                      "ip saddr @devdirect return",
                                      "ip daddr @bypass return",
                                      "udp dport 443 counter reject",
                                  }));
  // Marking (mixed and tun) skips them too; the router's own chains know no devices.
  for (const char* mode : {"mixed", "tun"}) {
    SCOPED_TRACE(mode);
    Plan m = Small(mode);
    // ProxyRouter adds the router's own output chain, which must hold no source-address match.
    m.ProxyRouter = true;
    m.Devices = {Dev("192.168.1.20", "direct")};
    std::string text = NftRuleset(m);
    Strings mark = Chain(text, "mangle_prerouting");
    ASSERT_GE(mark.size(), 5u);
    // mark[0] is the chain line and mark[1] its type line, so the guards start at index 2.
    EXPECT_EQ(mark[2], "iifname != { \"br-lan\" } return");
    EXPECT_EQ(mark[3], "ip saddr @devdirect return");
    EXPECT_EQ(mark[4], "ip daddr @bypass return");
    EXPECT_EQ(base::Join(Chain(text, "output"), "\n").find("saddr"), std::string::npos);
  }
}

TEST(DeviceNft, WithDirectAsTheDefaultOnlyProxyDevicesAreCaptured) {
  Plan p = Small("tun");
  p.RedirectDNS = true;
  // DefaultDirect turns the rule around. The devproxy sets list the devices to capture, and a
  // single rule returns every source found in neither set.
  p.DefaultDirect = true;
  p.Devices = {Dev("192.168.1.30", "proxy"), Dev("02:00:5e:10:00:04", "proxy"), Dev("192.168.1.20", "direct")};
  std::string rs = NftRuleset(p);
  EXPECT_NE(rs.find("\tset devproxy {\n\t\ttype ipv4_addr\n\t\telements = { 192.168.1.30 }\n\t}\n\n"
                    "\tset devproxymac {\n\t\ttype ether_addr\n\t\telements = { 02:00:5e:10:00:04 }\n\t}\n\n"),
            std::string::npos)
      << rs;
  for (const char* chain : {"prerouting", "mangle_prerouting"}) {
    SCOPED_TRACE(chain);
    Strings c = Chain(rs, chain);
    // The MAC and IPv4 tests sit in one rule, so a packet returns only when it is in neither set.
    // The rule must come after the direct-device return and before the bypass return.
    auto at = std::find(c.begin(), c.end(), "ether saddr != @devproxymac ip saddr != @devproxy return");
    ASSERT_NE(at, c.end());
    EXPECT_EQ(*(at - 1), "ip saddr @devdirect return");
    EXPECT_EQ(*(at + 1), "ip daddr @bypass return");
  }
  // With no device set to proxy the sets are empty and nothing is captured.
  p.Devices.clear();
  // Empty sets still leave the rule valid: every source is outside both, so every source returns.
  rs = NftRuleset(p);
  EXPECT_NE(rs.find("\tset devproxy {\n\t\ttype ipv4_addr\n\t}\n"), std::string::npos) << rs;
  EXPECT_NE(rs.find("ether saddr != @devproxymac ip saddr != @devproxy return"), std::string::npos);
}

// A runner on which every command succeeds and prints nothing.
struct Recorder : dorv::test::FakeRunner {
  Recorder() {
    // Any command the table has no entry for gets an empty successful result, so Apply runs to its
    // end.
    fallback = [](const base::ExecRequest&) -> base::Result<base::ExecResult> { return base::ExecResult{}; };
  }
  // Keeps the calls for one table that create a chain or add or insert a rule. The 13 cut off is
  // "iptables -t " (12 characters) plus the space after the table name.
  Strings Added(const std::string& table) const {
    Strings out;
    for (const auto& l : CallLines())
      if (base::HasPrefix(l, "iptables -t " + table + " ") &&
          (base::Contains(l, " -N ") || base::Contains(l, " -A ") || base::Contains(l, " -I ")))
        out.push_back(l.substr(13 + table.size()));
    return out;
  }
};

// The commands without the bypass destination returns, which do not depend on devices.
Strings WithoutBypass(const Strings& lines) {
  Strings out;
  for (const auto& l : lines)
    if (!base::Contains(l, " -d ") || base::Contains(l, "--dport")) out.push_back(l);
  return out;
}

TEST(DeviceIpt, DirectDevicesReturnFirstInEveryLanChain) {
  Recorder r;
  IptBackend ipt(&r);
  // Mixed mode writes both the nat chain DORV_PRE and the mangle chain DORV_MARK. Each starts with
  // the bypass MAC, then the direct device by MAC, then by address.
  Plan p = Small("mixed");
  p.BypassMACs = {"02:00:5e:10:00:09"};
  p.Devices = {Dev("192.168.1.20", "direct"), Dev("02-00-5e-10-00-03", "direct"), Dev("192.168.1.30", "proxy")};
  ASSERT_FALSE(ipt.Apply(p));
  // The PREROUTING hook comes after every rule of the chain has been added, and it is limited to
  // br-lan.
  EXPECT_EQ(WithoutBypass(r.Added("nat")), (Strings{
                                               "-N DORV_PRE",
                                               "-A DORV_PRE -m mac --mac-source 02:00:5e:10:00:09 -j RETURN",
                                               "-A DORV_PRE -m mac --mac-source 02:00:5e:10:00:03 -j RETURN",
                                               "-A DORV_PRE -s 192.168.1.20 -j RETURN",
                                               "-A DORV_PRE -p tcp -j REDIRECT --to-ports 12345",
                                               "-I PREROUTING 1 -i br-lan -j DORV_PRE",
                                           }));
  // A packet already marked 0x1e0 returns before udp is marked 0x1e2.
  EXPECT_EQ(WithoutBypass(r.Added("mangle")), (Strings{
                                                  "-N DORV_MARK",
                                                  "-A DORV_MARK -m mac --mac-source 02:00:5e:10:00:09 -j RETURN",
                                                  "-A DORV_MARK -m mac --mac-source 02:00:5e:10:00:03 -j RETURN",
                                                  "-A DORV_MARK -s 192.168.1.20 -j RETURN",
                                                  "-A DORV_MARK -m mark --mark 0x1e0 -j RETURN",
                                                  "-A DORV_MARK -p udp -j MARK --set-mark 0x1e2",
                                                  "-I PREROUTING 1 -i br-lan -j DORV_MARK",
                                              }));
}

TEST(DeviceIpt, WithDirectAsTheDefaultOnlyProxyDevicesJumpToTheChains) {
  Recorder r;
  IptBackend ipt(&r);
  Plan p = Small("redirect");
  p.LANDevices = {"br-lan", "eth2"};
  p.BlockQUIC = true;
  p.DefaultDirect = true;
  // With DefaultDirect the hook does the selecting. Each LAN interface gets one hook per proxy
  // device, and the direct device gets none.
  p.Devices = {Dev("192.168.1.30", "proxy"), Dev("02:00:5e:10:00:04", "proxy"), Dev("192.168.1.20", "direct")};
  ASSERT_FALSE(ipt.Apply(p));
  Strings hooks;
  for (const auto& l : r.Added("nat"))
    if (base::HasPrefix(l, "-I ")) hooks.push_back(l);
  // Each hook is inserted at position 1, so in the final PREROUTING order the last one inserted is
  // matched first.
  EXPECT_EQ(hooks, (Strings{
                       "-I PREROUTING 1 -i br-lan -m mac --mac-source 02:00:5e:10:00:04 -j DORV_PRE",
                       "-I PREROUTING 1 -i br-lan -s 192.168.1.30 -j DORV_PRE",
                       "-I PREROUTING 1 -i eth2 -m mac --mac-source 02:00:5e:10:00:04 -j DORV_PRE",
                       "-I PREROUTING 1 -i eth2 -s 192.168.1.30 -j DORV_PRE",
                   }));
  Strings filter = r.Added("filter");
  // The QUIC chain in filter FORWARD is hooked the same way, per interface and per device.
  EXPECT_TRUE(std::find(filter.begin(), filter.end(), "-I FORWARD 1 -i eth2 -s 192.168.1.30 -j DORV_QUIC") !=
              filter.end());

  // No LAN device known: the WAN-side guard comes first.
  Recorder w;
  IptBackend wan(&w);
  p.LANDevices.clear();
  // With no LAN list, each hook instead matches any interface other than the WAN one.
  p.WANDevice = "eth1";
  p.BlockQUIC = false;
  ASSERT_FALSE(wan.Apply(p));
  EXPECT_TRUE(
      base::Contains(base::Join(w.Added("nat"), "\n"), "-I PREROUTING 1 ! -i eth1 -s 192.168.1.30 -j DORV_PRE"));

  // Nothing set to proxy: the chains stay, but nothing jumps to them.
  Recorder n;
  IptBackend none(&n);
  p.Devices.clear();
  ASSERT_FALSE(none.Apply(p));
  // With no proxy device nothing is inserted into nat PREROUTING, so no traffic is captured.
  EXPECT_FALSE(base::Contains(base::Join(n.Added("nat"), "\n"), "-I PREROUTING"));
}

TEST(DeviceBackends, RefusedDevicesRunNothing) {
  Plan p = Small("redirect");
  // The address holds a quote and a second command. Both backends must refuse it before running
  // any tool.
  p.Devices = {Dev("192.168.1.20\"; flush ruleset", "direct")};
  dorv::test::FakeRunner f;
  NftBackend nft(&f);
  IptBackend ipt(&f);
  for (Backend* b : std::initializer_list<Backend*>{&nft, &ipt}) {
    base::Error e = b->Apply(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::HasPrefix(e.Message(), "the device address ")) << e.Message();
  }
  // One FakeRunner is shared, so an empty call list shows that neither backend ran a command.
  EXPECT_TRUE(f.Calls().empty());
}

}  // namespace
}  // namespace dorv::capture
