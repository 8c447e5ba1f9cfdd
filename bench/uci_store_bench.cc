// Configuration load and save with 5,000 profiles: the UCI store in file mode,
// beside the JSON file store on the same document as the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/strfmt.h"
#include "config/filestore.h"
#include "config/ucistore.h"

namespace {

using namespace dorv;

config::Data document(int profiles) {
  config::Data d = config::DefaultData();
  d.Settings.BypassIP = {"192.168.0.0/16", "10.0.0.0/8"};
  for (int i = 0; i < profiles; ++i) {
    config::Profile p;
    p.ID = base::Sprintf("p%08x", i);
    p.Name = base::Sprintf("server %d - it's fast", i);
    p.Proto = i % 2 ? config::Proto::VMess : config::Proto::VLESS;
    p.Address = base::Sprintf("node%d.example.net", i);
    p.Port = 443;
    p.UUID = base::Sprintf("0b7f8a4e-5b2a-4a53-9c1e-%012d", i);
    p.Network = "ws";
    p.Security = "tls";
    p.SNI = p.Address;
    p.Fingerprint = "chrome";
    p.Path = "/ray?ed=2048";
    p.Host = p.Address;
    p.Subscription = "s00000001";
    d.Profiles.push_back(std::move(p));
  }
  config::Group g;
  g.ID = "g1";
  g.Name = "all";
  for (int i = 0; i < profiles; i += 10) g.Members.push_back(base::Sprintf("p%08x", i));
  d.Groups = {g};
  for (int i = 0; i < 20; ++i) {
    config::Rule r;
    r.ID = base::Sprintf("r%d", i);
    r.Enabled = true;
    r.Action = config::RuleAction::Proxy;
    r.Domains = {base::Sprintf("domain:site%d.example", i), "geosite:netflix"};
    d.Rules.push_back(std::move(r));
  }
  return d;
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/dorv-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

constexpr int kProfiles = 5000;

void BM_UCIStoreLoad(benchmark::State& st) {
  Dir dir;
  config::Store store{config::UCI("", dir.path)};
  if (store.Save(document(kProfiles))) st.SkipWithError("save failed");
  for (auto _ : st) {
    auto d = store.Load();
    benchmark::DoNotOptimize(d);
  }
}

void BM_UCIStoreSave(benchmark::State& st) {
  Dir dir;
  config::Store store{config::UCI("", dir.path)};
  config::Data d = document(kProfiles);
  for (auto _ : st)
    if (store.Save(d)) st.SkipWithError("save failed");
}

void BM_UCIStoreLoadSave(benchmark::State& st) {
  Dir dir;
  config::Store store{config::UCI("", dir.path)};
  if (store.Save(document(kProfiles))) st.SkipWithError("save failed");
  for (auto _ : st) {
    auto d = store.Update([](config::Data&) { return base::Error(); });
    if (!d) st.SkipWithError("update failed");
  }
}

void BM_FileStoreLoadSave(benchmark::State& st) {
  Dir dir;
  config::FileStore store(dir.path + "/config.json");
  if (store.Save(document(kProfiles))) st.SkipWithError("save failed");
  for (auto _ : st) {
    auto d = store.Update([](config::Data&) { return base::Error(); });
    if (!d) st.SkipWithError("update failed");
  }
}

void BM_UCIParse(benchmark::State& st) {
  std::string text = config::ToPackage(document(kProfiles)).String();
  for (auto _ : st) {
    auto p = config::Parse("dorv", text);
    benchmark::DoNotOptimize(p);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_UCIString(benchmark::State& st) {
  config::Package p = config::ToPackage(document(kProfiles));
  for (auto _ : st) {
    auto s = p.String();
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_UCIStoreLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UCIStoreSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UCIStoreLoadSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStoreLoadSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UCIParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UCIString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
