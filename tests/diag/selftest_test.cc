/*
 * Tests the connection self-test. socksDial opens a SOCKS5 tunnel, handshake and Reachable check
 * TLS through it, measure times repeated attempts into a Stat, verdict turns a Report into a code
 * and a sentence, and Run drives all of these from a Request. Wire-level behaviour is checked
 * against ScriptedSocks, a loopback server that replays fixed bytes and records what the client
 * sent. End-to-end tests use a real microsocks process and a TLSServer and are skipped when
 * microsocks is absent. Server-side counters are read through Eventually because server threads
 * update them after the client has returned.
 */
#include "diag/selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/fixtures.h"
#include "diag/selftest_internal.h"
#include "support/tempdir.h"

namespace dorv::diag {
namespace {

using namespace internal;

using namespace std::chrono_literals;
using diagtest::Cert;
using diagtest::CertSpec;
using diagtest::LoopbackServer;
using diagtest::MakeCert;
using diagtest::MicroSocks;
using diagtest::TLSServer;

// Builds a byte string from small integers, each stored as one char, so protocol messages can be
// written as lists.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A SOCKS5 server that answers from a script and records the CONNECT request.
class ScriptedSocks {
 public:
  // The greeting reply is sent after the client's greeting, and the connect reply after its
  // CONNECT request.
  ScriptedSocks(std::string greetReply, std::string connectReply)
      : greet_(std::move(greetReply)), reply_(std::move(connectReply)), server_([this](int fd) { serve(fd); }) {}
  std::string addr() const { return server_.addr(); }
  std::string request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  // Reads a fixed three-byte greeting. Any reply other than the accepting greeting ends the
  // exchange right after it is sent, so refusal cases never reach the request stage.
  void serve(int fd) {
    std::string in;
    if (!diagtest::ReadN(fd, in, 3)) return;
    diagtest::WriteStr(fd, greet_);
    if (greet_ != bytes({5, 0})) return;
    std::string head, rest;
    if (!diagtest::ReadN(fd, head, 4)) return;
    // The fourth header byte decides how much follows: 1 means 4 address bytes, 4 means 16, and 3
    // means a length byte and then that many name bytes. Each is followed by a 2-byte port, and an
    // unknown type leaves n at 0.
    size_t n = 0;
    if (head[3] == 1) n = 4 + 2;
    if (head[3] == 4) n = 16 + 2;
    if (head[3] == 3) {
      std::string len;
      if (!diagtest::ReadN(fd, len, 1)) return;
      // The length byte is kept in head so the recorded request matches the bytes on the wire.
      head += len;
      n = static_cast<unsigned char>(len[0]) + 2;
    }
    if (!diagtest::ReadN(fd, rest, n)) return;
    {
      // Guarded because serve runs on the server's thread while the test calls request().
      std::lock_guard<std::mutex> l(mu_);
      request_ = head + rest;
    }
    diagtest::WriteStr(fd, reply_);
  }
  std::string greet_, reply_;
  std::mutex mu_;
  std::string request_;
  // Declared last so it is built after greet_, reply_ and mu_ exist, since its handler may call
  // serve on the first connection at once. Being last also means it is destroyed before the
  // members its handler uses.
  LoopbackServer server_;
};

// The connect reply used wherever a scripted proxy must accept the request.
const std::string kOK = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

TEST(SocksDial, ThroughARealSocksServerToATLSServer) {
  MicroSocks socks;
  if (!socks.Ok()) GTEST_SKIP() << "microsocks is not installed (sh scripts/deps.sh test installs it)";
  Cert c = MakeCert(CertSpec("tls.test").DNS({"tls.test"}));
  TLSServer tls({c});

  // By address and by name ("localhost" resolves on the proxy's side).
  for (std::string target : {tls.addr(), "localhost:" + std::to_string(tls.port())}) {
    SCOPED_TRACE(target);
    auto conn = socksDial(socks.addr(), target, 8s);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_FALSE(handshake(*conn, target)) << "handshake through the proxy";
  }
  // One handshake per target is counted on the server thread, hence Eventually.
  EXPECT_TRUE(diagtest::Eventually([&] { return tls.handshakes() == 2; })) << tls.handshakes();
  // The name target runs second, so its name is the last one the TLS server recorded.
  EXPECT_EQ(tls.lastServerName(), "localhost");
}

TEST(SocksDial, RequestEncodesEachAddressKind) {
  struct Case {
    std::string target;
    std::string request;  // everything after 05 01 00
  };
  // Ports go high byte first: 443 is 0x01 0xbb and 8443 is 0x20 0xfb. An IPv4-mapped IPv6 target
  // is sent as a plain four-byte address of kind 1, a real IPv6 address as kind 4 with 16 bytes,
  // and a name as kind 3 with its length (12 for "example.test").
  const std::vector<Case> cases = {
      {"10.1.2.3:443", bytes({1, 10, 1, 2, 3, 0x01, 0xbb})},
      {"[::ffff:10.1.2.3]:8443", bytes({1, 10, 1, 2, 3, 0x20, 0xfb})},
      {"[2001:db8::1]:80", bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"example.test:65535", bytes({3, 12}) + "example.test" + bytes({0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ScriptedSocks s(bytes({5, 0}), kOK);
    auto conn = socksDial(s.addr(), c.target, 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(base::HexEncode(s.request()), base::HexEncode(bytes({5, 1, 0}) + c.request));
  }
}

TEST(SocksDial, ReplyBoundAddressOfEveryTypeIsConsumed) {
  // The connection must be positioned after the reply, whatever address it carried.
  const std::vector<std::string> replies = {
      kOK + "after",
      bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}) + "after",
      bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + "after",
  };
  // Each reply carries a bound address of a different kind (4 bytes, 16 bytes or a 4-letter name).
  // The trailing "after" must be the first data the caller reads.
  for (const auto& r : replies) {
    ScriptedSocks s(bytes({5, 0}), r);
    auto conn = socksDial(s.addr(), "10.0.0.1:443", 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    char buf[5];
    ASSERT_FALSE(conn->ReadFull(buf, 5));
    EXPECT_EQ(std::string(buf, 5), "after");
  }
}

TEST(SocksDial, Refusals) {
  struct Case {
    std::string greet, reply, want;
  };
  // The greeting reply is checked for both version and method, and the message prints both bytes.
  // A nonzero reply code is reported with its number, and an unknown address type is named. A
  // reply cut short gives "unexpected EOF", while no connect reply at all gives plain "EOF".
  const std::vector<Case> cases = {
      {bytes({5, 0xff}), "", "the proxy refused the handshake (5/255)"},
      {bytes({4, 0}), "", "the proxy refused the handshake (4/0)"},
      {bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "the proxy could not reach 10.0.0.1:443 (code 5)"},
      {bytes({5, 0}), bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0}), "the proxy replied with address type 7"},
      {bytes({5}), "", "unexpected EOF"},
      {bytes({5, 0}), bytes({5, 0, 0, 1, 127}), "unexpected EOF"},
      {bytes({5, 0}), "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedSocks s(c.greet, c.reply);
    auto conn = socksDial(s.addr(), "10.0.0.1:443", 5s);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
  }
}

TEST(SocksDial, BadArguments) {
  // Nothing listens on this port, so any case that got as far as connecting would fail with "reach
  // the proxy".
  int closed = diagtest::FreePort();
  std::string closedAddr = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string socks, target, want;
  };
  // Target and port are parsed before the proxy is contacted, so these cases fail with parse
  // errors despite the closed proxy. The 256-character name is only rejected after the proxy
  // answers, as the scripted server below shows with "hostname too long".
  const std::vector<Case> cases = {
      {"", "1.1.1.1:443", "no SOCKS address"},
      {closedAddr, "1.1.1.1", "target \"1.1.1.1\": address 1.1.1.1: missing port in address"},
      {closedAddr, "host:https", "target port \"https\": not a decimal number"},
      {closedAddr, "host:-1", "target port \"-1\": not a decimal number"},
      {closedAddr, "host:70000", "target port \"70000\": out of range (0 to 65535)"},
      {closedAddr, std::string(256, 'a') + ":443", "reach the proxy at " + closedAddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto conn = socksDial(c.socks, c.target, 2s);
    ASSERT_FALSE(conn.ok());
    // Matched by prefix because the rest of a message carries the system's error text.
    EXPECT_TRUE(base::HasPrefix(conn.error().Message(), c.want)) << conn.error().Message();
  }
  ScriptedSocks s(bytes({5, 0}), kOK);
  auto conn = socksDial(s.addr(), std::string(256, 'a') + ":443", 2s);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "hostname too long");
}

TEST(SocksDial, SilentProxyTimesOut) {
  // Accepts and never answers: the exchange must end at the limit, not hang.
  LoopbackServer silent([](int fd) {
    std::string in;
    diagtest::ReadN(fd, in, 100);
  });
  auto conn = socksDial(silent.addr(), "10.0.0.1:443", 300ms);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), ErrTimeout())) << conn.error().Message();
}

