// Load and save of a document with 5,000 profiles through the JSON file store, and
// the resident memory that one load and save takes in the stores (peak, and what
// stays once the document is dropped), with the release of freed memory off (as it
// was before) and on.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/fs.h"
#include "base/mem.h"
#include "base/strfmt.h"
#include "config/filestore.h"
#include "config/ucistore.h"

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

// ---- resident memory ----

long statusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

struct Figures {
  long before = 0, peak = 0, settled = 0;  // KiB
};

// Runs `work` in a fresh child process, so no measurement inherits another's heap:
// resident memory before, the peak during (the kernel's high-water mark, reset
// first) and what stays after.
Figures measureInChild(bool release, const std::function<void()>& work) {
  int fds[2];
  Figures f;
  if (::pipe(fds) != 0) return f;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    base::SetMemoryRelease(release);
    Figures c;
    c.before = statusKiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    work();
    c.peak = statusKiB("VmHWM");
    c.settled = statusKiB("VmRSS");
    (void)!::write(fds[1], &c, sizeof c);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid > 0) {
    (void)!::read(fds[0], &f, sizeof f);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return f;
}

void printMemory(const char* what, const std::function<void()>& work) {
  Figures off = measureInChild(false, work), on = measureInChild(true, work);
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  std::printf("%s\n", what);
  for (const auto& [label, f] : {std::pair{"without release", off}, std::pair{"with release   ", on}})
    std::printf("  %s: resident before %.1f MiB, peak %.1f MiB (+%.1f), settled %.1f MiB (+%.1f)\n", label,
                mib(f.before), mib(f.peak), mib(f.peak - f.before), mib(f.settled), mib(f.settled - f.before));
}

// One load and one save, the document dropped afterwards, as an API change does it.
void loadSave(config::Backend& store) {
  auto d = store.Load();
  if (!d || store.Save(*d)) std::_Exit(1);
}

void reportMemory() {
  std::string json = benchPath();
  std::string dir = base::DirName(json);
  for (int n : {5000, 16000}) {
    config::FileStore fs(json);
    config::Store uci(config::UCI("", dir));
    {
      config::Data d = bigDocument(n);
      if (fs.Save(d) || uci.Save(d)) {
        std::printf("memory: cannot write the documents\n");
        return;
      }
    }
    base::ReleaseFreeMemory();  // each child starts from the same small heap
    long jsonBytes = static_cast<long>(base::ReadFile(json)->size());
    long uciBytes = static_cast<long>(base::ReadFile(uci.Driver().path(config::kUCIPackage))->size());
    printMemory(
        base::Sprintf("memory: JSON file store, %d profiles (%d bytes), one load and save", n, jsonBytes).c_str(),
        [&] { loadSave(fs); });
    printMemory(base::Sprintf("memory: UCI store, %d profiles (%d bytes), one load and save", n, uciBytes).c_str(),
                [&] { loadSave(uci); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  reportMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
