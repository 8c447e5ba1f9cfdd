// IP addresses and networks: strict parsing (no zones, no leading zeros in IPv4
// parts), canonical text forms, masking and containment.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::base {

// An IPv4 or IPv6 address. The family is the one it was written in: "::ffff:1.2.3.4"
// is an IPv6 address. A default-constructed IPAddr is invalid (no family).
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(std::uint32_t hostOrder);
  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr V6(const std::array<std::uint8_t, 16>& bytes);

  // Dotted-decimal IPv4 (four parts 0-255, no leading zeros) or IPv6 text
  // (with "::" and an optional dotted IPv4 tail). Anything else gives nullopt.
  static std::optional<IPAddr> Parse(std::string_view text);
  static std::optional<IPAddr> ParseV4(std::string_view text);

  bool Valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // 32 or 128; 0 when invalid.
  int BitLen() const { return bits_; }
  // The IPv4 value in host order (0 for other families).
  std::uint32_t V4Value() const;
  // Network-order bytes: 4 for IPv4, 16 for IPv6 (the rest are zero).
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;

  // Keeps the first `bits` bits, clears the rest (bits is clamped to 0..BitLen()).
  IPAddr Masked(int bits) const;

  // Dotted decimal for IPv4; RFC 5952 form for IPv6 (lower case, longest run of
  // two or more zero groups shortened, ::ffff:a.b.c.d for mapped IPv4).
  std::string String() const;

  bool operator==(const IPAddr&) const = default;
  std::strong_ordering operator<=>(const IPAddr&) const = default;

 private:
  std::uint8_t bits_ = 0;
  std::array<std::uint8_t, 16> bytes_{};
};

// Fills out with the socket address of a and port (sockaddr_in for IPv4, sockaddr_in6
// for IPv6) and returns its length; 0 when a is invalid.
socklen_t ToSockaddr(const IPAddr& a, std::uint16_t port, sockaddr_storage& out);

// A network in address/prefix-length form.
struct IPNet {
  IPAddr Addr;
  int Bits = 0;

  // "address/length": the length is 0 to 32 (IPv4) or 0 to 128 (IPv6), decimal.
  // The address keeps its host bits; use Masked() for the network itself.
  static Result<IPNet> Parse(std::string_view text);

  // The network with host bits cleared (192.168.1.7/24 -> 192.168.1.0/24).
  IPNet Masked() const { return IPNet{Addr.Masked(Bits), Bits}; }
  bool Contains(const IPAddr& a) const;
  std::string String() const;

  bool operator==(const IPNet&) const = default;
};

// The canonical network of a CIDR text (host bits cleared), or nullopt when the
// text is not address/prefix-length.
std::optional<std::string> CanonicalCIDR(std::string_view text);

// The prefix length of a dotted IPv4 netmask with contiguous one bits
// ("255.255.0.0" -> 16); nullopt for any other text.
std::optional<int> IPv4MaskBits(std::string_view mask);

// The dotted netmask of a prefix length 0..32 (16 -> "255.255.0.0").
std::string IPv4MaskOf(int bits);

// A MAC address written as six pairs of hexadecimal digits separated by ":" or by
// "-" (one kind throughout), in the form nft and iptables take: lower case with ":".
// nullopt for any other text.
std::optional<std::string> ParseMAC(std::string_view text);

}  // namespace dorv::base
