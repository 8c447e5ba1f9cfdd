// Latency of every server at once, two figures side by side: the bare TCP connect
// to each server (no core needed), and the real delay through each server, taken
// through one temporary core that has a SOCKS inbound per server. The temporary
// core lives in a private directory with ports the kernel picked on 127.0.0.1; it
// and its files are gone again when Run returns, and the running connection is
// never looked at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "config/model.h"
#include "core/builder.h"
#include "core/probe.h"
#include "fault/log.h"

namespace dorv::engine {

// A failure as the answers show it: its code, message and suggested fix.
struct LatencyFailure {
  std::string Code;
  std::string Error;
  std::string Detail;
  std::string Hint;
  std::string HintCode;
  static const base::JsonTable<LatencyFailure>& Table();
};
// The failure of err: a step error gives all it carries, anything else its message.
LatencyFailure FailureOf(const base::Error& err);

// The two figures of one server. A figure that failed is 0 with its error.
struct ServerLatency {
  std::string ID;
  std::string Name;
  std::string Endpoint;
  std::int64_t TCPMS = 0;
  bool TCPOK = false;
  std::string TCPError;
  std::int64_t DelayMS = 0;
  bool DelayOK = false;
  std::string DelayError;
  static const base::JsonTable<ServerLatency>& Table();
};

// Where the time of one run went, in milliseconds. Prepare (picking ports, building
// and writing the core's file) and Cleanup are this program's own work; CoreStart
// waits on the core, Measure on the servers.
struct LatencyTimings {
  std::int64_t TotalMS = 0;
  std::int64_t TCPMS = 0;
  std::int64_t PrepareMS = 0;
  std::int64_t CoreStartMS = 0;
  std::int64_t MeasureMS = 0;
  std::int64_t CleanupMS = 0;
  static const base::JsonTable<LatencyTimings>& Table();
};

struct LatencyReport {
  std::string TakenAt;  // RFC 3339, local time
  std::string Probe;    // the address the real delay reached through each server
  base::List<ServerLatency> Servers;
  std::optional<LatencyFailure> DelayFailure;  // the temporary core could not be used
  LatencyTimings Timings;
  static const base::JsonTable<LatencyReport>& Table();
};

struct LatencyOptions {
  int Concurrency = 16;                        // servers measured at once, per figure
  std::chrono::milliseconds TCPLimit{3000};    // one TCP connect
  std::chrono::milliseconds DelayLimit{5000};  // one request through the core, everything included
  std::chrono::milliseconds CoreWait{5000};    // the temporary core must listen within this
  std::chrono::milliseconds CoreTermGrace{0};  // passed to the core's supervisor (0: its default)
  std::vector<std::string> CoreEnv;            // the core's environment (empty: the daemon's)
  // The core's capability probe; empty: core::Probe.
  std::function<core::Capabilities(const std::string& program)> Probe;
  std::function<std::string()> Now;  // empty: the local time in RFC 3339 form
};

// What to measure: every profile of the document; the probe address, or "" for the
// one the document's groups name (ProbeFor).
struct LatencyRequest {
  config::Data Data;
  std::string Probe;
};

// The probe address of a run when none is asked for: the selected group's, else the
// first group's, else the default health-check address.
std::string ProbeFor(const config::Data& d);

// Threads: Run blocks its caller for the whole run (the core start and every
// measure: seconds) and runs one at a time (a second gets latency.busy); Last,
// Progress and Running may be called from any thread meanwhile. mu_ guards the last
// report and the progress report and is held only to copy them in or out, never
// across a measure; the measuring threads take it to note each figure. running_ is
// set and cleared under mu_ together with the progress report, and read without it.
class LatencyTest {
 public:
  explicit LatencyTest(LatencyOptions opts = {});

  // Runs both measures. Fails only with latency.busy while another run is under way
  // and with latency.probe for a probe address that cannot be used; every other
  // problem ends up inside the report.
  base::Result<LatencyReport> Run(const LatencyRequest& req);
  bool Running() const { return running_.load(); }
  // The report of the last run that finished.
  std::optional<LatencyReport> Last() const;
  // The run under way as far as it got: every server, with the figures taken so
  // far; a figure still to come is neither OK nor failed (no error). Empty when no
  // run is under way.
  std::optional<LatencyReport> Progress() const;

 private:
  // Copies figures of server k into the progress report.
  void note(std::size_t k, const std::function<void(ServerLatency&)>& set);

  LatencyOptions opts_;
  std::atomic<bool> running_{false};
  mutable base::Mutex mu_;
  std::optional<LatencyReport> last_ GUARDED_BY(mu_);
  std::optional<LatencyReport> progress_ GUARDED_BY(mu_);
};

// Stops temporary cores an earlier run of the daemon left behind (it was killed in
// the middle of a test) and removes their directories under the run directory.
void ClearLatencyLeftovers(const std::string& runDir, fault::StepLog log);

// ---- the pieces, exposed for the tests and the benchmark ----

struct TCPResult {
  std::int64_t MS = 0;  // whole milliseconds, at least 1, on success
  bool OK = false;
  std::string Error;
};
// Connects to every endpoint ("host:port"), at most `concurrency` at a time, each
// within limit; sockets carry mark when it is above 0. peak, when given, receives
// the most connections that were open at once; done, when given, is told each
// result as it comes (from the measuring threads).
std::vector<TCPResult> MeasureTCP(const std::vector<std::string>& endpoints, int concurrency,
                                  std::chrono::milliseconds limit, std::int64_t mark, int* peak = nullptr,
                                  const std::function<void(std::size_t, const TCPResult&)>& done = {});

// The probe address split for the measure: host, port, and whether it speaks TLS.
struct ProbeTarget {
  std::string Host;
  std::string Port;
  bool TLS = true;
  std::string Path = "/";
  std::string HostPort() const;
};
base::Result<ProbeTarget> ParseProbe(const std::string& url);

// The temporary core's configuration: for each profile k that has a port, a SOCKS
// inbound "probe-in-k" on 127.0.0.1:ports[k] routed to the outbound "probe-k" of
// that profile. A profile whose outbound cannot be built gets its error in
// errors[k] and no inbound.
core::Config DelayConfig(const std::vector<config::Profile>& profiles, const std::vector<int>& ports,
                         const config::Settings& s, const core::Capabilities& caps, std::vector<std::string>& errors);

// Ports the kernel picks on 127.0.0.1, distinct from each other.
base::Result<std::vector<int>> KernelPorts(std::size_t n);

// One timed request to the probe through the SOCKS proxy at socksAddr.
base::Error ProbeThrough(const std::string& socksAddr, const ProbeTarget& target, std::chrono::milliseconds limit);

}  // namespace dorv::engine
