// The latency self-test: the same TLS connection timed directly from the router and
// through the core's SOCKS port (and a bare TCP connect to the proxy server), turned
// into a verdict. Also the SOCKS5 client and the reachability probe that the start
// sequence uses to prove that data flows through a fresh core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "diag/conn.h"

namespace dorv::diag {

inline constexpr std::string_view kDefaultTarget = "1.1.1.1:443";
// The addresses Reachable tries, in order.
const std::vector<std::string>& DefaultReachTargets();

// What to measure. The API fills it from the settings and the engine's status; the
// self-test takes plain values so it does not depend on the configuration model.
struct Request {
  std::string SOCKSAddr;                // "127.0.0.1:" + the core's SOCKS port
  std::string Server;                   // the proxy server's host:port, or ""
  std::string Target;                   // host:port to measure; "" means kDefaultTarget
  bool ViaRouter = false;               // the router's own traffic goes through the tunnel
  std::int64_t Mark = 0;                // bypass firewall mark, 0 when none
  int Rounds = 0;                       // attempts per measurement; outside 1..30 becomes 10
  std::chrono::milliseconds Budget{0};  // time for starting attempts; <= 0 means 12 s
};

// One measurement.
struct Stat {
  std::string Label;  // "server", "direct" or "tunnel"
  double Min = 0;
  double Median = 0;
  double Max = 0;
  int Failures = 0;
  int Attempts = 0;
  base::List<double> Samples;  // successful timings in ms, in the order taken
  std::string Error;           // the first failure's text
  static const base::JsonTable<Stat>& Table();
};

struct Report {
  std::string Target;
  std::optional<Stat> Server;  // left out when not measured
  std::optional<Stat> Direct;  // null when not measured
  Stat Tunnel;
  int Rounds = 0;
  std::string TakenAt;  // RFC 3339, local time
  std::string Verdict;
  std::string VerdictCode;
  std::string SkipCode;  // "proxy-router" when the direct measurements were skipped
  static const base::JsonTable<Report>& Table();
};

// Runs the whole test; every problem ends up inside the report.
Report Run(const Request& req);

// Proves that data passes through the SOCKS proxy: a SOCKS5 connect to each target
// in turn followed by a TLS handshake; the first success is success, otherwise the
// last attempt's error. The targets default to 1.1.1.1:443 and 8.8.8.8:443.
base::Error Reachable(std::string_view socksAddr, std::chrono::milliseconds limit);
base::Error Reachable(std::string_view socksAddr, std::chrono::milliseconds limit,
                      const std::vector<std::string>& targets);

// An open connection to target through the SOCKS5 proxy at socksAddr (no
// authentication), or an error. limit bounds the connect and, separately, the
// exchange.
base::Result<Conn> socksDial(std::string_view socksAddr, std::string_view target, std::chrono::milliseconds limit);

}  // namespace dorv::diag

// A measurement that did not take place is null (base::Json encodes std::optional that way).
