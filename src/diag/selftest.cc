/*
 * Times connection setup for the self-test, directly and through a local SOCKS5 proxy, and turns
 * the timings into a verdict. Run normalises the request, splits the time budget across up to
 * three phases and gives measure an attempt for each: a TCP connect to the server, a TCP connect
 * plus TLS handshake to the target, and socksDial plus the same handshake. measure reduces each
 * phase to minimum, median and maximum, and verdict compares the tunnel's figures with the direct
 * ones.
 */
#include "diag/selftest.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/selftest_internal.h"
#include "diag/tlsclient.h"

namespace dorv::diag {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;
using namespace internal;  // the pieces of Run below

namespace {

constexpr auto kDirectConnectLimit = 5s;
constexpr auto kTunnelLimit = 8s;
constexpr auto kHandshakeLimit = 8s;
constexpr auto kDefaultBudget = 12s;
constexpr int kDefaultRounds = 10;
constexpr int kMaxRounds = 30;

double round2(double v) {
  return std::round(v * 100) / 100;
}

// Milliseconds with two decimals, halves rounded up.
double microsToMillis(long long us) {
  // Counts tens of microseconds with halves rounded up, then divides by 100: 12345 µs gives 12350
  // / 10 = 1235, so 12.35 ms.
  return static_cast<double>((us + 5) / 10) / 100;
}

}  // namespace

const std::vector<std::string>& DefaultReachTargets() {
  static const std::vector<std::string> t{"1.1.1.1:443", "8.8.8.8:443"};
  return t;
}

const base::JsonTable<Stat>& Stat::Table() {
  static const auto t = base::JsonTable<Stat>("Stat")
                            .Add("label", &Stat::Label)
                            .Add("min_ms", &Stat::Min)
                            .Add("median_ms", &Stat::Median)
                            .Add("max_ms", &Stat::Max)
                            .Add("failures", &Stat::Failures)
                            .Add("attempts", &Stat::Attempts)
                            .Add("samples_ms", &Stat::Samples)
                            .Add("error", &Stat::Error, base::Omit::Empty);
  return t;
}

const base::JsonTable<Report>& Report::Table() {
  static const auto t = base::JsonTable<Report>("Report")
                            .Add("target", &Report::Target)
                            .Add("server", &Report::Server, base::Omit::Empty)
                            .Add("direct", &Report::Direct)
                            .Add("tunnel", &Report::Tunnel)
                            .Add("rounds", &Report::Rounds)
                            .Add("taken_at", &Report::TakenAt)
                            .Add("verdict", &Report::Verdict)
                            .Add("verdict_code", &Report::VerdictCode)
                            .Add("skip_code", &Report::SkipCode, base::Omit::Empty);
  return t;
}

namespace internal {

Stat measure(std::string label, int rounds, Clock::time_point deadline, const std::function<Error()>& attempt) {
  Stat s;
  s.Label = std::move(label);
  s.Samples.MarkFilled();
  for (int i = 0; i < rounds; ++i) {
    // The deadline is checked only before later rounds, so at least one attempt runs even when the
    // phase's share is spent, and a running round is never cut short by it.
    if (i > 0 && Clock::now() > deadline) break;
    auto t0 = Clock::now();
    Error e = attempt();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    ++s.Attempts;
    if (e) {
      // Only the first failure's message is kept; failed rounds add no sample, so Samples can be
      // shorter than Attempts.
      if (s.Failures == 0) s.Error = e.Message();
      ++s.Failures;
      continue;
    }
    s.Samples.push_back(microsToMillis(us));
  }
  if (!s.Samples.empty()) {
    std::vector<double> sorted(s.Samples.begin(), s.Samples.end());
    std::sort(sorted.begin(), sorted.end());
    s.Min = round2(sorted.front());
    s.Max = round2(sorted.back());
    // For an even count this is the upper middle value: samples 10, 20, 30, 40 give 30.
    s.Median = round2(sorted[sorted.size() / 2]);
  }
  return s;
}

Error handshake(Conn& c, std::string_view target) {
  std::string host, port;
  // A target without a port is used whole as the server name.
  if (SplitHostPort(target, host, port)) host = std::string(target);
  c.SetDeadline(Clock::now() + kHandshakeLimit);
  // Only the handshake's error is returned; the certificate chain is dropped and the deadline set
  // above stays on the connection.
  auto chain = ClientHandshake(c, host);
  return chain.error();
}

}  // namespace internal

base::Result<Conn> socksDial(std::string_view socksAddr, std::string_view target, std::chrono::milliseconds limit) {
  if (socksAddr.empty()) return Error::New("no SOCKS address");
  std::string host, port;
  if (Error e = SplitHostPort(target, host, port)) return Errorf("target %q: %w", target, e);
  long long pn = -1;
  // The port must be plain digits, so signs and spaces fail before ParseInt sees it; then at most
  // five digits and no more than 65535.
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits) return Errorf("target port %q: %w", port, Error::New("not a decimal number"));
  if (port.size() > 5 || !base::ParseInt(port, pn) || pn > 65535)
    return Errorf("target port %q: %w", port, Error::New("out of range (0 to 65535)"));

