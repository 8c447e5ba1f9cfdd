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

#include "base/base64.h"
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

int failedParts() {
  const auto* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
  return n;
}

// A case's line in the CI output: what ran, how it ended, how long it took.
class CaseLine {
 public:
  explicit CaseLine(std::string name) : name_(std::move(name)), t0_(Clock::now()), failed0_(failedParts()) {}
  ~CaseLine() {
    double s = std::chrono::duration<double>(Clock::now() - t0_).count();
    const char* result = ::testing::Test::IsSkipped() ? "skipped" : failedParts() > failed0_ ? "FAILED" : "ok";
    std::printf("e2e %-26s %-7s %5.1f s\n", name_.c_str(), result, s);
    std::fflush(stdout);
  }

 private:
  std::string name_;
  Clock::time_point t0_;
  int failed0_;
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

  std::string id = Bring(
      base::Json{
          {"mode", mode}, {"bypass_ip", base::Json::array({std::string(kBypassAddr) + "/32"})}, {"block_quic", true}},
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
  // SIGTERM ends the daemon cleanly (and, in a sanitizer build, without a report).
  EXPECT_EQ(world_->StopDaemon(SIGTERM), 0);
}

// One lab for the faults, one after another, connected throughout.
TEST_F(EndToEnd, FaultsThroughTheRealPrograms) {
  const std::string mode = "mixed";
  std::string good = Bring(base::Json{{"mode", mode}}, Firewall::NFTables);
  ASSERT_FALSE(good.empty());
  const std::string before = world_->RouterState();
  {
    CaseLine line("faults/connect");
    Dorv({"connect", good});
    ASSERT_TRUE(CarriedWithin(10s)) << "not carried after connecting";
  }
  {
    CaseLine line("faults/core-killed");
    auto pids = world_->RouterChildren("v2ray");
    ASSERT_FALSE(pids.empty()) << "no core running";
    for (int pid : pids) ::kill(pid, SIGKILL);
    EXPECT_TRUE(CarriedWithin(30s)) << "traffic did not resume after the core was killed";
    EXPECT_TRUE(Status().value("core_running", false));
  }
  {
    CaseLine line("faults/firewall-reload");
    ASSERT_TRUE(world_->lab().rtr.Exec("nft", {"delete", "table", "ip", "dorv"}).ok());
    EXPECT_EQ(world_->Fetch(kSiteAddr), kRouterSeenAs) << "the capture rules were still in place";
    Dorv({"reapply-fw"});
    EXPECT_TRUE(CarriedWithin(10s)) << "the reapply did not restore capture";
  }
  {
    CaseLine line("faults/broken-server");
    std::string link = ShareLink("broken server");
    // The same server on a port where nothing listens.
    auto j = base::ParseJSON(*base::Base64Decode(link.substr(8)));
    ASSERT_TRUE(j.ok());
    (*j)["port"] = "1";
    std::string bad = Import("broken server", "vmess://" + base::Base64Encode(j->dump()));
    ASSERT_FALSE(bad.empty());
    Ran r = world_->Dorv({"connect", bad});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    base::Json s = Status();
    EXPECT_TRUE(s.value("connected", false)) << s.dump();
    EXPECT_EQ(s.value("profile_id", ""), good) << s.dump();
    EXPECT_TRUE(CarriedWithin(10s)) << "the previous connection no longer carries traffic";
  }
  {
    CaseLine line("faults/daemon-killed");
    world_->StopDaemon(SIGKILL);
    ASSERT_FALSE(world_->StartDaemon(Firewall::NFTables, /*restore=*/true));
    bool connected = false;
    for (auto end = Clock::now() + 60s; Clock::now() < end && !connected; std::this_thread::sleep_for(500ms))
      connected = Status().value("connected", false);
    EXPECT_TRUE(connected) << "auto-connect did not reconnect after the restart";
    EXPECT_TRUE(CarriedWithin(10s));
    EXPECT_EQ(world_->RouterChildren("v2ray").size(), 1u) << "the killed daemon's core is still running";
    Dorv({"disconnect"});
    EXPECT_EQ(world_->RouterState(), before);
    EXPECT_TRUE(world_->RouterChildren().empty()) << "a child of either daemon still runs in the router";
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, Matrix,
                         ::testing::Values(Cell{"redirect", Firewall::NFTables}, Cell{"redirect", Firewall::IPTables},
                                           Cell{"mixed", Firewall::NFTables}, Cell{"mixed", Firewall::IPTables},
                                           Cell{"tun", Firewall::NFTables}, Cell{"tun", Firewall::IPTables}),
                         [](const auto& info) { return cellName(info.param); });

}  // namespace
}  // namespace dorv::e2e
