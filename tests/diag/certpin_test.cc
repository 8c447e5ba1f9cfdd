/*
 * Exercises Fetch, which dials a TLS endpoint and records the presented chain, a SHA-256 pin of
 * the leaf, and whether the chain verifies and matches the requested name. It also exercises
 * Describe, which turns a result's lifetime, age, self-signing and trust into one of the notes
 * below, or none. The Fetch tests run real loopback TLS servers built from fixture certificates.
 * Each passes a TrustRoots bundle, so every case controls which root verifies. Describe is also
 * driven with hand-built Results and a fixed clock, so the hour arithmetic can be checked exactly.
 */
#include "diag/certpin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/fixtures.h"
#include "support/tempdir.h"

namespace dorv::diag {
namespace {

using namespace std::chrono_literals;
using diagtest::Cert;
using diagtest::CertSpec;
using diagtest::LoopbackServer;
using diagtest::MakeCert;
using diagtest::TLSServer;

constexpr long kHour = 3600;
constexpr long kDay = 86400;

// The 24 is the lifetime in hours that Describe inserts; the 48-hour case further down shows the
// number follows the certificate.
const std::string kShortNote =
    "this certificate is only valid for about 24 hours, so the server replaces it several times a day and any pin "
    "taken from it will stop matching just as often. Pinning is the wrong arrangement here: give the server a name "
    "and a certificate issued for it";
const std::string kTrustedNote =
    "a public authority vouches for this certificate and it was issued within the last two days, which is what a "
    "routine renewal looks like. A certificate that verifies on its own does not need pinning at all — point the "
    "profile at the name it was issued for and the next renewal will pass unnoticed";
const std::string kSelfNote =
    "this certificate signs itself and was made within the last two days, which is what a server does when its "
    "panel or proxy was restarted. It will happen again on the next restart";
const std::string kUnknownNote =
    "no public authority vouches for this certificate and it was not issued by the server itself, so look at the "
    "issuer above before trusting it: this is the case a pin exists to catch";

// A test certificate authority whose root the test trusts through a bundle file.
struct TestCA {
  test::TempDir dir;
  // Dated 30 days back, so intermediates and leaves issued 20 days ago or later fall inside its
  // validity.
  Cert root = MakeCert(CertSpec("Test Root").Org("dorv tests").NotBefore(-30 * kDay).CA());
  TrustRoots roots;
  // Writes the root as PEM and points the trust roots at that file. Chains ending anywhere else
  // come out untrusted, which the tests below rely on.
  TestCA() {
    test::WriteText(dir / "roots.pem", root.PEM());
    roots.File = dir / "roots.pem";
  }
};

TEST(Fetch, RefusesBadArgumentsBeforeDialling) {
  struct Case {
    std::string addr;
    int port;
    std::string want;
  };
  // An empty address and ports 0, 70000 and -1 are refused with these exact messages.
  for (const auto& c : std::vector<Case>{{"", 443, "no server address"},
                                         {"127.0.0.1", 0, "invalid port 0"},
                                         {"127.0.0.1", 70000, "invalid port 70000"},
                                         {"127.0.0.1", -1, "invalid port -1"}}) {
    auto r = Fetch(c.addr, c.port, "", 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Fetch, FreshSelfSignedCertificate) {
  // NotBefore one hour and one minute back makes the age truncate to exactly 1 hour.
  Cert c = MakeCert(CertSpec("box.test").Org("Box").DNS({"box.test"}).NotBefore(-kHour - 60));
  TLSServer tls({c});
  TestCA ca;  // trusts something else entirely

  auto r = Fetch("127.0.0.1", tls.port(), "box.test", 5s, ca.roots);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Endpoint, tls.addr());
  EXPECT_EQ(r->SNI, "box.test");
  // The server counts the handshake on its own thread, possibly after Fetch has returned, so the
  // test polls before reading the recorded server name.
  ASSERT_TRUE(diagtest::Eventually([&] { return tls.handshakes() == 1; }));
  EXPECT_EQ(tls.lastServerName(), "box.test");
  ASSERT_EQ(r->Chain.size(), 1u);
  const CertInfo& leaf = r->Chain[0];
  EXPECT_EQ(leaf.Subject, "CN=box.test,O=Box");
  EXPECT_EQ(leaf.Issuer, leaf.Subject);
  EXPECT_FALSE(leaf.IsCA);
  EXPECT_EQ(r->Pin, base::HexEncode(base::Sha256(c.DER())));
  EXPECT_EQ(r->Pin, leaf.SHA256);
  // The pin is the hex SHA-256 of the leaf's DER, the same as the chain entry's hash and as
  // LeafHash, hence 64 hex digits.
  EXPECT_EQ(r->Pin, LeafHash(c.DER()));
  EXPECT_EQ(r->Pin.size(), 64u);
  // The chain does not reach the given root, so it is untrusted. NameMatch stays false even though
  // the leaf names box.test, as in every untrusted case in this file.
  EXPECT_FALSE(r->Trusted);
  EXPECT_FALSE(r->NameMatch);
  std::time_t nb, na;
  ASSERT_TRUE(base::ParseRFC3339(leaf.NotBefore, nb)) << leaf.NotBefore;
  ASSERT_TRUE(base::ParseRFC3339(leaf.NotAfter, na)) << leaf.NotAfter;
  // Dates are RFC 3339 in UTC with whole seconds: 20 characters ending in Z.
  EXPECT_TRUE(base::HasSuffix(leaf.NotBefore, "Z"));
  EXPECT_EQ(leaf.NotBefore.size(), 20u) << "no fractions";

  Nature n = r->Describe(std::time(nullptr));
  EXPECT_TRUE(n.SelfSigned);
  EXPECT_EQ(n.AgeHours, 1);
  // 10*365*24 = 87600 hours is the lifetime these tests expect from a CertSpec that sets none.
  EXPECT_EQ(n.LifetimeHours, 10 * 365 * 24);
  EXPECT_EQ(n.Note, kSelfNote);

  base::Json j = base::ToJSON(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Serialisation keeps this field order and leaves is_ca out when it is false.
  EXPECT_EQ(keys, (std::vector<std::string>{"pin", "endpoint", "sni", "chain", "trusted", "name_match"}));
  EXPECT_FALSE(j["chain"][0].contains("is_ca"));
}

TEST(Fetch, ChainFromAPrivateAuthority) {
  TestCA privateCA;  // not given to Fetch: nobody vouches for it
  // Leaf and intermediate are both served, so the chain has two entries. The private root is
  // neither sent nor in the bundle Fetch is given.
  Cert inter = MakeCert(CertSpec("Private Intermediate").NotBefore(-20 * kDay).CA().IssuedBy(&privateCA.root));
  Cert leaf = MakeCert(CertSpec("svc.test").DNS({"svc.test"}).NotBefore(-10 * kDay).IssuedBy(&inter));
  TLSServer tls({leaf, inter});
  TestCA other;

  auto r = Fetch("127.0.0.1", tls.port(), "svc.test", 5s, other.roots);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Chain.size(), 2u);
  EXPECT_EQ(r->Chain[0].Issuer, "CN=Private Intermediate");
  EXPECT_EQ(r->Chain[1].Subject, "CN=Private Intermediate");
  EXPECT_EQ(r->Chain[1].Issuer, "CN=Test Root,O=dorv tests");
  EXPECT_TRUE(r->Chain[1].IsCA);
  EXPECT_EQ(r->Chain[1].SHA256, base::HexEncode(base::Sha256(inter.DER())));
  EXPECT_EQ(r->Pin, base::HexEncode(base::Sha256(leaf.DER())));
  EXPECT_FALSE(r->Trusted);
  EXPECT_FALSE(r->NameMatch);
  Nature n = r->Describe(std::time(nullptr));
  EXPECT_FALSE(n.SelfSigned);
  // The leaf is 10 days old, which is 240 hours and past the freshness window. Being neither
  // trusted nor self-signed, it gets the unknown-issuer note.
  EXPECT_EQ(n.AgeHours, 240);
  EXPECT_EQ(n.Note, kUnknownNote);
  EXPECT_TRUE(base::ToJSON(*r)["chain"][1]["is_ca"].get<bool>());
}

TEST(Fetch, TrustedChainNamesAndAges) {
  TestCA ca;
  Cert inter = MakeCert(CertSpec("Test Issuing CA").NotBefore(-20 * kDay).CA().IssuedBy(&ca.root));
  Cert old = MakeCert(CertSpec("www.test").DNS({"www.test"}).NotBefore(-3 * kDay).IssuedBy(&inter));
  Cert fresh = MakeCert(CertSpec("www.test").DNS({"www.test"}).NotBefore(-2 * kHour).IssuedBy(&inter));
  Cert day = MakeCert(CertSpec("www.test")
                          .DNS({"www.test"})
                          .NotBefore(-30 * kDay)
                          .Lifetime(kDay)
                          .IssuedBy(&inter));  // expired long ago, still a 24-hour certificate
  Cert dayNow = MakeCert(CertSpec("www.test").DNS({"www.test"}).NotBefore(-kHour).Lifetime(kDay).IssuedBy(&inter));

  struct Case {
    std::string name;
    const Cert* leaf;
    std::string sni;
    bool trusted, nameMatch;
    std::string note;
  };
  // The three-day-old leaf gets no note whatever the name, because 72 hours is beyond the window.
  // The two-hour leaf gets the trusted-renewal note. Both 24-hour leaves get the short-lifetime
  // note, and the expired one also fails verification, so its name match is false too.
  const std::vector<Case> cases = {
      {"issued for another name, three days ago", &old, "other.test", true, false, ""},
      {"the name it was issued for", &old, "www.test", true, true, ""},
      {"issued two hours ago", &fresh, "www.test", true, true, kTrustedNote},
      {"24-hour lifetime, current", &dayNow, "www.test", true, true, kShortNote},
      {"24-hour lifetime, expired", &day, "www.test", false, false, kShortNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, each serving its own leaf with the same intermediate.
    TLSServer tls({*c.leaf, inter});
    auto r = Fetch("127.0.0.1", tls.port(), c.sni, 5s, ca.roots);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Trusted, c.trusted);
    EXPECT_EQ(r->NameMatch, c.nameMatch);
    EXPECT_EQ(r->Describe(std::time(nullptr)).Note, c.note);
  }
}

TEST(Fetch, IPAddressAsServerName) {
  TestCA ca;
  Cert withIP = MakeCert(CertSpec("127.0.0.1").IPs({"127.0.0.1"}).NotBefore(-5 * kDay).IssuedBy(&ca.root));
  // The address only in the common name: names are matched against the alternative names.
  Cert cnOnly = MakeCert(CertSpec("127.0.0.1").DNS({"127.0.0.1"}).NotBefore(-5 * kDay).IssuedBy(&ca.root));
  // An empty SNI makes Fetch report and match the dialled address as the name, while sending no
  // server name in the handshake.
  for (auto [leaf, match] : {std::pair{&withIP, true}, std::pair{&cnOnly, false}}) {
    TLSServer tls({*leaf});
    auto r = Fetch("127.0.0.1", tls.port(), "", 5s, ca.roots);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->SNI, "127.0.0.1") << "the address stands in for an empty name";
    ASSERT_TRUE(diagtest::Eventually([&] { return tls.handshakes() == 1; }));
    EXPECT_EQ(tls.lastServerName(), "") << "an IP address is never sent as SNI";
    EXPECT_TRUE(r->Trusted);
    EXPECT_EQ(r->NameMatch, match);
  }
}

TEST(Fetch, SystemStoreHonoursSSLCertFile) {
  TestCA ca;
  Cert leaf = MakeCert(CertSpec("env.test").DNS({"env.test"}).NotBefore(-5 * kDay).IssuedBy(&ca.root));
  TLSServer tls({leaf});
  // Fetch gets no roots here, so it falls back to the system store, which the test expects to
  // honour SSL_CERT_FILE; the current value is saved first.
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", ca.roots.File.c_str(), 1);
  auto r = Fetch("127.0.0.1", tls.port(), "env.test", 5s);
  // The environment is restored before any assertion. A failing ASSERT returns early and would
  // otherwise leave the variable pointing at a temporary bundle for later tests.
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Trusted);
  EXPECT_TRUE(r->NameMatch);
}

TEST(Fetch, HandshakeFailures) {
  // A port reported free gives a refused dial. plain answers with HTTP instead of TLS, and silent
  // reads without ever replying until the client gives up.
  std::string closed = std::to_string(diagtest::FreePort());
  LoopbackServer plain([](int fd) { diagtest::WriteStr(fd, "HTTP/1.0 400 Bad Request\r\n\r\n"); });
  LoopbackServer silent([](int fd) {
    std::string in;
    diagtest::ReadN(fd, in, 1 << 20);
  });
  struct Case {
    int port;
    std::string prefix;
  };
  // Each error starts with the endpoint and the SNI, then names the layer that failed: the dial,
  // the handshake, or a read that hit the 500 ms limit.
  for (const auto& c : std::vector<Case>{
           {std::stoi(closed),
            "TLS handshake with 127.0.0.1:" + closed + " (sni name.test): dial tcp 127.0.0.1:" + closed},
           {plain.port(), "TLS handshake with " + plain.addr() + " (sni name.test): tls handshake"},
           {silent.port(), "TLS handshake with " + silent.addr() + " (sni name.test): read tcp"},
       }) {
    auto r = Fetch("127.0.0.1", c.port, "name.test", 500ms);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), c.prefix)) << r.error().Message();
  }
}

