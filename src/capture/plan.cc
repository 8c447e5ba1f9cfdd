/*
 * Derives the address and device lists that the backends write from a Plan's settings, and
 * validates those settings before any rule is installed. Each list accessor trims and normalizes
 * entries, drops the ones it cannot parse, and passes the result through Dedupe. Once Check has
 * passed, the backends write these values as they stand. Check stops at the first bad entry, with
 * a message that names the setting to correct.
 */
#include "capture/plan.h"

#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/backend.h"
#include "capture/valid.h"

namespace dorv::capture {

const std::vector<std::string>& ReservedRanges() {
  // Built once on first call and returned by reference, so callers copy it before adding to it.
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4",
  };
  return ranges;
}

std::vector<std::string> Plan::AllBypass() const {
  // The order is the reserved ranges, then the LAN networks, then the user's bypass entries.
  std::vector<std::string> all = ReservedRanges();
  all.insert(all.end(), LANCIDRs.begin(), LANCIDRs.end());
  all.insert(all.end(), BypassCIDRs.begin(), BypassCIDRs.end());
  return Dedupe(all);
}

std::vector<std::string> Plan::RouterAddrs() const {
  std::vector<std::string> out;
  for (const auto& cidr : LANCIDRs) {
    std::string addr = base::Trim(cidr.substr(0, cidr.find('/')));
    auto a = base::IPAddr::ParseV4(addr);
    if (!a || a->IsUnspecified()) continue;
    out.push_back(a->String());
  }
  return Dedupe(out);
}

std::vector<std::string> Plan::MACs() const {
  std::vector<std::string> out;
  out.reserve(BypassMACs.size());
  for (const auto& m : BypassMACs) {
    // "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff".
    std::string v = base::ToLower(base::Trim(m));
    for (char& c : v)
      if (c == '-') c = ':';
    out.push_back(std::move(v));
  }
  return Dedupe(out);
}

namespace {

std::string_view policyOf(const config::Device& d) {
  // A device with no policy counts as Default, so DeviceMACs(Default) includes it.
  return d.Policy.empty() ? std::string_view(config::DevicePolicy::Default) : std::string_view(d.Policy.str());
}

}  // namespace

std::vector<std::string> Plan::DeviceMACs(std::string_view policy) const {
  std::vector<std::string> out;
  for (const auto& d : Devices)
    if (policyOf(d) == policy)
      if (auto mac = base::ParseMAC(base::TrimView(d.Address))) out.push_back(std::move(*mac));
  return Dedupe(out);
}

std::vector<std::string> Plan::DeviceAddrs(std::string_view policy) const {
  std::vector<std::string> out;
  for (const auto& d : Devices)
    if (policyOf(d) == policy)
      if (auto a = base::IPAddr::ParseV4(base::TrimView(d.Address))) out.push_back(a->String());
  return Dedupe(out);
}

base::Error Plan::Check() const {
  for (const auto& e : BypassCIDRs) {
    std::string v = base::Trim(e);
    // Entries that are empty after trimming are skipped here and in the LAN and MAC loops; device
    // addresses and LAN device names get no such pass.
    if (!v.empty() && !ValidIPv4Net(v))
      return base::Errorf(
          "the bypass_ip entry %q is not an IPv4 address or network (like 192.0.2.7 or 192.0.2.0/24); no capture "
          "rules were installed; correct the bypass_ip setting",
          e);
  }
  for (const auto& e : LANCIDRs) {
    std::string v = base::Trim(e);
    if (!v.empty() && !ValidIPv4Net(v))
      return base::Errorf(
          "the LAN network %q is not an IPv4 network; no capture rules were installed; set lan_device to the "
          "LAN device",
          e);
  }
  for (const auto& e : BypassMACs) {
    std::string v = base::Trim(e);
    if (!v.empty() && !ValidMAC(v))
      return base::Errorf(
          "the bypass_mac entry %q is not a MAC address (like 02:00:5e:10:00:01); no capture rules were "
          "installed; correct the bypass_mac setting",
          e);
  }
  for (const auto& d : Devices) {
    std::string_view v = base::TrimView(d.Address);
    if (!base::ParseMAC(v) && !base::IPAddr::ParseV4(v))
      return base::Errorf(
          "the device address %q is not a MAC address (like 02:00:5e:10:00:01) or an IPv4 address (like "
          "192.168.1.20); no capture rules were installed; correct the devices setting",
          d.Address);
    if (!d.Policy.empty() && !d.Policy.Valid())
      return base::Errorf(
          "the device %q has the policy %q, which is not one of direct, proxy, default; no capture rules were "
          "installed; correct the devices setting",
          d.Address, d.Policy.str());
  }
  for (const auto& d : LANDevices) {
    if (!ValidIfName(d))
      return base::Errorf(
          "the LAN device %q is not a valid device name; no capture rules were installed; correct the "
          "lan_device setting",
          d);
  }
  struct Named {
    const std::string& value;
    const char* setting;
    const char* what;
  };
  // The tunnel device only reaches rules in the modes that have a tunnel; its name is
  // checked in full where the tunnel is made.
  const std::string& tun = Mode.MarksForTun() ? TunDevice : std::string();
  // The WAN device is checked whenever it is set; the tunnel name only in modes where MarksForTun
  // holds, and otherwise it is an empty name that is skipped.
  for (const Named& n : {Named{WANDevice, "wan_device", "WAN device"}, Named{tun, "tun_name", "tunnel device"}}) {
    if (!n.value.empty() && !ValidIfName(n.value))
      return base::Errorf(
          "the %s %q is not a valid device name; no capture rules were installed; correct the %s setting", n.what,
          n.value, n.setting);
  }
  return {};
}

std::string MarkText(std::uint32_t mark) {
  // Hexadecimal, so 255 becomes "0xff", the form both backends write in their mark matches.
  return base::Sprintf("0x%x", mark);
}

}  // namespace dorv::capture
