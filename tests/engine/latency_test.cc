// The latency of every server: bare TCP connects with a bound on open sockets, and the
// real delay through a temporary stand-in core whose proxy outbounds go through the
// servers (loopback SOCKS5 relays, and one that answers but speaks no protocol).
#include "engine/latency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "diag/fixtures.h"
#include "engine/start.h"
#include "fixture.h"
#include "support/net.h"
#include "support/socksrelay.h"
#include "support/tempdir.h"

// The process environment, walked by viaServerEnv so the temporary core gets everything the test
// itself runs with.
extern char** environ;

namespace dorv::engine {
namespace {

using enginetest::standinProfile;
using enginetest::standinSettings;

// Builds a profile named "srv-" plus its id, aimed at a port of the test's choosing, so each case
// decides whether that server relays, talks nonsense, stays silent or refuses.
config::Profile at(const std::string& id, int port) {
  config::Profile p = standinProfile(id, "srv-" + id);
  p.Port = port;
  return p;
}

// The stand-in core carries each connection through the server its outbound names.
std::vector<std::string> viaServerEnv(const std::vector<std::string>& extra = {}) {
  // Starts from a full copy of the test's environment, then appends the via-server flag and any
  // per-case entries.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("XRAY_STANDIN_VIA_SERVER=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Names of the entries in runDir; the error_code overload turns a missing directory into an empty
// list instead of an exception, so a removed run directory also counts as clean.
std::vector<std::string> leftovers(const std::string& runDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(runDir, ec)) out.push_back(e.path().filename());
  return out;
}

// A relay, a refused port, two silent ports and a second relay; with at most two sockets open, the
// silent pair must share one 400 ms wait.
TEST(MeasureTCP, AnswersRefusalsAndSilenceWithBoundedSockets) {
  test::ProxyServers up({test::ProxyServers::Relay, test::ProxyServers::Relay});
  test::SilentPort silent1, silent2;
  const int refused = test::FreePort();
  std::vector<std::string> eps = {"127.0.0.1:" + std::to_string(up.port(0)), "127.0.0.1:" + std::to_string(refused),
                                  "127.0.0.1:" + std::to_string(silent1.port()),
                                  "127.0.0.1:" + std::to_string(silent2.port()),
                                  "127.0.0.1:" + std::to_string(up.port(1))};
  int peak = 0;
  // One result per endpoint, in the order given; peak records the most sockets open at once.
  auto r = MeasureTCP(eps, 2, std::chrono::milliseconds(400), 0, &peak);
  ASSERT_EQ(r.size(), eps.size());
  EXPECT_TRUE(r[0].OK);
  EXPECT_GE(r[0].MS, 1);
  EXPECT_FALSE(r[1].OK);
  EXPECT_NE(r[1].Error.find("refused"), std::string::npos) << r[1].Error;
  EXPECT_FALSE(r[2].OK);
  EXPECT_FALSE(r[3].OK);
  EXPECT_TRUE(r[4].OK);
  // A failed endpoint carries no time.
  EXPECT_EQ(r[2].MS, 0);
  // The two silent ports were waited for side by side, and never more than two at once.
  EXPECT_EQ(peak, 2);
}

// ProbeFor falls back to the default with no groups, takes the first group's address while no
// group is active, and the active group's once one is chosen.
TEST(Probe, AddressOfTheGroupsAndItsForm) {
  config::Data d;
  EXPECT_EQ(ProbeFor(d), config::DefaultProbeURL());
  config::Group a, b;
  a.ID = "ga";
  a.ProbeURL = "https://a.test/x";
  b.ID = "gb";
  b.ProbeURL = "http://b.test:8080/204";
  d.Groups = {a, b};
  EXPECT_EQ(ProbeFor(d), "https://a.test/x");
  d.Settings.Active = "gb";
  d.Settings.ActiveKind = config::TargetKind::Group;
  EXPECT_EQ(ProbeFor(d), "http://b.test:8080/204");

  auto t = ParseProbe("http://b.test:8080/204");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->HostPort(), "b.test:8080");
  EXPECT_FALSE(t->TLS);
  EXPECT_EQ(t->Path, "/204");
  // https without a port gets 443, and an IPv6 host keeps its brackets in HostPort.
  t = ParseProbe("https://[::1]/");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->HostPort(), "[::1]:443");
  EXPECT_FALSE(ParseProbe("ftp://x.test/"));
  EXPECT_FALSE(ParseProbe("https:///nohost"));
}

