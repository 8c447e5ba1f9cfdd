/*
 * Builds the router's Env from several sources, each filling only what the earlier ones left
 * empty. The ubus interface dump comes first, then the kernel route table for the default route,
 * then the kernel interface list for LAN devices, networks and the WAN address. After that the
 * configured overrides are applied, then resolver files, program lookups, meminfo and statfs.
 * Every source is optional: a failing read simply leaves its fields empty or 0. The netenv parsers
 * are pure text functions that Detect feeds with file contents.
 */
#include "capture/env.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::capture {

namespace b = dorv::base;

// Built once on first use and shared afterwards. The JSON keys are snake_case names of the Env
// members.
const b::JsonTable<Env>& Env::Table() {
  static const b::JsonTable<Env> t = [] {
    b::JsonTable<Env> t("Env");
    t.Add("lan_devices", &Env::LANDevices)
        .Add("lan_cidrs", &Env::LANCIDRs)
        .Add("wan_device", &Env::WANDevice)
        .Add("wan_gateway", &Env::WANGateway)
        .Add("wan_address", &Env::WANAddress)
        .Add("wan_resolvers", &Env::WANResolvers)
        .Add("firewall", &Env::firewall)
        .Add("has_fw4", &Env::HasFW4)
        .Add("has_nft", &Env::HasNFT)
        .Add("has_iptables", &Env::HasIPT)
        .Add("mem_total_mb", &Env::MemTotalMB)
        .Add("storage_total_mb", &Env::StorageTotalMB)
        .Add("storage_free_mb", &Env::StorageFreeMB)
        .Add("detected_at", &Env::DetectedAt);
    return t;
  }();
  return t;
}

// Returns "" unless LowMemory holds, so an unknown (0) memory size never warns.
std::string LowMemoryWarning(const Env& env) {
  if (!env.LowMemory()) return "";
  return b::Sprintf(
      "this device reports %d MB of RAM; dorv targets %d MB and above, so expect the core to be "
      "killed under load",
      env.MemTotalMB, kTargetMB);
}

std::string LowStorageWarning(const Env& env) {
  if (!env.LowStorage()) return "";
  return b::Sprintf(
      "the filesystem holding dorv is %d MB; dorv targets %d MB and above. Use extroot or a USB disk, "
      "or expect installs and upgrades to fail",
      env.StorageTotalMB, kTargetMB);
}

namespace {

bool isIPv4(const std::string& s) {
  return b::IPAddr::ParseV4(s).has_value();
}

// A resolver worth asking: an IPv4 literal that is neither loopback nor 0.0.0.0.
bool usableResolver(const std::string& s) {
  // Used as the dedupe filter for resolvers, so hostnames and IPv6 entries from resolver files are
  // dropped too.
  auto a = b::IPAddr::ParseV4(s);
  return a && !a->IsUnspecified() && !a->IsLoopback();
}

// The network of address/mask in canonical form; a mask outside 1..32 counts as 32.
std::string networkOf(const std::string& address, long long mask) {
  auto a = b::IPAddr::ParseV4(address);
  if (!a) return "";
  if (mask < 1 || mask > 32) mask = 32;
  return b::IPNet{*a, static_cast<int>(mask)}.Masked().String();
}

// Keeps list order and the first copy of each entry. It drops empty strings and, when keep is
// given, every entry it rejects. Unlike base::Dedupe, entries are not trimmed.
void dedupe(b::List<std::string>& list, bool (*keep)(const std::string&) = nullptr) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (s.empty() || (keep && !keep(s))) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  list = std::move(out);
}

