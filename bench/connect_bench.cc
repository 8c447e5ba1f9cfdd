// Connect and disconnect with the stand-in core: the time from the connect call to
// the capture rules being installed, split into the engine's own work and the time
// spent waiting on the core and on the firewall (real nft in a namespace of its own
// when run as root, else a recording backend); and disconnect after the core exits.
//
//   bench_connect                 the benchmark
//   bench_connect --soak=1000     that many cycles, printing descriptors, threads,
//                                 child processes and resident memory as it goes
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "capture/backend.h"
#include "engine/fixture.h"
#include "support/netns.h"

namespace {

using namespace dorv;
using Clock = std::chrono::steady_clock;

// The phases that wait on something outside the engine.
const char* const kWaits[] = {"probe", "validate", "core", "tunnel", "data", "firewall"};

struct Phases {
  std::map<std::string, double> ms;
  void add(std::string_view phase, std::chrono::nanoseconds d) { ms[std::string(phase)] += d.count() / 1e6; }
  double waits() const {
    double sum = 0;
    for (const char* w : kWaits)
      if (auto it = ms.find(w); it != ms.end()) sum += it->second;
    return sum;
  }
  double of(const char* p) const {
    auto it = ms.find(p);
    return it == ms.end() ? 0 : it->second;
  }
};

// The rig, with real nft inside a namespace when we are root.
struct Bench {
  Bench() {
    if (test::IsRoot() && base::LookPath("nft").ok()) {
      ns = std::make_unique<test::Netns>("bench");
      if (!ns->error()) {
        base::Runner* in = &ns->runner();
        rig.deps.newFirewall = [in](const capture::Env& env) { return capture::New(env, in); };
        firewall = "nft in a namespace";
      }
    }
    rig.deps.observe = [this](std::string_view p, std::chrono::nanoseconds d) { phases.add(p, d); };
  }
  std::unique_ptr<test::Netns> ns;  // made before the rig's engine, removed after it
  enginetest::Rig rig;
  Phases phases;
  std::string firewall = "a recording backend";
};

void BM_Connect(benchmark::State& state) {
  Bench b;
  engine::Engine& e = b.rig.engine();
  if (e.Connect("pa")) {  // warms the probe cache; its one-time cost is not what is measured
    state.SkipWithError("connect failed");
    return;
  }
  (void)e.Disconnect();
  double total = 0, own = 0, core = 0, nft = 0, disc = 0, discAfterCore = 0, revert = 0;
  int n = 0;
  for (auto _ : state) {
    b.phases = {};
    auto t0 = Clock::now();
    base::Error err = e.Connect("pa");
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    state.SetIterationTime(took / 1000);
    total += took;
    own += took - b.phases.waits();
    core += b.phases.of("probe") + b.phases.of("validate") + b.phases.of("core") + b.phases.of("data");
    nft += b.phases.of("firewall");
    b.phases = {};
    t0 = Clock::now();
    (void)e.Disconnect();
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    disc += d;
    discAfterCore += d - b.phases.of("core_stop");
    revert += b.phases.of("revert");
    n++;
  }
  state.counters["connect_ms"] = total / n;
  state.counters["own_ms"] = own / n;
  state.counters["core_wait_ms"] = core / n;
  state.counters["fw_wait_ms"] = nft / n;
  state.counters["disconnect_ms"] = disc / n;
  state.counters["disconnect_after_core_ms"] = discAfterCore / n;
  state.counters["revert_wait_ms"] = revert / n;
  state.SetLabel("firewall: " + b.firewall);
}
BENCHMARK(BM_Connect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- soak ----

long countEntries(const char* dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

std::string statusField(const char* key) {
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return "?";
  for (const auto& line : base::Split(*text, "\n"))
    if (base::HasPrefix(line, key)) return base::Trim(line.substr(std::strlen(key)));
  return "?";
}

// Processes whose parent is this one.
long children() {
  long n = 0;
  const std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      auto st = base::ReadFile(std::string("/proc/") + e->d_name + "/stat");
      if (!st) continue;
      auto close = st->rfind(')');
      if (close == std::string::npos) continue;
      auto f = base::Fields(st->substr(close + 1));
      if (f.size() > 1 && f[1] == self) n++;
    }
    ::closedir(d);
  }
  return n;
}

void figures(int cycle) {
  std::printf("%6d cycles: fds %3ld  threads %3s  children %ld  rss %s\n", cycle, countEntries("/proc/self/fd"),
              statusField("Threads:").c_str(), children(), statusField("VmRSS:").c_str());
  std::fflush(stdout);
}

int soak(int cycles) {
  Bench b;
  engine::Engine& e = b.rig.engine();
  std::printf("soak: %d connect/disconnect cycles with the stand-in core, firewall: %s\n", cycles, b.firewall.c_str());
  figures(0);
  for (int i = 1; i <= cycles; ++i) {
    if (base::Error err = e.Connect("pa")) {
      std::fprintf(stderr, "cycle %d: %s\n", i, err.Message().c_str());
      return 1;
    }
    (void)e.Disconnect();
    if (i == 10 || i % 100 == 0 || i == cycles) figures(i);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("DORV_TEST_BIN", DORV_TEST_BIN_DIR, 0);  // where the stand-in core is
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--soak=", 7) == 0) return soak(std::atoi(argv[i] + 7));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