TEST(Reachable, FirstSuccessWinsAndLastErrorIsReported) {
  MicroSocks socks;
  if (!socks.Ok()) GTEST_SKIP() << "microsocks is not installed (sh scripts/deps.sh test installs it)";
  Cert c = MakeCert(CertSpec("reach.test"));
  TLSServer tls({c});
  std::string dead = "127.0.0.1:" + std::to_string(diagtest::FreePort());
  LoopbackServer plain([](int fd) { diagtest::WriteStr(fd, "not tls at all\r\n\r\n"); });

  // Targets are tried in order: the dead port fails, then the TLS server succeeds, and success
  // returns an empty error.
  EXPECT_FALSE(Reachable(socks.addr(), 8s, {dead, tls.addr()}));
  EXPECT_TRUE(diagtest::Eventually([&] { return tls.handshakes() == 1; })) << tls.handshakes();

  // The first target succeeds, so the plain server is never tried.
  base::Error e = Reachable(socks.addr(), 8s, {tls.addr(), plain.addr()});
  EXPECT_FALSE(e) << "the first target already answers";

  // When every target fails, the returned error is the last one's: the plain server's failed TLS
  // handshake, not the dead port's.
  e = Reachable(socks.addr(), 8s, {dead, plain.addr()});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Message(), "tls handshake")) << e.Message();

  std::string noProxy = "127.0.0.1:" + std::to_string(diagtest::FreePort());
  // With no proxy listening, the error names the proxy address.
  e = Reachable(noProxy, 2s, {tls.addr()});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Message(), "reach the proxy at " + noProxy + ": ")) << e.Message();
}

