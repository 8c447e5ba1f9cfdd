// How the router is wired: LAN devices and networks, the WAN device with its
// gateway, address and resolvers, the firewall tools on the search path, and the
// memory and storage of the device. Detection never fails; what it cannot find
// stays empty or 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/jsontime.h"
#include "base/runner.h"
#include "base/text.h"

namespace dorv::capture {

// Which firewall stack the capture rules use: "nftables", "iptables" or "none".
struct Firewall : base::TextEnum<Firewall> {
  using TextEnum::TextEnum;
};
inline const Firewall kFirewallNFTables{"nftables"};
inline const Firewall kFirewallIPTables{"iptables"};
inline const Firewall kFirewallNone{"none"};

// Below this many MiB of RAM or storage the daemon warns at start-up.
inline constexpr int64_t kLowThresholdMB = 104;
// The device size the warnings name as the target.
inline constexpr int64_t kTargetMB = 128;

struct Env {
  base::List<std::string> LANDevices;
  base::List<std::string> LANCIDRs;
  std::string WANDevice;
  std::string WANGateway;
  std::string WANAddress;
  base::List<std::string> WANResolvers;
  Firewall firewall;
  bool HasFW4 = false;
  bool HasNFT = false;
  bool HasIPT = false;
  int64_t MemTotalMB = 0;
  int64_t StorageTotalMB = 0;
  int64_t StorageFreeMB = 0;
  base::TimePoint DetectedAt{};

  // Total RAM known and below 104 MiB.
  bool LowMemory() const { return MemTotalMB > 0 && MemTotalMB < kLowThresholdMB; }
  // Size of the file system holding the program known and below 104 MiB.
  bool LowStorage() const { return StorageTotalMB > 0 && StorageTotalMB < kLowThresholdMB; }

  static const base::JsonTable<Env>& Table();
};

// One entry of the kernel's interface list.
struct Interface {
  std::string name;
  bool up = false;
  // IPv4 addresses as configured, "192.168.1.1/24".
  std::vector<std::string> ipv4;
};

// Where detection reads from; the defaults are the real system. Tests point the
// paths at fixtures and replace the interface lister.
struct Sources {
  base::Runner* runner = nullptr;  // for `ubus`; nullptr: the default runner
  std::string routeFile = "/proc/net/route";
  std::string meminfoFile = "/proc/meminfo";
  std::vector<std::string> resolverFiles = {"/tmp/resolv.conf.d/resolv.conf.auto", "/tmp/resolv.conf.auto"};
  // nullptr: the kernel's list (getifaddrs).
  std::function<std::vector<Interface>()> interfaces;
  // nullptr: a search-path lookup.
  std::function<bool(const std::string&)> hasProgram;
  // The file system whose size is reported; empty: the directory of the running
  // executable, "/" when that cannot be found.
  std::string storagePath;
};

// Detects the environment. lanOverride and wanOverride are the configured device
// names (empty when unset).
Env Detect(const std::string& lanOverride, const std::string& wanOverride);
Env Detect(const std::string& lanOverride, const std::string& wanOverride, const Sources& src);

// The kernel's interface list, IPv4 addresses only, in the kernel's order.
std::vector<Interface> ListInterfaces();

// The start-up warnings for a small device, empty when there is nothing to say.
std::string LowMemoryWarning(const Env& env);
std::string LowStorageWarning(const Env& env);

// Pieces of detection, exposed for their own tests.
namespace netenv {
// The default route of a /proc/net/route text: gateway and device, both empty when none.
struct DefaultRoute {
  std::string gateway;
  std::string device;
};
DefaultRoute ParseDefaultRoute(const std::string& text);
// "nameserver" entries of a resolver file, in order.
std::vector<std::string> ParseResolvConf(const std::string& text);
// MemTotal in MiB from a /proc/meminfo text; 0 when missing.
int64_t ParseMemTotalMB(const std::string& text);
// A WAN logical interface name: "wan*", "wwan*", "modem", "usb0" (any case).
bool IsWANName(const std::string& name);
// Private IPv4 ranges 10/8, 172.16/12, 192.168/16.
bool IsPrivateIPv4(const std::string& addr);
}  // namespace netenv

}  // namespace dorv::capture
