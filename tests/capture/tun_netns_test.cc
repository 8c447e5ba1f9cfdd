// The tunnel against the real kernel in the namespace lab: a LAN client, a router
// running a proxy core, the stand-in tunnel program and the nftables capture rules,
// and a WAN side with the proxy server and the targets. Needs root, ip, nft, the
// stand-in tunnel program and a core (Debian's v2ray behind the xray shim, else
// the stand-in core; DORV_TEST_STANDIN_CORE=1 picks the stand-in).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/nft.h"
#include "capture/tun.h"
#include "core/builder.h"
#include "core/process.h"
#include "support/labnet.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Netns;

constexpr const char* kServerAddr = "198.51.100.9";  // the proxy server, in wan
constexpr int kServerPort = 10086;
constexpr const char* kUUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";

// DORV_TEST_BIN points at the built test programs; without it the path is relative to the working
// directory.
std::string testBin(const std::string& rel) {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "build/tests/support") + "/" + rel;
}
std::string tunnelBin() {
  return testBin("hev-socks5-tunnel/hev-socks5-tunnel");
}
// The real core needs both the core on PATH and the built shim; DORV_TEST_STANDIN_CORE forces the
// other core even when both exist.
bool realCore() {
  if (std::getenv("DORV_TEST_STANDIN_CORE")) return false;
  return base::LookPath("v2ray").ok() && base::PathExists(testBin("v2ray-shim/xray"));
}

// The first missing prerequisite decides the message; an empty string means the test can run.
std::string skipReason() {
  if (!test::IsRoot()) return "needs root (namespaces, tunnel devices)";
  for (const char* p : {"ip", "nft"})
    if (!base::LookPath(p).ok()) return std::string("needs the ") + p + " program";
  if (!base::PathExists("/dev/net/tun")) return "this kernel has no /dev/net/tun";
  if (!base::PathExists(tunnelBin())) return "the stand-in tunnel program was not built (liblwip-dev missing?)";
  return "";
}

std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// A socket made inside a namespace (sockets keep the namespace they were born in).
int SocketIn(Netns& ns, int type) {
  int fd = -1;
  // The socket is created inside ns.Run so it belongs to that namespace; if Run fails, the
  // expectation records it and fd stays -1.
  EXPECT_FALSE(ns.Run([&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }));
  return fd;
}

// The WAN's targets on 198.51.100.7: a UDP echo on port 7, a DNS responder on port
// 53 and a TCP service on port 80. Each answer names the source address it saw.
class Targets {
 public:
  // One socket per service on the WAN target address. SO_REUSEADDR lets later tests rebind port 80
  // while earlier connections linger.
  explicit Targets(Netns& wan) {
    for (auto [type, port] : {std::pair{SOCK_DGRAM, 7}, std::pair{SOCK_DGRAM, 53}, std::pair{SOCK_STREAM, 80}}) {
      int fd = SocketIn(wan, type);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = test::V4(Lab::kInternetAddr, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0))
        ADD_FAILURE() << "target on port " << port << ": " << std::strerror(errno);
      // fds_ keeps the same order as the pollfd vector in serve, so index i maps a ready entry
      // back to its port.
      fds_.push_back({fd, port});
    }
    // The thread starts only after every socket exists, so serve never sees a partial fds_.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  // Stop and join come before closing, so the serving thread never polls a closed descriptor.
  ~Targets() {
    thread_.request_stop();
    thread_.join();
    for (auto [fd, port] : fds_) ::close(fd);
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> p;
      for (auto [fd, port] : fds_) p.push_back({fd, POLLIN, 0});
      // The 100 ms timeout bounds how long a stop request waits to be noticed.
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < p.size(); i++) {
        if (!(p[i].revents & POLLIN)) continue;
        auto [fd, port] = fds_[i];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // TCP takes one read per connection, with a 3 s limit. It answers "from <peer> <data>" and
        // closes, which is what ends AskTCP's read loop.
        if (port == 80) {
          int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
          if (c < 0) continue;
          timeval tv{3, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[512];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          // A failed or empty read still gets an answer with no payload text.
          std::string reply = "from " + peerText(peer) + " " + std::string(buf, n > 0 ? size_t(n) : 0);
          (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
          continue;
        }
        unsigned char buf[1500];
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) continue;
        std::string reply;
        if (port == 7) {
          reply = "from " + peerText(peer) + " " + std::string(reinterpret_cast<char*>(buf), size_t(n));
        } else if (n >= 12) {
          // One A record, 192.0.2.44, for whatever was asked; the source goes in a TXT-free
          // way: the answer's TTL holds the sender's last address byte.
          reply.assign(reinterpret_cast<char*>(buf), size_t(n));
          // The reply reuses the query, including its id and question, and edits header bytes 2, 3
          // and 7 in place. Datagrams under 12 bytes leave reply empty, so an empty datagram goes
          // back.
          reply[2] = '\x81';
          reply[3] = '\x80';
          reply[7] = 1;
          unsigned char last = reinterpret_cast<unsigned char*>(&peer.sin_addr)[3];
          reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00", 9) + char(last) + std::string("\x00\x04", 2) +
                   std::string("\xc0\x00\x02\x2c", 4);
        }
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }
  }

