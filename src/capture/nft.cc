/*
 * Turns a capture plan into one nftables rule set and loads it by piping the text to `nft -f -`.
 * NftRuleset builds the text through a Writer that appends indented lines to a single string. It
 * writes the sets first, then the chains that the plan's mode and its DNS, router and QUIC flags
 * call for. scopeGuards puts the same early returns at the head of each prerouting and forward
 * chain. The text declares the table and then deletes it before defining it again, so each load
 * replaces the whole table. Revert feeds the same declare-and-delete pair, then quietly clears
 * routing table 181.
 */
#include "capture/nft.h"

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::capture {

namespace {

// Declaring the table first makes it exist, so the delete that follows does not fail on a system
// where no table was loaded.
const char kRevertInput[] = "table ip dorv\ndelete table ip dorv\n";

bool natMode(const Plan& p) {
  return p.Mode == config::Mode::Redirect || p.Mode == config::Mode::Mixed;
}

// Appends rule lines of one chain; every line is indented by two tabs.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void rule(std::string_view text) {
    out_ += "\t\t";
    line(text);
  }
  // Writes the chain header and uses the hook line as its first rule; close() then ends the chain
  // with the brace and a blank line.
  void open(std::string_view chain, std::string_view hook) {
    out_ += "\tchain ";
    out_ += chain;
    line(" {");
    rule(hook);
  }
  void close() { line("\t}\n"); }

 private:
  std::string& out_;
};

// The LAN devices with a policy of their own, as the sets of the rule set hold them.
struct DeviceSets {
  // onlyProxy copies DefaultDirect: when it is set, only devices with the proxy policy are
  // captured.
  explicit DeviceSets(const Plan& p)
      : directMACs(p.DeviceMACs(config::DevicePolicy::Direct)),
        directAddrs(p.DeviceAddrs(config::DevicePolicy::Direct)),
        proxyMACs(p.DeviceMACs(config::DevicePolicy::Proxy)),
        proxyAddrs(p.DeviceAddrs(config::DevicePolicy::Proxy)),
        onlyProxy(p.DefaultDirect) {}
  std::vector<std::string> directMACs, directAddrs, proxyMACs, proxyAddrs;
  bool onlyProxy;
};

// Returns early for traffic that must not be captured. The checks run in this order: the wrong
// interface, bypass MACs, direct devices, non-proxy devices when onlyProxy is set, and bypass
// destinations. With neither LAN devices nor a WAN device set, no interface rule is written and
// every interface passes.
void scopeGuards(Writer& w, const Plan& p, bool anyMACs, const DeviceSets& dev) {
  if (!p.LANDevices.empty())
    w.rule("iifname != { " + QuoteList(p.LANDevices) + " } return");
  else if (!p.WANDevice.empty())
    w.rule("iifname \"" + p.WANDevice + "\" return");
  if (anyMACs) w.rule("ether saddr @bypassmac return");
  if (!dev.directMACs.empty()) w.rule("ether saddr @devdirectmac return");
  if (!dev.directAddrs.empty()) w.rule("ip saddr @devdirect return");
  // Neither set matching is what sends a device's packets on.
  if (dev.onlyProxy) w.rule("ether saddr != @devproxymac ip saddr != @devproxy return");
  w.rule("ip daddr @bypass return");
}

// One set of addresses; written only when it is needed.
void addrSet(Writer& w, std::string_view name, std::string_view type, const std::vector<std::string>& elems) {
  // Without elements only the type line is written; callers decide whether an empty set is still
  // needed.
  w.line("\tset " + std::string(name) + " {");
  w.rule("type " + std::string(type));
  if (!elems.empty()) w.rule("elements = { " + base::Join(elems, ", ") + " }");
  w.close();
}

void dnsToRouter(Writer& w, const Plan& p) {
  for (const auto& a : p.RouterAddrs()) {
    w.rule(base::Sprintf("ip daddr %s udp dport 53 counter redirect to :%d", a, p.DNSPort));
    w.rule(base::Sprintf("ip daddr %s tcp dport 53 counter redirect to :%d", a, p.DNSPort));
  }
}

// Lines 1 to 5 of the NAT chain; the DNS-only chain is exactly these with DNS on.
void natHead(Writer& w, const Plan& p, bool dns, bool anyMACs, const DeviceSets& dev) {
  w.open("prerouting", "type nat hook prerouting priority -105; policy accept;");
  // Router-bound DNS is redirected before the guards, because the router's LAN addresses also sit
  // in the bypass set and `ip daddr @bypass return` would otherwise skip them.
  if (dns) dnsToRouter(w, p);
  scopeGuards(w, p, anyMACs, dev);
  if (dns) {
    w.rule(base::Sprintf("udp dport 53 counter redirect to :%d", p.DNSPort));
    w.rule(base::Sprintf("tcp dport 53 counter redirect to :%d", p.DNSPort));
  }
}

}  // namespace

