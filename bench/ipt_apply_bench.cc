// Apply and Revert of a plan with 10,000 bypass networks through the iptables
// backend, with iptables-nft and with iptables-legacy, in a private network
// namespace of this process (needs root; the namespace goes with the process).
// Every rule is one iptables command, so nearly all the time is the programs' own;
// the counters set our work (this process's CPU time, and the wall time spent
// outside the programs) beside theirs (the CPU time of the finished children, and
// the wall time from start to exit of each command).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/runner.h"
#include "base/strfmt.h"
#include "big_plan.h"
#include "capture/ipt.h"
#include "capture/ipt_variants.h"

namespace {

using namespace dorv;
using Clock = std::chrono::steady_clock;

double Ms(const timeval& t) {
  return t.tv_sec * 1e3 + t.tv_usec / 1e3;
}
double CPUms(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return Ms(ru.ru_utime) + Ms(ru.ru_stime);
}
double Since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The real runner, adding up the wall time each command takes and counting them.
class TimingRunner : public base::Runner {
 public:
  base::Result<base::ExecResult> Exec(const base::ExecRequest& req) override {
    auto start = Clock::now();
    auto r = real_.Exec(req);
    insideMs += Since(start);
    commands++;
    return r;
  }
  double insideMs = 0;
  long commands = 0;

 private:
  base::ExecRunner real_;
};

// The figures of one Apply or Revert.
struct Cost {
  double wall = 0, inside = 0, self = 0, children = 0;
  long commands = 0;
  base::Error err;

  void Report(benchmark::State& state, const std::string& what) const {
    state.counters[what + "_commands"] = static_cast<double>(commands);
    state.counters[what + "_our_cpu_ms"] = self;
    state.counters[what + "_programs_cpu_ms"] = children;
    state.counters[what + "_cpu_ratio_pct"] = children > 0 ? 100 * self / children : 0;
    state.counters[what + "_our_wall_ms"] = wall - inside;
    state.counters[what + "_programs_wall_ms"] = inside;
  }
};

template <class F>
Cost Time(TimingRunner& timing, F&& f) {
  Cost c;
  timing.insideMs = 0;
  timing.commands = 0;
  double self0 = CPUms(RUSAGE_SELF), children0 = CPUms(RUSAGE_CHILDREN);
  auto start = Clock::now();
  c.err = f();
  c.wall = Since(start);
  c.self = CPUms(RUSAGE_SELF) - self0;
  c.children = CPUms(RUSAGE_CHILDREN) - children0;
  c.inside = timing.insideMs;
  c.commands = timing.commands;
  return c;
}

// One Apply onto a clean system, then the Revert of what it installed. Each takes
// minutes (about 10,000 commands), so one round is the measurement.
void Measure(benchmark::State& state, const capture::test::IptFlavour& flavour) {
  TimingRunner timing;
  capture::test::FlavourRunner runner(timing, flavour);
  if (!runner.Run("iptables", {"-t", "nat", "-L", "-n"})) {
    state.SkipWithError((std::string(flavour.name) + " does not run here").c_str());
    return;
  }
  capture::IptBackend ipt(&runner);
  const capture::Plan plan = bench::BigPlan("redirect", false);
  for (auto _ : state) {
    Cost apply = Time(timing, [&] { return ipt.Apply(plan); });
    Cost revert = Time(timing, [&] { return ipt.Revert(); });
    if (apply.err || revert.err) {
      state.SkipWithError((apply.err ? apply.err : revert.err).Message().substr(0, 300).c_str());
      return;
    }
    apply.Report(state, "apply");
    revert.Report(state, "revert");
  }
}

// What Apply does before the first command: the checks and the lists it builds.
void BM_PlanCheckAndLists(benchmark::State& state) {
  const capture::Plan plan = bench::BigPlan("redirect", false);
  for (auto _ : state) {
    base::Error e = plan.Check();
    benchmark::DoNotOptimize(e);
    auto all = plan.AllBypass();
    benchmark::DoNotOptimize(all);
  }
}

}  // namespace

BENCHMARK(BM_PlanCheckAndLists)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Measure, nft, capture::test::kIptNft)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(Measure, legacy, capture::test::kIptLegacy)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "skipped: needs root to make a private network namespace for iptables\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
