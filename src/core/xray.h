// The proxy core program: the command lines by which it is asked for its version,
// tests configurations, and answers the counter and group-choice queries, and the
// readers of their output. The core itself is an outside program, never linked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"

namespace dorv::core {

// How long the output of a finished core command is still read.
inline constexpr std::chrono::seconds kOutputWait{3};
inline constexpr std::chrono::seconds kBalancerOutputWait{5};
// The version text when the core cannot tell.
inline constexpr std::string_view kUnknownVersion = "unknown";
// The counter pattern: only the outbounds that carry traffic to the servers.
inline constexpr std::string_view kProxyStatsPattern = "outbound>>>proxy";
// The tag of a group's balancer in the core configuration.
inline constexpr std::string_view kBalancerTag = "balancer";

// "127.0.0.1:<port>", the address of the core's API inbound.
std::string StatsServer(int port);

// `xray version`: the second field of the first output line, the whole line when it
// has only one field, "unknown" when the run fails or prints nothing.
std::string Version(base::Runner& runner, const std::string& program);

// `xray run -c <path> -test` on a probe document: accepted only with exit status 0
// and "Configuration OK" in the output.
bool FeatureTest(base::Runner& runner, const std::string& program, const std::string& path);

// `xray run -c <path> -test` on the generated configuration.
struct Validation {
  enum Verdict {
    Accepted,    // exit status 0
    NoTestFlag,  // the core has no test flag; the file counts as accepted untested
    CannotRun,   // the program could not be started (missing, not executable, ...)
    Rejected,    // the core refused the file
  };
  Verdict verdict = Accepted;
  // CannotRun: the start error; Rejected: the exit error.
  base::Error err;
  // Rejected: the trimmed output, or the error's text when the output is empty.
  std::string reason;
  bool ok() const { return verdict == Accepted || verdict == NoTestFlag; }
};
Validation Validate(base::Runner& runner, const std::string& program, const std::string& path);

// Bytes through one outbound.
struct TagTraffic {
  int64_t Up = 0;
  int64_t Down = 0;
  bool operator==(const TagTraffic&) const = default;
};
// The summed counters: totals and per outbound tag.
struct Traffic {
  int64_t Uplink = 0;
  int64_t Downlink = 0;
  std::map<std::string, TagTraffic> Tags;
};

// Runs the counter query against the core's API port and sums its answer.
base::Result<Traffic> queryStats(base::Runner& runner, const std::string& program, int statsPort);
// Sums a counter query answer: {"stat":[{"name":..., "value":...}, ...]}.
base::Result<Traffic> sumTraffic(std::string_view json);
// The outbound tag of a counter name "outbound>>>TAG>>>...", or "".
std::string statTag(std::string_view name);
// A counter value: a number (truncated) or a text of decimal digits; 0 otherwise.
int64_t toInt64(const base::Json& v);

// "proxy-" followed by one or more decimal digits: the outbound of a group member.
bool isMemberTag(std::string_view tag);
// Runs the group-choice query and reads the chosen member tags.
base::Result<std::vector<std::string>> balancerSelection(base::Runner& runner, const std::string& program,
                                                         const std::string& server, const std::string& balancerTag);
// The chosen members of a group-choice answer: the override list when it is not
// empty, else the selection list.
std::vector<std::string> parseBalancerInfo(std::string_view output);

}  // namespace dorv::core
