// Generated documents accepted by a real core: Debian's v2ray 4.34 behind the
// test-only `xray` shim (tests/support/v2ray-shim). That core lacks grpc, xhttp,
// httpupgrade and REALITY; those stay covered by the golden files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "build_fixtures.h"
#include "core/builder.h"
#include "core/xray.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace dorv::core {
namespace {

using namespace fixtures;

// DORV_TEST_BIN overrides where the shim was built; otherwise the relative default is resolved
// against the current directory.
std::string shimPath() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "build/tests/support") + "/v2ray-shim/xray";
}

class RealCore : public ::testing::Test {
 protected:
  // Missing tools skip the test rather than fail it, since only an installed core can judge the
  // documents.
  void SetUp() override {
    if (!base::LookPath("v2ray").ok() || !base::PathExists("/usr/bin/python3"))
      GTEST_SKIP()
          << "Debian's v2ray package (or /usr/bin/python3) is not installed; `sh scripts/deps.sh test` as root "
             "installs it";
    if (!base::PathExists(shimPath())) GTEST_SKIP() << "the xray shim was not built at " << shimPath();
  }

  // Renders, writes and has the core test the document; the core's output on failure.
  void expectAccepted(const std::string& name, const BuildInput& in) {
    // Builds the document, writes it with mode 0600, and runs the shim with -test. A runner error
    // or output without "Configuration OK" fails the case, printing the core's own text.
    auto c = Build(in);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Message();
    const std::string path = dir_ / (name + ".json");
    ASSERT_FALSE(base::WriteFileAtomic(path, Render(*c), 0600, ".xray-"));
    auto out = runner_.Run(shimPath(), {"run", "-c", path, "-test"});
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().Message();
    EXPECT_TRUE(base::Contains(*out, "Configuration OK")) << name << ":\n" << *out;
  }

  test::TempDir dir_;
  base::ExecRunner runner_;
};

TEST_F(RealCore, ShimSpeaksTheProgramInterface) {
  EXPECT_EQ(Version(runner_, shimPath()), "4.34.0");
  // A refused document is reported as refused, with the core's reason.
  const std::string bad = dir_ / "bad.json";
  // A malformed document whose vnext is a string; Validate must classify it as Rejected and keep
  // the core's reason.
  test::WriteText(bad, R"({"outbounds":[{"protocol":"vless","settings":{"vnext":"x"}}]})");
  auto v = Validate(runner_, shimPath(), bad);
  EXPECT_EQ(v.verdict, Validation::Rejected);
  EXPECT_FALSE(v.reason.empty());
}

// Four protocols times five transports times two securities gives 40 documents, each named like
// "vless-ws-tls". The kcp, tcp, quic and tls branches fill in the optional header, host, seed and
// ALPN settings so those fields are rendered too.
TEST_F(RealCore, AcceptsEveryProtocolOverEveryTransport) {
  for (const char* proto : {"vless", "vmess", "trojan", "shadowsocks"})
    for (const char* network : {"tcp", "ws", "kcp", "quic", "h2"})
      for (const char* security : {"none", "tls"}) {
        auto p = profile("p1", proto, network, security);
        if (std::string(network) == "kcp") {
          p.HeaderType = "wechat-video";
          p.Seed = "seed";
        }
        if (std::string(network) == "tcp") {
          p.HeaderType = "http";
          p.Host = "a.example,b.example";
        }
        if (std::string(network) == "quic") p.HeaderType = "srtp";
        if (std::string(security) == "tls") {
          p.ALPN = "h2,http/1.1";
          p.AllowInsecure = true;
        }
        auto in = single(p);
        in.Rules = {rule("r1", "direct", {"bank.example", "full:pay.example"}, {"203.0.113.0/24"})};
        expectAccepted(std::string(proto) + "-" + network + "-" + security, in);
      }
}

TEST_F(RealCore, AcceptsGroupsOfEveryStrategy) {
  std::vector<config::Profile> members = {profile("m1", "vless", "ws", "tls"), profile("m2", "vmess", "kcp", "none"),
                                          profile("m3", "trojan", "tcp", "tls"),
                                          profile("m4", "shadowsocks", "", "none")};
  // The same four members, one per protocol, under each of the five strategies.
  for (const char* s : {"leastPing", "leastLoad", "balance", "random", "roundRobin"}) {
    auto in = grouped(group(s, members), members);
    in.Rules = {rule("r1", "proxy", {"video.example"}), rule("r2", "block", {}, {"198.51.100.0/24"})};
    expectAccepted(std::string("group-") + s, in);
  }
}

TEST_F(RealCore, AcceptsTheSettingsVariants) {
  struct Variant {
    const char* name;
    // A plain function pointer works because each captureless lambda converts to one.
    void (*edit)(BuildInput&);
  };
  const Variant variants[] = {
      {"dns-off",
       [](BuildInput& in) {
         in.Settings->DNSMode = "off";
         in.Rules = {rule("r1", "direct", {"a.example"})};
       }},
      {"tun-nolan",
       [](BuildInput& in) {
         in.Settings->Mode = "tun";
         in.Settings->AllowLAN = false;
         in.Settings->IPv6 = true;
       }},
      {"system-dns",
       [](BuildInput& in) {
         in.Settings->DNS = "system";
         in.Resolvers = {"192.168.1.1", "10.0.0.1"};
       }},
      // A known resolver host ("hosts" with two addresses) is left to the golden files:
      // that core takes one address per host only.
      {"doh-unknown", [](BuildInput& in) { in.Settings->DNS = "https://doh.example.net/dns-query"; }},
      {"no-http",
       [](BuildInput& in) {
         in.Settings->HTTPPort = 0;
         in.Settings->LogLevel = "debug";
       }},
  };
  for (const auto& v : variants) {
    // Each variant edits a fresh input, so edits never accumulate.
    auto in = single(profile("p1", "vmess", "ws", "tls"));
    v.edit(in);
    expectAccepted(v.name, in);
  }
}