TEST(Reachable, DefaultTargetsArePublicAnycastResolvers) {
  EXPECT_EQ(DefaultReachTargets(), (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:443"}));
  EXPECT_EQ(kDefaultTarget, "1.1.1.1:443");
}

// True when v is a whole number of hundredths, within floating-point slack, since samples are
// expected to be rounded to two decimals.
bool twoDecimals(double v) {
  return std::fabs(v * 100 - std::round(v * 100)) < 1e-6;
}

TEST(Measure, CountsFailuresKeepsFirstErrorAndTakesUpperMedian) {
  int n = 0;
  // Rounds 2 and 5 fail, so 6 attempts leave 4 samples and only the first error is kept. With four
  // samples the median is sorted[2], the upper of the two middle values.
  Stat s = measure("tunnel", 6, Clock::now() + 60s, [&]() -> base::Error {
    ++n;
    if (n == 2) return base::Error::New("first failure");
    if (n == 5) return base::Error::New("second failure");
    return base::Error();
  });
  EXPECT_EQ(s.Label, "tunnel");
  EXPECT_EQ(s.Attempts, 6);
  EXPECT_EQ(s.Failures, 2);
  EXPECT_EQ(s.Error, "first failure");
  ASSERT_EQ(s.Samples.size(), 4u);
  std::vector<double> sorted(s.Samples.begin(), s.Samples.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(s.Min, sorted[0]);
  EXPECT_EQ(s.Median, sorted[2]) << "upper of the two middle samples";
  EXPECT_EQ(s.Max, sorted[3]);
  for (double v : s.Samples) EXPECT_TRUE(twoDecimals(v)) << v;
}

TEST(Measure, DeadlineStopsLaterRoundsButNotTheFirst) {
  int n = 0;
  // The deadline has already passed, yet the first round still runs; no later round starts.
  Stat s = measure("direct", 10, Clock::now() - 1s, [&]() -> base::Error {
    ++n;
    return base::Error::New("down");
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_EQ(s.Failures, 1);
  EXPECT_TRUE(s.Samples.empty());
  EXPECT_EQ(s.Min + s.Median + s.Max, 0);
  // No samples is written as [], not null.
  EXPECT_EQ(
      base::DumpJSON(base::ToJSON(s)),
      R"({"label":"direct","min_ms":0,"median_ms":0,"max_ms":0,"failures":1,"attempts":1,"samples_ms":[],"error":"down"})");
}

// Builds a Stat the way measure summarises one. Attempts are samples plus failures; min, max and
// the median at index size/2 come from a sorted copy, so {20,22,21,300} gives a median of 22.
// Samples keep their given order because they are stored before the sort.
Stat stat(const std::string& label, std::vector<double> samples, int failures = 0) {
  Stat s;
  s.Label = label;
  s.Samples = samples;
  s.Attempts = static_cast<int>(samples.size()) + failures;
  s.Failures = failures;
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    s.Min = samples.front();
    s.Max = samples.back();
    s.Median = samples[samples.size() / 2];
  }
  return s;
}

TEST(Verdict, Table) {
  struct Case {
    std::string name;
    Report r;
    std::string code, sentence;
  };
  // Assembles a Report. An empty optional means that phase was not measured, and skip becomes the
  // skip code.
  auto rep = [](std::optional<Stat> server, std::optional<Stat> direct, Stat tunnel, std::string skip = "") {
    Report r;
    r.Server = std::move(server);
    r.Direct = std::move(direct);
    r.Tunnel = std::move(tunnel);
    r.SkipCode = std::move(skip);
    return r;
  };
  // Appended only to the tunnel-only jitter and steady sentences.
  const std::string noCmp =
      " There is no unproxied comparison, because the router's own traffic goes through the tunnel too.";
  // Jitter is max minus median, so {20,22,21,300} gives 300−22 = 278 and counts as loss, while
  // {20,30,180} gives exactly 150 and stays healthy. A server spread of 54−6 = 48 is steady and
  // 56−6 = 50 is not, which turns "loss-beyond" into "loss". Overhead is the tunnel median minus
  // the direct median: 130.25−10.25 = 120 is flagged, 100 is still healthy, and a negative
  // difference is printed as it is. Sentences round milliseconds, so 31.6 shows as 32.
  const std::vector<Case> cases = {
      {"tunnel not measured", rep({}, stat("direct", {20}), Stat{}), "unreachable",
       "The tunnel could not be measured: the core is not answering on its SOCKS port."},
      {"tunnel without samples", rep({}, {}, stat("tunnel", {}, 3), "proxy-router"), "unreachable",
       "The tunnel could not be measured: the core is not answering on its SOCKS port."},
      {"skipped, jittery", rep({}, {}, stat("tunnel", {20, 22, 21, 300}), "proxy-router"), "tunnel-only-jitter",
       "Through the tunnel: usually 22 ms, reaching 300 ms." + noCmp},
      {"skipped, steady", rep({}, {}, stat("tunnel", {40.4, 41, 44}), "proxy-router"), "tunnel-only-steady",
       "Through the tunnel: 41 ms, steady." + noCmp},
      {"skipped, failures", rep({}, {}, stat("tunnel", {30, 31.6}, 2), "proxy-router"), "tunnel-only-failures",
       "2 of 4 connections through the tunnel failed outright; the 32 ms below is the timing of the ones that "
       "worked."},
      {"no direct", rep({}, {}, stat("tunnel", {30})), "no-baseline",
       "Only the tunnel could be measured; the direct connection failed, so there is nothing to compare against."},
      {"direct without samples", rep({}, stat("direct", {}, 10), stat("tunnel", {30})), "no-baseline",
       "Only the tunnel could be measured; the direct connection failed, so there is nothing to compare against."},
      {"failures", rep({}, stat("direct", {10}), stat("tunnel", {30, 31}, 1)), "failures",
       "1 of 3 connections through the tunnel failed outright."},
      {"loss beyond a steady server",
       rep(stat("server", {5, 6, 54}), stat("direct", {10}), stat("tunnel", {20, 22, 21, 300})), "loss-beyond",
       "Usually 22 ms, but some connections take up to 300 ms. The link to the server is steady, so the packets "
       "are being lost past it — that is the server's own network, not this device."},
      {"loss, server jitter 50",
       rep(stat("server", {5, 6, 56}), stat("direct", {10}), stat("tunnel", {20, 22, 21, 300})), "loss",
       "Usually 22 ms, but some connections take up to 300 ms, which means packets are being lost and "
       "retransmitted."},
      {"loss, server unmeasured", rep({}, stat("direct", {10}), stat("tunnel", {20, 22, 21, 300})), "loss",
       "Usually 22 ms, but some connections take up to 300 ms, which means packets are being lost and "
       "retransmitted."},
      {"jitter exactly 150 is not loss", rep({}, stat("direct", {10}), stat("tunnel", {20, 30, 180})), "healthy",
       "Healthy: the tunnel adds 20 ms and is consistent."},
      {"overhead", rep({}, stat("direct", {10.25}), stat("tunnel", {130.25})), "overhead",
       "The tunnel adds 120 ms to every connection, which is a lot: the server is probably far away or busy."},
      {"exactly 100 is healthy", rep({}, stat("direct", {28.02}), stat("tunnel", {128.02})), "healthy",
       "Healthy: the tunnel adds 100 ms and is consistent."},
      {"negative difference", rep({}, stat("direct", {50}), stat("tunnel", {42})), "healthy",
       "Healthy: the tunnel adds -8 ms and is consistent."},
  };
  // A tunnel with no samples is "unreachable" even when the direct phase was skipped. A missing or
  // sample-less direct phase gives "no-baseline". Failure counts use samples plus failures as
  // attempts, so two samples and one failure read "1 of 3".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerdictLine v = verdict(c.r);
    EXPECT_EQ(v.Code, c.code);
    EXPECT_EQ(v.Sentence, c.sentence);
  }
}

TEST(Run, EndToEndThroughARealSocksServer) {
  MicroSocks socks;
  if (!socks.Ok()) GTEST_SKIP() << "microsocks is not installed (sh scripts/deps.sh test installs it)";
  Cert c = MakeCert(CertSpec("run.test"));
  TLSServer tls({c});
  // The handler does nothing, so the server phase is only visible through this server's accept
  // count.
  LoopbackServer server([](int) {});

  Request req;
  req.SOCKSAddr = socks.addr();
  req.Server = server.addr();
  req.Target = tls.addr();
  req.Rounds = 4;
  req.Budget = 30s;
  Report r = diag::Run(req);

  EXPECT_EQ(r.Target, tls.addr());
  EXPECT_EQ(r.Rounds, 4);
  EXPECT_EQ(r.SkipCode, "");
  ASSERT_TRUE(r.Server && r.Direct);
  for (const Stat* s : {&*r.Server, &*r.Direct, &r.Tunnel}) {
    SCOPED_TRACE(s->Label);
    EXPECT_EQ(s->Attempts, 4);
    EXPECT_EQ(s->Failures, 0) << s->Error;
    EXPECT_EQ(s->Samples.size(), 4u);
    EXPECT_LE(s->Min, s->Median);
    EXPECT_LE(s->Median, s->Max);
  }
  EXPECT_EQ(r.Server->Label, "server");
  EXPECT_EQ(r.Direct->Label, "direct");
  EXPECT_EQ(r.Tunnel.Label, "tunnel");
  // Four rounds give four TLS handshakes on the direct path, four through the proxy, and four
  // accepts on the server.
  EXPECT_TRUE(diagtest::Eventually([&] { return tls.handshakes() == 8; })) << "four direct and four through the proxy";
  EXPECT_TRUE(diagtest::Eventually([&] { return server.accepted() == 4; })) << server.accepted();
  EXPECT_NE(r.VerdictCode, "unreachable");
  // The stored code must be the one verdict computes from the same report.
  EXPECT_EQ(verdict(r).Code, r.VerdictCode);
  std::time_t t;
  EXPECT_TRUE(base::ParseRFC3339(r.TakenAt, t)) << r.TakenAt;

  base::Json j = base::ToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys keep this order; skip_code is absent when empty, and the tunnel's error key is left out
  // when nothing failed.
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "server", "direct", "tunnel", "rounds", "taken_at", "verdict",
                                            "verdict_code"}));
  EXPECT_FALSE(j["tunnel"].contains("error"));
  // The client reads the report back.
  Report back;
  // Decoding the JSON strictly and encoding it again must reproduce it exactly.
  ASSERT_FALSE(Report::Table().Decode(j, back, base::DecodeMode::Strict));
  EXPECT_EQ(base::ToJSON(back), j);
}