// Json accessors that tolerate any shape.
std::string textAt(const b::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolAt(const b::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// Floats are truncated toward zero. A missing or non-numeric value returns def, so callers choose
// what "absent" means.
long long intAt(const b::Json& o, const char* key, long long def) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return def;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}
const b::Json& listAt(const b::Json& o, const char* key) {
  static const b::Json empty = b::Json::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

void fromUbus(Env& env, b::Runner& runner) {
  auto out = runner.Output("ubus", {"-S", "call", "network.interface", "dump"});
  if (!out) return;
  auto doc = b::ParseJSON(*out);
  if (!doc || !doc->is_object()) return;
  const b::Json& ifaces = listAt(*doc, "interface");
  if (ifaces.empty()) return;

  for (const auto& itf : ifaces) {
    if (!itf.is_object()) continue;
    std::string dev = textAt(itf, "l3_device");
    if (dev.empty()) dev = textAt(itf, "device");
    if (dev.empty() || dev == "lo") continue;
    std::string name = textAt(itf, "interface");
    bool up = boolAt(itf, "up");
    bool wanName = netenv::IsWANName(name);

    for (const auto& r : listAt(itf, "route")) {
      // Defaulting a missing mask to -1 keeps a route without a mask from being read as a default
      // route.
      if (!r.is_object() || intAt(r, "mask", -1) != 0) continue;
      std::string target = textAt(r, "target");
      if (target != "0.0.0.0" && target != "::") continue;
      std::string hop = textAt(r, "nexthop");
      if (isIPv4(hop) && env.WANGateway.empty()) {
        env.WANGateway = hop;
        env.WANDevice = dev;
      }
    }
    if (env.WANDevice.empty() && up && wanName) env.WANDevice = dev;
    if (dev == env.WANDevice || wanName) {
      for (const auto& d : listAt(itf, "dns-server"))
        if (d.is_string() && isIPv4(d.get<std::string>())) env.WANResolvers.push_back(d.get<std::string>());
    }
    const b::Json& addrs = listAt(itf, "ipv4-address");
    if (up && !wanName && !addrs.empty()) {
      env.LANDevices.push_back(dev);
      for (const auto& a : addrs) {
        if (!a.is_object()) continue;
        std::string addr = textAt(a, "address");
        if (addr.empty()) continue;
        std::string net = networkOf(addr, intAt(a, "mask", 32));
        if (!net.empty()) env.LANCIDRs.push_back(net);
      }
    }
  }

  // A second pass is needed because the WAN device may only be settled by an interface later in
  // the list. Only the first ipv4-address entry is used.
  if (env.WANAddress.empty()) {
    for (const auto& itf : ifaces) {
      if (!itf.is_object()) continue;
      std::string dev = textAt(itf, "l3_device");
      if (dev.empty()) dev = textAt(itf, "device");
      if (dev.empty() || dev != env.WANDevice) continue;
      const b::Json& addrs = listAt(itf, "ipv4-address");
      if (addrs.empty() || !addrs[0].is_object()) continue;
      env.WANAddress = textAt(addrs[0], "address");
      break;
    }
  }
}

std::vector<std::string> deviceNetworks(const std::vector<Interface>& list, const std::string& name) {
  for (const auto& i : list)
    if (i.name == name) return i.ipv4;
  return {};
}

// Counts only up interfaces, other than lo and the WAN device, that hold a private IPv4 address.
// Interfaces named "br*" win outright. For br-lan and eth1 both qualifying, the result is just
// {"br-lan"}. The result is sorted by name.
std::vector<std::string> fallbackLAN(const std::vector<Interface>& list, const std::string& wan) {
  std::vector<std::string> bridges, others;
  for (const auto& i : list) {
    if (i.name == "lo" || i.name == wan || !i.up) continue;
    bool priv = false;
    for (const auto& cidr : i.ipv4) priv = priv || netenv::IsPrivateIPv4(cidr.substr(0, cidr.find('/')));
    if (!priv) continue;
    auto& dst = b::HasPrefix(i.name, "br") ? bridges : others;
    if (std::find(dst.begin(), dst.end(), i.name) == dst.end()) dst.push_back(i.name);
  }
  std::sort(bridges.begin(), bridges.end());
  std::sort(others.begin(), others.end());
  return bridges.empty() ? others : bridges;
}

void storageOf(Env& env, const std::string& configured) {
  std::string dir = configured;
  if (dir.empty()) {
    char buf[4096];
    // readlink does not terminate the buffer, so only its returned length is used.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    dir = n > 0 ? b::DirName(std::string(buf, static_cast<size_t>(n))) : "/";
  }
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0 || st.f_bsize <= 0) return;
  auto bs = static_cast<uint64_t>(st.f_bsize);
  // The byte count is shifted right by 20 to give MiB. Free space uses f_bavail, the blocks open
  // to unprivileged users. When statfs fails, both fields stay 0.
  env.StorageTotalMB = static_cast<int64_t>(static_cast<uint64_t>(st.f_blocks) * bs >> 20);
  env.StorageFreeMB = static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * bs >> 20);
}

}  // namespace