  auto dialed = DialTCP(socksAddr, limit);
  if (!dialed.ok()) return Errorf("reach the proxy at %s: %w", socksAddr, dialed.error());
  Conn c = std::move(*dialed);
  // One deadline covers the whole SOCKS exchange, and it is cleared on success so later steps on
  // the connection set their own.
  if (limit.count() > 0) c.SetDeadline(Clock::now() + limit);

  // Greeting: version 5, one method, no authentication.
  if (Error e = c.WriteAll(std::string_view("\x05\x01\x00", 3))) return e;
  unsigned char reply[4];
  if (Error e = c.ReadFull(reinterpret_cast<char*>(reply), 2)) return e;
  if (reply[0] != 0x05 || reply[1] != 0x00)
    return Errorf("the proxy refused the handshake (%d/%d)", static_cast<int>(reply[0]), static_cast<int>(reply[1]));

  // SOCKS5 request: version 5, command 1 (CONNECT), a reserved zero, then the address type, 1 for
  // IPv4, 3 for a name, 4 for IPv6.
  std::string req("\x05\x01\x00", 3);
  if (auto ip = base::IPAddr::Parse(host)) {
    const char* bytes = reinterpret_cast<const char*>(ip->Bytes().data());
    if (ip->Is4()) {
      req.push_back('\x01');
      req.append(bytes, 4);
    } else if (ip->Is4In6()) {
      req.push_back('\x01');
      req.append(bytes + 12, 4);
    } else {
      req.push_back('\x04');
      req.append(bytes, 16);
    }
  } else {
    // The name's length travels in one byte, which bounds it at 255.
    if (host.size() > 255) return Error::New("hostname too long");
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // Network byte order: port 443 is sent as 0x01, 0xBB.
  req.push_back(static_cast<char>((pn >> 8) & 0xff));
  req.push_back(static_cast<char>(pn & 0xff));
  if (Error e = c.WriteAll(req)) return e;

  if (Error e = c.ReadFull(reinterpret_cast<char*>(reply), 4)) return e;
  if (reply[1] != 0) return Errorf("the proxy could not reach %s (code %d)", target, static_cast<int>(reply[1]));
  size_t rest = 0;
  switch (reply[3]) {
    case 0x01:
      rest = 4;
      break;
    case 0x04:
      rest = 16;
      break;
    case 0x03: {
      unsigned char n = 0;
      if (Error e = c.ReadFull(reinterpret_cast<char*>(&n), 1)) return e;
      rest = n;
      break;
    }
    default:
      return Errorf("the proxy replied with address type %d", static_cast<int>(reply[3]));
  }
  // The bound address and its two port bytes are read and discarded so the stream starts at the
  // target's first byte; 257 bytes fit the longest name plus the port.
  char bound[255 + 2];
  if (Error e = c.ReadFull(bound, rest + 2)) return e;
  c.ClearDeadline();
  return c;
}

Error Reachable(std::string_view socksAddr, std::chrono::milliseconds limit) {
  return Reachable(socksAddr, limit, DefaultReachTargets());
}

// Succeeds on the first target that completes both the SOCKS connect and the TLS handshake;
// otherwise returns the last error, or "no address to try" for an empty list.
Error Reachable(std::string_view socksAddr, std::chrono::milliseconds limit, const std::vector<std::string>& targets) {
  Error last = Error::New("no address to try");
  for (const auto& t : targets) {
    auto c = socksDial(socksAddr, t, limit);
    if (!c.ok()) {
      last = c.error();
      continue;
    }
    Error e = handshake(*c, t);
    if (!e) return Error();
    last = e;
  }
  return last;
}

Report Run(const Request& in) {
  Request req = in;
  // Rounds outside 1 to 30 fall back to 10, a budget of zero or less to 12 s, and an empty target
  // to kDefaultTarget.
  if (req.Rounds < 1 || req.Rounds > kMaxRounds) req.Rounds = kDefaultRounds;
  if (req.Budget.count() <= 0) req.Budget = kDefaultBudget;
  if (req.Target.empty()) req.Target = std::string(kDefaultTarget);
  const auto start = Clock::now();

  Report r;
  r.Target = req.Target;
  r.Rounds = req.Rounds;
  r.TakenAt = base::FormatRFC3339(std::time(nullptr));

  // A marked socket bypasses the capture rules, so the router can still measure an
  // unproxied connection while its own traffic goes through the tunnel.
  const bool direct = !req.ViaRouter || req.Mark > 0;
  if (!direct) r.SkipCode = "proxy-router";
  // The server phase needs the direct path, so it is skipped whenever that one is.
  const bool server = direct && !req.Server.empty();

  int phasesLeft = (server ? 1 : 0) + (direct ? 1 : 0) + 1;
  // Each phase gets an equal share of the budget still left, floored at 1 s before dividing: with
  // 12 s and three phases the first gets 4 s; if it ends after 3 s, the second gets 9 s / 2 = 4.5
  // s.
  auto nextDeadline = [&] {
    auto left = req.Budget - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left < 1s) left = 1s;
    auto d = Clock::now() + left / phasesLeft;
    --phasesLeft;
    return d;
  };