std::string NftRuleset(const Plan& p) {
  const bool isTun = p.Mode == config::Mode::Tun;
  const std::string mark = MarkText(p.Mark);
  const std::string markTun = MarkText(p.MarkTun);
  const std::vector<std::string> bypass = p.AllBypass();
  const std::vector<std::string> macs = p.MACs();

  std::string out;
  // Only a capacity hint, about 20 bytes per bypass entry; the string still grows if the guess is
  // short.
  out.reserve(1024 + bypass.size() * 20);
  Writer w(out);
  w.line("table ip dorv");
  w.line("delete table ip dorv");
  w.line("table ip dorv {");
  w.line("\tset bypass {");
  w.rule("type ipv4_addr");
  w.rule("flags interval");
  w.rule("auto-merge");
  if (!bypass.empty()) w.rule("elements = { " + base::Join(bypass, ", ") + " }");
  w.close();
  // bypassmac is always declared, but its rule is written only when anyMACs is true.
  addrSet(w, "bypassmac", "ether_addr", macs);
  const DeviceSets dev(p);
  if (!dev.directAddrs.empty()) addrSet(w, "devdirect", "ipv4_addr", dev.directAddrs);
  if (!dev.directMACs.empty()) addrSet(w, "devdirectmac", "ether_addr", dev.directMACs);
  // Both proxy sets are declared whenever onlyProxy is set, even when empty, because that guard
  // names both. With no proxy devices, every packet then returns uncaptured.
  if (dev.onlyProxy) {
    addrSet(w, "devproxy", "ipv4_addr", dev.proxyAddrs);
    addrSet(w, "devproxymac", "ether_addr", dev.proxyMACs);
  }

  const bool anyMACs = !macs.empty();
  // Redirect and Mixed send all TCP to the transparent port after the DNS lines. Tun with DNS gets
  // only the DNS part, under the same chain name.
  if (natMode(p)) {
    natHead(w, p, p.RedirectDNS, anyMACs, dev);
    w.rule(base::Sprintf("meta l4proto tcp counter redirect to :%d", p.TProxyPort));
    w.close();
  } else if (isTun && p.RedirectDNS) {
    natHead(w, p, true, anyMACs, dev);
    w.close();
  }

  if (p.Mode == config::Mode::Mixed || isTun) {
    w.open("mangle_prerouting", "type filter hook prerouting priority -150; policy accept;");
    scopeGuards(w, p, anyMACs, dev);
    if (p.RedirectDNS) {
      w.rule("udp dport 53 return");
      w.rule("tcp dport 53 return");
    }
    // Packets that already carry the plan's mark return unmarked. DNS returns earlier, so the nat
    // chain's redirect handles it instead of the tunnel.
    w.rule("meta mark " + mark + " return");
    if (isTun) w.rule("meta l4proto tcp counter meta mark set " + markTun);
    w.rule("meta l4proto udp counter meta mark set " + markTun);
    w.close();
  }

  if (p.ProxyRouter && !isTun) {
    // Locally made packets have no input interface, so this chain uses no scopeGuards; only the
    // mark and the bypass set exempt them.
    w.open("output", "type nat hook output priority -105; policy accept;");
    w.rule("meta mark " + mark + " return");
    w.rule("ip daddr @bypass return");
    w.rule(base::Sprintf("meta l4proto tcp counter redirect to :%d", p.TProxyPort));
    w.close();
    if (p.Mode == config::Mode::Mixed) {
      w.open("mangle_output", "type route hook output priority -150; policy accept;");
      w.rule("meta mark " + mark + " return");
      w.rule("ip daddr @bypass return");
      if (p.RedirectDNS) w.rule("udp dport 53 return");
      w.rule("meta l4proto udp meta mark set " + markTun);
      w.close();
    }
  }

  // QUIC is rejected only in Redirect mode, where UDP is not captured otherwise.
  if (p.BlockQUIC && p.Mode == config::Mode::Redirect) {
    w.open("forward", "type filter hook forward priority -25; policy accept;");
    scopeGuards(w, p, anyMACs, dev);
    w.rule("udp dport 443 counter reject");
    w.close();
  }
  w.line("}");
  return out;
}

NftBackend::NftBackend(base::Runner* runner) : runner_(runner ? *runner : base::DefaultRunner()) {}

base::Error NftBackend::Apply(const Plan& plan) {
  if (base::Error e = plan.Check()) return e;
  std::string ruleset = NftRuleset(plan);
  base::ExecRequest req{"nft", {"-f", "-"}, ruleset, {}, {}};
  auto res = runner_.Exec(req);
  // Reached when nft could not be run at all. The rule set text goes into the message so the
  // failing input can be seen.
  if (!res)
    return base::Error::Wrap(base::Sprintf("nft: %s\n--- ruleset ---\n%s", res.error().Message(), ruleset),
                             res.error());
  base::Error exit = base::ExitError(*res);
  if (!exit) return {};
  // nft explains itself on its output; when it printed nothing, its exit status does.
  std::string said = base::Trim(res->combined);
  if (said.empty()) said = exit.Message();
  return base::Error::Wrap(base::Sprintf("nft: %s\n--- ruleset ---\n%s", said, ruleset), exit);
}

bool NftBackend::Installed() {
  auto out = Output(runner_, "nft", {"list", "tables"});
  // A failed listing counts as not installed.
  if (!out.ok()) return false;
  // Only this table: "table ip dorv2" or "table inet dorv" belong to someone else.
  for (const auto& line : SplitLines(*out))
    if (base::Trim(line) == "table ip dorv") return true;
  return false;
}

base::Error NftBackend::Revert() {
  (void)runner_.Run("nft", {"-f", "-"}, kRevertInput);
  RemoveStaleTProxyRouting(runner_);
  return {};
}

void RemoveStaleTProxyRouting(base::Runner& r) {
  RunQuiet(r, "ip", {"route", "flush", "table", "181"});
  // Each `ip rule del` removes one matching rule. Four tries clear up to four duplicates, and
  // RunQuiet hides the errors once none are left.
  for (int i = 0; i < 4; i++) RunQuiet(r, "ip", {"rule", "del", "pref", "181"});
}

}  // namespace dorv::capture
