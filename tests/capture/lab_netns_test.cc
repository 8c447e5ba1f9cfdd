// Capture in a lan / router / wan lab, the same tests for every backend: nftables,
// and iptables both as iptables-nft and as iptables-legacy. Each test makes its own
// namespaces and removes them. Needs root and the ip program; a backend whose tools
// this machine or kernel lacks is skipped.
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
#include "capture/backend.h"
#include "capture/env.h"
#include "capture/ipt_variants.h"
#include "capture/plans.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using dorv::test::Lab;
using dorv::test::Netns;

// getsockopt(SOL_IP, ...) name of the destination a connection had before NAT.
constexpr int kSoOriginalDst = 80;
using test::kTProxyPort;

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
  std::string peer;      // the address the server sees the connection come from
};

// One row per backend: the firewall kind New is asked for and, for iptables, which
// of Debian's two flavours runs under the name `iptables`.
struct BackendRow {
  const char* name;
  Firewall firewall;
  const test::IptFlavour* flavour;
};

const BackendRow kBackends[] = {
    {"nftables", kFirewallNFTables, nullptr},
    {"iptables_nft", kFirewallIPTables, &test::kIptNft},
    {"iptables_legacy", kFirewallIPTables, &test::kIptLegacy},
};

// A lab with a core stand-in listening on the router's transparent port and a
// server at the "internet" address; Connect says where a client's connection lands.
class CaptureLab : public ::testing::TestWithParam<BackendRow> {
 protected:
  void SetUp() override {
    if (!dorv::test::IsRoot() || !base::LookPath("ip").ok())
      GTEST_SKIP() << "needs root and the ip program (namespaces)";
    const BackendRow& row = GetParam();
    if (!row.flavour && !base::LookPath("nft").ok()) GTEST_SKIP() << "needs the nft program";
    lab_ = std::make_unique<Lab>("cap");
    ASSERT_FALSE(lab_->error()) << lab_->error().Message();
    base::Runner* runner = &lab_->rtr.runner();
    if (row.flavour) {
      std::string missing = test::FlavourMissing(lab_->rtr, *row.flavour);
      if (!missing.empty()) GTEST_SKIP() << row.flavour->name << " does not run here: " << missing;
      flavourRunner_ = std::make_unique<test::FlavourRunner>(lab_->rtr.runner(), *row.flavour);
      runner = flavourRunner_.get();
    }
    Env env;
    env.firewall = row.firewall;
    auto backend = New(env, runner);
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    core_ = BoundIn(lab_->rtr, SOCK_STREAM, "0.0.0.0", kTProxyPort);
    server_ = BoundIn(lab_->wan, SOCK_STREAM, Lab::kInternetAddr, 80);
  }
  void TearDown() override {
    if (backend_) {
      EXPECT_FALSE(backend_->Revert());
      EXPECT_FALSE(backend_->Installed());
    }
  }

  Plan LabPlan(const char* mode) {
    Plan p = test::BasePlan();
    p.Mode = mode;
    p.LANDevices = {Lab::kLanDevice};
    p.LANCIDRs = {Lab::kLanCIDR};
    p.WANDevice = Lab::kWanDevice;
    return p;
  }
  void Apply(const Plan& p) {
    base::Error e = backend_->Apply(p);
    ASSERT_FALSE(e) << e.Message();
    ASSERT_TRUE(backend_->Installed());
  }

  // Opens a TCP connection from `from` to the internet address, port 80.
  Arrival Connect(Netns& from) {
    Fd c = SocketIn(from, SOCK_STREAM);
    sockaddr_in dst = Addr(Lab::kInternetAddr, 80);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
      return {"connect failed: " + std::string(std::strerror(errno)), "", ""};
    int which = Readable({&core_, &server_});
    if (which < 0) return {"nowhere", "", ""};
    sockaddr_in peerAddr{};
    socklen_t peerLen = sizeof peerAddr;
    Fd conn(::accept(which == 0 ? core_.get() : server_.get(), reinterpret_cast<sockaddr*>(&peerAddr), &peerLen));
    Arrival a{which == 0 ? "core" : "wan", "", ""};
    std::string peer = Text(peerAddr);
    a.peer = peer.substr(0, peer.find(':'));
    if (which == 0) {
      sockaddr_in orig{};
      socklen_t len = sizeof orig;
      if (::getsockopt(conn.get(), SOL_IP, kSoOriginalDst, &orig, &len) == 0) a.original = Text(orig);
    }
    return a;
  }