  if (server) {
    r.Server = measure("server", req.Rounds, nextDeadline(), [&]() -> Error {
      auto c = DialTCP(req.Server, kDirectConnectLimit, req.Mark);
      return c.error();
    });
  }
  if (direct) {
    r.Direct = measure("direct", req.Rounds, nextDeadline(), [&]() -> Error {
      auto c = DialTCP(req.Target, kDirectConnectLimit, req.Mark);
      if (!c.ok()) return c.error();
      return handshake(*c, req.Target);
    });
  }
  // The tunnel phase always runs, each round opening a fresh SOCKS connection with its own 8 s
  // limit.
  r.Tunnel = measure("tunnel", req.Rounds, nextDeadline(), [&]() -> Error {
    auto c = socksDial(req.SOCKSAddr, req.Target, kTunnelLimit);
    if (!c.ok()) return c.error();
    return handshake(*c, req.Target);
  });

  VerdictLine v = verdict(r);
  r.VerdictCode = v.Code;
  r.Verdict = v.Sentence;
  return r;
}

namespace internal {

VerdictLine verdict(const Report& r) {
  const Stat& t = r.Tunnel;
  // Differences of values kept to two decimals, so that "exactly 100" stays exact.
  auto jitter = [](const Stat& s) { return round2(s.Max - s.Median); };
  const char* noCompare =
      " There is no unproxied comparison, because the router's own traffic goes through the tunnel too.";

  // The first check that applies decides: no tunnel samples, then the router-only cases, a missing
  // direct baseline, tunnel failures, jitter above 150 ms and an added median above 100 ms.
  if (t.Attempts == 0 || t.Samples.empty())
    return {"unreachable", "The tunnel could not be measured: the core is not answering on its SOCKS port."};
  if (!r.SkipCode.empty()) {
    if (t.Failures == 0 && jitter(t) > 150)
      return {"tunnel-only-jitter",
              base::Sprintf("Through the tunnel: usually %.0f ms, reaching %.0f ms.", t.Median, t.Max) + noCompare};
    if (t.Failures == 0)
      return {"tunnel-only-steady", base::Sprintf("Through the tunnel: %.0f ms, steady.", t.Median) + noCompare};
    return {"tunnel-only-failures",
            base::Sprintf("%d of %d connections through the tunnel failed outright; the %.0f ms below is the timing "
                          "of the ones that worked.",
                          t.Failures, t.Attempts, t.Median)};
  }
  if (!r.Direct || r.Direct->Samples.empty())
    return {"no-baseline",
            "Only the tunnel could be measured; the direct connection failed, so there is nothing to compare against."};
  if (t.Failures > 0)
    return {"failures",
            base::Sprintf("%d of %d connections through the tunnel failed outright.", t.Failures, t.Attempts)};
  if (jitter(t) > 150) {
    // Jitter is max minus median: median 40 ms and max 210 ms give 170; if TCP connects to the
    // server vary by under 50 ms, the loss is placed past the server.
    if (r.Server && !r.Server->Samples.empty() && jitter(*r.Server) < 50)
      return {"loss-beyond",
              base::Sprintf("Usually %.0f ms, but some connections take up to %.0f ms. The link to the server is "
                            "steady, so the packets are being lost past it — that is the server's own network, not "
                            "this device.",
                            t.Median, t.Max)};
    return {"loss", base::Sprintf("Usually %.0f ms, but some connections take up to %.0f ms, which means packets are "
                                  "being lost and retransmitted.",
                                  t.Median, t.Max)};
  }
  // Tunnel median 180.25 against direct 80.25 gives exactly 100.00, which stays healthy; only more
  // than 100 counts as overhead.
  double diff = round2(t.Median - r.Direct->Median);
  if (diff > 100)
    return {"overhead", base::Sprintf("The tunnel adds %.0f ms to every connection, which is a lot: the server is "
                                      "probably far away or busy.",
                                      diff)};
  return {"healthy", base::Sprintf("Healthy: the tunnel adds %.0f ms and is consistent.", diff)};
}

}  // namespace internal

}  // namespace dorv::diag
