/*
 * Exercises the address helpers against tables of accepted and refused text. IPAddr::Parse accepts
 * strict IPv4 and IPv6 text, and String gives a canonical form that must parse back to an equal
 * address. IPNet::Parse and CanonicalCIDR clear the host bits of a prefix. The netmask helpers
 * convert between dotted masks and prefix lengths. ToSockaddr fills a sockaddr_storage and returns
 * a size that tells the family.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace dorv::base {
namespace {

TEST(NetAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* want;  // canonical form, or nullptr when the text must be refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},  // leading zero: octal or decimal is anyone's guess
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.4.", nullptr},
      {"+1.2.3.4", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" must stand for something
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {":::", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::192.0.2", nullptr},
      {"1.2.3.4::", nullptr},
      {":", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    if (!c.want) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    // ASSERT ends the test at the first expected address that fails to parse, because the lines
    // below dereference a.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.want) << c.in;
    // The canonical form reads back to the same address.
    auto again = IPAddr::Parse(a->String());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(*again, *a) << c.in;
  }
  EXPECT_FALSE(IPAddr::ParseV4("::1").has_value());
  EXPECT_EQ(IPAddr::ParseV4("10.1.2.3")->V4Value(), 0x0a010203u);
  // A v4-mapped address stays IPv6; Parse does not fold it into IPv4.
  EXPECT_TRUE(IPAddr::Parse("::ffff:1.2.3.4")->Is6());
  EXPECT_TRUE(IPAddr::Parse("127.0.0.9")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::")->IsUnspecified());
  // A default-constructed IPAddr holds no address.
  EXPECT_FALSE(IPAddr().Valid());
}

TEST(NetAddr, Networks) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: not a network
  };
  const Case cases[] = {
      {"192.168.1.7/24", "192.168.1.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"203.0.113.5/32", "203.0.113.5/32"},
      {"10.255.255.255/9", "10.128.0.0/9"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},
      {"fe80::1234/10", "fe80::/10"},
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"10.0.0.0", nullptr},
      {"/8", nullptr},
      {"host/8", nullptr},
  };
  for (const auto& c : cases) {
    auto n = CanonicalCIDR(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(n.has_value()) << c.in;
      // Every text CanonicalCIDR refuses is refused by IPNet::Parse too.
      EXPECT_FALSE(IPNet::Parse(c.in).ok()) << c.in;
    } else {
      ASSERT_TRUE(n.has_value()) << c.in;
      EXPECT_EQ(*n, c.canonical) << c.in;
    }
  }
  // The error names the prefix text and the range allowed for IPv4.
  EXPECT_EQ(IPNet::Parse("10.0.0.0/33").error().Message(), "prefix length \"33\" is not a number from 0 to 32");

  auto lan = *IPNet::Parse("192.168.1.1/24");
  EXPECT_TRUE(lan.Contains(*IPAddr::Parse("192.168.1.200")));
  EXPECT_FALSE(lan.Contains(*IPAddr::Parse("192.168.2.1")));
  // Contains does not match across families, even when the mapped address carries the same IPv4
  // bits.
  EXPECT_FALSE(lan.Contains(*IPAddr::Parse("::ffff:192.168.1.1")));  // other family
  EXPECT_TRUE(IPNet::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
  // A /33 splits on the top bit of the third group: 0x7fff has it clear and 0x8000 has it set.
  EXPECT_TRUE(IPNet::Parse("2001:db8::/33")->Contains(*IPAddr::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(IPNet::Parse("2001:db8::/33")->Contains(*IPAddr::Parse("2001:db8:8000::1")));
}

TEST(NetAddr, Netmasks) {
  EXPECT_EQ(IPv4MaskBits("255.255.0.0"), 16);
  EXPECT_EQ(IPv4MaskBits("255.255.255.255"), 32);
  EXPECT_EQ(IPv4MaskBits("0.0.0.0"), 0);
  EXPECT_EQ(IPv4MaskBits("255.255.255.128"), 25);
  EXPECT_FALSE(IPv4MaskBits("255.0.255.0").has_value());
  EXPECT_FALSE(IPv4MaskBits("0.255.255.255").has_value());
  EXPECT_FALSE(IPv4MaskBits("24").has_value());
  EXPECT_EQ(IPv4MaskOf(16), "255.255.0.0");
  EXPECT_EQ(IPv4MaskOf(0), "0.0.0.0");
  EXPECT_EQ(IPv4MaskOf(25), "255.255.255.128");
  EXPECT_EQ(IPv4MaskOf(32), "255.255.255.255");
}

TEST(NetAddr, SocketAddresses) {
  sockaddr_storage ss{};
  // ToSockaddr returns the number of bytes it filled, which shows the family. The port and the
  // address come out in network byte order.
  ASSERT_EQ(ToSockaddr(*IPAddr::Parse("127.0.0.1"), 9090, ss), sizeof(sockaddr_in));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  EXPECT_EQ(v4->sin_family, AF_INET);
  EXPECT_EQ(ntohs(v4->sin_port), 9090);
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x7f000001u);

  // A v4-mapped address is written as sockaddr_in6, matching Is6 above.
  ASSERT_EQ(ToSockaddr(*IPAddr::Parse("::ffff:10.0.0.1"), 53, ss), sizeof(sockaddr_in6));
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  EXPECT_EQ(v6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(v6->sin6_port), 53);
  char text[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, "::ffff:10.0.0.1");

  // An IPAddr with no address fills nothing and returns 0.
  EXPECT_EQ(ToSockaddr(IPAddr(), 1, ss), 0u);
}

}  // namespace
}  // namespace dorv::base
