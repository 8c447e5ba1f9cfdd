/*
 * Checks ParseURL, the query helpers and host:port splitting. ParseURL lowercases the scheme and
 * unescapes user, password, path and fragment, but keeps the query raw. It reports a refusal as
 * parse "input": reason unless URLOptions.BareErrors is set. Query::Parse, the escape functions,
 * SplitHostPort and JoinHostPort are checked on their own, with tables of accepted and refused
 * input.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace dorv::base {
namespace {

TEST(URL, Parts) {
  // One URL carries escapes in every part and a bracketed IPv6 host with a port. The %zz in the
  // query does not make it fail, because the query is never unescaped.
  auto u = ParseURL("HTTPS://us%40er:p%3Ass@[2001:db8::1]:8443/a%20b/c?x=1&y=%zz#na%20me");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->Username, "us@er");
  EXPECT_TRUE(u->HasPassword);
  EXPECT_EQ(u->Password, "p:ss");
  // Host keeps the brackets and the port; Hostname and Port split them apart.
  EXPECT_EQ(u->Host, "[2001:db8::1]:8443");
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b/c");
  EXPECT_EQ(u->RawQuery, "x=1&y=%zz");  // the query is kept raw
  EXPECT_EQ(u->Fragment, "na me");

  // Userinfo with no colon gives only a username. No path after the port leaves Path empty.
  auto v = ParseURL("vless://uuid@example.com:443?type=ws#n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Username, "uuid");
  EXPECT_FALSE(v->HasPassword);
  EXPECT_EQ(v->Hostname(), "example.com");
  EXPECT_EQ(v->Port(), "443");
  EXPECT_EQ(v->Path, "");

  // A scheme not followed by a slash makes the rest Opaque, with no host.
  auto o = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Opaque, "someone@example.com");
  EXPECT_EQ(o->Host, "");

  // Three slashes give an empty authority, and the rest becomes the path.
  auto noHost = ParseURL("https:///generate_204");
  ASSERT_TRUE(noHost.ok());
  EXPECT_EQ(noHost->Host, "");
  EXPECT_EQ(noHost->Path, "/generate_204");

  auto rel = ParseURL("/just/a/path");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->Scheme, "");
  EXPECT_EQ(rel->Path, "/just/a/path");
}

TEST(URL, Refusals) {
  struct Case {
    const char* in;
    const char* why;
  };
  // An escape is refused in a host name but allowed in an IPv6 zone, as URL.Options shows. Text
  // before a colon counts as a scheme only when it is a valid one: 1a starts with a digit, so it
  // falls to the path rule.
  const Case cases[] = {
      {"http://exa mple.com/", "invalid character \" \" in host name"},
      {"http://host:80x/", "invalid port \":80x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://a/%zz", "invalid URL escape \"%zz\""},
      {"http://a/%4", "invalid URL escape \"%4\""},
      {"http://a/#%", "invalid URL escape \"%\""},
      {"http://h%41st/", "invalid URL escape \"%41\""},
      {"http://us er@host/", "invalid userinfo"},
      {"http://a/\x01", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"a:b:c", nullptr},  // "a" is a scheme, the rest opaque: accepted
      {"1a:b/c", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (!c.why) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    // Only part of each message is compared. The full text also carries the input and the parse
    // prefix.
    EXPECT_NE(u.error().Message().find(c.why), std::string::npos) << c.in << ": " << u.error().Message();
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(u.error().Message().rfind("parse \"", 0), 0u) << u.error().Message();
  }
}

TEST(URL, Options) {
  // An escaped letter in an IPv6 zone passes by default and fails under StrictZone;
  // BareErrors leaves the reason without the "parse %q: " around it.
  auto loose = ParseURL("vless://id@[fe80::1%25%41]:443");
  ASSERT_TRUE(loose.ok()) << loose.error().Message();
  // %25 becomes the % that opens the zone, and %41 becomes A.
  EXPECT_EQ(loose->Hostname(), "fe80::1%A");
  auto strict = ParseURL("vless://id@[fe80::1%25%41]:443", URLOptions{.BareErrors = true, .StrictZone = true});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "invalid URL escape \"%41\"");
  // StrictZone still accepts a zone of plain characters.
  auto zone = ParseURL("vless://id@[fe80::1%25eth0]:443", URLOptions{.StrictZone = true});
  ASSERT_TRUE(zone.ok()) << zone.error().Message();
  EXPECT_EQ(zone->Hostname(), "fe80::1%eth0");
  EXPECT_EQ(ParseURL("http://a/%zz", URLOptions{.BareErrors = true}).error().Message(), "invalid URL escape \"%zz\"");
}

TEST(URL, QueryPairs) {
  // A pair with a bad escape is dropped whole, and so is the pair holding a semicolon. An empty
  // pair is skipped, a key without = gets an empty value, and an empty key is kept. + becomes a
  // space and %XX sequences decode to raw bytes.
  auto q = Query::Parse("a=1&b=x+y%21&a=2&bad=%zz&semi=1;x=2&&flag&=v&c=%E6%97%A5");
  EXPECT_EQ(q.Get("a"), "1");  // first value wins
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(q.Get("c"), "\xE6\x97\xA5");
  // Get returns an empty string both for a missing key and for an empty value; only Has tells them
  // apart.
  EXPECT_EQ(q.Get("missing"), "");

  // Only QueryUnescape turns + into a space. A trailing % with no digits is refused.
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  EXPECT_EQ(*PathUnescape("a+b%2B"), "a+b+");
  EXPECT_FALSE(QueryUnescape("50%").ok());
  // QueryEscape writes a space as + while PathEscape writes %20. Both escape /, and non-ASCII text
  // is escaped byte by byte.
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(URL, HostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: an error containing host as its text
  };
  // A refusal reads address INPUT: REASON. An empty port after the colon is accepted, and an
  // unbracketed IPv6 address fails on its colons.
  const Case cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"1.2.3.4:", "1.2.3.4", ""},
      {":80", "", "80"},
      {"example.com", "missing port in address", nullptr},
      {"2001:db8::1:443", "too many colons in address", nullptr},
      {"[2001:db8::1]", "missing port in address", nullptr},
      {"[2001:db8::1]x:443", "missing port in address", nullptr},
      {"[::1]:4:43", "too many colons in address", nullptr},
      {"[::1:443", "missing ']' in address", nullptr},
      {"a]:443", "unexpected ']' in address", nullptr},
      {"", "missing port in address", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), std::string("address ") + c.in + ": " + c.host);
    }
  }
  // JoinHostPort adds brackets around the IPv6 host and none around the IPv4 one.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("1.1.1.1", "53"), "1.1.1.1:53");
}

}  // namespace
}  // namespace dorv::base