namespace netenv {

// The header line is skipped. Fields are read as Iface, Destination, Gateway, …, Metric (6), Mask
// (7). Lines with a zero gateway or non-hex digits are skipped, and an unparsable metric counts as
// 0. The lowest metric wins, and a later line wins a tie. For example, gateway "0101A8C0" gives gw
// 0x0101A8C0, read low byte first as 192.168.1.1.
DefaultRoute ParseDefaultRoute(const std::string& text) {
  DefaultRoute best;
  long long bestMetric = 0;
  bool found = false;
  auto lines = b::Split(text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = b::Fields(lines[i]);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    long long metric = 0;
    if (!b::ParseInt(f[6], metric)) metric = 0;
    if (f[2].empty() || f[2].size() > 8) continue;
    uint32_t gw = 0;
    bool ok = true;
    for (char c : f[2]) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) ok = false;
      gw = (gw << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok || gw == 0) continue;
    // The kernel writes the address in its own (little-endian) byte order.
    std::string addr = b::IPAddr::V4(gw & 0xff, (gw >> 8) & 0xff, (gw >> 16) & 0xff, gw >> 24).String();
    if (!found || metric <= bestMetric) {
      best = {addr, f[0]};
      bestMetric = metric;
      found = true;
    }
  }
  return best;
}

// Entries are not checked here; Detect filters them afterwards with usableResolver.
std::vector<std::string> ParseResolvConf(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : b::Split(text, "\n")) {
    auto f = b::Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") out.push_back(f[1]);
  }
  return out;
}

// Only the first MemTotal line counts, and its value is in kB. For example, 262144 kB gives 256
// MiB. A negative or unparsable value gives 0.
int64_t ParseMemTotalMB(const std::string& text) {
  for (const auto& line : b::Split(text, "\n")) {
    if (!b::HasPrefix(line, "MemTotal:")) continue;
    auto f = b::Fields(line);
    long long kb = 0;
    if (f.size() < 2 || !b::ParseInt(f[1], kb) || kb < 0) return 0;
    return kb / 1024;
  }
  return 0;
}

bool IsWANName(const std::string& name) {
  std::string n = b::ToLower(name);
  return b::HasPrefix(n, "wan") || b::HasPrefix(n, "wwan") || n == "modem" || n == "usb0";
}

bool IsPrivateIPv4(const std::string& addr) {
  auto a = b::IPAddr::ParseV4(addr);
  if (!a) return false;
  uint32_t v = a->V4Value();
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
}

}  // namespace netenv

// getifaddrs yields one entry per address, so entries are merged by name in order of first
// appearance. Interfaces without IPv4 still appear, with an empty ipv4 list. If getifaddrs fails,
// the list is empty.
std::vector<Interface> ListInterfaces() {
  std::vector<Interface> out;
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (auto* p = head; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == p->ifa_name; });
    if (it == out.end()) {
      out.push_back(Interface{p->ifa_name, (p->ifa_flags & IFF_UP) != 0, {}});
      it = out.end() - 1;
    }
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    uint32_t addr = ntohl(a->sin_addr.s_addr);
    int prefix = 32;
    if (p->ifa_netmask) {
      uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
      prefix = __builtin_popcount(m);
    }
    it->ipv4.push_back(b::IPAddr::V4(addr).String() + "/" + std::to_string(prefix));
  }
  ::freeifaddrs(head);
  return out;
}

