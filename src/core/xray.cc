/*
 * Runs the core program through a Runner for each query and reads what it prints. Exit status and
 * output text decide the version, feature-test and validation answers. Counter queries return JSON
 * that sumTraffic folds into totals and per-tag sums, with toInt64 bounding each value and statTag
 * taking the tag from the counter name. Group-choice queries print text sections that
 * parseBalancerInfo reads, keeping only member tags. Every command goes through exec with a fixed
 * wait for output that arrives after the program exits.
 */
#include "core/xray.h"

#include <cmath>
#include <limits>

#include "base/spawn.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::core {

namespace b = dorv::base;

std::string StatsServer(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

namespace {

b::Result<b::ExecResult> exec(b::Runner& runner, const std::string& program, std::vector<std::string> args,
                              std::chrono::milliseconds outputWait) {
  b::ExecRequest req;
  req.program = program;
  req.args = std::move(args);
  req.outputWait = outputWait;
  return runner.Exec(req);
}

}  // namespace

std::string Version(b::Runner& runner, const std::string& program) {
  auto r = exec(runner, program, {"version"}, kOutputWait);
  // A failed start, a non-zero status or a timeout all give the unknown text rather than an error.
  if (!r || r->status != 0 || r->timedOut) return std::string(kUnknownVersion);
  std::string out = b::Trim(r->out);
  // When there is no newline, find returns npos and substr keeps the whole trimmed output.
  std::string first = out.substr(0, out.find('\n'));
  auto f = b::Fields(first);
  if (f.empty()) return std::string(kUnknownVersion);
  // For a first line "A B C" the result is "B"; for a one-field line it is that field.
  return f.size() >= 2 ? f[1] : b::Trim(first);
}

bool FeatureTest(b::Runner& runner, const std::string& program, const std::string& path) {
  auto r = exec(runner, program, {"run", "-c", path, "-test"}, kOutputWait);
  return r && r->status == 0 && !r->timedOut && b::Contains(r->combined, "Configuration OK");
}

Validation Validate(b::Runner& runner, const std::string& program, const std::string& path) {
  Validation v;
  auto r = exec(runner, program, {"run", "-c", path, "-test"}, kOutputWait);
  if (!r) {
    v.verdict = Validation::CannotRun;
    v.err = r.error();
    return v;
  }
  // An empty exitErr means the run counts as accepted, and v keeps its default verdict with no
  // error or reason.
  b::Error exitErr = b::ExitError(*r);
  if (!exitErr) return v;
  std::string out = b::Trim(r->combined);
  // These texts are what a core without the test flag prints; such a run counts as NoTestFlag with
  // no error kept.
  if (b::Contains(out, "flag provided but not defined") || b::Contains(out, "unknown flag")) {
    v.verdict = Validation::NoTestFlag;
    return v;
  }
  v.verdict = Validation::Rejected;
  v.err = exitErr;
  v.reason = out.empty() ? exitErr.Message() : out;
  while (!v.reason.empty() && (v.reason.back() == '\n' || v.reason.back() == '\r')) v.reason.pop_back();
  return v;
}

// Each kind is bounded to int64: an unsigned value above the maximum gives the maximum, NaN gives
// 0, "42" gives 42 and "x" gives 0.
int64_t toInt64(const b::Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // This is 2^63 as a double; a value at or beyond it does not fit in int64, and casting it
    // would be undefined behaviour.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    long long n = 0;
    return b::ParseInt(v.get<std::string>(), n) ? n : 0;
  }
  return 0;
}

// For "outbound>>>proxy-3>>>traffic>>>uplink" the tag is "proxy-3"; with no later ">>>", npos
// keeps the whole rest.
std::string statTag(std::string_view name) {
  constexpr std::string_view prefix = "outbound>>>";
  if (!b::HasPrefix(name, prefix)) return "";
  std::string_view rest = name.substr(prefix.size());
  return std::string(rest.substr(0, rest.find(">>>")));
}