// ---- a connection through the generated document, counted by the stats query ----

extern "C" char** environ;

// A child program started by this test and stopped by its pid at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches the search path and passes this process's environment. On failure pid_
    // stays -1 and started() reports false.
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  // Terminates and then waits, so the child never lingers as a zombie.
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 5 s receive timeout keeps readN from blocking forever on a silent peer.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool waitListening(int port) {
  // Up to 150 attempts 100 ms apart, about 15 s in all.
  for (int i = 0; i < 150; ++i) {
    if (int fd = dialLoopback(port); fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool sendAll(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test; a
  // short send counts as failure.
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string readN(int fd, size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    // Stops at n bytes, end of file, an error or the receive timeout, so callers compare what came
    // back.
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A one-connection echo server on loopback.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 lets the kernel choose a free port, read back with getsockname.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Serves a single connection, echoing until the peer closes.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~Echo() {
    // On Linux, shutdown makes a blocked accept return, so the join finishes even if no client
    // ever came.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RealCore, CarriesAndCountsTrafficThroughTheProxyOutbound) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root: the core marks its server sockets (SO_MARK)";
  Echo echo;
  const int serverPort = test::FreePort(), socksPort = test::FreePort(), statsPort = test::FreePort();
  const std::string uuid = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";

  // The "server": a second core with a VMess inbound that hands every stream to the echo server.
  const std::string serverConf = dir_ / "server.json";
  // The server core takes VMess on serverPort and redirects every stream to the echo server,
  // whatever destination was asked.
  test::WriteText(
      serverConf,
      base::Sprintf(
          R"({"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"vmess","settings":{"clients":[{"id":"%s","alterId":0}]}}],)"
          R"("outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:%d"}}]})",
          serverPort, uuid, echo.port()));
  Child server({"v2ray", "-config", serverConf});
  ASSERT_TRUE(server.started());

  // The client: the generated document, everything on loopback, the test name sent through the proxy.
  auto p = profile("p1", "vmess", "tcp", "none");
  p.Address = "127.0.0.1";
  p.Port = serverPort;
  auto in = single(p);
  // Only what this test needs is left on: no LAN, DNS handling off, no HTTP inbound. The rule
  // sends echo.test to the proxy, and the name need not resolve because the server redirects it.
  in.Settings->Mode = "tun";
  in.Settings->AllowLAN = false;
  in.Settings->DNSMode = "off";
  in.Settings->HTTPPort = 0;
  in.Settings->SocksPort = socksPort;
  in.Settings->StatsPort = statsPort;
  in.Rules = {rule("r1", "proxy", {"full:echo.test"})};
  auto c = Build(in);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string clientConf = dir_ / "xray.json";
  ASSERT_FALSE(base::WriteFileAtomic(clientConf, Render(*c), 0600, ".xray-"));
  Child client({shimPath(), "run", "-c", clientConf});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(waitListening(serverPort) && waitListening(socksPort)) << "the cores did not start listening";

  // SOCKS5 without auth, CONNECT echo.test:80 by name.
  int fd = dialLoopback(socksPort);
  ASSERT_GE(fd, 0);
  // Greeting: version 5, one method offered, no authentication. The reply must select method 0.
  ASSERT_TRUE(sendAll(fd, std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(readN(fd, 2), std::string("\x05\x00", 2));
  // CONNECT by domain name: version 5, command 1, reserved 0, address type 3, then the length 9 of
  // "echo.test", the name, and port 80 as two big-endian bytes.
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(9);
  req += "echo.test";
  req += std::string("\x00\x50", 2);
  ASSERT_TRUE(sendAll(fd, req));
  // Ten bytes is the reply form with an IPv4 bound address; the second byte 0 means success.
  std::string reply = readN(fd, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "SOCKS CONNECT refused";
  const std::string payload = "hello through the proxy";
  ASSERT_TRUE(sendAll(fd, payload));
  EXPECT_EQ(readN(fd, payload.size()), payload);
  close(fd);

  // Queried after the connection closed, so the counters include both directions of the echo. The
  // total uplink equal to the proxy's shows no other outbound carried traffic.
  auto traffic = queryStats(runner_, shimPath(), statsPort);
  ASSERT_TRUE(traffic.ok()) << traffic.error().Message();
  ASSERT_TRUE(traffic->Tags.count("proxy"));
  EXPECT_GE(traffic->Tags["proxy"].Up, static_cast<int64_t>(payload.size()));
  EXPECT_GE(traffic->Tags["proxy"].Down, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(traffic->Uplink, traffic->Tags["proxy"].Up);
}

}  // namespace
}  // namespace dorv::core