  // Pairs of socket and port.
  std::vector<std::pair<int, int>> fds_;
  std::jthread thread_;
};

// Sends one datagram from the LAN client and returns the answer ("" on none);
// tries a few times, as the first datagram of a flow may be the one that sets it up.
std::string AskUDP(Netns& lan, int port, const std::string& payload) {
  // Each try waits up to 1 s, so five tries take about 5 s at most. The same socket is reused, so
  // retries keep one source port and one flow.
  int fd = SocketIn(lan, SOCK_DGRAM);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = test::V4(Lab::kInternetAddr, port);
  std::string out;
  for (int i = 0; i < 5 && out.empty(); i++) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Returns everything read until the target closes, or "" when connect or send fails. The 5 s
// timeouts keep a stuck path from hanging the test.
std::string AskTCP(Netns& lan, const std::string& payload) {
  int fd = SocketIn(lan, SOCK_STREAM);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = test::V4(Lab::kInternetAddr, 80);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == ssize_t(payload.size())) {
    char buf[1500];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The length is given because the literal holds NUL bytes; without it the string would end at the
// first zero.
const std::string kDNSQuery("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04test\x00\x00\x01\x00\x01", 22);

// On failure the text starts with "error:", so an equality check fails and shows the reason.
std::string ReadSysctl(Netns& ns, const std::string& key) {
  auto r = ns.Exec("sysctl", {"-n", key});
  return r.ok() ? base::Trim(*r) : "error: " + r.error().Message();
}

// Nothing of ours left in the router: no device, no rule of our preferences, no route
// in our table, and the reverse-path filters as they were.
void ExpectClean(Netns& rtr) {
  // SetUp set rp_filter to 2, so reading 2 here shows the tunnel put back the value it changed.
  auto links = rtr.Exec("ip", {"-o", "link", "show"});
  ASSERT_TRUE(links.ok());
  EXPECT_FALSE(base::Contains(*links, "dorv0")) << *links;
  auto rules = rtr.Exec("ip", {"rule", "show"});
  ASSERT_TRUE(rules.ok());
  // ip rule show starts each line with "pref:"; "190:" does not begin with "90:", so each prefix
  // matches only its own preference.
  for (const auto& l : base::Split(*rules, "\n"))
    for (const char* pref : {"90:", "100:", "190:", "200:"}) EXPECT_FALSE(base::HasPrefix(l, pref)) << *rules;
  auto routes = rtr.Exec("ip", {"route", "show", "table", "180"});
  EXPECT_TRUE(!routes.ok() || base::Trim(*routes).empty()) << *routes;
  EXPECT_EQ(ReadSysctl(rtr, "net.ipv4.conf.all.rp_filter"), "2");
}

// Process ids whose command line contains the text.
std::vector<pid_t> PidsWithArg(const std::string& text) {
  // Walks the numeric /proc entries, turns each cmdline's NUL separators into spaces and matches
  // by substring. The calling process can match too.
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    long long pid = 0;
    if (!base::ParseInt(e.path().filename().string(), pid)) continue;
    std::string cmd = test::ReadText(e.path().string() + "/cmdline");
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    if (base::Contains(cmd, text)) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

class TunLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(lab_.error()) << lab_.error().Message();
    ASSERT_FALSE(lab_.wan.Ip({"addr", "add", std::string(kServerAddr) + "/32", "dev", "lo"}));
    // Values the tunnel must put back.
    ASSERT_FALSE(lab_.rtr.Sysctl("net.ipv4.conf.all.rp_filter", "2"));
    ASSERT_FALSE(lab_.rtr.Sysctl("net.ipv4.conf.default.rp_filter", "1"));

    // Normalize runs before the overrides; RunDir is placed in the per-test temporary directory.
    settings_ = config::DefaultSettings();
    settings_.Normalize();
    settings_.RunDir = dir_ / "run";
    settings_.HevBin = tunnelBin();
    settings_.XrayBin = realCore() ? testBin("v2ray-shim/xray") : testBin("xray/xray");
    settings_.DNSMode = "off";
    settings_.LogLevel = "info";
    env_.LANDevices = {Lab::kLanDevice};
    env_.LANCIDRs = {Lab::kLanCIDR};
    env_.WANDevice = Lab::kWanDevice;
    env_.firewall = kFirewallNFTables;
  }

  // Each step ignores its result. Tests that already stopped and reverted get Stop and Revert
  // called again here.
  void TearDown() override {
    // Only BringUp sets tun_; tests that build their own Tun stop it themselves.
    if (tun_) (void)lab_.rtr.Run([&] { tun_->Stop(); });
    (void)nft_.Revert();
    if (core_) (void)lab_.rtr.Run([&] { core_->Stop(); });
    if (server_) (void)lab_.wan.Run([&] { server_->Stop(); });
  }

  // The proxy server in wan (real core only) and the router's core with the
  // generated configuration for `mode`.
  void StartCores(const std::string& mode) {
    settings_.Mode = mode;
    // The server listens on kServerAddr and sends out from it, so the targets see kServerAddr as
    // the source of carried traffic.
    if (realCore()) {
      std::string conf = dir_ / "server.json";
      test::WriteText(conf, base::Sprintf(R"({"inbounds":[{"listen":"%s","port":%d,"protocol":"vmess",)"
                                          R"("settings":{"clients":[{"id":"%s","alterId":0}]}}],)"
                                          R"("outbounds":[{"protocol":"freedom","sendThrough":"%s"}]})",
                                          kServerAddr, kServerPort, kUUID, kServerAddr));
      server_ = std::make_unique<core::Process>();
      server_->Name = "server";
      server_->Path = "v2ray";
      server_->Args = {"-config", conf};
      // The inner assertion marks a failure inside the namespace call; the outer one checks that
      // Run itself worked.
      ASSERT_FALSE(lab_.wan.Run([&] { ASSERT_FALSE(server_->Start()); }));
    }
    config::Profile p;
    p.ID = "p1";
    p.Name = "lab server";
    p.Proto = "vmess";
    p.Address = kServerAddr;
    p.Port = kServerPort;
    p.UUID = kUUID;
    p.Network = "tcp";
    p.Security = "none";
    core::BuildInput in;
    in.Profile = p;
    in.Settings = settings_;
    // The LAN network is bypassed in the core configuration.
    in.Bypass = {Lab::kLanCIDR};
    in.Geodata = false;
    auto c = core::Build(in);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE(base::MkdirAll(settings_.RunDir, 0755));
    std::string path = base::PathJoin(settings_.RunDir, "xray.json");
    ASSERT_FALSE(base::WriteFileAtomic(path, core::Render(*c), 0600));
    core_ = std::make_unique<core::Process>();
    core_->Name = "xray";
    core_->Path = settings_.XrayBin;
    core_->Args = {"run", "-c", path};
    ASSERT_FALSE(lab_.rtr.Run([&] { ASSERT_FALSE(core_->Start()); }));
    // Polls the core's local SOCKS port up to 100 times at 100 ms, about 10 s, since Start returns
    // before the core listens.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; i++) {
      int fd = SocketIn(lab_.rtr, SOCK_STREAM);
      sockaddr_in a = test::V4("127.0.0.1", settings_.SocksPort);
      listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!listening) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening) << "the core did not listen:\n" << base::Join(core_->RecentOutput(15), "\n");
  }

  // Targets, cores, tunnel and capture rules for the mode.
  void BringUp(const std::string& mode) {
    // Targets must exist before any traffic is sent.
    targets_.emplace(lab_.wan);
    StartCores(mode);
    // An ASSERT inside StartCores only leaves StartCores, so the fatal failure is checked here
    // before going on.
    if (HasFatalFailure()) return;
    // Tun mode sends all traffic into the tunnel. Mixed mode sends only UDP, leaving TCP to the
    // nftables rules.
    tun_ = StartTunnel(mode == "tun" ? Scope::All : Scope::UDPOnly);
    ASSERT_TRUE(tun_->Running());
    // The capture rules are applied only once the tunnel is running.
    ASSERT_FALSE(nft_.Apply(MakePlan(mode)));
  }

  // Ports, marks and the device name come from the same settings the core and tunnel use, so the
  // rules point where they listen.
  Plan MakePlan(const std::string& mode) {
    Plan p;
    p.Mode = mode;
    p.LANDevices = {Lab::kLanDevice};
    p.LANCIDRs = {Lab::kLanCIDR};
    p.WANDevice = Lab::kWanDevice;
    p.TunDevice = settings_.TunName;
    p.TProxyPort = settings_.TProxPort;
    p.DNSPort = settings_.DNSPort;
    p.Mark = static_cast<uint32_t>(settings_.MarkValue());
    p.MarkTun = static_cast<uint32_t>(settings_.MarkTun());
    return p;
  }

  // The last lines of the tunnel program and the core, for failure messages.
  std::string Diagnose() {
    return "\ntunnel:\n" + base::Join(TunnelLines(), "\n") + "\ncore:\n" +
           (core_ ? base::Join(core_->RecentOutput(15), "\n") : "") + "\nserver:\n" +
           (server_ ? base::Join(server_->RecentOutput(15), "\n") : "");
  }

  std::vector<std::string> TunnelLines() {
    // OnLog runs on the tunnel's own reader, so lines_ is read and written under mu_.
    std::lock_guard l(mu_);
    return lines_;
  }

  // Brings the tunnel up inside the router, with the tunnel's lines collected.
  std::unique_ptr<Tun> StartTunnel(Scope scope) {
    auto tun = std::make_unique<Tun>(settings_, env_, scope);
    // The callback is set before Start, so no early line is lost.
    tun->OnLog = [this](const std::string& l) {
      std::lock_guard g(mu_);
      lines_.push_back(l);
    };
    base::Error err;
    // One network and one address inside it are bypassed. The mixed test expects a pref-90 rule
    // for the network and no rule naming 203.0.113.77.
    EXPECT_FALSE(lab_.rtr.Run([&] { err = tun->Start({"203.0.113.0/24", "203.0.113.77"}); }));
    EXPECT_FALSE(err) << err.Message() << "\n" << base::Join(TunnelLines(), "\n");
    return tun;
  }

  // The source address the targets see when the core carries the traffic.
  std::string carriedFrom() const { return realCore() ? kServerAddr : Lab::kRouterWanAddr; }

  // lab_ is declared first, so it is built before nft_ uses its router runner and destroyed after
  // every member that runs in it.
  Lab lab_{"tun"};
  test::TempDir dir_;
  config::Settings settings_;
  Env env_;
  std::unique_ptr<core::Process> server_, core_;
  std::optional<Targets> targets_;
  std::unique_ptr<Tun> tun_;
  NftBackend nft_{&lab_.rtr.runner()};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Matches when the text appears anywhere in a line.