b::Result<Traffic> sumTraffic(std::string_view json) {
  auto doc = b::ParseJSON(json);
  if (!doc) return b::Errorf("read counters: %w", doc.error());
  if (!doc->is_object()) return b::Errorf("read counters: not a JSON object");
  Traffic t;
  auto it = doc->find("stat");
  // A missing or non-array "stat" gives zero totals rather than an error, so an answer with no
  // counters means no traffic.
  if (it == doc->end() || !it->is_array()) return t;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    auto n = s.find("name");
    if (n == s.end() || !n->is_string()) continue;
    std::string name = n->get<std::string>();
    auto vi = s.find("value");
    // A missing value counts as 0, and names ending in neither uplink nor downlink add nothing;
    // Tags gains an entry on a tag's first use.
    int64_t value = vi == s.end() ? 0 : toInt64(*vi);
    std::string tag = statTag(name);
    if (b::HasSuffix(name, ">>>uplink")) {
      t.Uplink += value;
      if (!tag.empty()) t.Tags[tag].Up += value;
    } else if (b::HasSuffix(name, ">>>downlink")) {
      t.Downlink += value;
      if (!tag.empty()) t.Tags[tag].Down += value;
    }
  }
  return t;
}

b::Result<Traffic> queryStats(b::Runner& runner, const std::string& program, int statsPort) {
  std::vector<std::string> args = {"api", "statsquery", "--server=" + StatsServer(statsPort), "-pattern",
                                   std::string(kProxyStatsPattern)};
  auto r = exec(runner, program, args, kOutputWait);
  // The failure text is stderr, or stdout when stderr is empty, or nothing when the run could not
  // start; a non-empty error aborts before parsing.
  if (b::Error e = b::RunFailure(program, args, r, r ? std::string_view(r->err.empty() ? r->out : r->err) : ""))
    return e;
  return sumTraffic(r->out);
}

// "proxy-12" passes; "proxy-" and "proxy-1a" do not.
bool isMemberTag(std::string_view tag) {
  constexpr std::string_view prefix = "proxy-";
  if (!b::HasPrefix(tag, prefix) || tag.size() == prefix.size()) return false;
  for (char c : tag.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// Lines before the first section header are ignored. Within a section, a line with at least two
// fields contributes its last field when that is a member tag: "- Selects" then "1 proxy-2" yields
// ["proxy-2"].
std::vector<std::string> parseBalancerInfo(std::string_view output) {
  std::vector<std::string> override, selects;
  std::vector<std::string>* section = nullptr;
  for (const auto& raw : b::Split(output, "\n")) {
    std::string line = b::Trim(raw);
    if (b::HasPrefix(line, "- Selecting Override")) {
      section = &override;
      continue;
    }
    if (b::HasPrefix(line, "- Selects")) {
      section = &selects;
      continue;
    }
    if (!section || line.empty()) continue;
    auto f = b::Fields(line);
    if (f.size() >= 2 && isMemberTag(f.back())) section->push_back(f.back());
  }
  // The override list wins as soon as it names any member.
  return override.empty() ? selects : override;
}

b::Result<std::vector<std::string>> balancerSelection(b::Runner& runner, const std::string& program,
                                                      const std::string& server, const std::string& balancerTag) {
  auto r = exec(runner, program, {"api", "bi", "--server=" + server, "--timeout=3", balancerTag}, kBalancerOutputWait);
  // A start failure has no output, so the text part is left empty.
  if (!r) return b::Errorf("xray api bi: %w: %s", r.error(), "");
  std::string out = b::Trim(r->combined);
  if (b::Error e = b::ExitError(*r)) return b::Errorf("xray api bi: %w: %s", e, out);
  // Each line is trimmed during parsing, so the untrimmed output reads the same.
  auto tags = parseBalancerInfo(r->combined);
  if (tags.empty()) return b::Errorf("xray api bi returned no selection: %s", out);
  return tags;
}

}  // namespace dorv::core
