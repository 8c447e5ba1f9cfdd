// Cost of one log line and of one filtered read of a full daemon-sized ring.
// Baseline: formatting the line's time stamp alone, which every line pays.
#include <benchmark/benchmark.h>

#include "base/timefmt.h"
#include "fault/log.h"

namespace {

using namespace dorv;

std::shared_ptr<fault::LogRing> ring(int n) {
  fault::SyslogOptions none;
  none.paths.clear();  // no system log: measure the ring itself
  return fault::NewLogRing(n, none);
}

void BM_TimeStampOnly(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(base::NowRFC3339());
}
BENCHMARK(BM_TimeStampOnly);

void BM_LogLine(benchmark::State& st) {
  auto r = ring(2000);
  int i = 0;
  for (auto _ : st) r->Infof("connected to %s in %d ms", "p1a2b3c4d", ++i);
}
BENCHMARK(BM_LogLine);
BENCHMARK(BM_LogLine)->Threads(2);

void BM_ProcessLine(benchmark::State& st) {
  auto r = ring(2000);
  for (auto _ : st)
    r->AddProcessLine(
        fault::kSourceXray,
        "2026/12/15 02:04:20 [Info] [1234567] proxy/vless/outbound: tunneling request to tcp:1.2.3.4:443 ");
}
BENCHMARK(BM_ProcessLine);

// A full ring of 2000 lines: 1 in 10 a warning or error, half from the core.
std::shared_ptr<fault::LogRing> fullRing() {
  auto r = ring(2000);
  for (int i = 0; i < 2000; ++i) {
    fault::Level lvl = i % 10 == 0 ? fault::kWarning : (i % 10 == 5 ? fault::kError : fault::kInfo);
    r->Log(lvl, i % 2 ? fault::kSourceXray : fault::kSourceDorv, i % 3 ? fault::Step() : fault::kStepCore,
           "a line of ordinary length from the daemon or the core, number " + std::to_string(i));
  }
  return r;
}

void BM_EntriesWarningsOfFullRing(benchmark::State& st) {
  auto r = fullRing();
  for (auto _ : st) benchmark::DoNotOptimize(r->Entries(fault::kWarning, {}, {}, 0));
}
BENCHMARK(BM_EntriesWarningsOfFullRing);

void BM_EntriesCoreLast100OfFullRing(benchmark::State& st) {
  auto r = fullRing();
  for (auto _ : st) benchmark::DoNotOptimize(r->Entries({}, fault::kSourceXray, {}, 100));
}
BENCHMARK(BM_EntriesCoreLast100OfFullRing);

void BM_EntriesAllOfFullRing(benchmark::State& st) {
  auto r = fullRing();
  for (auto _ : st) benchmark::DoNotOptimize(r->Entries());
}
BENCHMARK(BM_EntriesAllOfFullRing);

}  // namespace

BENCHMARK_MAIN();
