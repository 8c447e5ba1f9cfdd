// The latency of every server.
//
// TCP: 500 servers on loopback (most answering, some refusing, 16 that never answer)
// are connected to at most 16 at a time with a 3-second limit each. The whole round
// should take one 3-second limit (the silent ones wait side by side) plus a few
// milliseconds of our own work per server, and never hold more than 16 sockets; the
// socket count is read from the prober and, independently, from /proc/self/fd.
//
// Real delay: 50 servers (SOCKS5 relays standing in for proxy servers) measured
// through one temporary stand-in core: total time and our own share (picking ports,
// building and writing the core's file, and removing it all again) beside the waits
// on the core's start and on the servers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "diag/fixtures.h"
#include "engine/latency.h"
#include "support/net.h"
#include "support/socksrelay.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using namespace dorv;
using Clock = std::chrono::steady_clock;

int socketFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(p.c_str(), link, sizeof link - 1);
    if (len > 0 && std::strncmp(link, "socket:", 7) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

double cpuMS() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Loopback listeners that complete the handshake in the kernel and are never
// accepted from, so they hold no descriptor per connection.
struct Answering {
  std::vector<int> fds;
  std::vector<int> ports;
  explicit Answering(int n) {
    for (int i = 0; i < n; ++i) {
      int port = 0;
      int fd = test::ListenLoopback(64, port);
      if (fd < 0) std::abort();
      fds.push_back(fd);
      ports.push_back(port);
    }
  }
  ~Answering() {
    for (int fd : fds) ::close(fd);
  }
};

void BM_TCP500(benchmark::State& state) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const int kSilent = 16, kRefusing = 34, kTotal = 500;
  Answering answering(kTotal - kSilent - kRefusing);
  std::vector<std::unique_ptr<test::SilentPort>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<test::SilentPort>());
  std::vector<std::string> eps;
  for (int p : answering.ports) eps.push_back("127.0.0.1:" + std::to_string(p));
  for (int i = 0; i < kRefusing; ++i) eps.push_back("127.0.0.1:" + std::to_string(test::FreePort()));
  for (auto& s : silent) eps.push_back("127.0.0.1:" + std::to_string(s->port()));
  std::shuffle(eps.begin(), eps.end(), std::mt19937(7));

  int peak = 0, fdPeak = 0;
  double wallMS = 0, cpu = 0;
  for (auto _ : state) {
    const int base = socketFds();
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::jthread sampler([&] {
      while (!done) {
        seen = std::max(seen.load(), socketFds() - base);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const double c0 = cpuMS();
    const auto t0 = Clock::now();
    auto r = engine::MeasureTCP(eps, 16, std::chrono::seconds(3), 0, &peak);
    wallMS = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpu = cpuMS() - c0;
    done = true;
    sampler.join();
    fdPeak = seen;
    int ok = 0;
    for (const auto& x : r) ok += x.OK;
    if (ok != kTotal - kSilent - kRefusing) state.SkipWithError("an answering listener did not answer");
  }
  state.counters["servers"] = kTotal;
  state.counters["wall_ms"] = wallMS;
  state.counters["beyond_3s_ms"] = wallMS - 3000;
  state.counters["beyond_3s_per_server_ms"] = (wallMS - 3000) / kTotal;
  state.counters["cpu_ms"] = cpu;  // includes the fd sampler
  state.counters["peak_sockets"] = peak;
  state.counters["peak_socket_fds_seen"] = fdPeak;
}
BENCHMARK(BM_TCP500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RealDelay50(benchmark::State& state) {
  const int kServers = 50;
  test::TempDir dir;
  std::vector<test::ProxyServers::Kind> kinds(kServers, test::ProxyServers::Relay);
  test::ProxyServers servers(kinds);
  auto cert = diagtest::MakeCert(diagtest::CertSpec("probe.test").IPs({"127.0.0.1"}));
  diagtest::TLSServer tls({cert});

  engine::LatencyRequest req;
  req.Data.Settings = config::DefaultSettings();
  req.Data.Settings.XrayBin = DORV_STANDIN_XRAY;
  req.Data.Settings.RunDir = dir / "run";
  for (int i = 0; i < kServers; ++i) {
    config::Profile p;
    p.ID = "p" + std::to_string(i);
    p.Name = "server " + std::to_string(i);
    p.Proto = "vless";
    p.Address = "127.0.0.1";
    p.Port = servers.port(i);
    p.UUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
    p.Network = "tcp";
    p.Security = "none";
    req.Data.Profiles.push_back(p);
  }
  req.Probe = "https://127.0.0.1:" + std::to_string(tls.port()) + "/generate_204";
  engine::LatencyOptions o;
  for (char** e = environ; *e; ++e) o.CoreEnv.emplace_back(*e);
  o.CoreEnv.push_back("XRAY_STANDIN_VIA_SERVER=1");
  engine::LatencyTest test(o);

  engine::LatencyTimings tm;
  int answered = 0;
  for (auto _ : state) {
    auto r = test.Run(req);
    if (!r || r->DelayFailure) {
      state.SkipWithError(r ? r->DelayFailure->Error.c_str() : r.error().Message().c_str());
      break;
    }
    tm = r->Timings;
    answered = 0;
    for (const auto& s : r->Servers) answered += s.DelayOK;
  }
  state.counters["servers"] = kServers;
  state.counters["answered"] = answered;
  state.counters["total_ms"] = static_cast<double>(tm.TotalMS);
  state.counters["own_ms"] = static_cast<double>(tm.PrepareMS + tm.CleanupMS);
  state.counters["prepare_ms"] = static_cast<double>(tm.PrepareMS);
  state.counters["cleanup_ms"] = static_cast<double>(tm.CleanupMS);
  state.counters["core_start_ms"] = static_cast<double>(tm.CoreStartMS);
  state.counters["measure_ms"] = static_cast<double>(tm.MeasureMS);
  state.counters["tcp_ms"] = static_cast<double>(tm.TCPMS);
}
BENCHMARK(BM_RealDelay50)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
