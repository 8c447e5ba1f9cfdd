// The nftables backend against the real kernel, inside network namespaces each test
// makes and removes. Needs root and the nft and ip programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/nft.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using test::Lab;
using test::Netns;

// getsockopt(SOL_IP, ...) name of the destination a connection had before NAT.
constexpr int kSoOriginalDst = 80;
constexpr int kTProxyPort = 12345;
constexpr int kDNSPort = 15353;

bool HaveTools() {
  return test::IsRoot() && base::LookPath("nft").ok() && base::LookPath("ip").ok();
}
#define REQUIRE_KERNEL_LAB()                                                               \
  if (!HaveTools()) GTEST_SKIP() << "needs root and the nft and ip programs (namespaces)"; \
  static_assert(true)

Plan BasePlan() {
  Plan p;
  p.Mode = "redirect";
  p.TunDevice = "dorv0";
  p.TProxyPort = kTProxyPort;
  p.DNSPort = kDNSPort;
  p.Mark = 480;
  p.MarkTun = 482;
  return p;
}

std::string Ruleset(Netns& ns) {
  auto r = ns.Exec("nft", {"list", "ruleset"});
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST(NftKernel, EveryPlanLoadsInstallsAndReverts) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nft");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  NftBackend nft(&ns.runner());

  // A clean namespace: nothing installed, and reverting nothing succeeds.
  EXPECT_FALSE(nft.Installed());
  EXPECT_FALSE(nft.Revert());
  EXPECT_FALSE(nft.Installed());

  int combos = 0;
  for (const char* mode : {"redirect", "mixed", "tun"})
    for (int bits = 0; bits < 32; bits++) {
      Plan p = BasePlan();
      p.Mode = mode;
      p.RedirectDNS = bits & 1;
      p.ProxyRouter = bits & 2;
      p.BlockQUIC = bits & 4;
      if (bits & 8) p.BypassMACs = {"02:00:5e:10:00:02", "02:00:5e:10:00:03"};
      if (bits & 16) {
        p.WANDevice = "eth1";  // no LAN device: everything but the WAN side is captured
      } else {
        p.LANDevices = {"br-lan", "eth2"};
        p.LANCIDRs = {"192.168.1.1/24", "10.8.0.1/16"};
        p.WANDevice = "eth1";
      }
      p.BypassCIDRs = {"203.0.113.0/24", "198.51.100.7"};
      SCOPED_TRACE(base::Sprintf("mode %s, variant %d", mode, bits));
      base::Error e = nft.Apply(p);
      ASSERT_FALSE(e) << e.Message();
      EXPECT_TRUE(nft.Installed());
      if (bits % 8 == 0) {
        // Loading over an installed table replaces it.
        e = nft.Apply(p);
        ASSERT_FALSE(e) << e.Message();
        EXPECT_TRUE(nft.Installed());
      }
      EXPECT_FALSE(nft.Revert());
      EXPECT_FALSE(nft.Installed());
      combos++;
    }
  EXPECT_EQ(combos, 96);
  EXPECT_EQ(Ruleset(ns), "");
}

TEST(NftKernel, RevertRemovesStaleRoutingOfTable181) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nftrt");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  ASSERT_FALSE(ns.Ip({"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "181"}));
  for (const char* mark : {"0x1", "0x2", "0x3"})
    ASSERT_FALSE(ns.Ip({"rule", "add", "pref", "181", "fwmark", mark, "lookup", "181"}));
  ASSERT_FALSE(ns.Ip({"rule", "add", "pref", "182", "fwmark", "0x4", "lookup", "182"}));

  NftBackend nft(&ns.runner());
  EXPECT_FALSE(nft.Revert());
  auto rules = ns.Exec("ip", {"rule", "show"});
  ASSERT_TRUE(rules.ok());
  EXPECT_FALSE(base::Contains(*rules, "181:")) << *rules;
  EXPECT_TRUE(base::Contains(*rules, "182:")) << *rules;
  auto routes = ns.Exec("ip", {"route", "show", "table", "181"});
  EXPECT_TRUE(!routes.ok() || base::Trim(*routes).empty()) << *routes;
}