// cert is declared before tls because tls is built from it; SetUp then aims the probe URL at that
// server.
class RealDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Settings = standinSettings(dir.path());
    probe = "https://127.0.0.1:" + std::to_string(tls.port()) + "/generate_204";
  }
  // Short limits keep failing cases quick: 500 ms per TCP connect, 2 s per real delay, 500 ms for
  // the core to end once told to.
  LatencyOptions opts(std::vector<std::string> extraEnv = {}) {
    LatencyOptions o;
    o.CoreEnv = viaServerEnv(extraEnv);
    o.TCPLimit = std::chrono::milliseconds(500);
    o.DelayLimit = std::chrono::seconds(2);
    o.CoreTermGrace = std::chrono::milliseconds(500);
    return o;
  }
  test::TempDir dir;
  diagtest::Cert cert = diagtest::MakeCert(diagtest::CertSpec("probe.test").IPs({"127.0.0.1"}));
  diagtest::TLSServer tls{{cert}};
  config::Data d;
  std::string probe;
};

TEST_F(RealDelay, EachServerThroughOneTemporaryCore) {
  test::ProxyServers servers({test::ProxyServers::Relay, test::ProxyServers::Garbage, test::ProxyServers::Relay});
  // Same relay as p1, so the cleared UUID is the only thing that can make it fail.
  config::Profile broken = at("p5", servers.port(0));
  broken.UUID.clear();  // refused before the core sees it
  d.Profiles = {at("p1", servers.port(0)), at("p2", servers.port(1)), at("p3", test::FreePort()),
                at("p4", servers.port(2)), broken};
  LatencyTest t(opts());
  auto r = t.Run({d, probe});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Servers.size(), 5u);
  // No DelayFailure means the temporary core itself ran; each server's own failure sits in its
  // entry.
  EXPECT_FALSE(r->DelayFailure) << r->DelayFailure->Error << "\n" << r->DelayFailure->Detail;
  EXPECT_EQ(r->Probe, probe);
  const auto& s = r->Servers;
  EXPECT_EQ(s[0].ID, "p1");
  EXPECT_EQ(s[0].Name, "srv-p1");
  EXPECT_TRUE(s[0].TCPOK && s[0].DelayOK) << s[0].DelayError;
  EXPECT_GE(s[0].DelayMS, 1);
  // Accepts TCP, fails its protocol: only the real delay tells.
  EXPECT_TRUE(s[1].TCPOK);
  EXPECT_FALSE(s[1].DelayOK);
  EXPECT_FALSE(s[1].DelayError.empty());
  EXPECT_FALSE(s[2].TCPOK || s[2].DelayOK);
  EXPECT_TRUE(s[3].DelayOK) << s[3].DelayError;
  EXPECT_FALSE(s[4].DelayOK);
  EXPECT_NE(s[4].DelayError.find("uuid"), std::string::npos) << s[4].DelayError;
  // p1 and p4 each reached the probe server through a relay, so at least two TLS handshakes
  // happened.
  EXPECT_GE(tls.handshakes(), 2);
  EXPECT_GT(r->Timings.TotalMS, 0);

  // Nothing of the temporary core is left.
  EXPECT_TRUE(leftovers(d.Settings.RunDir).empty());
  EXPECT_TRUE(pidsWithArg(d.Settings.RunDir + "/latency-").empty());
  // The finished report stays available through Last.
  ASSERT_TRUE(t.Last());
  EXPECT_EQ(t.Last()->Servers.size(), 5u);
  EXPECT_FALSE(t.Running());
}

