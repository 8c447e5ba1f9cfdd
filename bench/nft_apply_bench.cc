// Apply of a plan with 10,000 bypass networks beside nft loading the same rule set
// on its own, in a private network namespace of this process (needs root; the
// namespace disappears with the process). Our overhead = Apply - NftLoadFile.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/runner.h"
#include "base/strfmt.h"
#include "big_plan.h"
#include "capture/nft.h"

namespace {

using namespace dorv;

const capture::Plan& Big() {
  static const capture::Plan p = bench::BigPlan("mixed", true);
  return p;
}

// CPU time of finished child processes (nft), in milliseconds.
double ChildCPUms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Reports the programs' own CPU time per iteration beside the wall time, which on a
// shared machine is mostly waiting.
struct ChildCPU {
  benchmark::State& state;
  double start = ChildCPUms();
  ~ChildCPU() {
    state.counters["nft_cpu_ms"] = benchmark::Counter((ChildCPUms() - start) / static_cast<double>(state.iterations()));
  }
};

void Check(benchmark::State& state, const base::Error& e) {
  if (e) state.SkipWithError(e.Message().substr(0, 300).c_str());
}

void BM_BuildRuleset(benchmark::State& state) {
  for (auto _ : state) {
    base::Error e = Big().Check();
    benchmark::DoNotOptimize(e);
    std::string text = capture::NftRuleset(Big());
    benchmark::DoNotOptimize(text);
  }
}

void BM_Apply(benchmark::State& state) {
  capture::NftBackend nft;
  ChildCPU cpu{state};
  for (auto _ : state) Check(state, nft.Apply(Big()));
}

// nft's own time: the same text from a file, started directly.
void BM_NftLoadFile(benchmark::State& state) {
  char path[] = "/tmp/dorv-bench-XXXXXX";
  int fd = ::mkstemp(path);
  std::string text = capture::NftRuleset(Big());
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the rule set file");
    return;
  }
  ::close(fd);
  base::ExecRunner r;
  ChildCPU cpu{state};
  for (auto _ : state) Check(state, r.Run("nft", {"-f", path}).error());
  ::unlink(path);
}

}  // namespace

BENCHMARK(BM_BuildRuleset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NftLoadFile)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NftLoadFile)->Unit(benchmark::kMillisecond)->Iterations(10)->Name("BM_NftLoadFile/again");

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "skipped: needs root to make a private network namespace for nft\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
