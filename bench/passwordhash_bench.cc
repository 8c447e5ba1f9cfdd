// What one portal login costs: CheckPassword against a hash made with the
// standard 60000 iterations.
#include <benchmark/benchmark.h>

#include "control/passwordhash.h"

namespace {

void BM_CheckPassword(benchmark::State& state) {
  auto stored = dorv::control::HashPassword("a portal password");
  if (!stored.ok()) {
    state.SkipWithError("hashing failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(dorv::control::CheckPassword(*stored, "a portal password"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);

void BM_CheckPasswordRefusedBound(benchmark::State& state) {
  // A stored hash far beyond the bound is refused without any derivation.
  const std::string stored = "pbkdf2-sha256$20000000$c2FsdHNhbHRzYWx0c2FsdA$a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U";
  for (auto _ : state) benchmark::DoNotOptimize(dorv::control::CheckPassword(stored, "x"));
}
BENCHMARK(BM_CheckPasswordRefusedBound);

// Baseline: one iteration of the same derivation, so the figure reads as a ratio.
void BM_Pbkdf2OneIteration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorv::control::pbkdf2("a portal password", "0123456789abcdef", 1, 32));
}
BENCHMARK(BM_Pbkdf2OneIteration);

}  // namespace