bool AnyLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (base::Contains(l, prefix)) return true;
  return false;
}

TEST_F(TunLab, MixedModeCarriesUDPThroughTheTunnelAndTCPByRedirect) {
  BringUp("mixed");
  if (HasFatalFailure()) return;
  Tun* tun = tun_.get();

  // While up: the device with its address, the rules, the route, the filters relaxed.
  auto addr = lab_.rtr.Exec("ip", {"-o", "addr", "show", "dev", "dorv0"});
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_TRUE(base::Contains(*addr, "198.18.0.1/16")) << *addr;
  auto rules = lab_.rtr.Exec("ip", {"rule", "show"});
  ASSERT_TRUE(rules.ok());
  // Bypass networks go to main at pref 90. Mark 0x1e0 goes to main at 100, and mark 0x1e2 goes to
  // table 180 at 190.
  for (const char* want :
       {"90:\tfrom all to 192.168.50.1/24 lookup main", "90:\tfrom all to 203.0.113.0/24 lookup main",
        "100:\tfrom all fwmark 0x1e0 lookup main", "190:\tfrom all fwmark 0x1e2 lookup 180"})
    EXPECT_TRUE(base::Contains(*rules, want)) << want << "\n" << *rules;
  EXPECT_FALSE(base::Contains(*rules, "203.0.113.77")) << *rules;
  // Reverse-path filtering is relaxed while up, both globally and on dorv0.
  EXPECT_EQ(ReadSysctl(lab_.rtr, "net.ipv4.conf.all.rp_filter"), "0");
  EXPECT_EQ(ReadSysctl(lab_.rtr, "net.ipv4.conf.dorv0.rp_filter"), "0");

  const std::string from = "from " + carriedFrom() + " ";
  EXPECT_EQ(AskUDP(lab_.lan, 7, "ping over udp"), from + "ping over udp") << Diagnose();
  std::string dns = AskUDP(lab_.lan, 53, kDNSQuery);
  // The appended record is 2+2+2+4+2+4 = 16 bytes, so a real answer is at least the query plus 16.
  ASSERT_GE(dns.size(), kDNSQuery.size() + 16) << "no DNS answer";
  EXPECT_EQ(dns.substr(dns.size() - 4), std::string("\xc0\x00\x02\x2c", 4));
  // In the 16-byte record the TTL's last byte sits 9 bytes in, that is 7 from the end. It reads 9
  // for kServerAddr, else 1 as the test expects for the router's address.
  EXPECT_EQ(static_cast<unsigned char>(dns[dns.size() - 7]), realCore() ? 9 : 1) << "answer from the wrong source";
  EXPECT_EQ(AskTCP(lab_.lan, "hello"), from + "hello");

  auto lines = TunnelLines();
  EXPECT_TRUE(AnyLine(lines, "UDP 192.168.50.2:")) << base::Join(lines, "\n");
  EXPECT_FALSE(AnyLine(lines, "TCP 192.168.50.2:")) << "TCP went through the tunnel in mixed mode";

  // Rules are reverted before the tunnel stops, and ExpectClean then checks the router state.
  EXPECT_FALSE(nft_.Revert());
  (void)lab_.rtr.Run([&] { tun->Stop(); });
  EXPECT_FALSE(tun->Running());
  ExpectClean(lab_.rtr);
}

