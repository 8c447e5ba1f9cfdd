// Checks of single entries that rules are made of, and the DNS transports the core
// speaks. The record checks themselves are declared with the records in model.h.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace dorv::config {

// The transports a DNS setting may name before "://", in the order messages list them.
inline constexpr std::array<std::string_view, 9> DNSTransports = {
    "udp", "tcp", "tls", "https", "quic", "https+local", "tcp+local", "tls+local", "quic+local"};

// One domain entry of a rule: a plain domain or "prefix:value".
base::Error validateDomainMatcher(std::string_view entry);
// One address entry of a rule: an address, a network or "geoip:" and a list name.
base::Error validateIPMatcher(std::string_view entry);
// A port list: ports and low-high ranges separated by ",".
base::Error validatePortSpec(std::string_view spec);
// One port from 1 to 65535.
base::Error validatePortNumber(std::string_view text);

}  // namespace dorv::config
