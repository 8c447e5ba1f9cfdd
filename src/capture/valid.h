// Checks for values that end up inside a capture rule set. Bypass entries, MAC
// addresses and device names come from settings a LAN user can edit, so each is
// checked before it is written into rule text.
#pragma once

#include <string_view>

namespace dorv::capture {

// An IPv4 address, or an address with a prefix length 0-32 ("192.0.2.0/24").
bool ValidIPv4Net(std::string_view s);
// Six pairs of hexadecimal digits separated by ":" or by "-" (one kind throughout).
bool ValidMAC(std::string_view s);
// A network device name: 1 to 15 bytes, none of them white space, a control
// character, a quote, a backslash, a brace or a semicolon.
bool ValidIfName(std::string_view s);

}  // namespace dorv::capture
