// The supervisor's output path and launch cost, each beside a baseline in the same run:
// - lines: a child writes 200,000 log-sized lines; Process splits them and hands each to
//   OnLog, against the plain runner reading the same output into one string.
// - start/stop: Start, first line, Stop (SIGTERM to the group), against the runner
//   starting and reaping `true`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/runner.h"
#include "core/process.h"

namespace {

using namespace std::chrono_literals;
using dorv::core::Process;

constexpr int kLines = 200000;
const std::string kFlood =
    "yes '2026/12/15 02:30:00.123456 [Info] [1234567890] proxy/vless/outbound: tunneling request to "
    "tcp:198.51.100.7:443 via 203.0.113.1:443' | head -n 200000";

// Waits for a count or a flag set from a callback.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Raise() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return set; });
    set = false;
  }
};

void BM_ProcessLines(benchmark::State& state) {
  std::atomic<long> lines{0};
  std::atomic<long> bytes{0};
  Signal exited;
  for (auto _ : state) {
    Process p;
    p.Name = "flood";
    p.Path = "sh";
    p.Args = {"-c", kFlood};
    p.MinRestartDelay = 1h;
    p.OnLog = [&](const std::string& line) {
      ++lines;
      bytes += static_cast<long>(line.size() + 1);
    };
    p.OnExit = [&](const dorv::base::Error&, bool) { exited.Raise(); };
    if (p.Start()) {
      state.SkipWithError("start failed");
      return;
    }
    exited.Wait();
    p.Stop();
  }
  if (lines != static_cast<long>(kLines) * state.iterations()) state.SkipWithError("lines were lost");
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ProcessLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunnerRawRead(benchmark::State& state) {
  dorv::base::ExecRunner runner;
  long bytes = 0;
  for (auto _ : state) {
    auto r = runner.Exec({"sh", {"-c", kFlood}, "", {}, {}});
    if (!r) {
      state.SkipWithError("exec failed");
      return;
    }
    bytes += static_cast<long>(r->out.size());
  }
  state.SetItemsProcessed(static_cast<long>(kLines) * state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RunnerRawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessStartStop(benchmark::State& state) {
  Signal ready;
  for (auto _ : state) {
    Process p;
    p.Name = "idle";
    p.Path = "sh";
    p.Args = {"-c", "echo ready; exec sleep 1000"};
    p.OnLog = [&](const std::string&) { ready.Raise(); };
    if (p.Start()) {
      state.SkipWithError("start failed");
      return;
    }
    ready.Wait();
    p.Stop();
  }
}
BENCHMARK(BM_ProcessStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunnerTrue(benchmark::State& state) {
  dorv::base::ExecRunner runner;
  for (auto _ : state) {
    auto r = runner.Exec({"true", {}, "", {}, {}});
    if (!r) {
      state.SkipWithError("exec failed");
      return;
    }
  }
}
BENCHMARK(BM_RunnerTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
