// Bringing the tunnel up beside the tunnel program's own start, in a private network
// namespace of this process (needs root and the stand-in tunnel program; the
// namespace disappears with the process).
//   BM_ProgramStart: the program started directly until its device exists.
//   BM_TunStart:     Tun::Start: file, program, device wait, address, routing.
//   BM_FirstPacket:  Tun::Start until the program reports the first datagram it read.
// Our share = BM_TunStart - BM_ProgramStart.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/runner.h"
#include "base/text.h"
#include "capture/tun.h"

namespace {

using namespace dorv;
using namespace std::chrono_literals;

std::string runDir;

config::Settings Settings() {
  config::Settings s = config::DefaultSettings();
  s.Normalize();
  s.RunDir = runDir;
  s.HevBin = DORV_STANDIN_TUNNEL;
  return s;
}

// CPU time of finished child processes (the program, `ip`), in milliseconds. On a
// shared machine the wall time is mostly waiting for a CPU.
double ChildCPUms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct ChildCPU {
  benchmark::State& state;
  double start = ChildCPUms();
  ~ChildCPU() {
    state.counters["child_cpu_ms"] =
        benchmark::Counter((ChildCPUms() - start) / static_cast<double>(state.iterations()));
  }
};

void WaitGone() {
  for (int i = 0; i < 2000 && ::if_nametoindex("dorv0") != 0; i++) std::this_thread::sleep_for(100us);
}

void BM_ProgramStart(benchmark::State& state) {
  std::string yaml = base::PathJoin(runDir, "direct.yaml");
  if (base::WriteFileAtomic(yaml, capture::HevYAML(Settings(), capture::Scope::All), 0600)) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  std::string bin = DORV_STANDIN_TUNNEL;
  ChildCPU cpu{state};
  for (auto _ : state) {
    char* argv[] = {bin.data(), yaml.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    while (::if_nametoindex("dorv0") == 0) std::this_thread::sleep_for(100us);
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    WaitGone();
    state.ResumeTiming();
  }
}

void BM_TunStart(benchmark::State& state) {
  ChildCPU cpu{state};
  for (auto _ : state) {
    capture::Tun tun(Settings(), capture::Env{}, capture::Scope::All);
    if (auto err = tun.Start({})) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    state.PauseTiming();
    tun.Stop();
    WaitGone();
    state.ResumeTiming();
  }
}

void BM_FirstPacket(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  config::Settings s = Settings();
  int mark = s.MarkTun();
  ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  ::inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  ChildCPU cpu{state};
  for (auto _ : state) {
    std::atomic<bool> seen{false};
    capture::Tun tun(s, capture::Env{}, capture::Scope::All);
    tun.OnLog = [&](const std::string& line) {
      if (line.find("UDP ") != std::string::npos) seen = true;
    };
    if (auto err = tun.Start({})) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    for (int i = 0; i < 5000 && !seen; i++) {
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(200us);
    }
    state.PauseTiming();
    tun.Stop();
    WaitGone();
    state.ResumeTiming();
  }
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_ProgramStart)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TunStart)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstPacket)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "skipped: needs root to make a private network namespace for the tunnel\n");
    return 0;
  }
  if (!base::PathExists("/dev/net/tun")) {
    std::fprintf(stderr, "skipped: this kernel has no /dev/net/tun\n");
    return 0;
  }
  base::ExecRunner r;
  (void)r.Run("ip", {"link", "set", "lo", "up"});
  char dir[] = "/tmp/dorv-tun-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  runDir = dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(runDir, ec);
  return 0;
}
