// One poll cycle of the traffic statistics, without the core query itself: reading
// the query's answer, the counters' state update, the connection-table check, the
// history and the member usage the status document shows, for a group of 8 servers.
// A second run drives 100,000 polls on an injected clock and reports the resident
// memory before and after (the state must not grow).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "core/xray.h"
#include "engine/stats.h"

using namespace dorv;

namespace {

constexpr int kMembers = 8;

// The core's answer to the counter query at poll n: every member's outbound moves.
std::string answer(std::int64_t n) {
  std::string s = R"({"stat":[)";
  for (int k = 0; k < kMembers; ++k) {
    if (k) s += ",";
    s += base::Sprintf(R"({"name":"outbound>>>proxy-%d>>>traffic>>>uplink","value":"%d"},)", k, n * 1000 + k);
    s += base::Sprintf(R"({"name":"outbound>>>proxy-%d>>>traffic>>>downlink","value":%d})", k, n * 9000 + k);
  }
  return s + "]}";
}

std::vector<config::Profile> members() {
  std::vector<config::Profile> out;
  for (int k = 0; k < kMembers; ++k) {
    config::Profile p;
    p.ID = "p" + std::to_string(k);
    p.Name = "server " + std::to_string(k);
    p.Address = "198.51.100." + std::to_string(k + 1);
    p.Port = 443;
    out.push_back(p);
  }
  return out;
}

struct Files {
  Files() {
    const char* dir = std::getenv("DORV_BENCH_DIR");
    base_ = std::string(dir ? dir : "/tmp") + "/dorv-bench-stats-" + std::to_string(::getpid());
    (void)base::WriteFileAtomic(count(), "1200\n", 0644);
    (void)base::WriteFileAtomic(max(), "65536\n", 0644);
  }
  ~Files() {
    ::unlink(count().c_str());
    ::unlink(max().c_str());
  }
  std::string count() const { return base_ + ".count"; }
  std::string max() const { return base_ + ".max"; }
  std::string base_;
};

// One cycle; returns something the optimiser cannot drop.
std::int64_t cycle(engine::StatsState& st, engine::History& h, const std::vector<config::Profile>& ms, const Files& f,
                   const std::string& text, base::TimePoint now) {
  auto t = core::sumTraffic(text);
  engine::Sample s = st.applyPoll(now, *t);
  (void)st.checkConntrack(now, diag::readCapacityFrom(f.count(), f.max()));
  h.Add(s);
  auto usage = st.memberUsageAt(now, ms, config::Strategy("leastPing"));
  return s.DownlinkRate + static_cast<std::int64_t>(usage.first.size());
}

void BM_PollCycle(benchmark::State& state) {
  Files f;
  engine::StatsState st;
  engine::History h;
  const auto ms = members();
  base::TimePoint now = std::chrono::system_clock::now();
  std::int64_t n = 0;
  std::vector<std::string> answers;
  for (int i = 0; i < 64; ++i) answers.push_back(answer(i));  // made outside the timing
  for (auto _ : state) {
    now += std::chrono::seconds(2);
    benchmark::DoNotOptimize(cycle(st, h, ms, f, answers[n++ % 64], now));
  }
}
BENCHMARK(BM_PollCycle)->Unit(benchmark::kMicrosecond);

long rssKB() {
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return -1;
  for (const auto& line : base::Split(*text, "\n"))
    if (base::HasPrefix(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

void BM_HundredThousandPolls(benchmark::State& state) {
  Files f;
  const auto ms = members();
  for (auto _ : state) {
    engine::StatsState st;
    engine::History h;
    base::TimePoint now = std::chrono::system_clock::now();
    long before = 0;
    for (std::int64_t n = 1; n <= 100000; ++n) {
      now += std::chrono::seconds(2);
      (void)cycle(st, h, ms, f, answer(n), now);
      if (n == 1000) before = rssKB();  // after the history's 300 slots have filled
    }
    state.counters["rss_kb_after_1k"] = static_cast<double>(before);
    state.counters["rss_kb_after_100k"] = static_cast<double>(rssKB());
    state.counters["member_tags"] = static_cast<double>(st.memberBytes.size() + st.memberLastMove.size());
    state.counters["history"] = static_cast<double>(h.Samples().size());
  }
}
BENCHMARK(BM_HundredThousandPolls)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
