// The commands the iptables backend issues, against a recording runner. The kernel's
// view of the same chains is in ipt_netns_test.cc.
#include "capture/ipt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strfmt.h"
#include "base/text.h"
#include "capture/plans.h"
#include "support/fakerunner.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

// The redirect example with one client left alone (written in upper case).
Plan RedirectExample() {
  // Starts from the shared redirect example and adds one bypassed MAC in upper case, which the
  // emitted rule must give in lower case.
  Plan p = test::RedirectExample();
  p.BypassMACs = {"02:00:5E:10:00:02"};
  return p;
}

// A runner on which every command succeeds and prints nothing, unless told otherwise.
struct Recorder : dorv::test::FakeRunner {
  Recorder() {
    // Any command without its own answer succeeds with empty output, so Apply can run to the end.
    fallback = [](const base::ExecRequest&) -> base::Result<base::ExecResult> { return base::ExecResult{}; };
  }
  // Registers exit status 1 for one exact command line, with the text placed on both out and
  // combined.
  void Fail(const std::string& cmd, const std::string& said) {
    base::ExecResult r;
    r.status = 1;
    r.out = r.combined = said;
    On(cmd, r);
  }
  // The commands that add chains and rules, in order (Revert only lists, deletes,
  // flushes and removes).
  Strings Added() const {
    // Filters CallLines by flag, so attempted commands count even when they failed or their
    // program could not start.
    Strings out;
    for (const auto& l : CallLines())
      if (base::Contains(l, " -N ") || base::Contains(l, " -A ") || base::Contains(l, " -I ")) out.push_back(l);
    return out;
  }
};

// Builds the expected RETURN rule for each network of p.AllBypass, in that order, matching how
// Apply emits them after the DNS rules for the router address.
Strings BypassLines(const std::string& table, const std::string& chain, const Plan& p) {
  Strings out;
  for (const auto& net : p.AllBypass())
    out.push_back("iptables -t " + table + " -A " + chain + " -d " + net + " -j RETURN");
  return out;
}

Strings Cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Exact line match. HasAny below matches any substring.
bool Has(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool HasAny(const Strings& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return base::Contains(l, part); });
}

TEST(IptBackend, RedirectWithDnsAndABypassedClient) {
  Recorder r;
  IptBackend ipt(&r);
  Plan p = RedirectExample();
  // Apply returns an error value that is false on success.
  ASSERT_FALSE(ipt.Apply(p));
  Strings want = Cat({
      {
          "iptables -t nat -N DORV_PRE",
          "iptables -t nat -A DORV_PRE -m mac --mac-source 02:00:5e:10:00:02 -j RETURN",
          "iptables -t nat -A DORV_PRE -d 192.168.1.1 -p udp --dport 53 -j REDIRECT --to-ports 15353",
          "iptables -t nat -A DORV_PRE -d 192.168.1.1 -p tcp --dport 53 -j REDIRECT --to-ports 15353",
      },
      BypassLines("nat", "DORV_PRE", p),
      {
          "iptables -t nat -A DORV_PRE -p udp --dport 53 -j REDIRECT --to-ports 15353",
          "iptables -t nat -A DORV_PRE -p tcp --dport 53 -j REDIRECT --to-ports 15353",
          "iptables -t nat -A DORV_PRE -p tcp -j REDIRECT --to-ports 12345",
          // Each jump goes to position 1: eth2's ends up first.
          "iptables -t nat -I PREROUTING 1 -i br-lan -j DORV_PRE",
          "iptables -t nat -I PREROUTING 1 -i eth2 -j DORV_PRE",
          "ip6tables -t filter -N DORV6_DNS",
          "ip6tables -t filter -A DORV6_DNS -p udp --dport 53 -j REJECT --reject-with icmp6-adm-prohibited",
          "ip6tables -t filter -A DORV6_DNS -p tcp --dport 53 -j REJECT --reject-with icmp6-adm-prohibited",
          "ip6tables -t filter -I INPUT 1 -j DORV6_DNS",
          "ip6tables -t filter -I FORWARD 1 -j DORV6_DNS",
          "ip6tables -t filter -I OUTPUT 1 -j DORV6_DNS",
      },
  });
  EXPECT_EQ(r.Added(), want);
  // Apply began by clearing whatever an earlier run left.
  EXPECT_EQ(r.CallLines().front(), "iptables -t nat -S");
}