TEST_F(TunLab, TunModeCarriesTCPAndUDPThroughTheTunnel) {
  BringUp("tun");
  if (HasFatalFailure()) return;
  Tun* tun = tun_.get();

  const std::string from = "from " + carriedFrom() + " ";
  EXPECT_EQ(AskTCP(lab_.lan, "hello over tcp"), from + "hello over tcp");
  EXPECT_EQ(AskUDP(lab_.lan, 7, "ping"), from + "ping");
  auto lines = TunnelLines();
  EXPECT_TRUE(AnyLine(lines, "TCP 192.168.50.2:")) << base::Join(lines, "\n");
  EXPECT_TRUE(AnyLine(lines, "UDP 192.168.50.2:")) << base::Join(lines, "\n");

  // The program dies on its own; Stop still takes everything away.
  EXPECT_FALSE(nft_.Revert());
  // SIGKILL gives the tunnel program no chance to clean up; it is found by its configuration path
  // on the command line.
  for (pid_t pid : PidsWithArg(tun->configPath())) ::kill(pid, SIGKILL);
  (void)lab_.rtr.Run([&] { tun->Stop(); });
  ExpectClean(lab_.rtr);
}

// An `ip` without batches (BusyBox's applet has none): every command runs alone and
// the routing is the same.
TEST_F(TunLab, AnIPWithoutBatchesGetsTheSameRouting) {
  auto ip = base::LookPath("ip");
  ASSERT_TRUE(ip.ok());
  std::string wrapper = dir_ / "ip", log = dir_ / "ip.log";
  // The wrapper logs each call's arguments and refuses any call whose first argument starts with
  // '-', so the batch request fails. Everything else is passed on to the real ip.
  test::WriteText(wrapper, "#!/bin/sh\necho \"$*\" >>" + log +
                               "\ncase \"$1\" in -*) echo 'ip: invalid option' >&2; exit 1;; esac\nexec " + *ip +
                               " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  // Only the "ip" program is swapped for the wrapper; other programs run unchanged.
  struct Redirect : base::Runner {
    std::string path;
    base::Result<base::ExecResult> Exec(const base::ExecRequest& req) override {
      base::ExecRequest r = req;
      if (r.program == "ip") r.program = path;
      return base::DefaultRunner().Exec(r);
    }
  } runner;
  runner.path = wrapper;
  TunSystem sys;
  sys.runner = &runner;
  Tun tun(settings_, env_, Scope::All, sys);
  base::Error err;
  ASSERT_FALSE(lab_.rtr.Run([&] { err = tun.Start({"203.0.113.0/24"}); }));
  ASSERT_FALSE(err) << err.Message();
  auto rules = lab_.rtr.Exec("ip", {"rule", "show"});
  ASSERT_TRUE(rules.ok());
  for (const char* want : {"90:\tfrom all to 203.0.113.0/24 lookup main", "100:\tfrom all fwmark 0x1e0 lookup main",
                           "190:\tfrom all fwmark 0x1e2 lookup 180"})
    EXPECT_TRUE(base::Contains(*rules, want)) << want << "\n" << *rules;
  auto route = lab_.rtr.Exec("ip", {"route", "show", "table", "180"});
  EXPECT_TRUE(route.ok() && base::Contains(*route, "default dev dorv0")) << (route.ok() ? *route : "");
  (void)lab_.rtr.Run([&] { tun.Stop(); });
  ExpectClean(lab_.rtr);
  auto calls = base::Split(base::Trim(test::ReadText(log)), "\n");
  // More than ten calls shows the commands ran one by one. The first logged call is the refused
  // batch, and it is asked for once only.
  ASSERT_GT(calls.size(), 10u);
  EXPECT_EQ(calls[0], "-force -batch -");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-force -batch -"), 1) << "asked for a batch again";
}

TEST_F(TunLab, TunnelProgramFailuresLeaveNothingBehind) {
  struct Case {
    const char* flag;
    std::string want;
  };
  // All three flags must end Start with the same device-not-appeared message.
  for (const Case& c : {Case{"--no-device", "tun device dorv0 did not appear"},
                        Case{"--exit-at-once", "tun device dorv0 did not appear"},
                        Case{"--refuse", "tun device dorv0 did not appear"}}) {
    SCOPED_TRACE(c.flag);
    std::string wrapper = dir_ / (std::string("tunnel") + c.flag);
    test::WriteText(wrapper, "#!/bin/sh\nexec " + tunnelBin() + " " + c.flag + " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    settings_.HevBin = wrapper;
    Tun tun(settings_, env_, Scope::All);
    base::Error err;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(lab_.rtr.Run([&] { err = tun.Start({}); }));
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.want)) << err.Message();
    // With the other two flags the program exits, so Start must return within 3 s and still expose
    // the process. With --no-device, Start waits for the device instead.
    if (std::string(c.flag) != "--no-device") {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "waited out a program that had exited";
      ASSERT_NE(tun.process(), nullptr);
    }
    EXPECT_FALSE(tun.Running());
    (void)lab_.rtr.Run([&] { tun.Stop(); });
    ExpectClean(lab_.rtr);
  }
}

