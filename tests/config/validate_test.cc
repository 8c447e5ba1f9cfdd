/*
 * Table-driven tests pin down the exact messages and the order of checks of the configuration
 * validators: the DNS server check, the Validate methods of Profile, Group and Rule, the domain,
 * address and port matchers that rules use, and Data.Check, which gathers every problem of a whole
 * document into a list. Each record test starts from a valid baseline and applies one edit. It
 * then compares the text of the first error, so a case that breaks two fields proves which check
 * runs first. The closing tests send control characters and huge, binary or format-like text
 * through every check.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include "config/model.h"

namespace dorv::config {
namespace {

// "" means accepted.
std::string msg(const base::Error& e) {
  // A null Error converts to false, so acceptance maps to the empty string and every expectation
  // is a plain text comparison; an error whose message is empty could not be told apart from
  // acceptance here.
  return e ? e.Message() : "";
}

// Blank input, bare hosts, host:port, bracketed IPv6 with a port and scheme URLs are accepted,
// with surrounding spaces trimmed. The scheme must match a listed transport exactly, so "HTTPS"
// fails. A scheme with nothing after it, or only a space before a path, names no server. Paths,
// inner spaces, query and fragment marks, tabs and percent signs in a bare address are refused,
// and the message quotes the input with tabs escaped.
TEST(CheckDNS, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The last entry holds printf-style verbs, and the expected message shows them as typed, so the
  // input never acts as a format string.
  const Case cases[] = {
      {"8.8.8.8", ""},
      {"8.8.8.8:53", ""},
      {"system", ""},
      {"localhost", ""},
      {"", ""},
      {"  ", ""},
      {"dns.example", ""},
      {"[2001:db8::1]:53", ""},
      {"https://1.1.1.1/dns-query", ""},
      {" tls://dns.example ", ""},
      {"quic+local://dns.example", ""},
      {"doh://1.1.1.1",
       "\"doh\" is not a DNS transport this core speaks; use one of udp, tcp, tls, https, quic, https+local, "
       "tcp+local, tls+local, quic+local"},
      {"HTTPS://1.1.1.1",
       "\"HTTPS\" is not a DNS transport this core speaks; use one of udp, tcp, tls, https, "
       "quic, https+local, tcp+local, tls+local, quic+local"},
      {"tls://", "\"tls://\" names a transport but no server"},
      {"tls:// /x", "\"tls:// /x\" names a transport but no server"},
      {"https:///dns-query", "\"https:///dns-query\" names a transport but no server"},
      {"1.1.1.1/dns", "\"1.1.1.1/dns\" is not a DNS server address"},
      {"1.1.1.1 8.8.8.8", "\"1.1.1.1 8.8.8.8\" is not a DNS server address"},
      {"a?b", "\"a?b\" is not a DNS server address"},
      {"a#b", "\"a#b\" is not a DNS server address"},
      {"a\tb", "\"a\\tb\" is not a DNS server address"},
      {"%d%s%q/", "\"%d%s%q/\" is not a DNS server address"},
  };
  // The streamed input labels a failing case, since the loop gives no other way to tell which
  // entry failed.
  for (const auto& c : cases) EXPECT_EQ(msg(CheckDNS(c.in)), c.want) << c.in;
}

// A profile that passes Validate (the "valid" case below expects no error), so each case only has
// to break the one field it is about.
Profile vless() {
  Profile p;
  p.ID = "p1";
  p.Proto = "vless";
  p.Address = "example.com";
  p.Port = 443;
  p.UUID = "u";
  return p;
}

// Protocol, network and security names are matched case-sensitively; an empty network is accepted
// but an empty protocol is not. The port is range-checked as a signed number, so -1 and 65536 are
// both refused with the value echoed, and reality security needs a public key.
TEST(ProfileValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    // edit receives the fresh baseline by reference; a captureless lambda converts to this plain
    // function pointer.
    void (*edit)(Profile&);
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](Profile&) {}, ""},
      {"no address",
       [](Profile& p) {
         // Port is cleared too, and only the address message comes back, so the address is checked
         // before the port.
         p.Address = "";
         p.Port = 0;
       },
       "address is empty"},
      {"port 0 before uuid",
       [](Profile& p) {
         // Both port and UUID are broken, and the port message wins, so the port is checked before
         // protocol credentials.
         p.Port = 0;
         p.UUID = "";
       },
       "invalid port 0"},
      {"port 65536", [](Profile& p) { p.Port = 65536; }, "invalid port 65536"},
      {"negative port", [](Profile& p) { p.Port = -1; }, "invalid port -1"},
      {"vless uuid", [](Profile& p) { p.UUID = ""; }, "vless profile needs a uuid"},
      {"vmess uuid",
       [](Profile& p) {
         p.Proto = "vmess";
         p.UUID = "";
       },
       "vmess profile needs a uuid"},
      {"trojan password", [](Profile& p) { p.Proto = "trojan"; }, "trojan profile needs a password"},
      {"ss password first", [](Profile& p) { p.Proto = "shadowsocks"; }, "shadowsocks profile needs a password"},
      {"ss method",
       [](Profile& p) {
         p.Proto = "shadowsocks";
         p.Password = "x";
       },
       "shadowsocks profile needs a method"},
      {"ss ok",
       [](Profile& p) {
         p.Proto = "shadowsocks";
         p.Password = "x";
         p.Method = "aes-128-gcm";
       },
       ""},
      {"proto case", [](Profile& p) { p.Proto = "VLESS"; }, "unsupported protocol \"VLESS\""},
      {"proto empty", [](Profile& p) { p.Proto = ""; }, "unsupported protocol \"\""},
      {"network case", [](Profile& p) { p.Network = "WS"; }, "unsupported network \"WS\""},
      {"network empty", [](Profile& p) { p.Network = ""; }, ""},
      {"network splithttp", [](Profile& p) { p.Network = "splithttp"; }, ""},
      {"security", [](Profile& p) { p.Security = "xtls"; }, "unsupported security \"xtls\""},
      {"security before network? no",
       [](Profile& p) {
         // Both values are invalid, yet the network message is returned, so network is checked
         // before security.
         p.Security = "xtls";
         p.Network = "x";
       },
       "unsupported network \"x\""},
      {"reality key", [](Profile& p) { p.Security = "reality"; }, "reality needs a public key"},
      {"reality ok",
       [](Profile& p) {
         p.Security = "reality";
         p.PublicKey = "k";
       },
       ""},
      {"pin auto without tls",
       [](Profile& p) {
         // Automatic acceptance of a changed certificate is refused whenever security is not tls,
         // before any look at the address.
         p.PinAuto = true;
         p.Security = "none";
       },
       "accepting a changed certificate automatically only applies to tls"},
      {"pin auto ip literal",
       [](Profile& p) {
         // An IP literal cannot be verified by name, so with tls the automatic acceptance is
         // allowed for IPv4 and, below, IPv6.
         p.PinAuto = true;
         p.Security = "tls";
         p.Address = "192.0.2.1";
       },
       ""},
      {"pin auto ipv6 literal",
       [](Profile& p) {
         p.PinAuto = true;
         p.Security = "tls";
         p.Address = "2001:db8::1";
       },
       ""},
      {"pin auto host name",
       [](Profile& p) {
         // The address stays example.com from the baseline; a host name can be verified normally,
         // so the message tells the user to clear the pin.
         p.PinAuto = true;
         p.Security = "tls";
       },
       "this profile verifies example.com, so a changed certificate can be checked properly and does not need to "
       "be accepted blindly. Clear the pin instead and let the certificate be verified the ordinary way"},
      {"pin auto sni over ip",
       [](Profile& p) {
         p.PinAuto = true;
         p.Security = "tls";
         p.Address = "192.0.2.1";
         // The SNI, when set, is the name that gets verified, so a host-name SNI over an IP
         // address brings the refusal back and the message names cdn.example.
         p.SNI = "cdn.example";
       },
       "this profile verifies cdn.example, so a changed certificate can be checked properly and does not need to "
       "be accepted blindly. Clear the pin instead and let the certificate be verified the ordinary way"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh baseline; reusing one profile would carry earlier edits into later
    // cases.
    Profile p = vless();
    c.edit(p);
    EXPECT_EQ(msg(p.Validate()), c.want) << c.name;
  }
}

// Members are checked first (an empty list wins over a bad strategy and probe), then strategy,
// then probe URL. Strategy names are case-sensitive and an empty one is unknown. An empty probe
// URL passes; a set one needs an http or https scheme in any letter case and a host, and must
// parse, with the parser's message appended.
TEST(GroupValidate, MembersStrategyAndProbeAddress) {
  struct Case {
    std::vector<std::string> members;
    const char* strategy;
    const char* probe;
    const char* want;
  };
  const Case cases[] = {
      {{"p1"}, "leastPing", "", ""},
      {{}, "RoundRobin", "ftp://x", "group has no members"},
      {{"p1"}, "RoundRobin", "ftp://x", "unknown strategy \"RoundRobin\""},
      {{"p1"}, "", "", "unknown strategy \"\""},
      {{"p1"}, "roundRobin", "https://cp.example/generate_204", ""},
      {{"p1"}, "random", "HTTP://cp.example:8080/x", ""},
      {{"p1"},
       "balance",
       "ftp://cp.example/",
       "health check address \"ftp://cp.example/\" has to start with http:// or https://"},
      {{"p1"},
       "balance",
       "cp.example/generate_204",
       "health check address \"cp.example/generate_204\" has to start with http:// or https://"},
      {{"p1"}, "balance", "https:///generate_204", "health check address \"https:///generate_204\" names no host"},
      {{"p1"}, "balance", "https://:443/x", "health check address \"https://:443/x\" names no host"},
      {{"p1"},
       "leastLoad",
       "http://exa mple/",
       "health check address \"http://exa mple/\" is not a URL: parse \"http://exa mple/\": invalid character \" \" "
       "in host name"},
      {{"p1"},
       "leastLoad",
       "http://a/%zz%",
       "health check address \"http://a/%zz%\" is not a URL: parse \"http://a/%zz%\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    Group g;
    g.ID = "g1";
    g.Members = c.members;
    g.Strategy = c.strategy;
    g.ProbeURL = c.probe;
    // Set to junk so that any check of the interval would change every expected message in this
    // loop.
    g.ProbeInterval = "not a duration";  // never examined
    EXPECT_EQ(msg(g.Validate()), c.want) << c.probe;
  }
  // The parse failure is kept as the cause.
  Group g;
  // ValidateProbeURL can be called on its own; the space in the host makes the URL parser fail.
  g.Members = {"p1"};
  g.Strategy = "leastPing";
  g.ProbeURL = "http://a b/";
  EXPECT_TRUE(g.ValidateProbeURL().Cause());
}

// Domain entries are trimmed, then the text before the first colon must be a known prefix, matched
// in lower case only. ext:file.dat:tag passes although ext is not named in the hint. An IPv6
// address is therefore read as an unknown prefix "2001", while a dotted IPv4 address gets its own
// message. Schemes, spaces and slashes are refused, and non-UTF-8 bytes pass.
TEST(RuleMatchers, Entries) {
  struct Case {
    // Each case names the validator it runs, so one table covers five functions that share this
    // signature.
    base::Error (*check)(std::string_view);
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {validateDomainMatcher, "example.com", ""},
      {validateDomainMatcher, "domain:example", ""},
      {validateDomainMatcher, "keyword:video", ""},
      {validateDomainMatcher, " full:a.example ", ""},
      {validateDomainMatcher, "geosite:cn", ""},
      {validateDomainMatcher, "ext:file.dat:tag", ""},
      {validateDomainMatcher, "  ", "empty domain entry"},
      {validateDomainMatcher, "https://example.com",
       "\"https://example.com\" is not a domain; enter just the host name, without a scheme or a path"},
      {validateDomainMatcher, "a b", "\"a b\" is not a domain; enter just the host name, without a scheme or a path"},
      {validateDomainMatcher, "example.com/path",
       "\"example.com/path\" is not a domain; enter just the host name, without a scheme or a path"},
      {validateDomainMatcher, "foo:bar",
       "unknown domain prefix \"foo\" in \"foo:bar\"; use domain:, full:, keyword:, regexp: or geosite:"},
      {validateDomainMatcher, "Domain:x",
       "unknown domain prefix \"Domain\" in \"Domain:x\"; use domain:, full:, keyword:, regexp: or geosite:"},
      {validateDomainMatcher, "full:", "\"full:\" has a prefix but no value"},
      {validateDomainMatcher, "full:  ", "\"full:\" has a prefix but no value"},  // trimmed entry
      {validateDomainMatcher, "10.1.2.3",
       "\"10.1.2.3\" is an address, not a domain; put it in the addresses field instead"},
      {validateDomainMatcher, "2001:db8::1",
       "unknown domain prefix \"2001\" in \"2001:db8::1\"; use domain:, full:, keyword:, regexp: or geosite:"},
      {validateDomainMatcher, "\xff\xfe", ""},
      {validateIPMatcher, "10.0.0.0/8", ""},
      {validateIPMatcher, "2001:db8::/32", ""},
      {validateIPMatcher, "192.0.2.1", ""},
      {validateIPMatcher, "::1", ""},
      {validateIPMatcher, "geoip:cn", ""},
      {validateIPMatcher, "", "empty address entry"},
      {validateIPMatcher, "geoip: ", "\"geoip:\" has no list name"},
      {validateIPMatcher, "10.0.0.0/33",
       "\"10.0.0.0/33\" is not a valid network: prefix length \"33\" is not a number from 0 to 32"},
      {validateIPMatcher, "example.com/24",
       "\"example.com/24\" is not a valid network: \"example.com\" is not an IP address"},
      {validateIPMatcher, "example.com",
       "\"example.com\" is not an address or network; a domain belongs in the domains field"},
      {validateIPMatcher, "300.1.1.1",
       "\"300.1.1.1\" is not an address or network; a domain belongs in the domains field"},
      {validatePortSpec, "", ""},
      {validatePortSpec, " 80 ", ""},
      {validatePortSpec, "80,443,1000-2000", ""},
      {validatePortSpec, "443-443", ""},
      {validatePortSpec, " 1 - 65535 , 8080 ", ""},
      {validatePortSpec, "80,,90", "empty entry in \"80,,90\""},
      {validatePortSpec, "80,", "empty entry in \"80,\""},
      {validatePortSpec, "2000-1000", "range \"2000-1000\" runs backwards"},
      {validatePortSpec, "0", "port 0 is out of range"},
      {validatePortSpec, "65536", "port 65536 is out of range"},
      {validatePortSpec, "http", "\"http\" is not a port number"},
      {validatePortSpec, "80-", "\"\" is not a port number"},
      {validatePortSpec, "-80", "\"\" is not a port number"},
      {validatePortSpec, "1-2-3", "\"2-3\" is not a port number"},
      {validatePortSpec, "99999999999999999999999", "\"99999999999999999999999\" is not a port number"},
      {validatePortNumber, " 8080 ", ""},
      {validatePortNumber, " x ", "\" x \" is not a port number"},  // shown as given
      {validatePortNumber, "-5", "port -5 is out of range"},
  };
  // The input labels each failure, since four validators share the loop.
  for (const auto& c : cases) EXPECT_EQ(msg(c.check(c.in)), c.want) << c.in;
}

// Every rule starts with id r1 and action direct. Action is checked before the matches-nothing
// check, and both are checked before the matchers. Geo data availability is checked before
// domains, then come addresses, sources, port, source port, protocols and network. Any matcher
// alone, network included, is enough for a valid rule. The label is the rule name, else its first
// domain or address entry, else its id.
TEST(RuleValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*edit)(Rule&);
    // Tells Validate whether geo data files are installed; only entries with geosite: or geoip:
    // depend on it.
    bool assets;
    const char* want;
  };
  const Case cases[] = {
      {"network only", [](Rule& r) { r.Network = "tcp"; }, false, ""},
      {"matches nothing, label is id", [](Rule&) {}, true,
       "rule \"r1\" matches nothing; give it a domain, an address, a client, a port or a protocol"},
      {"action first", [](Rule& r) { r.Action = "allow"; }, true,
       "unknown action \"allow\"; use one of: direct, proxy, block"},
      {"empty action",
       [](Rule& r) {
         // A matcher is present, so the error shows that an empty action is not taken as a
         // default.
         r.Action = "";
         r.Network = "tcp";
       },
       true, "unknown action \"\"; use one of: direct, proxy, block"},
      {"geo without assets",
       [](Rule& r) {
         // The second entry is invalid but never reached, because the missing geo data is reported
         // first.
         r.Domains = {"geosite:cn", "bad entry"};
       },
       false,
       "rule \"geosite:cn\" uses a geosite/geoip list, but the geo data files are not installed; install "
       "xray-geodata or use plain domains and addresses"},
      {"geo with assets",
       [](Rule& r) {
         r.Domains = {"geosite:cn"};
         r.IPs = {"geoip:cn"};
       },
       true, ""},
      {"domain",
       [](Rule& r) {
         r.Name = "Bank";
         r.Domains = {"ok.example", "10.0.0.1"};
         // The bad address is never reached: domains come first, and the first bad domain ends
         // validation.
         r.IPs = {"bad"};
       },
       true, "rule \"Bank\": \"10.0.0.1\" is an address, not a domain; put it in the addresses field instead"},
      {"ip",
       [](Rule& r) {
         r.IPs = {"10.0.0.0/8", "x"};
       },
       true, "rule \"10.0.0.0/8\": \"x\" is not an address or network; a domain belongs in the domains field"},
      {"source",
       [](Rule& r) {
         r.Sources = {"192.168.1.0/24", ""};
         // Sources are checked before the port, and their messages carry a "source:" prefix while
         // the label stays the id.
         r.Port = "x";
       },
       true, "rule \"r1\": source: empty address entry"},
      {"port",
       [](Rule& r) {
         r.Port = "2000-1000";
         r.SourcePort = "x";
       },
       true, "rule \"r1\": port: range \"2000-1000\" runs backwards"},
      {"source port",
       [](Rule& r) {
         r.SourcePort = "0";
         r.Protocols = {"ftp"};
       },
       true, "rule \"r1\": source port: port 0 is out of range"},
      {"protocol",
       [](Rule& r) {
         // Protocol names are case-sensitive: tls passes and TLS fails, and this is found before
         // the bad network.
         r.Protocols = {"tls", "TLS"};
         r.Network = "icmp";
       },
       true, "rule \"r1\": unknown protocol \"TLS\"; use http, tls, quic or bittorrent"},
      {"network", [](Rule& r) { r.Network = "tcp, udp"; }, true,
       "rule \"r1\": network must be tcp, udp or tcp,udp, got \"tcp, udp\""},
      {"udp,tcp",
       [](Rule& r) {
         // Both orders of the two networks are accepted, but only without spaces.
         r.Network = "udp,tcp";
         r.Protocols = {"bittorrent", "quic", "http"};
       },
       true, ""},
      {"name with quotes and verbs", [](Rule& r) { r.Name = "a\"%s\n"; }, true,
       "rule \"a\\\"%s\\n\" matches nothing; give it a domain, an address, a client, a port or a protocol"},
  };
  for (const auto& c : cases) {
    Rule r;
    r.ID = "r1";
    r.Action = "direct";
    c.edit(r);
    EXPECT_EQ(msg(r.Validate(c.assets)), c.want) << c.name;
  }
  // The matcher's own error stays reachable as the cause.
  Rule r;
  r.ID = "r1";
  r.Action = "proxy";
  // Port "0" fails inside the port spec check; Validate wraps it with the label and "port:", but
  // the inner error stays as Cause with its bare text.
  r.Port = "0";
  base::Error e = r.Validate(true);
  ASSERT_TRUE(e.Cause());
  EXPECT_EQ(e.Cause().Message(), "port 0 is out of range");
}

// A valid vless profile with a chosen id and name, for building documents with repeated or blank
// ids.
Profile prof(const char* id, const char* name = "") {
  Profile p = vless();
  p.ID = id;
  p.Name = name;
  return p;
}

// Check keeps going after a problem and returns one message each, in document order: profiles,
// groups, rules, then the active selection. Repeated server ids are reported per neighbouring pair
// by 1-based position, and a blank id by position and name. A record's own errors use its name as
// label. Groups and rules with repeated ids get short messages. A group or rule with no id is
// reported only by position, and Rule.Validate is never run here, so a bogus action passes.
TEST(DataCheck, CollectsProblemsInDocumentOrder) {
  Data d = DefaultData();
  Profile broken = prof("p4", "Broken");
  broken.Port = 0;
  // Positions 1 to 3 share p1, the fourth id is a single space, and the fifth is the broken port.
  d.Profiles = {prof("p1"), prof("p1", "Second"), prof("p1"), prof(" ", "Nameless"), broken, prof("p2")};
  Group g1;
  g1.ID = "g1";
  g1.Name = "Fast";
  g1.Strategy = "leastPing";
  // p1 and p2 exist; the three others are reported sorted, with the empty one first.
  g1.Members = {"p2", "zz", "p1", "", "aa"};
  Group dupe = g1;
  dupe.Name = "";
  dupe.Members = {"p1"};
  Group taken;
  taken.ID = "p2";
  // The group shares its id with a server and also fails its own Validate, so both messages
  // appear, the shared id first.
  taken.Strategy = "Fastest";
  taken.Members = {"p1"};
  Group noID;
  noID.Name = "Lost";
  d.Groups = {g1, dupe, taken, noID};
  Rule r1;
  r1.ID = "r1";
  r1.Action = "direct";
  Rule r2 = r1;  // same id, blank action
  r2.Action = "  ";
  Rule r3;
  r3.Action = "bogus";  // no id: nothing else is examined
  Rule r4;
  r4.ID = "r4";
  r4.Action = "bogus";  // Rule.Validate is not run here
  d.Rules = {r1, r2, r3, r4};
  // The spaces are trimmed before the lookup and in the message.
  d.Settings.Active = " gone ";

  const std::vector<std::string> want = {
      "servers 1 and 2 share the id \"p1\"; ids have to be unique or a group cannot say which one it means",
      "servers 2 and 3 share the id \"p1\"; ids have to be unique or a group cannot say which one it means",
      "server 4 (Nameless) has no id; every server needs one, and it is what groups and the active selection refer "
      "to",
      "server \"Broken\": invalid port 0",
      "group \"Fast\" lists 3 member(s) that are not in this file: , aa, zz",
      "two groups share the id \"g1\"",
      "group \"p2\" uses the same id as a server; the two share one namespace, because connecting takes an id and "
      "has to know which it was given",
      "group \"p2\": unknown strategy \"Fastest\"",
      "group 4 (Lost) has no id",
      "two rules share the id \"r1\"",
      "rule \"r1\" has no action; it can only be one of direct, proxy or block",
      "rule 3 has no id",
      "the active selection is \"gone\", which is neither a server nor a group in this file; nothing would connect "
      "after a reboot",
  };
  EXPECT_EQ(d.Check(), want);
}

// The default document is clean. The active selection may name a server or a group, with spaces
// around it, or be empty; only an unknown id adds a message.
TEST(DataCheck, CleanDocumentAndActiveTargets) {
  Data d = DefaultData();
  EXPECT_TRUE(d.Check().empty());
  d.Profiles = {prof("p1")};
  Group g;
  g.ID = "g1";
  g.Strategy = "balance";
  g.Members = {"p1"};
  d.Groups = {g};
  for (const char* active : {"p1", "g1", " g1 ", ""}) {
    d.Settings.Active = active;
    EXPECT_TRUE(d.Check().empty()) << active;
  }
  d.Settings.Active = "p9";
  ASSERT_EQ(d.Check().size(), 1u);
}

// Control characters and NUL are refused in every stored text: by the record
// checks (after their own checks) and, for the records without one, by Data.Check.
TEST(Validation, ControlCharactersInStoredText) {
  // Control characters appear in messages as C escapes or \xNN, and the field is named by its
  // stored key, such as remark or name.
  Profile p = vless();
  p.Remark = "from a link\x01";
  EXPECT_EQ(msg(p.Validate()),
            "remark \"from a link\\x01\" holds a control character, which cannot be stored; remove it");
  p = vless();
  p.Name = std::string("nul\0", 4);
  EXPECT_EQ(msg(p.Validate()), "name \"nul\\x00\" holds a control character, which cannot be stored; remove it");
  p = vless();
  p.Port = 0;
  // The newline in the path is hidden behind the port error, so the control check runs only after
  // the record's own checks pass.
  p.Path = "/\n";
  EXPECT_EQ(msg(p.Validate()), "invalid port 0");  // the earlier checks come first

  // Group.Validate does not require an id, so the tab in a member is the first problem it finds.
  Group g;
  g.Strategy = "random";
  g.Members = {"p1", "p\t2"};
  EXPECT_EQ(msg(g.Validate()), "members \"p\\t2\" holds a control character, which cannot be stored; remove it");

  Rule r;
  r.ID = "r1";
  r.Action = "direct";
  r.Network = "tcp";
  // The rule wraps the inner message with its label, and the label is escaped the same way.
  r.Name = "ads\x7f";
  EXPECT_EQ(msg(r.Validate(true)),
            "rule \"ads\\x7f\": name \"ads\\x7f\" holds a control character, which cannot be stored; remove it");

  // Data.Check finds control characters in server names, rules, subscriptions and settings, each
  // under its own label; settings use the stored key, such as lan_device.
  Data d = DefaultData();
  d.Profiles = {prof("p1", "bell\a")};
  d.Rules = {r};
  Subscription s;
  s.ID = "s1";
  s.URL = "https://sub.example/\r";
  d.Subscriptions = {s};
  d.Settings.LANDevice = "br-lan\x1b";
  EXPECT_EQ(d.Check(), (std::vector<std::string>{
                           "server \"bell\\a\": name \"bell\\a\" holds a control character, which cannot be stored; "
                           "remove it",
                           "rule \"ads\\x7f\": name \"ads\\x7f\" holds a control character, which cannot be stored; "
                           "remove it",
                           "subscription \"s1\": url \"https://sub.example/\\r\" holds a control character, which "
                           "cannot be stored; remove it",
                           "settings: lan_device \"br-lan\\x1b\" holds a control character, which cannot be stored; "
                           "remove it",
                       }));
}

// Only the port-number message is compared; the other calls just have to return, so a crash or
// hang fails the test. A one-megabyte string, bytes from NUL to 0xff, printf verbs and an unclosed
// bracket are tried.
TEST(Validation, NeverTrustsOddText) {
  // Huge, binary and format-like values go through every check without harm.
  std::string huge(1 << 20, 'a');
  // The explicit length keeps the leading NUL; a plain literal would end the string there.
  std::string binary("\x00\x01\xff\xfe%\"\\", 7);
  for (const std::string& s : {huge, binary, std::string("%!%w%q%"), std::string("[::")}) {
    (void)CheckDNS(s);
    (void)validateDomainMatcher(s);
    (void)validateIPMatcher(s);
    (void)validatePortSpec(s);
    Group g;
    g.Members = {s};
    g.Strategy = "random";
    g.ProbeURL = s;
    (void)g.Validate();
  }
  // Every unprintable byte, quote and backslash is escaped in the quoted input.
  EXPECT_EQ(msg(validatePortNumber(binary)), "\"\\x00\\x01\\xff\\xfe%\\\"\\\\\" is not a port number");
}

}  // namespace
}  // namespace dorv::config