Env Detect(const std::string& lanOverride, const std::string& wanOverride) {
  return Detect(lanOverride, wanOverride, Sources{});
}

// The order matters. Overrides come after the fallbacks, so lanOverride replaces both LAN devices
// and networks, the networks from the interface list, even when none are found. wanOverride
// changes only the device and leaves the detected gateway and address as they are.
Env Detect(const std::string& lanOverride, const std::string& wanOverride, const Sources& src) {
  Env env;
  env.DetectedAt = std::chrono::system_clock::now();

  fromUbus(env, src.runner ? *src.runner : b::DefaultRunner());

  if (auto routes = b::ReadFile(src.routeFile)) {
    auto def = netenv::ParseDefaultRoute(*routes);
    if (env.WANGateway.empty()) env.WANGateway = def.gateway;
    if (env.WANDevice.empty()) env.WANDevice = def.device;
  }

  // The interface list is read at most once per detection.
  bool listed = false;
  std::vector<Interface> ifaces;
  auto interfaces = [&]() -> const std::vector<Interface>& {
    // The comma operator stores the list and sets listed in one statement, so the lister runs at
    // most once.
    if (!listed) ifaces = src.interfaces ? src.interfaces() : ListInterfaces(), listed = true;
    return ifaces;
  };

  if (env.LANDevices.empty()) env.LANDevices = fallbackLAN(interfaces(), env.WANDevice);
  if (env.LANCIDRs.empty()) {
    std::vector<std::string> nets;
    for (const auto& dev : env.LANDevices)
      for (const auto& n : deviceNetworks(interfaces(), dev)) nets.push_back(n);
    env.LANCIDRs = std::move(nets);
  }
  if (env.WANAddress.empty() && !env.WANDevice.empty()) {
    auto nets = deviceNetworks(interfaces(), env.WANDevice);
    if (!nets.empty()) env.WANAddress = nets[0].substr(0, nets[0].find('/'));
  }

  if (!lanOverride.empty()) {
    env.LANDevices = std::vector<std::string>{lanOverride};
    env.LANCIDRs = deviceNetworks(interfaces(), lanOverride);
  }
  if (!wanOverride.empty()) env.WANDevice = wanOverride;

  dedupe(env.LANDevices);
  dedupe(env.LANCIDRs);

  // Files are tried in order, and the first one with any nameserver line wins. The usable-resolver
  // filter runs after that choice, so it can leave the list empty without trying the next file.
  if (env.WANResolvers.empty()) {
    for (const auto& path : src.resolverFiles) {
      auto text = b::ReadFile(path);
      if (!text) continue;
      auto found = netenv::ParseResolvConf(*text);
      if (found.empty()) continue;
      env.WANResolvers = std::move(found);
      break;
    }
  }
  dedupe(env.WANResolvers, usableResolver);

  auto has = [&](const std::string& name) {
    if (src.hasProgram) return src.hasProgram(name);
    return static_cast<bool>(b::LookPath(name));
  };
  env.HasFW4 = has("fw4");
  env.HasNFT = has("nft");
  env.HasIPT = has("iptables");
  // nftables is chosen when both tools exist.
  env.firewall = env.HasNFT ? kFirewallNFTables : env.HasIPT ? kFirewallIPTables : kFirewallNone;

  // An unreadable meminfo file leaves MemTotalMB at 0, which LowMemory treats as unknown.
  if (auto mem = b::ReadFile(src.meminfoFile)) env.MemTotalMB = netenv::ParseMemTotalMB(*mem);
  storageOf(env, src.storagePath);
  return env;
}

}  // namespace dorv::capture