TEST(Run, ViaRouterWithoutMarkMeasuresOnlyTheTunnel) {
  MicroSocks socks;
  if (!socks.Ok()) GTEST_SKIP() << "microsocks is not installed (sh scripts/deps.sh test installs it)";
  Cert c = MakeCert(CertSpec("run.test"));
  TLSServer tls({c});
  LoopbackServer server([](int) {});

  Request req;
  req.SOCKSAddr = socks.addr();
  req.Server = server.addr();
  req.Target = tls.addr();
  // With ViaRouter and no mark, the direct and server phases are skipped under "proxy-router", the
  // server is never contacted, and the verdict is one of the tunnel-only codes.
  req.ViaRouter = true;
  req.Rounds = 3;
  Report r = diag::Run(req);

  EXPECT_EQ(r.SkipCode, "proxy-router");
  EXPECT_FALSE(r.Direct);
  EXPECT_FALSE(r.Server);
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(r.Tunnel.Samples.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(r.VerdictCode, "tunnel-only-")) << r.VerdictCode;
  base::Json j = base::ToJSON(r);
  // A skipped direct phase is written as null, while the server key is left out entirely.
  EXPECT_TRUE(j["direct"].is_null());
  EXPECT_FALSE(j.contains("server"));
  EXPECT_EQ(j["skip_code"], "proxy-router");
}

