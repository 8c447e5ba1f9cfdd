/*
 * Tests the nftables backend without a kernel. NftRuleset's output for plans built from
 * RedirectExample is compared either whole or by fragments that must and must not appear.
 * NftBackend runs against a FakeRunner that records each command line with its standard input and
 * answers with scripted results. Apply feeds the generated ruleset to "nft -f -". Revert loads a
 * two-line delete script and then clears the routing of table 181. Installed reads "nft list
 * tables". Failure messages must carry nft's output or exit status followed by the ruleset.
 */
#include "capture/nft.h"

#include <gtest/gtest.h>

#include "base/strfmt.h"
#include "base/text.h"
#include "capture/plans.h"
#include "support/fakerunner.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

// Expected rule sets are written with two spaces per tab for readability.
std::string Tabs(std::string_view text) {
  // Each piece of the text is copied with its leading pairs of spaces turned into tabs, then given
  // a newline. For example, "    type ipv4_addr" becomes two tabs and "type ipv4_addr".
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    size_t i = 0;
    // An odd space is kept: "   x" becomes one tab followed by " x".
    while (line.compare(i, 2, "  ") == 0) {
      out += '\t';
      i += 2;
    }
    out += line.substr(i);
    out += '\n';
  }
  // The newline added after the final piece is dropped, so only the newlines between pieces
  // remain.
  out.pop_back();
  return out;
}

// Every expected bypass set begins with these networks, followed by the plan's own LAN networks
// and bypass entries.
const char kReserved[] =
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, "
    "192.168.0.0/16, 198.18.0.0/15, 224.0.0.0/4, 240.0.0.0/4";

using test::RedirectExample;