// The "daemon" of the next test: this same test program, started again inside the
// router namespace, brings a tunnel up and waits to be killed.
TEST(TunLabChild, HoldsATunnelUntilKilled) {
  const char* ns = std::getenv("DORV_TUN_CHILD_NS");
  const char* run = std::getenv("DORV_TUN_CHILD_RUN");
  // The two variables are set only by the parent test below, so a normal run skips this test.
  if (!ns || !run) GTEST_SKIP() << "only run by TunLab.KilledDaemonLeavesNothingAfterRestart";
  int fd = ::open((std::string("/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Joins the router's named namespace, so the tunnel and its rules land there.
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
  config::Settings s = config::DefaultSettings();
  s.Normalize();
  s.RunDir = run;
  s.HevBin = tunnelBin();
  Env env;
  env.LANCIDRs = {Lab::kLanCIDR};
  Tun tun(s, env, Scope::All);
  ASSERT_FALSE(tun.Start({}));
  // The marker file tells the parent the tunnel is up.
  test::WriteText(base::PathJoin(run, "up"), "up\n");
  // The parent kills this process with SIGKILL during the wait, so no cleanup code of Tun runs.
  std::this_thread::sleep_for(60s);
}

TEST_F(TunLab, KilledDaemonLeavesNothingAfterRestart) {
  // The child shares this run directory, so CleanStale later finds what the child left there.
  std::string run = settings_.RunDir;
  ASSERT_FALSE(base::MkdirAll(run, 0755));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TunLabChild.HoldsATunnelUntilKilled";
  std::vector<std::string> env;
  // The child gets this environment plus the namespace and run directory; the filter runs only the
  // child test.
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.push_back("DORV_TUN_CHILD_NS=" + lab_.rtr.name());
  env.push_back("DORV_TUN_CHILD_RUN=" + run);
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool up = false;
  // Waits up to about 10 s, in 100 ms steps, for the marker.
  for (int i = 0; i < 100 && !up; i++) {
    up = base::PathExists(base::PathJoin(run, "up"));
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child daemon did not bring its tunnel up";
  }
  // The relaxed filter shows the child's tunnel really changed router state before the kill.
  EXPECT_EQ(ReadSysctl(lab_.rtr, "net.ipv4.conf.all.rp_filter"), "0");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Started again: leftover programs go first, then the tunnel's leftovers.
  std::string yaml = base::PathJoin(run, "hev.yaml");
  // Kills any tunnel program still running with the child's configuration, skipping this process
  // in case its own command line matches.
  for (pid_t pid : PidsWithArg(yaml))
    if (pid != ::getpid()) ::kill(pid, SIGKILL);
  Tun fresh(settings_, env_, Scope::All);
  bool stale = false;
  // CleanStale reports true when it found and removed leftovers.
  ASSERT_FALSE(lab_.rtr.Run([&] { stale = fresh.CleanStale(); }));
  EXPECT_TRUE(stale);
  ExpectClean(lab_.rtr);
  bool again = true;
  // A second call finds nothing left and reports false.
  ASSERT_FALSE(lab_.rtr.Run([&] { again = fresh.CleanStale(); }));
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace dorv::capture