  // A UDP socket in `from`, connected to the internet address at `port`, that has
  // sent one datagram.
  Fd SendUDP(Netns& from, int port) {
    Fd c = SocketIn(from, SOCK_DGRAM);
    sockaddr_in dst = Addr(Lab::kInternetAddr, port);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    EXPECT_EQ(::send(c.get(), "ping", 4, 0), 4);
    return c;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<test::FlavourRunner> flavourRunner_;
  std::unique_ptr<Backend> backend_;
  Fd core_, server_;
};

TEST_P(CaptureLab, RedirectModeHandsLanTcpToTheCore) {
  // Before any rules the client reaches the server itself.
  EXPECT_EQ(Connect(lab_->lan).where, "wan");

  Apply(LabPlan("redirect"));
  Arrival a = Connect(lab_->lan);
  EXPECT_EQ(a.where, "core");
  EXPECT_EQ(a.original, "198.51.100.7:80");
  // The router's own traffic is left alone unless asked for.
  EXPECT_EQ(Connect(lab_->rtr).where, "wan");

  EXPECT_FALSE(backend_->Revert());
  EXPECT_EQ(Connect(lab_->lan).where, "wan");
}

TEST_P(CaptureLab, BypassedDestinationsAndClientsAreNotRedirected) {
  struct Case {
    const char* name;
    void (*change)(Plan&);
    const char* where;
  };
  const Case cases[] = {
      {"bypassed network", [](Plan& p) { p.BypassCIDRs = {"198.51.100.0/24"}; }, "wan"},
      {"bypassed client", [](Plan& p) { p.BypassMACs = {Lab::kLanMAC}; }, "wan"},
      // Written with dashes and in upper case, it is the same client.
      {"bypassed client, dashed", [](Plan& p) { p.BypassMACs = {"02-00-5E-10-00-02"}; }, "wan"},
      {"another client bypassed", [](Plan& p) { p.BypassMACs = {"02:00:5e:10:00:99"}; }, "core"},
      // A plan for a different LAN device leaves this client alone.
      {"another LAN device", [](Plan& p) { p.LANDevices = {"br-guest"}; }, "wan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = LabPlan("redirect");
    c.change(p);
    Apply(p);
    EXPECT_EQ(Connect(lab_->lan).where, c.where);
  }
}

TEST_P(CaptureLab, RouterCaptureRedirectsTheRoutersOwnTcp) {
  Plan p = LabPlan("redirect");
  p.ProxyRouter = true;
  Apply(p);
  Arrival a = Connect(lab_->rtr);
  EXPECT_EQ(a.where, "core");
  EXPECT_EQ(a.original, "198.51.100.7:80");
}

TEST_P(CaptureLab, MixedModeMarksLanUdpForTheTunnel) {
  // The tunnel's policy routing, stood in for by local delivery: a packet with the
  // tunnel mark lands on the router's own socket instead of going out to the wan.
  ASSERT_FALSE(lab_->rtr.Ip({"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}));
  ASSERT_FALSE(lab_->rtr.Ip({"rule", "add", "pref", "100", "fwmark", "0x1e2", "lookup", "100"}));
  Fd tunnel = BoundIn(lab_->rtr, SOCK_DGRAM, "0.0.0.0", 5000);
  Fd sink = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 5000);

  Fd before = SendUDP(lab_->lan, 5000);
  ASSERT_EQ(Readable({&tunnel, &sink}), 1);

  Apply(LabPlan("mixed"));
  Fd after = SendUDP(lab_->lan, 5000);
  EXPECT_EQ(Readable({&tunnel, &sink}), 0);
  // TCP is still redirected in this mode.
  EXPECT_EQ(Connect(lab_->lan).where, "core");
}

TEST_P(CaptureLab, QuicBlockingRefusesForwardedUdp443) {
  Plan p = LabPlan("redirect");
  p.BlockQUIC = true;
  Apply(p);
  Fd quic = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 443);
  Fd other = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 444);

  Fd client = SendUDP(lab_->lan, 443);
  char buf[16];
  // The reject answers with ICMP port unreachable, which the connected socket reports.
  EXPECT_EQ(::recv(client.get(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(Readable({&quic}, 1000), -1) << "a QUIC datagram got through";

  Fd plain = SendUDP(lab_->lan, 444);
  EXPECT_EQ(Readable({&other}), 0);
}

// ---- LAN devices with a policy of their own

// A second LAN client on the router's bridge: 192.168.50.3, MAC 02:00:5e:10:00:03.
constexpr const char* kOtherAddr = "192.168.50.3";
constexpr const char* kOtherMAC = "02:00:5e:10:00:03";

base::Error JoinLan(Lab& lab, Netns& client) {
  if (client.error()) return client.error();
  const std::vector<std::pair<Netns*, std::vector<std::string>>> steps = {
      {&lab.rtr, {"link", "add", "veth-rl2", "type", "veth", "peer", "name", "veth-lan2", "netns", client.name()}},
      {&client, {"link", "set", "veth-lan2", "address", kOtherMAC}},
      {&lab.rtr, {"link", "set", "veth-rl2", "master", Lab::kLanDevice}},
      {&client, {"addr", "add", std::string(kOtherAddr) + "/24", "dev", "veth-lan2"}},
      {&client, {"link", "set", "veth-lan2", "up"}},
      {&lab.rtr, {"link", "set", "veth-rl2", "up"}},
      {&client, {"route", "add", "default", "via", Lab::kRouterLanAddr}},
  };
  for (const auto& [ns, args] : steps)
    if (base::Error e = ns->Ip(args)) return e;
  return {};
}

config::Device Device(const char* address, const char* policy) {
  config::Device d;
  d.Address = address;
  d.Policy = policy;
  return d;
}

TEST_P(CaptureLab, DevicePolicyDecidesPerClient) {
  Netns other("cap-lan2");
  ASSERT_FALSE(JoinLan(*lab_, other));
  struct Case {
    const char* name;
    std::vector<config::Device> devices;
    bool defaultDirect;
    const char* first;   // where the lab's client lands
    const char* second;  // where the other client lands
  };
  const Case cases[] = {
      {"other set to direct by address", {Device(kOtherAddr, "direct")}, false, "core", "wan"},
      {"first set to direct by MAC, dashed", {Device("02-00-5E-10-00-02", "direct")}, false, "wan", "core"},
      {"both named, one proxied", {Device(Lab::kLanAddr, "proxy"), Device(kOtherMAC, "direct")}, false, "core", "wan"},
      {"only proxy devices, by address", {Device(kOtherAddr, "proxy")}, true, "wan", "core"},
      {"only proxy devices, by MAC",
       {Device(Lab::kLanMAC, "proxy"), Device(kOtherAddr, "default")},
       true,
       "core",
       "wan"},
      {"only proxy devices, none named", {}, true, "wan", "wan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = LabPlan("redirect");
    p.Devices = c.devices;
    p.DefaultDirect = c.defaultDirect;
    Apply(p);
    Arrival first = Connect(lab_->lan);
    EXPECT_EQ(first.where, c.first);
    Arrival second = Connect(other);
    EXPECT_EQ(second.where, c.second);
    // A captured connection reaches the core with its destination kept; a direct
    // one reaches the server from the client's own address.
    for (const Arrival* a : {&first, &second}) {
      if (a->where == "core") {
        EXPECT_EQ(a->original, "198.51.100.7:80");
      }
    }
    if (second.where == "wan") {
      EXPECT_EQ(second.peer, kOtherAddr);
    }
  }
}

// The tunnel modes mark per device too: a direct client's UDP goes out to the wan
// while the other's is marked for the tunnel.
TEST_P(CaptureLab, DevicePolicyInTheTunnelModes) {
  Netns other("cap-lan2");
  ASSERT_FALSE(JoinLan(*lab_, other));
  ASSERT_FALSE(lab_->rtr.Ip({"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}));
  ASSERT_FALSE(lab_->rtr.Ip({"rule", "add", "pref", "100", "fwmark", "0x1e2", "lookup", "100"}));
  Fd tunnel = BoundIn(lab_->rtr, SOCK_DGRAM, "0.0.0.0", 5000);
  Fd sink = BoundIn(lab_->wan, SOCK_DGRAM, Lab::kInternetAddr, 5000);
  char buf[16];
  for (const char* mode : {"mixed", "tun"}) {
    SCOPED_TRACE(mode);
    Plan p = LabPlan(mode);
    p.Devices = {Device(kOtherMAC, "direct")};
    Apply(p);
    Fd a = SendUDP(lab_->lan, 5000);
    EXPECT_EQ(Readable({&tunnel, &sink}), 0);
    (void)::recv(tunnel.get(), buf, sizeof buf, MSG_DONTWAIT);
    Fd b = SendUDP(other, 5000);
    EXPECT_EQ(Readable({&tunnel, &sink}), 1);
    (void)::recv(sink.get(), buf, sizeof buf, MSG_DONTWAIT);

    // The other way round: only the other client is proxied.
    p.Devices = {Device(kOtherAddr, "proxy")};
    p.DefaultDirect = true;
    Apply(p);
    Fd c = SendUDP(lab_->lan, 5000);
    EXPECT_EQ(Readable({&tunnel, &sink}), 1);
    (void)::recv(sink.get(), buf, sizeof buf, MSG_DONTWAIT);
    Fd d = SendUDP(other, 5000);
    EXPECT_EQ(Readable({&tunnel, &sink}), 0);
    (void)::recv(tunnel.get(), buf, sizeof buf, MSG_DONTWAIT);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureLab, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::capture