TEST(NftKernel, RefusedOrFailedPlansLeaveTheInstalledRulesAlone) {
  REQUIRE_KERNEL_LAB();
  Netns ns("nftbad");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  NftBackend nft(&ns.runner());
  Plan good = BasePlan();
  good.LANDevices = {"br-lan"};
  good.LANCIDRs = {"192.168.1.1/24"};
  ASSERT_FALSE(nft.Apply(good));
  const std::string before = Ruleset(ns);
  ASSERT_TRUE(base::Contains(before, "table ip dorv")) << before;

  struct Case {
    const char* name;
    void (*change)(Plan&);
    const char* want;
  };
  const Case cases[] = {
      {"bypass entry that closes the set", [](Plan& p) { p.BypassCIDRs = {"1.2.3.4 } ; flush ruleset"}; },
       "the bypass_ip entry \"1.2.3.4 } ; flush ruleset\" is not an IPv4 address or network"},
      {"device name with a quote",
       [](Plan& p) {
         p.LANDevices = {"br-lan", "x\" } return; flush ruleset; add table ip y {"};
       },
       "the LAN device \"x\\\" } return; flush ruleset; add table ip y {\" is not a valid device name"},
      {"wan device with a quote",
       [](Plan& p) {
         p.LANDevices.clear();
         p.WANDevice = "eth1\" accept";
       },
       "correct the wan_device setting"},
      {"mac that closes the set", [](Plan& p) { p.BypassMACs = {"02:00:5e:10:00:02 } ; flush ruleset ; set x {"}; },
       "the bypass_mac entry"},
      // Values that pass the checks but that nft itself refuses: the load fails whole.
      {"port out of range", [](Plan& p) { p.TProxyPort = 70000; }, "nft: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = good;
    c.change(p);
    base::Error e = nft.Apply(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::Contains(e.Message(), c.want)) << e.Message();
    EXPECT_EQ(Ruleset(ns), before);
  }
  Plan p = good;
  p.TProxyPort = 70000;
  std::string msg = nft.Apply(p).Message();
  EXPECT_TRUE(base::Contains(msg, "\n--- ruleset ---\n" + NftRuleset(p))) << msg;
}

// --- capture in a lan / router / wan lab ---------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return base::Sprintf("%s:%d", buf, ntohs(a.sin_port));
}

// A socket made inside the namespace belongs to it from then on.
Fd SocketIn(Netns& ns, int type) {
  int fd = -1;
  EXPECT_FALSE(ns.Run([&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }));
  EXPECT_GE(fd, 0) << std::strerror(errno);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Fd(fd);
}

Fd BoundIn(Netns& ns, int type, const char* ip, int port) {
  Fd s = SocketIn(ns, type);
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(ip, port);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(s.get(), 8), 0);
  }
  return s;
}

// Waits for one of the sockets to become readable; its index, or -1 when none is
// within the wait (5 seconds where something is expected, 1 where nothing is).
int Readable(const std::vector<const Fd*>& socks, int waitMs = 5000) {
  std::vector<pollfd> p;
  for (const Fd* s : socks) p.push_back({s->get(), POLLIN, 0});
  if (::poll(p.data(), p.size(), waitMs) <= 0) return -1;
  for (size_t i = 0; i < p.size(); i++)
    if (p[i].revents & POLLIN) return static_cast<int>(i);
  return -1;
}

struct Arrival {
  std::string where;     // "core" (the router's transparent port) or "wan"
  std::string original;  // the destination the core sees via SO_ORIGINAL_DST
};

// A lab with a core stand-in listening on the router's transparent port and a
// server at the "internet" address; Connect says where a client's connection lands.
class CaptureLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs root and the nft and ip programs (namespaces)";
    lab_ = std::make_unique<Lab>("cap");
    ASSERT_FALSE(lab_->error()) << lab_->error().Message();
    core_ = BoundIn(lab_->rtr, SOCK_STREAM, "0.0.0.0", kTProxyPort);
    server_ = BoundIn(lab_->wan, SOCK_STREAM, Lab::kInternetAddr, 80);
    nft_ = std::make_unique<NftBackend>(&lab_->rtr.runner());
  }
  void TearDown() override {
    if (nft_) {
      EXPECT_FALSE(nft_->Revert());
    }
  }

  Plan LabPlan(const char* mode) {
    Plan p = BasePlan();
    p.Mode = mode;
    p.LANDevices = {Lab::kLanDevice};
    p.LANCIDRs = {Lab::kLanCIDR};
    p.WANDevice = Lab::kWanDevice;
    return p;
  }
  void Apply(const Plan& p) {
    base::Error e = nft_->Apply(p);
    ASSERT_FALSE(e) << e.Message();
  }

  // Opens a TCP connection from `from` to the internet address, port 80.
  Arrival Connect(Netns& from) {
    Fd c = SocketIn(from, SOCK_STREAM);
    sockaddr_in dst = Addr(Lab::kInternetAddr, 80);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
      return {"connect failed: " + std::string(std::strerror(errno)), ""};
    int which = Readable({&core_, &server_});
    if (which < 0) return {"nowhere", ""};
    Fd conn(::accept(which == 0 ? core_.get() : server_.get(), nullptr, nullptr));
    Arrival a{which == 0 ? "core" : "wan", ""};
    if (which == 0) {
      sockaddr_in orig{};
      socklen_t len = sizeof orig;
      if (::getsockopt(conn.get(), SOL_IP, kSoOriginalDst, &orig, &len) == 0) a.original = Text(orig);
    }
    return a;
  }

  // The packet count of the first rule in `chain` whose text contains `rule`.
  long long Counter(const std::string& chain, const std::string& rule) {
    auto out = lab_->rtr.Exec("nft", {"list", "chain", "ip", "dorv", chain});
    if (!out.ok()) return -1;
    for (const auto& line : SplitLines(*out)) {
      if (!base::Contains(line, rule)) continue;
      auto f = base::Fields(line);
      for (size_t i = 0; i + 1 < f.size(); i++) {
        long long n = 0;
        if (f[i] == "packets" && base::ParseInt(f[i + 1], n)) return n;
      }
    }
    return -1;
  }

  std::unique_ptr<Lab> lab_;
  Fd core_, server_;
  std::unique_ptr<NftBackend> nft_;
};

