#include "capture/ipt.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/text.h"

namespace dorv::capture {

namespace {

using Args = std::vector<std::string>;

const char kIPT[] = "iptables";
const char kIP6T[] = "ip6tables";

const char kPre[] = "DORV_PRE";
const char kMark[] = "DORV_MARK";
const char kOut[] = "DORV_OUT";
const char kQUIC[] = "DORV_QUIC";
const char kFwd[] = "DORV_FWD";
const char kV6[] = "DORV6";
const char kV6DNS[] = "DORV6_DNS";

const std::vector<std::string> kChains = {kPre, kMark, kOut, kQUIC, kFwd};

// IPv6 destinations the IPv6 block leaves alone: loopback, link-local, unique local,
// multicast, 6to4 and IPv4-mapped.
const char* const kIPv6Exempt[] = {"::1/128", "fe80::/10", "fc00::/7", "ff00::/8", "2002::/16", "::ffff:0:0/96"};

bool natMode(const Plan& p) {
  return p.Mode == config::Mode::Redirect || p.Mode == config::Mode::Mixed;
}

// The commands of one Apply. The first failing command is kept and every later one
// is skipped, so a step reads as a plain list of commands.
class Installer {
 public:
  Installer(base::Runner& r, const Plan& p)
      : r_(r),
        p_(p),
        bypass_(p.AllBypass()),
        macs_(p.MACs()),
        directMACs_(p.DeviceMACs(config::DevicePolicy::Direct)),
        directAddrs_(p.DeviceAddrs(config::DevicePolicy::Direct)),
        proxyMACs_(p.DeviceMACs(config::DevicePolicy::Proxy)),
        proxyAddrs_(p.DeviceAddrs(config::DevicePolicy::Proxy)),
        mark_(MarkText(p.Mark)),
        markTun_(MarkText(p.MarkTun)),
        dnsPort_(std::to_string(p.DNSPort)),
        tproxyPort_(std::to_string(p.TProxyPort)) {}

  base::Error Install() {
    const bool isTun = p_.Mode == config::Mode::Tun;
    if (natMode(p_))
      natChain(true);
    else if (isTun && p_.RedirectDNS)
      natChain(false);
    if (p_.Mode == config::Mode::Mixed || isTun) {
      markChain();
      tunForward();
    }
    if (p_.ProxyRouter) routerChains();
    if (p_.BlockQUIC && p_.Mode == config::Mode::Redirect) quicChain();
    if (p_.BlockIPv6) ipv6Block();
    if (p_.RedirectDNS) ipv6DNSBlock();
    return err_;
  }