TEST_F(RealDelay, ASecondRunIsRefusedWhileOneIsUnderWay) {
  test::SilentPort silent;
  d.Profiles = {at("p1", silent.port())};
  LatencyOptions o = opts();
  // A silent server with a 600 ms delay limit keeps the first run busy while the second is tried.
  o.DelayLimit = std::chrono::milliseconds(600);
  LatencyTest t(o);
  std::optional<base::Result<LatencyReport>> first;
  std::jthread runner([&] { first = t.Run({d, probe}); });
  while (!t.Running() && !first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = t.Run({d, probe});
  ASSERT_FALSE(second);
  auto f = FailureOf(second.error());
  EXPECT_EQ(f.Code, "latency.busy");
  EXPECT_EQ(f.Error, "a latency test of every server is already running");
  EXPECT_EQ(f.HintCode, "hint.latency_wait");
  EXPECT_FALSE(f.Hint.empty());
  runner.join();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((**first).Servers[0].TCPOK);
  // Once it is over, the next one runs.
  EXPECT_TRUE(t.Run({d, probe}));
}

// While a silent server holds the run, its progress already carries the working
// server's delay and the silent one's still to come; afterwards there is none.
TEST_F(RealDelay, ProgressHasTheFiguresTakenSoFar) {
  test::ProxyServers servers({test::ProxyServers::Relay});
  test::SilentPort silent;
  d.Profiles = {at("p1", servers.port(0)), at("p2", silent.port())};
  LatencyTest t(opts());
  EXPECT_FALSE(t.Progress());
  std::atomic<bool> over{false};
  std::optional<base::Result<LatencyReport>> result;
  std::jthread runner([&] {
    result = t.Run({d, probe});
    over = true;
  });
  std::optional<LatencyReport> seen;
  while (!over && !seen) {
    // Polled every 2 ms until a snapshot shows p1's delay or the run ends.
    if (auto p = t.Progress(); p && p->Servers[0].DelayOK) seen = p;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runner.join();
  ASSERT_TRUE(seen) << "the working server's delay did not show before the run ended";
  EXPECT_EQ(seen->Probe, probe);
  EXPECT_FALSE(seen->TakenAt.empty());
  EXPECT_TRUE(seen->Servers[0].TCPOK);
  EXPECT_EQ(seen->Servers[1].ID, "p2");
  EXPECT_FALSE(seen->Servers[1].DelayOK);
  // A server not yet measured has no DelayError; the final report fills it in.
  EXPECT_EQ(seen->Servers[1].DelayError, "");
  EXPECT_FALSE(t.Progress());
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((**result).Servers[1].DelayError.empty());
}

TEST_F(RealDelay, ACoreThatCannotRunLeavesTheTCPFiguresAndNothingBehind) {
  test::ProxyServers servers({test::ProxyServers::Relay});
  d.Profiles = {at("p1", servers.port(0))};
  struct failing {
    const char* name;
    std::string bin;
    std::vector<std::string> env;
    const char* code;
  };
  // The initializer reads d.Settings.XrayBin before the loop replaces it, so the first two cases
  // run the real core steered by an environment flag and the third names a file that does not
  // exist.
  const std::vector<failing> cases = {
      {"exits", d.Settings.XrayBin, {"XRAY_STANDIN_EXIT=3"}, "latency.core_exited"},
      {"never listens", d.Settings.XrayBin, {"XRAY_STANDIN_NO_LISTEN=1"}, "latency.core_not_listening"},
      {"missing", dir / "no-such-core", {}, "latency.core_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.Settings.XrayBin = c.bin;
    LatencyOptions o = opts(c.env);
    o.CoreWait = std::chrono::milliseconds(600);
    LatencyTest t(o);
    auto r = t.Run({d, probe});
    // A core that cannot run does not fail Run: the report keeps the TCP figures and sets
    // DelayFailure.
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->DelayFailure);
    EXPECT_EQ(r->DelayFailure->Code, c.code);
    EXPECT_FALSE(r->DelayFailure->Hint.empty());
    EXPECT_TRUE(r->Servers[0].TCPOK);
    EXPECT_FALSE(r->Servers[0].DelayOK);
    EXPECT_TRUE(leftovers(d.Settings.RunDir).empty());
    EXPECT_TRUE(pidsWithArg(d.Settings.RunDir + "/latency-").empty());
  }
}

TEST_F(RealDelay, AnUnusableProbeAddressIsRefusedUpFront) {
  d.Profiles = {at("p1", 9)};
  LatencyTest t(opts());
  // The ftp scheme fails ParseProbe, so Run refuses before starting anything.
  auto r = t.Run({d, "ftp://127.0.0.1/"});
  ASSERT_FALSE(r);
  auto f = FailureOf(r.error());
  EXPECT_EQ(f.Code, "latency.probe");
  EXPECT_EQ(f.HintCode, "hint.latency_probe");
  EXPECT_FALSE(t.Running());
}

// A daemon killed in the middle of a test leaves its temporary core and directory;
// the next start removes both, and touches nothing else in the run directory.
TEST(Leftovers, AreStoppedAndRemovedAtStart) {
  test::TempDir dir;
  const std::string run = dir / "run";
  // Named like a temporary core's directory, next to the run directory's own xray.json, which must
  // survive.
  const std::string left = run + "/latency-abc123";
  std::filesystem::create_directories(left);
  test::WriteText(left + "/xray.json", "{}");
  test::WriteText(run + "/xray.json", "{}");
  pid_t pid = fork();
  if (pid == 0) {
    // The shell's own child outlives the kill; it must not hold the test's output
    // open, or the test runner waits for it.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // For sh -c the argument after the command string becomes $0, so the shell's command line
    // carries the leftover path as a core's would.
    execl("/bin/sh", "sh", "-c", "sleep 30", (left + "/xray.json").c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit keeps the child out of the rest of the test.
    _exit(127);
  }
  // Up to 100 tries 10 ms apart for the shell to show up before clearing.
  for (int i = 0; i < 100 && pidsWithArg(left).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(pidsWithArg(left).empty());
  auto ring = fault::NewLogRing(50, enginetest::noSyslog());
  ClearLatencyLeftovers(run, ring->Step(fault::kStepTeardown));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // Ending by a signal shows the shell was killed, not left to sleep its 30 seconds.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(leftovers(run), std::vector<std::string>{"xray.json"});
}

}  // namespace
}  // namespace dorv::engine
