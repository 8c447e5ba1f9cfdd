#include "capture/valid.h"

#include <cctype>

#include "base/netaddr.h"

namespace dorv::capture {

namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool ValidIPv4Net(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return base::IPAddr::ParseV4(s).has_value();
  auto n = base::IPNet::Parse(s);
  return n.ok() && n->Addr.Is4();
}

bool ValidMAC(std::string_view s) {
  if (s.size() != 17) return false;
  char sep = s[2];
  if (sep != ':' && sep != '-') return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i % 3 == 2) {
      if (s[i] != sep) return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool ValidIfName(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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