TEST_F(CaptureLab, RedirectModeHandsLanTcpToTheCore) {
  // Before any rules the client reaches the server itself.
  EXPECT_EQ(Connect(lab_->lan).where, "wan");

  Apply(LabPlan("redirect"));
  Arrival a = Connect(lab_->lan);
  EXPECT_EQ(a.where, "core");
  EXPECT_EQ(a.original, "198.51.100.7:80");
  // The router's own traffic is left alone unless asked for.
  EXPECT_EQ(Connect(lab_->rtr).where, "wan");

  EXPECT_FALSE(nft_->Revert());
  EXPECT_EQ(Connect(lab_->lan).where, "wan");
}

TEST_F(CaptureLab, BypassedDestinationsAndClientsAreNotRedirected) {
  Plan dest = LabPlan("redirect");
  dest.BypassCIDRs = {"198.51.100.0/24"};
  Apply(dest);
  EXPECT_EQ(Connect(lab_->lan).where, "wan");

  Plan mac = LabPlan("redirect");
  mac.BypassMACs = {Lab::kLanMAC};
  Apply(mac);
  EXPECT_EQ(Connect(lab_->lan).where, "wan");

  Plan other = LabPlan("redirect");
  other.BypassMACs = {"02:00:5e:10:00:99"};
  Apply(other);
  EXPECT_EQ(Connect(lab_->lan).where, "core");

  // A plan for a different LAN device leaves this client alone.
  Plan elsewhere = LabPlan("redirect");
  elsewhere.LANDevices = {"br-guest"};
  Apply(elsewhere);
  EXPECT_EQ(Connect(lab_->lan).where, "wan");
}

TEST_F(CaptureLab, RouterCaptureRedirectsTheRoutersOwnTcp) {
  Plan p = LabPlan("redirect");
  p.ProxyRouter = true;
  Apply(p);
  Arrival a = Connect(lab_->rtr);
  EXPECT_EQ(a.where, "core");
  EXPECT_EQ(a.original, "198.51.100.7:80");
}

TEST_F(CaptureLab, MixedModeMarksLanUdpForTheTunnel) {
  Apply(LabPlan("mixed"));
  const std::string markRule = "meta l4proto udp counter";
  ASSERT_EQ(Counter("mangle_prerouting", markRule), 0);

  Fd sink = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 5000);
  Fd c = SocketIn(lab_->lan, SOCK_DGRAM);
  sockaddr_in dst = Addr(Lab::kInternetAddr, 5000);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(::sendto(c.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 4);
  // Without the tunnel's policy routing the marked packets still travel the main table.
  ASSERT_EQ(Readable({&sink}), 0);
  EXPECT_EQ(Counter("mangle_prerouting", markRule), 3);

  // TCP is still redirected in this mode.
  EXPECT_EQ(Connect(lab_->lan).where, "core");
}

TEST_F(CaptureLab, QuicBlockingRefusesForwardedUdp443) {
  Plan p = LabPlan("redirect");
  p.BlockQUIC = true;
  Apply(p);
  Fd quic = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 443);
  Fd other = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 444);

  auto send = [&](int port) {
    Fd c = SocketIn(lab_->lan, SOCK_DGRAM);
    sockaddr_in dst = Addr(Lab::kInternetAddr, port);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    EXPECT_EQ(::send(c.get(), "quic", 4, 0), 4);
    return c;
  };
  Fd client = send(443);
  char buf[16];
  // The reject answers with ICMP port unreachable, which the connected socket reports.
  EXPECT_EQ(::recv(client.get(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(Counter("forward", "udp dport 443"), 1);
  EXPECT_EQ(Readable({&quic}, 1000), -1) << "a QUIC datagram got through";

  Fd plain = send(444);
  EXPECT_EQ(Readable({&other}), 0);
}

}  // namespace
}  // namespace dorv::capture