TEST(NftRuleset, RedirectWithDnsAndQuic) {
  Plan p = RedirectExample();
  p.BlockQUIC = true;
  std::string want = Tabs(std::string(R"(table ip dorv
delete table ip dorv
table ip dorv {
  set bypass {
    type ipv4_addr
    flags interval
    auto-merge
    elements = { )") + kReserved +
                          R"(, 192.168.1.1/24 }
  }

  set bypassmac {
    type ether_addr
  }

  chain prerouting {
    type nat hook prerouting priority -105; policy accept;
    ip daddr 192.168.1.1 udp dport 53 counter redirect to :15353
    ip daddr 192.168.1.1 tcp dport 53 counter redirect to :15353
    iifname != { "br-lan", "eth2" } return
    ip daddr @bypass return
    udp dport 53 counter redirect to :15353
    tcp dport 53 counter redirect to :15353
    meta l4proto tcp counter redirect to :12345
  }

  chain forward {
    type filter hook forward priority -25; policy accept;
    iifname != { "br-lan", "eth2" } return
    ip daddr @bypass return
    udp dport 443 counter reject
  }

}
)");
  // The script first declares "table ip dorv" and then deletes it. The delete therefore always has
  // a table to remove, so one file both creates the table on a first load and replaces it on later
  // ones.
  EXPECT_EQ(NftRuleset(p), want);

  // Without QUIC blocking the forward chain vanishes entirely, and redirect mode never has a
  // mangle chain.
  p.BlockQUIC = false;
  EXPECT_EQ(NftRuleset(p).find("chain forward"), std::string::npos);
  EXPECT_EQ(NftRuleset(p).find("mangle"), std::string::npos);
}

TEST(NftRuleset, MixedWithRouterMacsAndBypass) {
  Plan p = RedirectExample();
  p.Mode = "mixed";
  p.ProxyRouter = true;
  p.BlockQUIC = true;  // only redirect mode rejects QUIC
  // The list holds a duplicate and an entry padded with spaces; the expected set has two entries,
  // trimmed and without the repeat.
  p.BypassMACs = {"02:00:5e:10:00:02", " aa:bb:cc:dd:ee:ff ", "02:00:5e:10:00:02"};
  p.BypassCIDRs = {"198.51.100.0/24"};
  std::string want = Tabs(std::string(R"(table ip dorv
delete table ip dorv
table ip dorv {
  set bypass {
    type ipv4_addr
    flags interval
    auto-merge
    elements = { )") + kReserved +
                          R"(, 192.168.1.1/24, 198.51.100.0/24 }
  }

  set bypassmac {
    type ether_addr
    elements = { 02:00:5e:10:00:02, aa:bb:cc:dd:ee:ff }
  }

  chain prerouting {
    type nat hook prerouting priority -105; policy accept;
    ip daddr 192.168.1.1 udp dport 53 counter redirect to :15353
    ip daddr 192.168.1.1 tcp dport 53 counter redirect to :15353
    iifname != { "br-lan", "eth2" } return
    ether saddr @bypassmac return
    ip daddr @bypass return
    udp dport 53 counter redirect to :15353
    tcp dport 53 counter redirect to :15353
    meta l4proto tcp counter redirect to :12345
  }

  chain mangle_prerouting {
    type filter hook prerouting priority -150; policy accept;
    iifname != { "br-lan", "eth2" } return
    ether saddr @bypassmac return
    ip daddr @bypass return
    udp dport 53 return
    tcp dport 53 return
    meta mark 0x1e0 return
    meta l4proto udp counter meta mark set 0x1e2
  }

  chain output {
    type nat hook output priority -105; policy accept;
    meta mark 0x1e0 return
    ip daddr @bypass return
    meta l4proto tcp counter redirect to :12345
  }

  chain mangle_output {
    type route hook output priority -150; policy accept;
    meta mark 0x1e0 return
    ip daddr @bypass return
    udp dport 53 return
    meta l4proto udp meta mark set 0x1e2
  }

}
)");
  // In mixed mode TCP still goes to the redirect port, while mangle_prerouting gives other UDP the
  // tunnel mark. DNS ports return early there, so the nat chain's DNS redirect still applies, and
  // packets already carrying 0x1e0 are left unmarked.
  EXPECT_EQ(NftRuleset(p), want);
}

// The fragments include tabs and newlines, so they pin down which rules sit next to each other,
// not just that they exist.
TEST(NftRuleset, ChainsAndGuardsPerMode) {
  struct Case {
    const char* name;
    void (*change)(Plan&);
    Strings has;
    Strings hasNot;
  };
  const Case cases[] = {
      {"tun without dns",
       [](Plan& p) {
         // In tun mode TCP and UDP both get the mark and nothing is redirected. The hasNot list
         // shows that with DNS off the nat prerouting chain is gone, and that ProxyRouter adds no
         // output chain in this mode.
         p.Mode = "tun";
         p.RedirectDNS = false;
         p.ProxyRouter = true;
       },
       {"\t\tmeta mark 0x1e0 return\n\t\tmeta l4proto tcp counter meta mark set 0x1e2\n"
        "\t\tmeta l4proto udp counter meta mark set 0x1e2\n\t}\n\n}\n"},
       {"chain prerouting {", "dport 53", "chain output", "mangle_output", "redirect"}},
      {"tun with dns",
       [](Plan& p) { p.Mode = "tun"; },
       {"\t\tudp dport 53 counter redirect to :15353\n\t\ttcp dport 53 counter redirect to :15353\n\t}\n\n"
        "\tchain mangle_prerouting {\n",
        "\t\tudp dport 53 return\n\t\ttcp dport 53 return\n\t\tmeta mark 0x1e0 return\n",
        "ip daddr 192.168.1.1 udp dport 53"},
       {"redirect to :12345"}},
      {"no lan device: the wan device is left out",
       [](Plan& p) { p.LANDevices.clear(); },
       {"\t\tiifname \"eth1\" return\n\t\tip daddr @bypass return\n"},
       {"iifname !="}},
      {"no devices at all: no device guard",
       [](Plan& p) {
         // With neither device set there is no guard at all, so the router-address DNS redirect is
         // followed directly by the bypass check.
         p.LANDevices.clear();
         p.WANDevice.clear();
       },
       {"ip daddr 192.168.1.1 tcp dport 53 counter redirect to :15353\n\t\tip daddr @bypass return\n"},
       {"iifname"}},
      {"no dns redirection",
       [](Plan& p) { p.RedirectDNS = false; },
       {"policy accept;\n\t\tiifname != { \"br-lan\", \"eth2\" } return\n"},
       {"dport 53"}},
      {"other marks",
       [](Plan& p) {
         // Both marks come from the plan, so once both are replaced no 0x1e text remains anywhere.
         p.Mode = "mixed";
         p.Mark = 0x2a0;
         p.MarkTun = 0x2a2;
       },
       {"meta mark 0x2a0 return", "meta mark set 0x2a2"},
       {"0x1e"}},
      {"router capture in redirect mode",
       [](Plan& p) { p.ProxyRouter = true; },
       {"\tchain output {\n"},
       {"mangle_output", "mangle_prerouting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh RedirectExample, so changes never carry over from one case to
    // the next.
    Plan p = RedirectExample();
    c.change(p);
    std::string text = NftRuleset(p);
    for (const auto& s : c.has) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.hasNot) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(NftBackend, CommandsAndFailureText) {
  dorv::test::FakeRunner f;
  NftBackend nft(&f);
  EXPECT_EQ(nft.Name(), "nftables");

  // Apply loads the whole rule set through standard input.
  f.OnOutput("nft -f -", "");
  Plan p = RedirectExample();
  ASSERT_FALSE(nft.Apply(p));
  // A single call shows that Apply runs no check or listing of its own before the load.
  ASSERT_EQ(f.Calls().size(), 1u);
  EXPECT_EQ(f.CallLines()[0], "nft -f -");
  EXPECT_EQ(f.Calls()[0].input, NftRuleset(p));

  base::ExecResult bad;
  bad.status = 1;
  bad.combined = "Error: Could not process rule: No such file or directory\n";
  f.On("nft -f -", bad);
  base::Error e = nft.Apply(p);
  ASSERT_TRUE(e);
  // The message is "nft: ", then nft's combined output as given, then the ruleset marker and the
  // full text.
  EXPECT_EQ(e.Message(),
            "nft: Error: Could not process rule: No such file or directory\n--- ruleset ---\n" + NftRuleset(p));

  // Silent failure or a missing program still says what went wrong.
  base::ExecResult silent;
  silent.status = 1;
  f.On("nft -f -", silent);
  // With no output, the exit status is what follows "nft: ".
  EXPECT_EQ(nft.Apply(p).Message(), "nft: exit status 1\n--- ruleset ---\n" + NftRuleset(p));
  dorv::test::FakeRunner none;
  NftBackend missing(&none);
  EXPECT_TRUE(base::HasPrefix(missing.Apply(p).Message(),
                              "nft: exec: \"nft\": executable file not found in $PATH\n--- ruleset ---\n"));
  // Even when nft cannot be run, Installed reads false and Revert reports no error.
  EXPECT_FALSE(missing.Installed());
  EXPECT_FALSE(missing.Revert());
}

TEST(NftBackend, RevertRemovesTableAndStaleRoutingAndInstalledLooksForTable) {
  dorv::test::FakeRunner f;
  // Every unscripted command fails with status 2 and an RTNETLINK "No such file" text. Revert
  // still returns no error, so these failures are taken as nothing left to remove.
  f.fallback = [](const base::ExecRequest&) -> base::Result<base::ExecResult> {
    base::ExecResult r;
    r.status = 2;
    r.combined = "RTNETLINK answers: No such file or directory";
    return r;
  };
  NftBackend nft(&f);
  EXPECT_FALSE(nft.Revert());
  // The order is the delete script, then the route flush, then four deletions of pref 181, each of
  // which the fallback fails.
  EXPECT_EQ(f.CallLines(), (Strings{"nft -f -", "ip route flush table 181", "ip rule del pref 181",
                                    "ip rule del pref 181", "ip rule del pref 181", "ip rule del pref 181"}));
  // The delete script is the same two lines the full ruleset opens with.
  EXPECT_EQ(f.Calls()[0].input, "table ip dorv\ndelete table ip dorv\n");

  // With no listing scripted, the fallback's failed "nft list tables" reads as not installed.
  EXPECT_FALSE(nft.Installed());
  f.OnOutput("nft list tables", "table inet fw4\n");
  EXPECT_FALSE(nft.Installed());
  f.OnOutput("nft list tables", "table inet fw4\ntable ip dorv\n");
  EXPECT_TRUE(nft.Installed());
  // Only the table of that exact family and name counts.
  for (const char* other : {"table ip dorv2\n", "table ip dorvx\ntable inet dorv\n", "table ip6 dorv\n"}) {
    f.OnOutput("nft list tables", other);
    EXPECT_FALSE(nft.Installed()) << other;
  }
  // The same listing scripted with the extra argument 1 counts as not installed, so Installed
  // depends on more than the output text.
  f.OnOutput("nft list tables", "table ip dorv\n", 1);
  EXPECT_FALSE(nft.Installed());
}

// The plan is checked before any command runs: the bad entry leaves the call list empty even
// though a load is scripted to succeed.
TEST(NftBackend, RefusedPlanRunsNothing) {
  dorv::test::FakeRunner f;
  f.OnOutput("nft -f -", "");
  NftBackend nft(&f);
  Plan p = RedirectExample();
  p.BypassCIDRs = {"1.2.3.4 } ; flush ruleset"};
  base::Error e = nft.Apply(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Message(), "the bypass_ip entry \"1.2.3.4 } ; flush ruleset\""));
  EXPECT_TRUE(f.Calls().empty());
}

}  // namespace
}  // namespace dorv::capture