// Each case edits a copy of the example plan, then checks whole lines that must be added and
// fragments that must appear nowhere.
TEST(IptBackend, ChainsFollowModeAndSettings) {
  struct Case {
    const char* name;
    void (*change)(Plan&);
    Strings present;
    Strings absent;  // parts of lines that must not appear
  };
  const Case cases[] = {
      {"no LAN device: everything but the WAN side",
       [](Plan& p) {
         p.LANDevices.clear();
         p.BlockQUIC = true;
       },
       {"iptables -t nat -I PREROUTING 1 ! -i eth1 -j DORV_PRE",
        "iptables -t filter -I FORWARD 1 ! -i eth1 -j DORV_QUIC",
        "iptables -t filter -A DORV_QUIC -p udp --dport 443 -j REJECT --reject-with icmp-port-unreachable"},
       {" -i br-lan"}},
      {"neither LAN nor WAN device",
       [](Plan& p) {
         // With no WAN device either, the jump carries no -i condition at all.
         p.LANDevices.clear();
         p.WANDevice.clear();
       },
       {"iptables -t nat -I PREROUTING 1 -j DORV_PRE"},
       {" -i "}},
      {"mixed mode marks UDP and forwards the tunnel",
       [](Plan& p) {
         // UDP is marked in mangle while TCP keeps its nat redirect, and DNS is returned early
         // from the marking chain.
         p.Mode = "mixed";
         p.BlockQUIC = true;  // only redirect mode refuses QUIC
       },
       {"iptables -t mangle -N DORV_MARK", "iptables -t mangle -A DORV_MARK -m mark --mark 0x1e0 -j RETURN",
        "iptables -t mangle -A DORV_MARK -p udp --dport 53 -j RETURN",
        "iptables -t mangle -A DORV_MARK -p udp -j MARK --set-mark 0x1e2",
        "iptables -t mangle -I PREROUTING 1 -i eth2 -j DORV_MARK", "iptables -t filter -N DORV_FWD",
        "iptables -t filter -A DORV_FWD -i dorv0 -j ACCEPT", "iptables -t filter -A DORV_FWD -o dorv0 -j ACCEPT",
        "iptables -t filter -I FORWARD 1 -j DORV_FWD",
        "iptables -t nat -A DORV_PRE -p tcp -j REDIRECT --to-ports 12345"},
       {"-p tcp -j MARK", "DORV_QUIC"}},
      {"mixed mode without a tunnel device",
       [](Plan& p) {
         // Without a tunnel device, marking stays but the DORV_FWD accept chain is left out.
         p.Mode = "mixed";
         p.TunDevice.clear();
       },
       {"iptables -t mangle -N DORV_MARK"},
       {"DORV_FWD"}},
      {"tun mode with DNS: DNS only in nat, TCP and UDP marked",
       [](Plan& p) { p.Mode = "tun"; },
       {"iptables -t nat -A DORV_PRE -p udp --dport 53 -j REDIRECT --to-ports 15353",
        "iptables -t mangle -A DORV_MARK -p tcp -j MARK --set-mark 0x1e2",
        "iptables -t mangle -A DORV_MARK -p udp -j MARK --set-mark 0x1e2"},
       {"--to-ports 12345"}},
      {"tun mode without DNS: no nat chain",
       [](Plan& p) {
         // Tun mode without a DNS redirect needs neither the nat chain nor the IPv6 DNS reject
         // chain.
         p.Mode = "tun";
         p.RedirectDNS = false;
       },
       {"iptables -t mangle -N DORV_MARK"},
       {"DORV_PRE", "--dport 53", "DORV6_DNS"}},
      {"tun mode router capture marks the router's UDP only",
       [](Plan& p) {
         // In tun mode the router's own UDP is marked in mangle OUTPUT, and nat OUTPUT is left
         // alone.
         p.Mode = "tun";
         p.ProxyRouter = true;
       },
       {"iptables -t mangle -N DORV_OUT", "iptables -t mangle -A DORV_OUT -m mark --mark 0x1e0 -j RETURN",
        "iptables -t mangle -A DORV_OUT -p udp --dport 53 -j RETURN",
        "iptables -t mangle -A DORV_OUT -p udp -j MARK --set-mark 0x1e2", "iptables -t mangle -I OUTPUT 1 -j DORV_OUT"},
       {"-t nat -N DORV_OUT"}},
      {"redirect mode router capture redirects the router's TCP",
       [](Plan& p) { p.ProxyRouter = true; },
       {"iptables -t nat -N DORV_OUT", "iptables -t nat -A DORV_OUT -m mark --mark 0x1e0 -j RETURN",
        "iptables -t nat -A DORV_OUT -d 240.0.0.0/4 -j RETURN",
        "iptables -t nat -A DORV_OUT -p tcp -j REDIRECT --to-ports 12345", "iptables -t nat -I OUTPUT 1 -j DORV_OUT"},
       {"-t mangle"}},
      {"IPv6 kept off",
       [](Plan& p) {
         // IPv6 blocking returns loopback and IPv4-mapped addresses early, rejects the rest, and
         // hooks FORWARD and OUTPUT but not INPUT.
         p.BlockIPv6 = true;
         p.RedirectDNS = false;
       },
       {"ip6tables -t filter -N DORV6", "ip6tables -t filter -A DORV6 -d ::1/128 -j RETURN",
        "ip6tables -t filter -A DORV6 -d ::ffff:0:0/96 -j RETURN",
        "ip6tables -t filter -A DORV6 -j REJECT --reject-with icmp6-adm-prohibited",
        "ip6tables -t filter -I FORWARD 1 -j DORV6", "ip6tables -t filter -I OUTPUT 1 -j DORV6"},
       {"DORV6_DNS", "-j DROP", "INPUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Plan p = RedirectExample();
    c.change(p);
    ASSERT_FALSE(IptBackend(&r).Apply(p));
    Strings added = r.Added();
    for (const auto& line : c.present) EXPECT_TRUE(Has(added, line)) << line;
    for (const auto& part : c.absent) EXPECT_FALSE(HasAny(added, part)) << part;
  }
}

TEST(IptBackend, IPv6WithoutTheToolOrWithoutReject) {
  Plan p = RedirectExample();
  p.BlockIPv6 = true;

  // No ip6tables: both IPv6 blocks are left out and Apply still succeeds.
  Recorder none;
  // Every ip6tables call fails to start, as when the program is absent.
  none.OnStartError("ip6tables", base::Error::New("exec: \"ip6tables\": executable file not found in $PATH"));
  ASSERT_FALSE(IptBackend(&none).Apply(p));
  Strings six;
  for (const auto& l : none.Added())
    if (base::HasPrefix(l, "ip6tables")) six.push_back(l);
  // Only the creation of each IPv6 chain was attempted before the IPv6 part was abandoned. These
  // lines still appear because attempts are recorded.
  EXPECT_EQ(six, (Strings{"ip6tables -t filter -N DORV6", "ip6tables -t filter -N DORV6_DNS"}));

  // A kernel without IPv6 REJECT: the chains drop instead.
  Recorder drop;
  // REJECT fails for these three rules only, and every other command succeeds.
  drop.Fail("ip6tables -t filter -A DORV6 -j REJECT --reject-with icmp6-adm-prohibited", "no REJECT");
  for (const char* proto : {"udp", "tcp"})
    drop.Fail(base::Sprintf("ip6tables -t filter -A DORV6_DNS -p %s --dport 53 -j REJECT --reject-with "
                            "icmp6-adm-prohibited",
                            proto),
              "no REJECT");
  ASSERT_FALSE(IptBackend(&drop).Apply(p));
  Strings added = drop.Added();
  // Each refused REJECT is replaced by DROP, and the chain is still hooked into OUTPUT.
  for (const char* line :
       {"ip6tables -t filter -A DORV6 -j DROP", "ip6tables -t filter -A DORV6_DNS -p udp --dport 53 -j DROP",
        "ip6tables -t filter -A DORV6_DNS -p tcp --dport 53 -j DROP", "ip6tables -t filter -I OUTPUT 1 -j DORV6"})
    EXPECT_TRUE(Has(added, line)) << line;
}

TEST(IptBackend, AFailedCommandEndsApplyAndRemovesWhatItAdded) {
  Recorder r;
  // The failure is injected at the TCP redirect, after several DORV_PRE rules are already in
  // place.
  const std::string bad = "iptables -t nat -A DORV_PRE -p tcp -j REDIRECT --to-ports 12345";
  r.Fail(bad, "iptables v1.8.9: unknown option \"--to-ports\"\n");
  // What the kernel holds by the time of the failure.
  r.OnOutput("iptables -t nat -S", "-N DORV_PRE\n-A DORV_PRE -d 10.0.0.0/8 -j RETURN\n");
  IptBackend ipt(&r);
  Plan p = RedirectExample();
  p.BlockQUIC = true;
  base::Error e = ipt.Apply(p);
  ASSERT_TRUE(e);
  // The error joins the command line and its output, with the trailing newline trimmed.
  EXPECT_EQ(e.Message(), bad + ": iptables v1.8.9: unknown option \"--to-ports\"");

  Strings calls = r.CallLines();
  auto at = std::find(calls.begin(), calls.end(), bad);
  ASSERT_NE(at, calls.end());
  // Only the calls after the failing one show what the cleanup did.
  Strings after(at + 1, calls.end());
  // Nothing more was added; the chains were taken down again.
  EXPECT_FALSE(HasAny(after, " -A ") || HasAny(after, " -I ") || HasAny(after, " -N ")) << base::Join(after, "\n");
  // The cleanup reads the nat table's -S listing and flushes, then deletes, the chain it finds
  // there.
  EXPECT_TRUE(Has(after, "iptables -t nat -F DORV_PRE"));
  EXPECT_TRUE(Has(after, "iptables -t nat -X DORV_PRE"));
}

// Each case breaks one plan field, and the plan must be refused before any command runs.
TEST(IptBackend, RefusedPlanRunsNothing) {
  struct Case {
    void (*change)(Plan&);
    const char* want;
  } cases[] = {
      {[](Plan& p) {
         // A bypass entry that is a rule fragment rather than a network.
         p.BypassCIDRs = {"198.51.100.0/24", "-j ACCEPT"};
       },
       "the bypass_ip entry \"-j ACCEPT\" is not an IPv4 address or network"},
      {[](Plan& p) { p.BypassMACs = {"02:00:5e:10:00:02 -j ACCEPT"}; }, "correct the bypass_mac setting"},
      {[](Plan& p) {
         p.LANDevices = {"br-lan", "eth0 -j ACCEPT"};
       },
       "correct the lan_device setting"},
      {[](Plan& p) {
         p.LANDevices.clear();
         // A trailing space alone makes the WAN name invalid.
         p.WANDevice = "eth1 ";
       },
       "the WAN device \"eth1 \" is not a valid device name"},
      {[](Plan& p) {
         p.Mode = "mixed";
         // The tunnel name is validated when mixed mode needs the tunnel.
         p.TunDevice = "a-much-too-long-name";
       },
       "correct the tun_name setting"},
  };
  for (const auto& c : cases) {
    Recorder r;
    Plan p = RedirectExample();
    c.change(p);
    base::Error e = IptBackend(&r).Apply(p);
    ASSERT_TRUE(e) << c.want;
    EXPECT_TRUE(base::Contains(e.Message(), c.want)) << e.Message();
    EXPECT_TRUE(base::Contains(e.Message(), "no capture rules were installed")) << e.Message();
    // No command was run at all, not even the opening table listing.
    EXPECT_TRUE(r.Calls().empty()) << c.want;
  }
}

TEST(IptBackend, InstalledLooksForEitherEntryChain) {
  // A bare FakeRunner, without Recorder's fallback that makes every command succeed.
  dorv::test::FakeRunner none;  // every program missing
  IptBackend missing(&none);
  EXPECT_FALSE(missing.Installed());
  // Revert with every program missing still reports no error.
  EXPECT_FALSE(missing.Revert());
  EXPECT_EQ(missing.Name(), "iptables");

  Recorder r;
  // Installed asks for DORV_PRE in nat and DORV_MARK in mangle, and stays true while either
  // listing succeeds.
  r.Fail("iptables -t nat -L DORV_PRE -n", "iptables: No chain/target/match by that name.");
  EXPECT_TRUE(IptBackend(&r).Installed());  // the mangle chain answers
  r.Fail("iptables -t mangle -L DORV_MARK -n", "iptables: No chain/target/match by that name.");
  EXPECT_FALSE(IptBackend(&r).Installed());
}

TEST(IptBackend, JumpRuleNumbersReadTheListing) {
  const char listing[] =
      "Chain PREROUTING (policy ACCEPT)\r\n"
      "num  target     prot opt source               destination\r\n"
      "1    DORV_PRE   all  --  0.0.0.0/0            0.0.0.0/0\r\n"
      "2    DORV_PREX  all  --  0.0.0.0/0            0.0.0.0/0\n"
      "3    prerouting_rule  all  --  0.0.0.0/0      0.0.0.0/0\n"
      "x4   DORV_PRE   all  --  0.0.0.0/0            0.0.0.0/0\n"
      "12   DORV_PRE   all  --  0.0.0.0/0            0.0.0.0/0\n"
      "13   DORV_MARK  all  --  0.0.0.0/0            0.0.0.0/0\n";
  // A row counts only with a numeric first column and an exact target match, so DORV_PREX and x4
  // are skipped, and CRLF endings still parse.
  EXPECT_EQ(JumpRuleNumbers(listing, "DORV_PRE"), (std::vector<int>{1, 12}));
  EXPECT_EQ(JumpRuleNumbers(listing, "DORV_MARK"), (std::vector<int>{13}));
  EXPECT_TRUE(JumpRuleNumbers(listing, "DORV_OUT").empty());
  EXPECT_TRUE(JumpRuleNumbers("", "DORV_PRE").empty());
}

TEST(IptBackend, ReadTableUseFindsOurChainsAndWhereTheyAreHooked) {
  const char rules[] =
      "-P PREROUTING ACCEPT\n"
      "-N DORV_PRE\n"
      "-N DORV_PREX\n"
      "-N fw_rule\n"
      "-A PREROUTING -i br-lan -j DORV_PRE\n"
      "-A PREROUTING -j fw_rule\n"
      "-A PREROUTING -i eth2 -j DORV_PRE\n"
      "-A fw_rule -p udp -g DORV_QUIC\n"
      "-A DORV_PRE -d 10.0.0.0/8 -j RETURN\n"
      "-A OUTPUT -m comment --comment \"-j DORV_OUT\" -j ACCEPT\n";
  // chains keeps the wanted names declared with -N. hooks lists each chain holding a -j or -g to a
  // wanted name once, in first-seen order.
  TableUse use = ReadTableUse(rules, {"DORV_PRE", "DORV_QUIC", "DORV_OUT"});
  EXPECT_EQ(use.chains, (Strings{"DORV_PRE"}));
  // fw_rule counts for its -g DORV_QUIC even though DORV_QUIC is never declared, and the quoted
  // comment in OUTPUT is not taken as a jump.
  EXPECT_EQ(use.hooks, (Strings{"PREROUTING", "fw_rule"}));
  EXPECT_TRUE(ReadTableUse("", {"DORV_PRE"}).chains.empty());
}

TEST(IptBackend, RevertDeletesJumpsFromTheBottomUpThenTheChains) {
  Recorder r;
  // The -S listing names two of our chains and the two built-in chains that hook them.
  r.OnOutput("iptables -t nat -S", "-N DORV_PRE\n-N DORV_OUT\n-A PREROUTING -j DORV_PRE\n-A OUTPUT -j DORV_OUT\n");
  // Rules 1 and 3 jump to DORV_PRE and rule 4 to DORV_MARK. All three are deleted, while other is
  // kept.
  r.OnOutput("iptables -t nat -L PREROUTING --line-numbers -n",
             "Chain PREROUTING (policy ACCEPT)\n"
             "num  target     prot opt source               destination\n"
             "1    DORV_PRE   all  --  0.0.0.0/0            0.0.0.0/0\n"
             "2    other      all  --  0.0.0.0/0            0.0.0.0/0\n"
             "3    DORV_PRE   all  --  0.0.0.0/0            0.0.0.0/0\n"
             "4    DORV_MARK  all  --  0.0.0.0/0            0.0.0.0/0\n");
  // No ip6tables -S: every place of the IPv6 chains is tried.
  r.Fail("ip6tables -t filter -S", "ip6tables: can't initialize");
  EXPECT_FALSE(IptBackend(&r).Revert());

  Strings nat, six;
  for (const auto& l : r.CallLines()) {
    if (base::HasPrefix(l, "iptables -t nat")) nat.push_back(l);
    if (base::HasPrefix(l, "ip6tables")) six.push_back(l);
  }
  // The fake lists the same jumps every time, so the rounds end after four.
  Strings want = {"iptables -t nat -S"};
  // Each round deletes from the highest number down, so removing rule 4 leaves rules 3 and 1 at
  // the positions the listing gave.
  for (int round = 0; round < 4; round++)
    want.insert(want.end(), {"iptables -t nat -L PREROUTING --line-numbers -n", "iptables -t nat -D PREROUTING 4",
                             "iptables -t nat -D PREROUTING 3", "iptables -t nat -D PREROUTING 1"});
  // The fake gives no OUTPUT listing output, so nothing is deleted there. Every chain is then
  // flushed before any is removed, because iptables refuses -X on a chain that still holds rules.
  want.insert(want.end(),
              {"iptables -t nat -L OUTPUT --line-numbers -n", "iptables -t nat -F DORV_PRE",
               "iptables -t nat -F DORV_OUT", "iptables -t nat -X DORV_PRE", "iptables -t nat -X DORV_OUT"});
  EXPECT_EQ(nat, want);
  // mangle is still listed, but its empty listing names no chain to remove.
  EXPECT_TRUE(Has(r.CallLines(), "iptables -t mangle -S"));
  EXPECT_FALSE(HasAny(r.CallLines(), "-t mangle -X"));  // nothing of ours there
  // With no -S listing, every hook chain is listed, and both IPv6 chains are flushed and removed
  // whether or not they exist.
  EXPECT_EQ(six, (Strings{"ip6tables -t filter -S", "ip6tables -t filter -L INPUT --line-numbers -n",
                          "ip6tables -t filter -L FORWARD --line-numbers -n",
                          "ip6tables -t filter -L OUTPUT --line-numbers -n", "ip6tables -t filter -F DORV6_DNS",
                          "ip6tables -t filter -F DORV6", "ip6tables -t filter -X DORV6_DNS",
                          "ip6tables -t filter -X DORV6"}));
}

}  // namespace
}  // namespace dorv::capture
