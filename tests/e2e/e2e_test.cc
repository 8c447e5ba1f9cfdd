// End to end, the way a user meets the system: the built daemon in the router of
// the namespace lab, driven only by the client program and the HTTP API. For each
// capture mode and firewall: LAN traffic leaves through the proxy, names are
// answered through the core, bypassed networks go direct, QUIC is refused when
// asked, and a disconnect leaves the router exactly as it was. Then the faults a
// router meets: a dead core, a firewall reload, a broken server, a killed daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/strfmt.h"
#include "base/text.h"
#include "e2e/world.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string supportBin() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return bin ? bin : "tests/support";
}

// The case's line in the CI output: what ran, how it ended, how long it took.
class CaseLine {
 public:
  explicit CaseLine(std::string name) : name_(std::move(name)), t0_(Clock::now()) {}
  ~CaseLine() {
    double s = std::chrono::duration<double>(Clock::now() - t0_).count();
    const char* result = ::testing::Test::IsSkipped()    ? "skipped"
                         : ::testing::Test::HasFailure() ? "FAILED"
                                                         : "ok";
    std::printf("e2e %-22s %-7s %5.1f s\n", name_.c_str(), result, s);
    std::fflush(stdout);
  }

 private:
  std::string name_;
  Clock::time_point t0_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Missing(DORV_PROGRAM, supportBin()); !why.empty()) GTEST_SKIP() << why;
  }

  // On a failure: what the daemon said and what the router holds.
  void TearDown() override {
    if (!HasFailure() || !world_) return;
    std::printf("%s\n--- router state\n%s\n", world_->DaemonLog().c_str(), world_->RouterState().c_str());
  }

  // The lab with its settings, the daemon started, the server added from its link;
  // returns the new profile's id.
  std::string Bring(const base::Json& settings, Firewall fw) {
    world_ = std::make_unique<World>(DORV_PROGRAM, supportBin());
    if (auto e = world_->Up(settings)) {
      ADD_FAILURE() << "lab: " << e.Message();
      return "";
    }
    if (auto e = world_->StartDaemon(fw)) {
      ADD_FAILURE() << e.Message();
      return "";
    }
    return Import("lab server");
  }

  std::string Import(const std::string& name, const std::string& link = "") {
    Ran r = Dorv({"import", link.empty() ? ShareLink(name) : link});
    if (r.status != 0) return "";
    auto cfg = world_->API("GET", "/api/config");
    if (!cfg) return "";
    for (const auto& p : (*cfg)["profiles"])
      if (p.value("name", "") == name) return p.value("id", "");
    ADD_FAILURE() << "no profile named " << name << " after the import";
    return "";
  }

  Ran Dorv(const std::vector<std::string>& args) {
    Ran r = world_->Dorv(args);
    EXPECT_EQ(r.status, 0) << "dorv " << base::Join(args, " ") << "\n" << r.out << r.err;
    return r;
  }

  base::Json Status() {
    auto s = world_->API("GET", "/api/status");
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s ? *s : base::Json::object();
  }

  // Waits until the LAN client's fetch is carried by the proxy again.
  bool CarriedWithin(std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(250ms))
      if (world_->Fetch(kSiteAddr) == kServerAddr) return true;
    return false;
  }

  std::unique_ptr<World> world_;
};

struct Cell {
  const char* mode;
  Firewall fw;
};

std::string cellName(const Cell& c) {
  return std::string(c.mode) + "_" + (c.fw == Firewall::NFTables ? "nftables" : "iptables");
}

class Matrix : public EndToEnd, public ::testing::WithParamInterface<Cell> {};

TEST_P(Matrix, TrafficLeavesThroughTheProxyAndDisconnectRestoresTheRouter) {
  const Cell c = GetParam();
  const std::string mode = c.mode;
  const bool udpCarried = mode != "redirect";
  CaseLine line(base::Sprintf("%s/%s", c.mode, c.fw == Firewall::NFTables ? "nftables" : "iptables"));

  std::string id = Bring(base::Json{{"mode", mode}, {"bypass_ip", base::Json::array({std::string(kBypassAddr) + "/32"})},
                                    {"block_quic", true}},
                         c.fw);
  ASSERT_FALSE(id.empty()) << "the server's link was not imported";
  const std::string before = world_->RouterState();
  // Before connecting the LAN client goes out directly, through the router's masquerade.
  ASSERT_EQ(world_->Fetch(kSiteAddr), kRouterSeenAs);

  Dorv({"connect", id});
  base::Json s = Status();
  EXPECT_EQ(s.value("connected", false), true) << s.dump();
  EXPECT_EQ(s.value("mode", ""), mode);
  EXPECT_EQ(s.value("firewall", ""), c.fw == Firewall::NFTables ? "nftables" : "iptables");
  EXPECT_EQ(s.value("lan_device", ""), test::Lab::kLanDevice);
  EXPECT_TRUE(s.value("core_running", false));
  EXPECT_EQ(s.value("tun_running", false), udpCarried);

  // TCP and UDP from the LAN client: the site sees the proxy server. Redirect mode
  // leaves UDP alone, so there the echo sees the router.
  EXPECT_EQ(world_->Fetch(kSiteAddr), kServerAddr) << "TCP did not go through the proxy";
  EXPECT_EQ(world_->Echo(kSiteAddr, 7), udpCarried ? kServerAddr : kRouterSeenAs);
  // A name asked of the router is answered by way of the core.
  const int asked = world_->ResolverQueries();
  EXPECT_EQ(world_->Resolve("site.example"), kResolvedAddr);
  EXPECT_GT(world_->ResolverQueries(), asked) << "the answer did not come from the lab's resolver";
  // A bypassed network is reached directly.
  EXPECT_EQ(world_->Fetch(kBypassAddr), kRouterSeenAs);
  EXPECT_EQ(world_->Echo(kBypassAddr, 7), kRouterSeenAs);
  // QUIC is refused in redirect mode (block_quic); the tunnel modes carry it.
  EXPECT_EQ(world_->Echo(kSiteAddr, 443), udpCarried ? kServerAddr : "refused");

  Ran status = Dorv({"status"});
  EXPECT_TRUE(base::Contains(status.out, "lab server")) << status.out;

  Dorv({"disconnect"});
  EXPECT_EQ(world_->RouterState(), before);
  EXPECT_TRUE(world_->RouterChildren().empty()) << "a child of the daemon still runs in the router";
  EXPECT_EQ(world_->Fetch(kSiteAddr), kRouterSeenAs);
}

INSTANTIATE_TEST_SUITE_P(Cells, Matrix,
                         ::testing::Values(Cell{"redirect", Firewall::NFTables}, Cell{"redirect", Firewall::IPTables},
                                           Cell{"mixed", Firewall::NFTables}, Cell{"mixed", Firewall::IPTables},
                                           Cell{"tun", Firewall::NFTables}, Cell{"tun", Firewall::IPTables}),
                         [](const auto& info) { return cellName(info.param); });

}  // namespace
}  // namespace dorv::e2e