TEST(Fetch, IPv6EndpointIsBracketed) {
  // An IPv6 address is bracketed before the port in the endpoint, and with an empty SNI the
  // address itself appears as the name.
  auto r = Fetch("::1", diagtest::FreePort(), "", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "TLS handshake with [::1]:")) << r.error().Message();
  EXPECT_TRUE(base::Contains(r.error().Message(), "(sni ::1)")) << r.error().Message();
}

TEST(Describe, Rules) {
  const std::time_t now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  // Self-signing is judged from the subject and issuer text, since these Results hold no
  // certificate bytes.
  auto result = [](std::string subject, std::string issuer, std::string nb, std::string na, bool trusted) {
    Result r;
    CertInfo ci;
    ci.Subject = std::move(subject);
    ci.Issuer = std::move(issuer);
    ci.NotBefore = std::move(nb);
    ci.NotAfter = std::move(na);
    r.Chain.push_back(ci);
    r.Trusted = trusted;
    return r;
  };
  struct Case {
    std::string name;
    Result r;
    bool self;
    long long life, age;
    std::string note;
  };
  // Hours are truncated toward zero: a lifetime of 59 min 59 s gives 0 and is not short, a
  // NotBefore 2 h 59 min ahead gives age -2 and still counts as fresh, and 23.5 h gives 23.
  // Lifetimes of 24 and 48 hours earn the short note before trust is considered. Trusted or
  // self-signed certificates at age 23 or less get their own notes, and at 48 they get none.
  // Untrusted, non-self-signed ones get the unknown note even when dates fail to parse and both
  // figures fall to 0.
  const std::vector<Case> cases = {
      {"no certificate", Result{}, false, 0, 0, ""},
      {"short lifetime beats trust", result("CN=a", "CN=ca", "2027-01-15T07:00:00Z", "2027-01-16T07:00:00Z", true),
       false, 24, 1, kShortNote},
      {"48 hours is still short", result("CN=a", "CN=a", "2027-01-13T08:00:00Z", "2027-01-15T08:00:00Z", false), true,
       48, 48,
       "this certificate is only valid for about 48 hours, so the server replaces it several times a day and any pin "
       "taken from it will stop matching just as often. Pinning is the wrong arrangement here: give the server a "
       "name and a certificate issued for it"},
      {"under an hour is not", result("CN=a", "CN=a", "2027-01-15T07:30:00Z", "2027-01-15T08:29:59Z", false), true, 0,
       0, kSelfNote},
      {"trusted, fresh", result("CN=a", "CN=ca", "2027-01-14T08:30:00Z", "2027-04-14T08:30:00Z", true), false, 2160, 23,
       kTrustedNote},
      {"trusted, dated in the future", result("CN=a", "CN=ca", "2027-01-15T10:59:00Z", "2027-04-15T10:59:00Z", true),
       false, 2160, -2, kTrustedNote},
      {"trusted, 48 hours old", result("CN=a", "CN=ca", "2027-01-13T08:00:00Z", "2027-04-13T08:00:00Z", true), false,
       2160, 48, ""},
      {"self-signed, fresh", result("CN=a", "CN=a", "2027-01-14T09:00:00Z", "2037-01-14T09:00:00Z", false), true, 87672,
       23, kSelfNote},
      {"self-signed, old", result("CN=a", "CN=a", "2026-01-14T09:00:00Z", "2036-01-14T09:00:00Z", false), true, 87648,
       8783, ""},
      {"private authority", result("CN=a", "CN=ca", "2026-01-14T09:00:00Z", "2028-01-14T09:00:00Z", false), false,
       17520, 8783, kUnknownNote},
      {"dates that do not parse", result("CN=a", "CN=ca", "yesterday", "2028-01-14T09:00:00Z", false), false, 0, 0,
       kUnknownNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nature n = Describe(c.r, now);
    EXPECT_EQ(n.SelfSigned, c.self);
    EXPECT_EQ(n.LifetimeHours, c.life);
    EXPECT_EQ(n.AgeHours, c.age);
    EXPECT_EQ(n.Note, c.note);
  }
  // cases[6] has an empty note, so the note key is left out and the other keys keep their order.
  Nature quiet = Describe(cases[6].r, now);
  EXPECT_EQ(base::DumpJSON(base::ToJSON(quiet)), R"({"self_signed":false,"lifetime_hours":2160,"age_hours":48})");
}

}  // namespace
}  // namespace dorv::diag
