/*
 * Parses and prints IP addresses, networks, netmasks and MAC addresses. Text goes through the
 * anonymous-namespace helpers: parseV4Bytes reads dotted quads, parseGroup and parseGroups read
 * hex words, and parseV6 splits at "::" and right-aligns the words after it. IPAddr keeps its
 * bytes in network order and its family as a bit length (32, 128, or 0 when invalid). Masked,
 * IPNet::Contains and the netmask helpers all work from that bit length. ToSockaddr copies the
 * same bytes into socket address structures.
 */
#include "base/netaddr.h"

#include <netinet/in.h>

#include <cstring>

#include "base/strfmt.h"

namespace dorv::base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four decimal parts separated by dots, with nothing after the last one; each part
// must start with a digit.
bool parseV4Bytes(std::string_view s, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checking after each digit stops a long digit run before v can overflow.
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // "01" is ambiguous (octal?)
    out[part++] = static_cast<std::uint8_t>(v);
    // The fourth part must end the text, so "1.2.3.4.5" fails here.
    if (part == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// One to four hex digits.
bool parseGroup(std::string_view g, std::uint16_t& out) {
  if (g.empty() || g.size() > 4) return false;
  unsigned v = 0;
  for (char c : g) {
    int h = hexValue(c);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Parses a run of ":"-separated groups (no "::" inside) into 16-bit words; the last
// piece may be a dotted IPv4 address when allowTail.
bool parseGroups(std::string_view s, bool allowTail, std::uint16_t* words, int& n, int max) {
  n = 0;
  // An empty side of "::" yields zero words, which is how "::1" and "1::" parse.
  if (s.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t colon = s.find(':', pos);
    std::string_view piece = s.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos && allowTail && piece.find('.') != std::string_view::npos) {
      std::uint8_t b[4];
      if (!parseV4Bytes(piece, b) || n + 2 > max) return false;
      words[n++] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      words[n++] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
      return true;
    }
    // max bounds the words array; parseV6 passes 7 on each side of "::" because the gap must hold
    // at least one word.
    if (n >= max) return false;
    if (!parseGroup(piece, words[n])) return false;
    ++n;
    if (colon == std::string_view::npos) return true;
    pos = colon + 1;
  }
}

std::optional<IPAddr> parseV6(std::string_view s) {
  // Anything shorter than "::" cannot be an IPv6 address.
  if (s.size() < 2) return std::nullopt;
  std::uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  std::size_t dbl = s.find("::");
  if (dbl == std::string_view::npos) {
    if (!parseGroups(s, true, head, nh, 8) || nh != 8) return std::nullopt;
  } else {
    std::string_view left = s.substr(0, dbl), right = s.substr(dbl + 2);
    // Only one "::" may appear.
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    if (!parseGroups(left, false, head, nh, 7)) return std::nullopt;
    if (!parseGroups(right, true, tail, nt, 7)) return std::nullopt;
    if (nh + nt > 7) return std::nullopt;  // "::" stands for at least one group
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < nh; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  for (int i = 0; i < nt; ++i) {
    // Tail words are right-aligned: for "::1", nt is 1 and w is 7, so the word lands in bytes 14
    // and 15. The zero bytes left between head and tail are what "::" stands for.
    int w = 8 - nt + i;
    b[2 * w] = static_cast<std::uint8_t>(tail[i] >> 8);
    b[2 * w + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return IPAddr::V6(b);
}

// Decimal prefix length without sign, at most three digits.
bool parseBits(std::string_view s, int& out) {
  // Three digits keep v at most 999; the caller compares it with the family's bit length.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

IPAddr IPAddr::V4(std::uint32_t v) {
  IPAddr a;
  a.bits_ = 32;
  a.bytes_[0] = static_cast<std::uint8_t>(v >> 24);
  a.bytes_[1] = static_cast<std::uint8_t>(v >> 16);
  a.bytes_[2] = static_cast<std::uint8_t>(v >> 8);
  a.bytes_[3] = static_cast<std::uint8_t>(v);
  return a;
}

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return V4(std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d);
}

IPAddr IPAddr::V6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr a;
  a.bits_ = 128;
  a.bytes_ = bytes;
  return a;
}

std::optional<IPAddr> IPAddr::ParseV4(std::string_view text) {
  std::uint8_t b[4];
  if (!parseV4Bytes(text, b)) return std::nullopt;
  return V4(b[0], b[1], b[2], b[3]);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  return ParseV4(text);
}

std::uint32_t IPAddr::V4Value() const {
  if (!Is4()) return 0;
  return std::uint32_t(bytes_[0]) << 24 | std::uint32_t(bytes_[1]) << 16 | std::uint32_t(bytes_[2]) << 8 | bytes_[3];
}

bool IPAddr::IsUnspecified() const {
  if (!Valid()) return false;
  // bits_ / 8 is 4 or 16, so only the family's own bytes are tested.
  for (int i = 0; i < bits_ / 8; ++i)
    if (bytes_[i]) return false;
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is4In6()) return bytes_[12] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i]) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr out = *this;
  if (bits < 0) bits = 0;
  if (bits > bits_) bits = bits_;
  for (int i = 0; i < 16; ++i) {
    // keep is how many bits of byte i survive. With bits 20, bytes 0 and 1 stay whole, byte 2 has
    // keep 4 and is ANDed with 0xf0, and every later byte is cleared.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    if (keep <= 0)
      out.bytes_[i] = 0;
    else
      out.bytes_[i] = static_cast<std::uint8_t>(out.bytes_[i] & (0xff << (8 - keep)));
  }
  return out;
}

std::string IPAddr::String() const {
  if (Is4()) return Sprintf("%d.%d.%d.%d", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!Is6()) return "invalid IP";
  // Mapped addresses print their IPv4 tail before any search for zero runs, so they never take a
  // plain "::" form.
  if (Is4In6()) return Sprintf("::ffff:%d.%d.%d.%d", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // Longest run of zero words (two or more), the first one on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strict greater-than keeps the first of equal runs. A single zero word prints as "0", not
    // "::".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run. The next word then sees a trailing ':' and adds no separator,
      // so words 1,0,0,2 print as "1::2".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    // Leading zero digits are dropped, but the last nibble always prints: 0x0000 gives "0" and
    // 0x0db8 gives "db8".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (w[i] >> shift) & 0xf;
      if (d || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
  }
  return out;
}

Result<IPNet> IPNet::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Errorf("%q has no prefix length", text);
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto a = IPAddr::Parse(addr);
  if (!a) return Errorf("%q is not an IP address", addr);
  int bits = 0;
  if (!parseBits(len, bits) || bits > a->BitLen())
    return Errorf("prefix length %q is not a number from 0 to %d", len, a->BitLen());
  return IPNet{*a, bits};
}

bool IPNet::Contains(const IPAddr& a) const {
  // Addresses of different families never match, and an invalid address is never contained.
  if (a.BitLen() != Addr.BitLen() || !a.Valid()) return false;
  return a.Masked(Bits) == Addr.Masked(Bits);
}

std::string IPNet::String() const {
  return Sprintf("%s/%d", Addr.String(), Bits);
}

std::optional<std::string> CanonicalCIDR(std::string_view text) {
  auto n = IPNet::Parse(text);
  if (!n.ok()) return std::nullopt;
  return n->Masked().String();
}

std::optional<int> IPv4MaskBits(std::string_view mask) {
  auto a = IPAddr::ParseV4(mask);
  if (!a) return std::nullopt;
  std::uint32_t v = a->V4Value();
  int bits = 0;
  while (bits < 32 && (v & (0x80000000u >> bits))) ++bits;
  // Zero bits are handled apart because shifting a 32-bit value by 32 is undefined.
  std::uint32_t expect = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  if (v != expect) return std::nullopt;
  return bits;
}

std::string IPv4MaskOf(int bits) {
  if (bits < 0) bits = 0;
  if (bits > 32) bits = 32;
  std::uint32_t v = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  return IPAddr::V4(v).String();
}

std::optional<std::string> ParseMAC(std::string_view text) {
  // The 17 characters are six two-digit pairs and five separators. The third character picks the
  // separator, and every position with i % 3 == 2 must match it.
  if (text.size() != 17) return std::nullopt;
  const char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); i++) {
    char& c = out[i];
    if (i % 3 == 2) {
      if (c != sep) return std::nullopt;
      c = ':';
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return out;
}

socklen_t ToSockaddr(const IPAddr& a, std::uint16_t port, sockaddr_storage& out) {
  // Zeroing first leaves every field not set below, such as the IPv6 flow info and scope id, at
  // zero.
  out = sockaddr_storage{};
  if (a.Is4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, a.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  if (a.Is6()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, a.Bytes().data(), 16);
    return sizeof(sockaddr_in6);
  }
  // An invalid address leaves the structure zeroed and returns length 0.
  return 0;
}

}  // namespace dorv::base
