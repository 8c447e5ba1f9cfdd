// The capture plan: what the engine wants captured, handed to a firewall backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/model.h"

namespace dorv::capture {

// Destinations never captured, whatever the settings say.
const std::vector<std::string>& ReservedRanges();

struct Plan {
  config::Mode Mode;                    // redirect, mixed or tun
  std::vector<std::string> LANDevices;  // devices whose incoming traffic is captured
  std::vector<std::string> LANCIDRs;    // LAN networks, never captured as destinations
  std::string WANDevice;
  std::string TunDevice;
  int TProxyPort = 0;         // the core's transparent inbound
  int DNSPort = 0;            // the core's DNS inbound
  std::uint32_t Mark = 0;     // the mark the core puts on its own connections
  std::uint32_t MarkTun = 0;  // the mark that sends a packet into the tunnel
  bool ProxyRouter = false;
  bool RedirectDNS = false;
  bool BlockQUIC = false;
  bool BlockIPv6 = false;
  std::vector<std::string> BypassCIDRs;  // from the bypass_ip setting
  std::vector<std::string> BypassMACs;   // from the bypass_mac setting
  // LAN devices with a policy of their own (the devices setting). A device is found
  // by its MAC or IPv4 address; "direct" ones are never captured.
  std::vector<config::Device> Devices;
  // Only "proxy" devices are captured (the device_default setting is "direct").
  bool DefaultDirect = false;

  // The reserved ranges, the LAN networks and the bypass entries: trimmed, blanks
  // dropped, first occurrence kept.
  std::vector<std::string> AllBypass() const;
  // The router's own addresses on the LAN networks, in dotted form, without 0.0.0.0
  // and duplicates.
  std::vector<std::string> RouterAddrs() const;
  // The bypass MACs as nft and iptables take them: trimmed, lower case, ":" between
  // the pairs (a dashed form is accepted as a setting but refused by both tools),
  // blanks dropped, first occurrence kept.
  std::vector<std::string> MACs() const;
  // The addresses of the devices with `policy` that are MACs, or that are IPv4
  // addresses, in the form the tools take; first occurrence kept. An empty policy
  // counts as "default".
  std::vector<std::string> DeviceMACs(std::string_view policy) const;
  std::vector<std::string> DeviceAddrs(std::string_view policy) const;
  // Refuses any value that is not what its place in a rule set expects: bypass
  // entries must be IPv4 addresses or networks, MACs MAC addresses, devices device
  // names, LAN devices with a policy a MAC or IPv4 address and a known policy. The message names the value and the
  // setting it came from.
  base::Error Check() const;
};

// A mark as outside programs take it: "0x" and lower-case hexadecimal.
std::string MarkText(std::uint32_t mark);

}  // namespace dorv::capture
