// Reading a full 65,536-entry connection table (a generated file): LAN filtering,
// per-client totals and the cut to the 100 heaviest flows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "diag/netmon.h"

using namespace dorv;

namespace {

// Writes the table once per process and keeps its path in a static. Every later call, including
// the removal in main, gets the same file back without rewriting it. The pid in the name keeps
// runs that overlap from sharing a file.
std::string tableFile() {
  static std::string path;
  if (!path.empty()) return path;
  const char* dir = std::getenv("DORV_BENCH_DIR");
  path = std::string(dir ? dir : "/tmp") + "/dorv-bench-conntrack-" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "w");
  for (int i = 0; i < 65536; ++i) {
    // Mostly LAN clients (254 of them), some router-owned flows outside the LAN.
    const char* proto = i % 3 ? "tcp      6 431999 ESTABLISHED" : "udp      17 29";
    int host = i % 7 == 0 ? 0 : 1 + i % 254;
    std::fprintf(f,
                 "ipv4     2 %s src=%s.%d dst=198.51.%d.%d sport=%d dport=443 packets=%d bytes=%d "
                 "src=198.51.%d.%d dst=203.0.113.5 sport=443 dport=%d packets=%d bytes=%d [ASSURED] mark=0 zone=0 "
                 "use=2\n",
                 proto, host ? "192.168.1" : "203.0.113", host ? host : 5, i % 200, i % 250, 1024 + i % 60000, i % 90,
                 i * 37 % 100000, i % 200, i % 250, 1024 + i % 60000, i % 70, i * 91 % 1000000);
  }
  std::fclose(f);
  return path;
}

void BM_ReadConntrack65536(benchmark::State& st) {
  diag::ConntrackFiles files;
  files.Table = tableFile();
  files.Acct = files.Table + ".acct";
  // The accounting file is rewritten for each run with 1 or 0, taken from the benchmark argument,
  // which yields the two labelled runs.
  FILE* a = std::fopen(files.Acct.c_str(), "w");
  std::fputs(st.range(0) ? "1\n" : "0\n", a);
  std::fclose(a);
  files.Count = files.Max = "/nonexistent";
  files.Leases = {};
  for (auto _ : st) {
    auto s = diag::Read({"192.168.1.0/24"}, 100, files);
    benchmark::DoNotOptimize(s);
  }
  st.SetLabel(st.range(0) ? "accounting on" : "accounting off");
  std::remove(files.Acct.c_str());
}
BENCHMARK(BM_ReadConntrack65536)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // This runs after every benchmark. If the filter ran none, tableFile() writes the table here
  // first, and the file is still removed.
  std::remove(tableFile().c_str());
  return 0;
}
