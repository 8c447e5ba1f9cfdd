// Load and save of a document with 5,000 profiles through the JSON file store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/strfmt.h"
#include "config/filestore.h"

namespace {

using namespace dorv;

std::string benchPath() {
  const char* dir = std::getenv("DORV_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/dorv-bench-config.json";
}

config::Data bigDocument(int n) {
  config::Data d = config::DefaultData();
  for (int i = 0; i < n; ++i) {
    config::Profile p;
    p.ID = base::Sprintf("p%08x", i);
    p.Name = base::Sprintf("server %d in the list", i);
    p.Proto = i % 2 ? "vless" : "trojan";
    p.Address = base::Sprintf("node%d.example.net", i);
    p.Port = 443;
    p.UUID = "7d3a5c7e-51f2-4c4b-9d47-2a3e0b9ac1f0";
    p.Network = "ws";
    p.Security = "tls";
    p.SNI = "cdn.example.net";
    p.Path = "/ws?ed=2048";
    p.Host = "cdn.example.net";
    d.Profiles.push_back(p);
  }
  return d;
}

void BM_FileStoreLoadSave5000(benchmark::State& state) {
  config::FileStore store(benchPath());
  if (store.Save(bigDocument(5000))) {
    state.SkipWithError("cannot write the bench file");
    return;
  }
  for (auto _ : state) {
    auto d = store.Load();
    benchmark::DoNotOptimize(d);
    if (store.Save(*d)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_FileStoreLoadSave5000)->Unit(benchmark::kMillisecond);

void BM_FileStoreLoad5000(benchmark::State& state) {
  config::FileStore store(benchPath());
  (void)store.Save(bigDocument(5000));
  for (auto _ : state) benchmark::DoNotOptimize(store.Load());
}
BENCHMARK(BM_FileStoreLoad5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