TEST(Run, ViaRouterWithMarkMeasuresDirectlyOnMarkedSockets) {
  if (!test::IsRoot()) GTEST_SKIP() << "setting a firewall mark on a socket needs root";
  MicroSocks socks;
  if (!socks.Ok()) GTEST_SKIP() << "microsocks is not installed (sh scripts/deps.sh test installs it)";
  Cert c = MakeCert(CertSpec("run.test"));
  TLSServer tls({c});
  LoopbackServer server([](int) {});

  Request req;
  req.SOCKSAddr = socks.addr();
  req.Server = server.addr();
  req.Target = tls.addr();
  req.ViaRouter = true;
  // With a mark set, ViaRouter no longer skips the direct and server phases, and their sockets
  // carry the mark, which needs root.
  req.Mark = 0x1e0;
  req.Rounds = 2;
  Report r = diag::Run(req);
  EXPECT_EQ(r.SkipCode, "");
  ASSERT_TRUE(r.Direct && r.Server);
  EXPECT_EQ(r.Direct->Samples.size(), 2u) << r.Direct->Error;
  EXPECT_EQ(r.Server->Samples.size(), 2u) << r.Server->Error;
}

TEST(Run, Failures) {
  Cert c = MakeCert(CertSpec("run.test"));
  TLSServer tls({c});
  std::string refusing = "127.0.0.1:" + std::to_string(diagtest::FreePort());

  // A core that refuses connections: unreachable, and the error names the proxy.
  Request req;
  req.SOCKSAddr = refusing;
  req.Target = tls.addr();
  req.Rounds = 2;
  Report r = diag::Run(req);
  // A refusing proxy fails every tunnel round and gives "unreachable", while the direct phase to
  // the same target still gets its samples.
  EXPECT_EQ(r.VerdictCode, "unreachable");
  EXPECT_EQ(r.Tunnel.Attempts, 2);
  EXPECT_EQ(r.Tunnel.Failures, 2);
  EXPECT_TRUE(base::HasPrefix(r.Tunnel.Error, "reach the proxy at " + refusing + ": ")) << r.Tunnel.Error;
  ASSERT_TRUE(r.Direct);
  EXPECT_EQ(r.Direct->Samples.size(), 2u) << "the direct path still works";

  // A target port that is not a number fails every tunnel attempt the same way.
  ScriptedSocks s(bytes({5, 0}), kOK);
  req.SOCKSAddr = s.addr();
  // The port is not a number, so each tunnel attempt fails with the same parse error.
  req.Target = "127.0.0.1:https";
  req.Rounds = 3;
  r = diag::Run(req);
  EXPECT_EQ(r.Tunnel.Attempts, 3);
  EXPECT_EQ(r.Tunnel.Failures, 3);
  EXPECT_EQ(r.Tunnel.Error, "target port \"https\": not a decimal number");
  EXPECT_EQ(r.VerdictCode, "unreachable");
}

TEST(Run, RoundsAndBudgetDefaults) {
  struct Case {
    int in, want;
  };
  std::string refusing = "127.0.0.1:" + std::to_string(diagtest::FreePort());
  // Rounds of 0, 31 and -4 fall back to 10, while 30 and 1 are kept as given.
  for (Case c : {Case{0, 10}, Case{31, 10}, Case{-4, 10}, Case{30, 30}, Case{1, 1}}) {
    SCOPED_TRACE(c.in);
    Request req;
    req.SOCKSAddr = refusing;
    req.Target = refusing;
    req.Rounds = c.in;
    Report r = diag::Run(req);
    EXPECT_EQ(r.Rounds, c.want);
    EXPECT_EQ(r.Tunnel.Attempts, c.want) << "refused attempts are instant, so every round runs";
  }
  // The default target; nothing reaches it: the direct phase is skipped and the
  // proxy refuses.
  Request req;
  req.SOCKSAddr = refusing;
  req.ViaRouter = true;
  req.Rounds = 1;
  EXPECT_EQ(diag::Run(req).Target, "1.1.1.1:443");
}

}  // namespace
}  // namespace dorv::diag
