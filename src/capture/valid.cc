/*
 * Syntax checks for values written into capture rules; each looks only at the text and changes
 * nothing.
 */
#include "capture/valid.h"

#include "base/netaddr.h"

namespace dorv::capture {

bool ValidIPv4Net(std::string_view s) {
  // Without '/', only a plain IPv4 address passes; with one, the network must parse and its
  // address must be IPv4.
  if (s.find('/') == std::string_view::npos) return base::IPAddr::ParseV4(s).has_value();
  auto n = base::IPNet::Parse(s);
  return n.ok() && n->Addr.Is4();
}

bool ValidMAC(std::string_view s) {
  return base::ParseMAC(s).has_value();
}

bool ValidIfName(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes up to and including space, and DEL, are refused; bytes 0x80 and above pass.
    if (c <= ' ' || c == 0x7f) return false;
    switch (c) {
      case '"':
      case '\'':
      case '\\':
      case '{':
      case '}':
      case ';':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace dorv::capture
