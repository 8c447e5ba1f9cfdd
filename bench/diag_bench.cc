// Costs of the diagnostics on loopback: a TLS client handshake (what each self-test
// attempt pays) against a bare TCP connect, a SOCKS5 exchange through an in-process
// scripted proxy, and the chain verification of a certificate fetch with the system's
// roots against a one-certificate bundle (the difference is loading the roots).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/certpin.h"
#include "diag/conn.h"
#include "diag/fixtures.h"
#include "diag/selftest.h"
#include "diag/selftest_internal.h"
#include "diag/tlsclient.h"
#include "support/tempdir.h"

using namespace dorv;
using namespace std::chrono_literals;

namespace {

diagtest::Cert& leaf() {
  static diagtest::Cert c = diagtest::MakeCert(diagtest::CertSpec("bench.test").DNS({"bench.test"}));
  return c;
}

void BM_TCPConnect(benchmark::State& st) {
  // The listener is drained in the same loop, so its queue never fills up (a full
  // queue drops the handshake and the client waits for a retransmission).
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    st.SkipWithError("listen failed");
    return;
  }
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (auto _ : st) {
    auto c = diag::DialTCP(addr, 5s);
    if (!c.ok()) st.SkipWithError(c.error().Message().c_str());
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  ::close(lfd);
}
BENCHMARK(BM_TCPConnect)->Unit(benchmark::kMicrosecond);

void BM_TLSHandshake(benchmark::State& st) {
  diagtest::TLSServer tls({leaf()});
  for (auto _ : st) {
    auto c = diag::DialTCP(tls.addr(), 5s);
    if (!c.ok() || diag::internal::handshake(*c, "bench.test:443")) st.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_TLSHandshake)->Unit(benchmark::kMicrosecond);

void BM_SocksDial(benchmark::State& st) {
  diagtest::LoopbackServer proxy([](int fd) {
    std::string in;
    if (!diagtest::ReadN(fd, in, 3)) return;
    diagtest::WriteStr(fd, std::string("\x05\x00", 2));
    if (!diagtest::ReadN(fd, in, 10)) return;
    diagtest::WriteStr(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10));
  });
  for (auto _ : st) {
    auto c = diag::socksDial(proxy.addr(), "10.0.0.1:443", 5s);
    if (!c.ok()) st.SkipWithError(c.error().Message().c_str());
  }
}
BENCHMARK(BM_SocksDial)->Unit(benchmark::kMicrosecond);

void BM_VerifyOneRoot(benchmark::State& st) {
  test::TempDir dir;
  test::WriteText(dir / "root.pem", leaf().PEM());
  diag::TrustRoots roots{dir / "root.pem", ""};
  std::vector<std::string> chain{leaf().DER()};
  for (auto _ : st)
    if (!diag::verifies(chain, "bench.test", roots)) st.SkipWithError("did not verify");
}
BENCHMARK(BM_VerifyOneRoot)->Unit(benchmark::kMicrosecond);

void BM_VerifySystemRoots(benchmark::State& st) {
  std::vector<std::string> chain{leaf().DER()};
  for (auto _ : st) benchmark::DoNotOptimize(diag::verifies(chain, "bench.test", {}));
  // Heap held by the loaded system store while a fetch verifies.
  auto before = mallinfo2().uordblks;
  X509_STORE* s = X509_STORE_new();
  X509_STORE_set_default_paths(s);
  st.counters["roots_heap_kB"] = static_cast<double>(mallinfo2().uordblks - before) / 1024;
  X509_STORE_free(s);
}
BENCHMARK(BM_VerifySystemRoots)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