 private:
  void ipt(const char* table, std::initializer_list<std::string> args) { iptArgs(table, Args(args)); }
  void iptArgs(const char* table, Args args) {
    if (err_) return;
    Args a = {"-t", table};
    a.insert(a.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    err_ = Run(r_, kIPT, a);
  }
  base::Error ip6(std::initializer_list<std::string> args) {
    Args a = {"-t", "filter"};
    a.insert(a.end(), args);
    return Run(r_, kIP6T, a);
  }

  void newChain(const char* table, const char* chain) {
    ipt(table, {"-N", chain});
    for (const auto& mac : macs_) ipt(table, {"-A", chain, "-m", "mac", "--mac-source", mac, "-j", "RETURN"});
    for (const auto& mac : directMACs_) ipt(table, {"-A", chain, "-m", "mac", "--mac-source", mac, "-j", "RETURN"});
    for (const auto& addr : directAddrs_) ipt(table, {"-A", chain, "-s", addr, "-j", "RETURN"});
  }
  void bypass(const char* table, const char* chain) {
    for (const auto& net : bypass_) ipt(table, {"-A", chain, "-d", net, "-j", "RETURN"});
  }
  void dnsToRouter(const char* table, const char* chain) {
    for (const auto& addr : p_.RouterAddrs())
      for (const char* proto : {"udp", "tcp"})
        ipt(table, {"-A", chain, "-d", addr, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports", dnsPort_});
  }
  // Jumps from a built-in chain for traffic that arrives on a LAN device (or, with
  // none known, anywhere but the WAN side). Each goes to position 1, so the last
  // device's jump ends up first.
  // When only devices set to proxy are captured, each of them gets jumps of its own
  // and nothing else is sent to the chain.
  void hook(const char* table, const char* builtin, const char* chain) {
    std::vector<Args> from;
    if (!p_.LANDevices.empty()) {
      for (const auto& dev : p_.LANDevices) from.push_back({"-i", dev});
    } else if (!p_.WANDevice.empty()) {
      from.push_back({"!", "-i", p_.WANDevice});
    } else {
      from.push_back({});
    }
    std::vector<Args> who = {{}};
    if (p_.DefaultDirect) {
      who.clear();
      for (const auto& mac : proxyMACs_) who.push_back({"-m", "mac", "--mac-source", mac});
      for (const auto& addr : proxyAddrs_) who.push_back({"-s", addr});
    }
    for (const auto& f : from)
      for (const auto& w : who) {
        Args a = {"-I", builtin, "1"};
        a.insert(a.end(), f.begin(), f.end());
        a.insert(a.end(), w.begin(), w.end());
        a.insert(a.end(), {"-j", chain});
        iptArgs(table, std::move(a));
      }
  }

  // DORV_PRE: DNS to the core when asked and, unless only DNS is wanted (tun mode),
  // TCP to the transparent port.
  void natChain(bool tcp) {
    newChain("nat", kPre);
    if (p_.RedirectDNS) dnsToRouter("nat", kPre);
    bypass("nat", kPre);
    if (p_.RedirectDNS)
      for (const char* proto : {"udp", "tcp"})
        ipt("nat", {"-A", kPre, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports", dnsPort_});
    if (tcp) ipt("nat", {"-A", kPre, "-p", "tcp", "-j", "REDIRECT", "--to-ports", tproxyPort_});
    hook("nat", "PREROUTING", kPre);
  }

  // DORV_MARK: UDP (and in tun mode TCP) marked for the tunnel's routing.
  void markChain() {
    newChain("mangle", kMark);
    bypass("mangle", kMark);
    ipt("mangle", {"-A", kMark, "-m", "mark", "--mark", mark_, "-j", "RETURN"});
    if (p_.RedirectDNS)
      for (const char* proto : {"udp", "tcp"})
        ipt("mangle", {"-A", kMark, "-p", proto, "--dport", "53", "-j", "RETURN"});
    for (const char* proto : {"tcp", "udp"}) {
      if (std::string_view(proto) == "tcp" && p_.Mode != config::Mode::Tun) continue;
      ipt("mangle", {"-A", kMark, "-p", proto, "-j", "MARK", "--set-mark", markTun_});
    }
    hook("mangle", "PREROUTING", kMark);
  }

  void tunForward() {
    if (p_.TunDevice.empty()) return;
    ipt("filter", {"-N", kFwd});
    ipt("filter", {"-A", kFwd, "-i", p_.TunDevice, "-j", "ACCEPT"});
    ipt("filter", {"-A", kFwd, "-o", p_.TunDevice, "-j", "ACCEPT"});
    ipt("filter", {"-I", "FORWARD", "1", "-j", kFwd});
  }

  // DORV_OUT: the router's own TCP to the core, its own UDP to the tunnel.
  void routerChains() {
    if (natMode(p_)) {
      ipt("nat", {"-N", kOut});
      ipt("nat", {"-A", kOut, "-m", "mark", "--mark", mark_, "-j", "RETURN"});
      bypass("nat", kOut);
      ipt("nat", {"-A", kOut, "-p", "tcp", "-j", "REDIRECT", "--to-ports", tproxyPort_});
      ipt("nat", {"-I", "OUTPUT", "1", "-j", kOut});
    }
    if (p_.Mode == config::Mode::Mixed || p_.Mode == config::Mode::Tun) {
      ipt("mangle", {"-N", kOut});
      ipt("mangle", {"-A", kOut, "-m", "mark", "--mark", mark_, "-j", "RETURN"});
      bypass("mangle", kOut);
      if (p_.RedirectDNS) ipt("mangle", {"-A", kOut, "-p", "udp", "--dport", "53", "-j", "RETURN"});
      ipt("mangle", {"-A", kOut, "-p", "udp", "-j", "MARK", "--set-mark", markTun_});
      ipt("mangle", {"-I", "OUTPUT", "1", "-j", kOut});
    }
  }

  void quicChain() {
    newChain("filter", kQUIC);
    bypass("filter", kQUIC);
    ipt("filter",
        {"-A", kQUIC, "-p", "udp", "--dport", "443", "-j", "REJECT", "--reject-with", "icmp-port-unreachable"});
    hook("filter", "FORWARD", kQUIC);
  }

  // IPv6 stays off the LAN and the router. A system without ip6tables or IPv6
  // filtering simply gets no block; a kernel without REJECT for IPv6 drops instead.
  void ipv6Block() {
    if (err_ || ip6({"-N", kV6})) return;
    for (const char* net : kIPv6Exempt)
      if ((err_ = ip6({"-A", kV6, "-d", net, "-j", "RETURN"}))) return;
    if (ip6({"-A", kV6, "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"}) &&
        (err_ = ip6({"-A", kV6, "-j", "DROP"})))
      return;
    for (const char* builtin : {"FORWARD", "OUTPUT"})
      if ((err_ = ip6({"-I", builtin, "1", "-j", kV6}))) return;
  }

  // DNS over IPv6 would pass the core by; refuse it everywhere.
  void ipv6DNSBlock() {
    if (err_ || ip6({"-N", kV6DNS})) return;
    for (const char* proto : {"udp", "tcp"})
      if (ip6({"-A", kV6DNS, "-p", proto, "--dport", "53", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"}) &&
          (err_ = ip6({"-A", kV6DNS, "-p", proto, "--dport", "53", "-j", "DROP"})))
        return;
    for (const char* builtin : {"INPUT", "FORWARD", "OUTPUT"})
      if ((err_ = ip6({"-I", builtin, "1", "-j", kV6DNS}))) return;
  }

  base::Runner& r_;
  const Plan& p_;
  const std::vector<std::string> bypass_;
  const std::vector<std::string> macs_;
  const std::vector<std::string> directMACs_, directAddrs_, proxyMACs_, proxyAddrs_;
  const std::string mark_, markTun_, dnsPort_, tproxyPort_;
  base::Error err_;
};

// Deletes every jump from `builtin` to one of `chains`. One listing serves all of
// them; rules go from the highest number down so the lower numbers stay valid. The
// listing is repeated until it shows none (a firewall reload may have moved rules),
// or a listing or deletion fails, or a few rounds have passed.
void removeJumps(base::Runner& r, const char* program, const char* table, const std::string& builtin,
                 const std::vector<std::string>& chains) {
  for (int round = 0; round < 4; round++) {
    auto listing = Output(r, program, {"-t", table, "-L", builtin, "--line-numbers", "-n"});
    if (!listing) return;
    std::vector<int> numbers;
    for (const auto& chain : chains) {
      std::vector<int> n = JumpRuleNumbers(*listing, chain);
      numbers.insert(numbers.end(), n.begin(), n.end());
    }
    if (numbers.empty()) return;
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    for (int n : numbers)
      if (Run(r, program, {"-t", table, "-D", builtin, std::to_string(n)})) return;
  }
}

// Takes one table's chains of ours down: jumps to them first, then their rules,
// then the chains. Where they are is read from one `-S` listing of the table, so a
// clean system costs a single command; when that listing fails, every place they
// may be is tried.
void removeFromTable(base::Runner& r, const char* program, const char* table, const std::vector<std::string>& chains,
                     const std::vector<std::string>& builtins) {
  TableUse use;
  if (auto rules = Output(r, program, {"-t", table, "-S"})) {
    use = ReadTableUse(*rules, chains);
  } else {
    use.hooks = builtins;
    use.chains = chains;
  }
  for (const auto& builtin : use.hooks) removeJumps(r, program, table, builtin, chains);
  for (const auto& chain : use.chains) RunQuiet(r, program, {"-t", table, "-F", chain});
  for (const auto& chain : use.chains) RunQuiet(r, program, {"-t", table, "-X", chain});
}

}  // namespace

TableUse ReadTableUse(std::string_view rules, const std::vector<std::string>& chains) {
  auto ours = [&](std::string_view c) { return std::find(chains.begin(), chains.end(), c) != chains.end(); };
  auto add = [](std::vector<std::string>& to, std::string_view v) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.emplace_back(v);
  };
  TableUse use;
  for (const auto& line : SplitLines(rules)) {
    auto f = base::Fields(line);
    if (f.size() == 2 && f[0] == "-N" && ours(f[1])) add(use.chains, f[1]);
    if (f.size() < 2 || f[0] != "-A" || ours(f[1])) continue;
    for (size_t i = 2; i + 1 < f.size(); i++)
      if ((f[i] == "-j" || f[i] == "-g") && ours(f[i + 1])) add(use.hooks, f[1]);
  }
  return use;
}

std::vector<int> JumpRuleNumbers(std::string_view listing, std::string_view chain) {
  std::vector<int> out;
  for (const auto& line : SplitLines(listing)) {
    auto f = base::Fields(line);
    if (f.size() < 2 || f[1] != chain || f[0].empty() || f[0].size() > 9) continue;
    if (!std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::stoi(f[0]));
  }
  return out;
}

IptBackend::IptBackend(base::Runner* runner) : runner_(runner ? *runner : base::DefaultRunner()) {}

base::Error IptBackend::Apply(const Plan& plan) {
  if (base::Error e = plan.Check()) return e;
  (void)Revert();
  base::Error e = Installer(runner_, plan).Install();
  // Everything of ours was removed first, so what stands now is this call's own work.
  if (e) (void)Revert();
  return e;
}

bool IptBackend::Installed() {
  // Every plan installs one of these two.
  return !Run(runner_, kIPT, {"-t", "nat", "-L", kPre, "-n"}) ||
         !Run(runner_, kIPT, {"-t", "mangle", "-L", kMark, "-n"});
}

base::Error IptBackend::Revert() {
  for (const char* table : {"nat", "mangle", "filter"})
    removeFromTable(runner_, kIPT, table, kChains, {"PREROUTING", "OUTPUT", "FORWARD"});
  removeFromTable(runner_, kIP6T, "filter", {kV6DNS, kV6}, {"INPUT", "FORWARD", "OUTPUT"});
  return {};
}

}  // namespace dorv::capture
