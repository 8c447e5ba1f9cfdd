// Real traffic through a real core: the engine runs in the router namespace of the
// lab, connects in redirect mode with the real core behind the xray shim to a
// VMess server (a second real core) in the WAN namespace, and a plain client in the
// LAN namespace reaches a target there through it, names included. Afterwards the
// router's rule set, policy rules and routes are what they were before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/backend.h"
#include "capture/env.h"
#include "config/filestore.h"
#include "diag/fixtures.h"
#include "engine/engine.h"
#include "support/labnet.h"
#include "support/netns.h"
#include "support/tempdir.h"

extern "C" char** environ;

namespace dorv::engine {
namespace {

using test::Lab;
using test::Netns;

const char kUUID[] = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
const char kServerAddr[] = "203.0.113.2";  // the VMess server, in wan
const int kServerPort = 10086;
const char kTargetAddr[] = "198.51.100.80";  // the site the LAN client visits
const int kTargetPort = 8080;
const char kAnswer[] = "198.51.100.99";  // what the lab's resolver says for every name

std::string shimPath() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "tests/support") + "/v2ray-shim/xray";
}

std::string tunnelPath() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "tests/support") + "/hev-socks5-tunnel/hev-socks5-tunnel";
}

// A program of the test's own, stopped by its pid at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Accepts on listening sockets made inside a namespace and answers each connection
// with handler, on a thread of its own.
class Server {
 public:
  Server(std::vector<int> fds, std::function<void(int fd, bool stream)> handler)
      : fds_(std::move(fds)), handler_(std::move(handler)) {
    ::pipe(stop_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void loop() {
    for (;;) {
      std::vector<pollfd> p{{stop_[0], POLLIN, 0}};
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        int type = 0;
        socklen_t len = sizeof type;
        ::getsockopt(p[i].fd, SOL_SOCKET, SO_TYPE, &type, &len);
        if (type == SOCK_STREAM) {
          int c = ::accept(p[i].fd, nullptr, nullptr);
          if (c < 0) continue;
          timeval tv{5, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          handler_(c, true);
          ::close(c);
        } else {
          handler_(p[i].fd, false);
        }
      }
    }
  }
  std::vector<int> fds_;
  std::function<void(int, bool)> handler_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::string state(Netns& ns) {
  std::string out;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"nft", "list", "ruleset"}, {"ip", "rule", "show"}, {"ip", "route", "show", "table", "all"}}) {
    auto r = ns.Exec(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    out += "# " + base::Join(args, " ") + "\n" + (r ? *r : "error: " + r.error().Message()) + "\n";
  }
  // A bridge's carrier can still be coming up when the first picture is taken; the
  // "linkdown" flag it puts on routes is the kernel's, not ours.
  for (size_t at; (at = out.find(" linkdown")) != std::string::npos;) out.erase(at, 9);
  return out;
}

// Processes whose network namespace is ns's.
std::vector<int> processesIn(const Netns& ns) {
  struct stat want {};
  std::vector<int> out;
  if (::stat(("/run/netns/" + ns.name()).c_str(), &want) != 0) return out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    long long pid = 0;
    if (!base::ParseInt(e.path().filename().string(), pid)) continue;
    struct stat st {};
    if (::stat((e.path() / "ns/net").c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev)
      out.push_back(static_cast<int>(pid));
  }
  return out;
}

// Redirect mode, and mixed mode with the real tunnel controller and the stand-in
// tunnel program.
class EngineLab : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Modes, EngineLab, ::testing::Values(config::Mode::Redirect, config::Mode::Mixed),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(EngineLab, ConnectCarriesRealTrafficAndLeavesNothingBehind) {
  const bool mixed = std::string(GetParam()) == config::Mode::Mixed;
  if (!test::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  if (mixed && !base::PathExists(tunnelPath()))
    GTEST_SKIP() << "the stand-in tunnel program was not built (it needs liblwip-dev)";
  for (const char* tool : {"nft", "ip", "v2ray", "openssl"})
    if (!base::LookPath(tool).ok()) GTEST_SKIP() << tool << " is not installed; `sh scripts/deps.sh test` installs it";
  if (!base::PathExists(shimPath()) || !base::PathExists("/usr/bin/python3"))
    GTEST_SKIP() << "the xray shim (or python3) is missing";

  Lab lab("eng");
  ASSERT_FALSE(lab.error()) << lab.error().Message();
  // The lab carries IPv4 only; link-local IPv6 addresses would appear in the route
  // listing whenever the kernel finishes its address checks, not when we act.
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"})
    ASSERT_FALSE(lab.rtr.Sysctl(key, "1"));
  test::TempDir dir;

  // The internet: the fixed addresses of the data check and the resolver, and the site.
  for (const char* a : {"1.1.1.1/32", "8.8.8.8/32", "198.51.100.80/32"})
    ASSERT_FALSE(lab.wan.Ip({"addr", "add", a, "dev", "lo"}));

  // A TLS listener on 443 for the data check.
  auto cert = diagtest::MakeCert(diagtest::CertSpec("one.one.one.one").IPs({"1.1.1.1", "8.8.8.8"}));
  test::WriteText(dir / "cert.pem", cert.PEM());
  {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, cert.key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    test::WriteText(dir / "key.pem", std::string(data, static_cast<size_t>(n)));
    BIO_free(b);
  }
  Child tls({"ip", "netns", "exec", lab.wan.name(), "openssl", "s_server", "-quiet", "-accept", "443", "-cert",
             dir / "cert.pem", "-key", dir / "key.pem"});
  ASSERT_TRUE(tls.started());

  // The VMess server: a second real core, whose connections leave from its own address.
  test::WriteText(dir / "server.json",
                  base::Sprintf(R"({"inbounds":[{"listen":"%s","port":%d,"protocol":"vmess",)"
                                R"("settings":{"clients":[{"id":"%s","alterId":0}]}}],)"
                                R"("outbounds":[{"protocol":"freedom","sendThrough":"198.51.100.7"}]})",
                                kServerAddr, kServerPort, kUUID));
  Child server({"ip", "netns", "exec", lab.wan.name(), "v2ray", "-config", dir / "server.json"});
  ASSERT_TRUE(server.started());

  // The site says whom it sees; the resolver answers every name over UDP and TCP.
  std::vector<int> siteFds, dnsFds;
  ASSERT_FALSE(lab.wan.Run([&] {
    siteFds.push_back(test::ListenOn(SOCK_STREAM, kTargetAddr, kTargetPort));
    dnsFds.push_back(test::ListenOn(SOCK_DGRAM, "1.1.1.1", 53));
    dnsFds.push_back(test::ListenOn(SOCK_STREAM, "1.1.1.1", 53));
  }));
  for (int fd : siteFds) ASSERT_GE(fd, 0);
  for (int fd : dnsFds) ASSERT_GE(fd, 0);
  Server site(siteFds, [](int c, bool) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
    char buf[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    std::string line = std::string(buf) + "\n";
    ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
  });
  std::atomic<int> dnsQueries{0};
  Server resolver(dnsFds, [&](int fd, bool stream) {
    char buf[1500];
    if (!stream) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      dnsQueries++;
      std::string r = test::DNSAnswer(std::string(buf, static_cast<size_t>(n)), kAnswer);
      ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      return;
    }
    for (;;) {
      unsigned char lenBytes[2];
      if (::recv(fd, lenBytes, 2, MSG_WAITALL) != 2) return;
      size_t n = lenBytes[0] << 8 | lenBytes[1];
      if (n > sizeof buf || ::recv(fd, buf, n, MSG_WAITALL) != static_cast<ssize_t>(n)) return;
      dnsQueries++;
      std::string r = test::DNSAnswer(std::string(buf, n), kAnswer);
      std::string out{static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
      out += r;
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  });

  // The router's configuration: the mode, the real core, one VMess profile.
  config::FileStore store(dir / "config.json");
  config::Data d = config::DefaultData();
  d.Settings.Mode = GetParam();
  d.Settings.HevBin = tunnelPath();
  d.Settings.XrayBin = shimPath();
  d.Settings.RunDir = dir / "run";
  d.Settings.LogLevel = "warning";
  config::Profile p;
  p.ID = "p1";
  p.Name = "lab server";
  p.Proto = "vmess";
  p.Address = kServerAddr;
  p.Port = kServerPort;
  p.UUID = kUUID;
  p.Network = "tcp";
  p.Security = "none";
  d.Profiles = {p};
  ASSERT_FALSE(store.Save(d));

  auto log = fault::NewLogRing(2000, [] {
    fault::SyslogOptions o;
    o.paths.clear();
    return o;
  }());
  Deps deps;
  deps.store = &store;
  deps.log = log;
  base::Runner* rtr = &lab.rtr.runner();
  deps.detect = [rtr](const std::string& lan, const std::string& wan) {
    capture::Sources src;
    src.runner = rtr;
    src.routeFile = "/proc/thread-self/net/route";  // the calling thread's namespace
    src.resolverFiles = {};
    return capture::Detect(lan, wan, src);
  };
  deps.newFirewall = [rtr](const capture::Env& env) { return capture::New(env, rtr); };
  deps.newTun = SystemTun();
  const std::string before = state(lab.rtr);
  auto logText = [&] {
    std::string out;
    for (const auto& e : log->Entries()) out += e.Level.value + " " + e.Source.value + " " + e.Message + "\n";
    return out;
  };

  {
    Engine e(deps);
    base::Error err;
    ASSERT_FALSE(lab.rtr.Run([&] { err = e.Connect("p1"); }));
    ASSERT_FALSE(err) << err.Message() << "\n" << logText();
    Status s;
    ASSERT_FALSE(lab.rtr.Run([&] { s = e.Status(); }));
    EXPECT_EQ(s.LANDevice, "br-lan");
    EXPECT_EQ(s.WANDevice, "veth-rw");
    EXPECT_EQ(s.Firewall, "nftables");
    EXPECT_TRUE(s.CoreRunning);
    EXPECT_EQ(s.TunRunning, mixed);

    // TCP from the LAN client reaches the site through the server.
    std::string seen;
    ASSERT_FALSE(lab.lan.Run([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a = test::V4(kTargetAddr, kTargetPort);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) seen.assign(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }));
    EXPECT_EQ(seen, "198.51.100.7\n") << "the site should see the proxy server, not the client\n" << logText();

    // The counter task reads the real core's counters of the proxy outbound: the
    // data check and the fetch above went through it.
    TrafficReport traffic;
    for (int i = 0; i < 50 && (traffic.Samples.empty() || traffic.Samples.back().Downlink == 0); ++i) {
      ::usleep(200000);
      traffic = e.Traffic();
    }
    ASSERT_FALSE(traffic.Samples.empty()) << logText();
    EXPECT_GT(traffic.Samples.back().Uplink, 0);
    EXPECT_GT(traffic.Samples.back().Downlink, 0);

    // A name asked of the router is answered through the core.
    std::string answer;
    ASSERT_FALSE(lab.lan.Run([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a = test::V4(Lab::kRouterLanAddr, 53);
      std::string q = test::DNSQuery("site.example");
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
      ::close(fd);
    }));
    ASSERT_GE(answer.size(), 4u) << "no DNS answer\n" << logText();
    in_addr want{};
    ::inet_pton(AF_INET, kAnswer, &want);
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string(reinterpret_cast<const char*>(&want), 4));
    EXPECT_GE(dnsQueries.load(), 1);

    ASSERT_FALSE(lab.rtr.Run([&] { err = e.Disconnect(); }));
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(state(lab.rtr), before);
  EXPECT_TRUE(processesIn(lab.rtr).empty()) << "a child of the engine is still running in the router namespace";
}

}  // namespace
}  // namespace dorv::engine
