// The engine against the stand-in core: connect, disconnect, every step's failure
// with its code and hint, fall-back, status, configuration changes and the
// firewall reapply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/strfmt.h"
#include "diag/selftest.h"
#include "fixture.h"

namespace dorv::engine {
namespace {

using enginetest::Rig;

// Runs the engine through a Rig from the fixture: each test edits the stored configuration with
// rig.edit, takes rig.engine(), calls Connect, Disconnect, Reload, ReapplyFirewall or
// ClearStaleState, and then reads Status, the log journal, and the recording firewall and tunnel
// objects the rig hands the engine. Failure cases sit in a table, and each row gets a fresh Rig so
// nothing carries over between rows. The statistics tests replace the task clock with GateClock,
// so the engine's polling tasks move only when the test lets a wait pass, which makes the times
// and rates exact. alive, carries and eventually check processes, the core's SOCKS path, and
// effects that land on the engine's own threads.
bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The data check passes through the core's SOCKS port while it runs.
base::Error carries(Rig& rig) {
  return diag::Reachable("127.0.0.1:" + std::to_string(rig.load().Settings.SocksPort), std::chrono::seconds(5),
                         {rig.target.addr()});
}

TEST(Engine, ConnectsInRedirectModeAndDisconnects) {
  Rig rig;
  Engine& e = rig.engine();
  // Before any connect, Status reports disconnected with no mode and zero uptime, but it still
  // names the device as "Linux".
  Status before = e.Status();
  EXPECT_FALSE(before.Connected);
  EXPECT_EQ(before.Mode, "");
  EXPECT_EQ(before.UptimeSeconds, 0);
  EXPECT_EQ(before.Device, "Linux");

  // Connect returns an Error that is falsy on success; the log text is printed only when the
  // assertion fails.
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  Status s = e.Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Mode, "redirect");
  EXPECT_EQ(s.TargetKind, "profile");
  EXPECT_EQ(s.ProfileID, "pa");
  EXPECT_EQ(s.ProfileName, "Server pa");
  EXPECT_TRUE(s.CoreRunning);
  EXPECT_FALSE(s.TunRunning);
  EXPECT_EQ(s.LANDevice, "br-lan");
  EXPECT_EQ(s.WANGateway, "203.0.113.2");
  EXPECT_EQ(s.Firewall, "nftables");
  EXPECT_EQ(s.CoreVersion, "1.8.24");
  EXPECT_FALSE(s.Since.empty());
  EXPECT_FALSE(s.LastError);
  EXPECT_EQ(e.ActiveTarget(), "pa");
  // The running core must actually move data through its SOCKS port, not just report that it is
  // up.
  EXPECT_FALSE(carries(rig));

  // The capture plan, built from the settings and the environment.
  const config::Settings set = rig.load().Settings;
  // Exactly one recorded plan means the connect installed the capture rules once.
  ASSERT_EQ(rig.fw->plans.size(), 1u);
  const capture::Plan& plan = rig.fw->plans[0];
  EXPECT_EQ(plan.Mode, "redirect");
  EXPECT_EQ(plan.LANDevices, std::vector<std::string>{"br-lan"});
  EXPECT_EQ(plan.LANCIDRs, std::vector<std::string>{"192.168.50.1/24"});
  EXPECT_EQ(plan.WANDevice, "eth0");
  EXPECT_EQ(plan.TProxyPort, set.TProxPort);
  EXPECT_EQ(plan.DNSPort, set.DNSPort);
  EXPECT_EQ(plan.Mark, 0x1e0u);
  EXPECT_EQ(plan.MarkTun, 0x1e2u);
  EXPECT_TRUE(plan.RedirectDNS);
  EXPECT_TRUE(plan.BlockQUIC);
  EXPECT_TRUE(plan.BlockIPv6);
  EXPECT_EQ(rig.tun->starts, 0);  // redirect mode makes no tunnel

  // The selection is stored; the generated file is the owner's only.
  EXPECT_TRUE(set.Enabled);
  EXPECT_EQ(set.Active, "pa");
  EXPECT_EQ(set.ActiveKind, "profile");
  struct stat st {};
  ASSERT_EQ(::stat(rig.xrayJSON().c_str(), &st), 0);
  // Masking with 0777 removes the file-type bits, so 0600 means only the owner can read or write
  // the generated core configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The narrative, in order.
  std::vector<std::string> narrative = {"capture mode redirect: ",
                                        "core configuration written to " + rig.xrayJSON() + " and accepted",
                                        "core 1.8.24 listening (socks ",
                                        "tunnel carries data",
                                        "installing nftables capture rules for br-lan",
                                        "resolution steered through the core (redirect mode)",
                                        "connected to Server pa via redirect mode"};
  // The search moves forward only. Each expected fragment must appear in an entry at or after the
  // previous match. If "tunnel carries data" were logged before "listening (socks", the while loop
  // would run to the end and every later expectation would fail too.
  size_t at = 0;
  auto entries = rig.log->Entries();
  for (const auto& want : narrative) {
    while (at < entries.size() && entries[at].Message.find(want) == std::string::npos) at++;
    EXPECT_LT(at, entries.size()) << "missing or out of order: " << want << "\n" << rig.logText();
  }
  // "up, carrying" is logged when a tunnel starts (see the mixed and tun cases), so redirect mode
  // must never log it.
  EXPECT_FALSE(rig.logHas("up, carrying"));

  // coreLeft lists the core processes still running; after a connect there must be exactly one.
  auto pids = rig.coreLeft();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_FALSE(e.Disconnect());
  // alive sends signal 0, so a false result means the pid no longer exists after Disconnect.
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_TRUE(rig.coreLeft().empty());
  // Disconnect asks the firewall backend to revert exactly once and leaves no rules installed.
  EXPECT_EQ(rig.fw->reverts, 1);
  EXPECT_FALSE(rig.fw->installed);
  Status after = e.Status();
  EXPECT_FALSE(after.Connected);
  EXPECT_FALSE(after.CoreRunning);
  EXPECT_EQ(after.Mode, "redirect");  // the last connect's settings stay
  EXPECT_FALSE(rig.load().Settings.Enabled);
  EXPECT_EQ(rig.load().Settings.Active, "pa");  // a later connect without an id returns to it
  EXPECT_TRUE(rig.logHas("disconnected"));

  // A connect without an id goes back to the stored target.
  ASSERT_FALSE(e.Connect("")) << rig.logText();
  // Connect("") resolves to Settings.Active, which Disconnect kept as "pa".
  EXPECT_EQ(e.ActiveTarget(), "pa");
}

// One failing connect per row: the code, hint, source and step of what the journal
// holds, and nothing left running afterwards.
struct FailCase {
  // Shown by SCOPED_TRACE, so a failing row can be identified.
  const char* name;
  // Runs on the fresh rig before the engine is taken from it. nullptr leaves the rig as the
  // fixture builds it.
  std::function<void(Rig&)> setup;
  // Passed straight to Connect. An empty string asks for the stored target, and with nothing
  // stored that gives config.nothing_selected.
  std::string target;
  std::string code;
  // An empty hintCode means the journal entry must carry no hint.
  std::string hintCode;
  // "xray" for rows whose failure comes from the core's own output; "dorv" otherwise.
  std::string source = "dorv";
  std::string step;
  // Extra assertions on the rig and on the single journal entry; may be nullptr.
  std::function<void(Rig&, const fault::ErrorEntry&)> check = nullptr;
};

TEST(Engine, EveryStepFailsWithItsCodeAndLeavesNothingBehind) {
  // File descriptor of the listener opened by the "port in use" row. It is captured by reference
  // and closed at the end of the loop iteration, so later rows find the port free again.
  int held = -1;
  const std::vector<FailCase> cases = {
      {"nothing selected", nullptr, "", "config.nothing_selected", "hint.pick_target", "dorv", "config"},
      {"no such target", nullptr, "zz", "config.no_target", "", "dorv", "config",
       [](Rig&, const fault::ErrorEntry& e) {
         // Message and Args both carry the unknown id, so the journal can be formatted again from
         // Args.
         EXPECT_EQ(e.Message, "no profile or group with id \"zz\"");
         EXPECT_EQ(e.Args, std::vector<std::string>{"zz"});
       }},
      {"invalid profile", [](Rig& r) { r.edit([](config::Data& d) { d.Profiles[0].Port = 0; }); }, "pa",
       "config.profile_invalid", "", "dorv", "config"},
      {"group without members",
       [](Rig& r) {
         r.edit([](config::Data& d) {
           config::Group g;
           g.ID = "g1";
           g.Name = "Pool";
           g.Strategy = "leastPing";
           // Neither member id exists among the profiles, so after skipping the missing ones the
           // group is left empty.
           g.Members = {"gone1", "gone2"};
           g.Normalize();
           d.Groups = {g};
         });
       },
       "g1", "config.group_empty", "hint.group_members", "dorv", "config",
       [](Rig&, const fault::ErrorEntry& e) { EXPECT_EQ(e.Detail, "every profile the group referenced is gone"); }},
      {"run directory",
       [](Rig& r) {
         // A regular file named "file" makes "file/run" impossible to create as a directory.
         test::WriteText(r.dir / "file", "x");
         r.edit([&](config::Data& d) { d.Settings.RunDir = r.dir / "file/run"; });
       },
       "pa", "config.rundir", "", "dorv", "config"},
      {"core missing", [](Rig& r) { r.edit([&](config::Data& d) { d.Settings.XrayBin = r.dir / "no-such-xray"; }); },
       "pa", "core.cannot_run", "hint.install_xray_at", "dorv", "core",
       [](Rig& r, const fault::ErrorEntry&) { EXPECT_TRUE(r.logHas("could not be run, so nothing is known")); }},
      {"configuration rejected", [](Rig& r) { r.standin("XRAY_STANDIN_REJECT", "all"); }, "pa", "config.rejected",
       "hint.rejected_config", "xray", "config",
       [](Rig& r, const fault::ErrorEntry& e) {
         // With XRAY_STANDIN_REJECT set to "all", the core refuses every configuration; its reason
         // ends up in Detail.
         EXPECT_NE(e.Detail.find("this core accepts nothing"), std::string::npos) << e.Detail;
         EXPECT_EQ(e.HintArgs, std::vector<std::string>{r.xrayJSON()});
         EXPECT_TRUE(base::PathExists(r.xrayJSON()));  // kept for inspection
       }},
      {"port in use",
       [&held](Rig& r) {
         // Binds and listens on the SOCKS port on loopback before the engine runs, so the engine's
         // own port check finds it taken.
         held = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(static_cast<uint16_t>(r.load().Settings.SocksPort));
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // ASSERT inside this void lambda returns only from the lambda; the row then goes on and
         // fails on its expected code instead.
         ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ASSERT_EQ(::listen(held, 1), 0);
       },
       "pa", "config.port_in_use", "hint.port_change", "dorv", "config",
       [](Rig& r, const fault::ErrorEntry& e) {
         const int port = r.load().Settings.SocksPort;
         // The message names the port. HintArgs carry the setting name and the exact address that
         // was taken.
         EXPECT_EQ(e.Message, base::Sprintf("port %d is already in use, so the SOCKS proxy cannot start", port));
         EXPECT_EQ(e.HintArgs, (std::vector<std::string>{"socks_port", "127.0.0.1:" + std::to_string(port)}));
         EXPECT_NE(e.Detail.find("address already in use"), std::string::npos) << e.Detail;
         // The port check happens before the core is launched, so the core never logs that it is
         // listening.
         EXPECT_FALSE(r.logHas("listening (socks"));  // the core never started
       }},
      {"core exits at once", [](Rig& r) { r.standin("XRAY_STANDIN_EXIT", "3"); }, "pa", "core.exited_immediately",
       "hint.core_last_lines", "xray", "core",
       [](Rig& r, const fault::ErrorEntry&) {
         // Waits 300 ms so that a late report from the supervisor would have time to reach the
         // journal. The early exit must be journalled once, as core.exited_immediately, and never
         // again as core.exited.
         usleep(300000);
         for (const auto& j : r.log->Errors()) EXPECT_NE(j.Code, "core.exited") << "the exit was reported twice";
       }},
      {"core never listens",
       [](Rig& r) {
         r.standin("XRAY_STANDIN_NO_LISTEN", "1");
         // Shortens the listening wait to 1500 ms. The row then fails quickly, and Args show that
         // wait as "1.5s".
         r.deps.coreWait = std::chrono::milliseconds(1500);
       },
       "pa", "core.not_listening", "hint.core_no_port", "xray", "core",
       [](Rig& r, const fault::ErrorEntry& e) {
         // Args hold the SOCKS port and the wait, formatted as "1.5s" from 1500 ms.
         EXPECT_EQ(e.Args, (std::vector<std::string>{std::to_string(r.load().Settings.SocksPort), "1.5s"}));
       }},
      {"no data", [](Rig& r) { r.deps.reachTargets = {"127.0.0.1:" + std::to_string(test::FreePort())}; }, "pa",
       "core.no_data", "hint.check_credentials", "xray", "core"},
      {"no tunnel support in mixed mode",
       [](Rig& r) {
         // With no tunnel factory, mixed mode cannot start the tunnel it needs for UDP, so the
         // failure falls under step "tunnel".
         r.deps.newTun = nullptr;
         r.edit([](config::Data& d) { d.Settings.Mode = config::Mode::Mixed; });
       },
       "pa", "tunnel.start", "hint.tun_hev", "dorv", "tunnel"},
      {"tunnel device missing",
       [](Rig& r) {
         // The tunnel's start fails with the code tun.no_device; the engine keeps that code and
         // adds hint.tun_kmod.
         r.tun->startErr =
             fault::Tagf("tun.no_device", fault::TagArgs{"/dev/net/tun"}, "%s does not exist, so this", "/dev/net/tun");
         r.edit([](config::Data& d) { d.Settings.Mode = config::Mode::Tun; });
       },
       "pa", "tun.no_device", "hint.tun_kmod", "dorv", "tunnel",
       [](Rig& r, const fault::ErrorEntry& e) {
         // Detail carries the tunnel's own output lines, joined with newlines.
         EXPECT_EQ(e.Detail, "tunnel line one\ntunnel line two");
         // The tunnel that failed to start is still stopped once during teardown.
         EXPECT_EQ(r.tun->stops, 1);
       }},
      {"firewall zone drops tun traffic",
       [](Rig& r) {
         // In tun mode a zone warning is a failure. The same kind of warning only gets logged in
         // mixed mode (see the next test).
         r.tun->zoneWarning = "the firewall has no rule for dorv0";
         r.edit([](config::Data& d) { d.Settings.Mode = config::Mode::Tun; });
       },
       "pa", "tunnel.firewall_drops", "hint.tunnel_firewall", "dorv", "tunnel",
       [](Rig& r, const fault::ErrorEntry& e) {
         EXPECT_EQ(e.Detail, "the firewall has no rule for dorv0");
         // The tunnel came up and carried traffic before the zone check failed the connect.
         EXPECT_TRUE(r.logHas("dorv0 up, carrying all traffic"));
       }},
      {"no firewall", [](Rig& r) { r.firewallErr = base::Tagf("fw.none_found", "no supported firewall found"); }, "pa",
       "fw.none_found", "hint.fw_install_tools", "dorv", "firewall"},
      {"rules refused", [](Rig& r) { r.fw->applyErr = base::Error::New("nft -f -: Error: syntax error"); }, "pa",
       "fw.apply", "hint.fw_rolled_back", "dorv", "firewall",
       [](Rig& r, const fault::ErrorEntry& e) {
         // The backend's error text is prefixed with the action and the backend name.
         EXPECT_EQ(e.Message, "apply capture rules with nftables: nft -f -: Error: syntax error");
         EXPECT_EQ(r.fw->reverts, 1);  // the teardown asks the backend to revert
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per row, so held ports, edits and the core's environment from one row never reach
    // the next.
    Rig rig;
    if (c.setup) c.setup(rig);
    Engine& e = rig.engine();
    base::Error err = e.Connect(c.target);
    ASSERT_TRUE(err);
    // Every connect failure is expected to come back as a fault::stepError; As returns nullptr
    // otherwise.
    auto* se = base::As<fault::stepError>(err);
    ASSERT_NE(se, nullptr) << err.Message();
    auto journal = rig.log->Errors();
    // Exactly one journal entry: each failure is reported once, including failures that trigger
    // teardown.
    ASSERT_EQ(journal.size(), 1u) << rig.logText();
    EXPECT_EQ(journal[0].Code, c.code) << journal[0].Message;
    EXPECT_EQ(journal[0].HintCode, c.hintCode);
    EXPECT_EQ(journal[0].Source.value, c.source);
    EXPECT_EQ(journal[0].Step.value, c.step);
    // The journal message is the same text the caller receives.
    EXPECT_EQ(journal[0].Message, err.Message());
    ASSERT_TRUE(rig.log->LastError());
    EXPECT_EQ(rig.log->LastError()->Code, c.code);
    if (c.check) c.check(rig, journal[0]);
    Status s = e.Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.CoreRunning);
    EXPECT_TRUE(rig.coreLeft().empty());
    EXPECT_FALSE(rig.fw->installed);
    EXPECT_FALSE(rig.load().Settings.Enabled);  // a failed connect stores nothing
    // Frees the SOCKS port for the rows that follow.
    if (held >= 0) {
      ::close(held);
      held = -1;
    }
  }
}

TEST(Engine, MixedModeCarriesUDPThroughTheTunnelAndOnlyWarnsAboutZones) {
  Rig rig;
  // The same kind of zone warning that fails tun mode; in mixed mode the connect must still
  // succeed.
  rig.tun->zoneWarning = "firewall zone \"dorv\" carries dorv0 but does not masquerade";
  rig.edit([](config::Data& d) { d.Settings.Mode = config::Mode::Mixed; });
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  // Mixed mode asks the tunnel to carry UDP only; TCP stays with the redirect rules.
  EXPECT_EQ(rig.tun->scope, TunScope::UDPOnly);
  EXPECT_TRUE(rig.logHas("dorv0 up, carrying UDP only"));
  EXPECT_TRUE(rig.logHas("does not masquerade"));
  EXPECT_TRUE(e.Status().TunRunning);
  ASSERT_FALSE(e.Disconnect());
  // Disconnect stops the tunnel exactly once.
  EXPECT_EQ(rig.tun->stops, 1);
  EXPECT_FALSE(e.Status().TunRunning);
}

TEST(Engine, FailedSwitchPutsThePreviousConnectionBack) {
  Rig rig;
  // Giving pb network "ws" lets the "net:ws" rejection below hit pb's configuration alone.
  rig.edit([](config::Data& d) { d.Profiles[1].Network = "ws"; });
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  rig.standin("XRAY_STANDIN_REJECT", "net:ws");  // the core refuses pb's configuration only

  base::Error err = e.Connect("pb");
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<fault::stepError>(err)->code, "config.rejected");
  // The failed switch restores pa as the active target with its core running.
  EXPECT_EQ(e.ActiveTarget(), "pa");
  EXPECT_TRUE(e.Status().CoreRunning);
  // The restored connection must carry data again.
  EXPECT_FALSE(carries(rig)) << "the previous connection carries no traffic";
  EXPECT_EQ(rig.load().Settings.Active, "pa");
  ASSERT_TRUE(rig.log->LastError());
  EXPECT_EQ(rig.log->LastError()->Code, "config.rejected");  // the status still says why the switch failed
  EXPECT_TRUE(rig.logHas("could not switch to pb, so putting the previous connection back"));
  EXPECT_TRUE(rig.logHas("still connected to the previous server; the switch to pb did not happen")) << rig.logText();
  // Only the restored core is running; the core attempt for pb left nothing behind.
  EXPECT_EQ(rig.coreLeft().size(), 1u);

  // A switch to a target that names nothing also falls back.
  ASSERT_TRUE(e.Connect("nope"));
  // Connect("nope") fails with config.no_target but still goes back to pa.
  EXPECT_EQ(e.ActiveTarget(), "pa");

  // Reconnecting the same target that now fails: no fall-back, disconnected.
  rig.standin("XRAY_STANDIN_REJECT", "all");
  // With pa itself rejected there is no different connection to return to, so the engine ends up
  // disconnected.
  ASSERT_TRUE(e.Connect("pa"));
  EXPECT_FALSE(e.Status().Connected);
  // Still two messages, from the pb and "nope" switches; reconnecting the same target adds no
  // fall-back.
  EXPECT_EQ(rig.logCount("putting the previous connection back"), 2);
  // After the failed reconnect no core process is left running.
  EXPECT_TRUE(rig.coreLeft().empty());
}

TEST(Engine, GroupsConnectWithTheMembersThatExist) {
  Rig rig;
  rig.edit([](config::Data& d) {
    d.Profiles.push_back(enginetest::standinProfile("pc"));
    config::Group g;
    g.ID = "pa";  // the same id as a profile: the group wins
    g.Name = "Pool";
    g.Strategy = "roundRobin";
    // "gone" names no profile, so it is skipped and 2 of the 3 members remain.
    g.Members = {"pa", "gone", "pc"};
    g.Normalize();
    d.Groups = {g};
  });
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  Status s = e.Status();
  EXPECT_EQ(s.TargetKind, "group");
  EXPECT_EQ(s.ProfileName, "Pool");
  EXPECT_EQ(s.GroupStrategy, "roundRobin");
  EXPECT_EQ(s.GroupMembers, 2);
  // The skip is counted against the group's full member list: 1 of 3.
  EXPECT_TRUE(rig.logHas("group Pool: 1 of 3 members no longer exist and were skipped"));
  EXPECT_TRUE(rig.logHas("connected to group Pool (2 servers, "));
  EXPECT_TRUE(rig.logHas("strategy roundRobin does not check health"));
  EXPECT_EQ(rig.load().Settings.ActiveKind, "group");

  // Reload reconnects the group with the configuration read afresh.
  rig.edit([](config::Data& d) { d.Groups[0].Members = {"pc"}; });
  // Reload reads the configuration afresh and reconnects the group, now with pc as its only
  // member.
  ASSERT_FALSE(e.Reload()) << rig.logText();
  EXPECT_EQ(e.Status().GroupMembers, 1);
}

// The statistics tasks' clock: every wait is held until the test lets one pass,
// and each pass moves the time on by what was waited.
class GateClock : public TaskClock {
 public:
  // Returns the fake time, which moves only when a wait is let through.
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Blocks until Let has opened a pass or stop is requested. condition_variable_any::wait with a
  // stop_token returns the predicate's value, so a stop with no pass returns false and the task
  // ends. Each pass uses up one opening and advances now_ by the waited d.
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, stop, [&] { return open_ > 0; })) return false;
    --open_;
    now_ += d;
    return true;
  }
  // Openings add up: Let(2) lets two later waits through, even if no task is waiting yet.
  void Let(int n) {
    std::lock_guard l(mu_);
    open_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int open_ = 0;
  // Starts at the real wall-clock time, so sample timestamps look current.
  TimePoint now_ = std::chrono::system_clock::now();
};

// Polls cond every 20 ms for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  // 500 tries × 20 ms is about 10 s; cond is checked once more after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    ::usleep(20000);
  }
  return cond();
}

// The counters the core reports (private destinations go direct, so the loopback
// data check moves none of the proxy's; the lab test counts real ones).
TEST(Engine, TrafficCountersBecomeRatesAndHistoryWhileConnected) {
  GateClock clock;  // outlives the engine's tasks
  Rig rig;
  // The engine's statistics tasks wait on this clock instead of real time.
  rig.deps.statsClock = &clock;
  std::mutex mu;
  core::Traffic counters;
  std::string asked;
  int calls = 0;
  auto called = [&] {
    std::lock_guard l(mu);
    return calls;
  };
  // Runs on the engine's polling thread, hence the lock. It records the program and port it was
  // asked for and counts calls; a negative Uplink makes the poll fail.
  rig.deps.queryStats = [&](const std::string& program, int port) -> base::Result<core::Traffic> {
    std::lock_guard l(mu);
    ++calls;
    asked = program + " " + std::to_string(port);
    if (counters.Uplink < 0) return base::Error::New("the core did not answer");
    return counters;
  };
  auto report = [&](std::int64_t up, std::int64_t down) {
    std::lock_guard l(mu);
    counters.Uplink = up;
    counters.Downlink = down;
  };
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();

  // The first poll comes one interval after the connect; it has no rate yet.
  EXPECT_TRUE(e.Traffic().Samples.empty());
  // Sets the counters before the pass, so the first poll sees 1000 up and 5000 down.
  report(1000, 5000);
  clock.Let(1);
  ASSERT_TRUE(eventually([&] { return e.Traffic().Samples.size() == 1; }));
  EXPECT_EQ(asked, rig.load().Settings.XrayBin + " " + std::to_string(rig.load().Settings.StatsPort));
  Sample first = e.Traffic().Samples[0];
  EXPECT_EQ(first.Uplink, 1000);
  // One sample has nothing before it, so its rate is 0.
  EXPECT_EQ(first.UplinkRate, 0);

  // A tick the core does not answer is skipped; the next rate spans both intervals.
  report(-1, 0);
  clock.Let(1);
  // Waits until the failing poll has really happened. Changing the counters earlier could let that
  // poll read 9000/45000.
  ASSERT_TRUE(eventually([&] { return called() == 2; }));
  report(9000, 45000);
  clock.Let(1);
  ASSERT_TRUE(eventually([&] { return e.Traffic().Samples.size() == 2; }));
  TrafficReport r = e.Traffic();
  EXPECT_TRUE(r.Connected);
  // Two passes advanced the clock, giving a gap of 4. The rate divides the change in the counters
  // by that gap: (9000−1000)/4 = 2000 up and (45000−5000)/4 = 10000 down.
  EXPECT_EQ(r.Samples[1].At - first.At, 4);
  EXPECT_EQ(r.Samples[1].UplinkRate, 2000);
  EXPECT_EQ(r.Samples[1].DownlinkRate, 10000);
  EXPECT_EQ(r.PeakDown, 10000);
  // Stats holds the latest totals followed by the latest rates.
  EXPECT_EQ(e.Status().Stats, (Stats{9000, 45000, 2000, 10000}));

  // A disconnect stops and joins the tasks; the report keeps the last connection's samples.
  ASSERT_FALSE(e.Disconnect());
  r = e.Traffic();
  EXPECT_FALSE(r.Connected);
  EXPECT_EQ(r.Samples.size(), 2u);
  // While disconnected, Status reports zeroed Stats even though the report keeps the old samples.
  EXPECT_EQ(e.Status().Stats, Stats{});
  // A new connection starts with an empty history and its first poll has no rate.
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  // A new connect clears the previous connection's samples.
  EXPECT_TRUE(e.Traffic().Samples.empty());
  report(9500, 45000);
  clock.Let(1);
  ASSERT_TRUE(eventually([&] { return e.Traffic().Samples.size() == 1; }));
  EXPECT_EQ(e.Traffic().Samples[0].UplinkRate, 0);
}

TEST(Engine, GroupUsageNamesTheBalancersChoiceAndEachMembersLatency) {
  GateClock clock;  // outlives the engine's tasks
  Rig rig;
  rig.deps.statsClock = &clock;
  // Takes the port number after the last colon of the target's address.
  const int open = std::stoi(rig.target.addr().substr(rig.target.addr().rfind(':') + 1));
  rig.edit([&](config::Data& d) {
    d.Profiles[0].Port = test::FreePort();  // nothing listens there
    // pb points at the reachable target, so only pb can be measured.
    d.Profiles[1].Port = open;
    config::Group g;
    g.ID = "g1";
    g.Name = "Pool";
    g.Strategy = "leastPing";
    g.Members = {"pa", "pb"};
    g.Normalize();
    d.Groups = {g};
  });
  // The core is told to report "proxy-1" as the balancer's choice; the test expects it to appear
  // as Rank 1 on pb, the second member.
  rig.standin("XRAY_STANDIN_PICK", "proxy-1");
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("g1")) << rig.logText();
  // The member task asks the core and measures once right away, before its first wait.
  ASSERT_TRUE(eventually([&] {
    Status s = e.Status();
    // Waits until both the core's choice and the failed measurement of pa have arrived.
    return s.GroupUsage.size() == 2 && s.GroupUsage[1].Rank == 1 && s.GroupUsage[0].Unreachable;
  })) << base::ToJSON(e.Status()).dump();
  Status s = e.Status();
  EXPECT_EQ(s.GroupUsage[0].ProfileID, "pa");
  EXPECT_FALSE(s.GroupUsage[0].Live);
  EXPECT_EQ(s.GroupUsage[0].LatencyMS, 0);
  EXPECT_TRUE(s.GroupUsage[1].Live);
  // A measured member reports a latency of at least 1 ms.
  EXPECT_GE(s.GroupUsage[1].LatencyMS, 1);
  EXPECT_FALSE(s.GroupUsage[1].Unreachable);
  // GroupLive lists the display names of the members that are live.
  EXPECT_EQ(s.GroupLive, (std::vector<std::string>{"Server pb"}));
  ASSERT_FALSE(e.Disconnect());
  // Disconnect clears the per-member usage.
  EXPECT_TRUE(e.Status().GroupUsage.empty());
}

TEST(Engine, ConfigChangedFollowsWhatTheConnectionIsMadeOf) {
  Rig rig;
  Engine& e = rig.engine();
  EXPECT_FALSE(e.ConfigChanged());  // not connected
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  EXPECT_FALSE(e.ConfigChanged());

  struct Change {
    const char* name;
    std::function<void(config::Data&)> edit;
    bool changed;
  };
  // Changes to things the connection is not built from (auto_connect, api_port, a profile it does
  // not use) must not count; portal_port, the connected profile and the rules must.
  const std::vector<Change> changes = {
      {"auto_connect", [](config::Data& d) { d.Settings.AutoConnect = !d.Settings.AutoConnect; }, false},
      {"api_port", [](config::Data& d) { d.Settings.APIPort = 9999; }, false},
      {"another profile", [](config::Data& d) { d.Profiles[1].Name = "renamed"; }, false},
      {"portal_port", [](config::Data& d) { d.Settings.PortalPort = 8081; }, true},
      {"the connected profile", [](config::Data& d) { d.Profiles[0].Name = "renamed"; }, true},
      {"a rule",
       [](config::Data& d) {
         config::Rule r;
         r.ID = "r1";
         r.Enabled = true;
         d.Rules = {r};
       },
       true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Each row starts from the configuration as it was at connect time. Saving that configuration
    // back must clear the change again, so the check compares contents rather than counting edits.
    const config::Data saved = rig.load();
    rig.edit(c.edit);
    EXPECT_EQ(e.ConfigChanged(), c.changed);
    ASSERT_FALSE(rig.store.Save(saved));
    EXPECT_FALSE(e.ConfigChanged());
  }
}

TEST(Engine, ReapplyFirewallOnlyWhenTheRulesWereFlushed) {
  Rig rig;
  Engine& e = rig.engine();
  EXPECT_FALSE(e.ReapplyFirewall());  // not connected: nothing
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  // Records the log length so the no-op reapply below can be shown to log nothing.
  const size_t lines = rig.log->Entries().size();
  EXPECT_FALSE(e.ReapplyFirewall());
  // The rules are still installed, so nothing is applied beyond the original connect.
  EXPECT_EQ(rig.fw->applies, 1);
  EXPECT_EQ(rig.log->Entries().size(), lines);  // still installed: nothing logged

  rig.fw->installed = false;  // a firewall reload flushed them
  EXPECT_FALSE(e.ReapplyFirewall());
  EXPECT_EQ(rig.fw->applies, 2);
  EXPECT_TRUE(rig.logHas("capture rules were flushed by a firewall reload; reapplying"));

  rig.fw->installed = false;
  // The next reapply fails; it is reported as fw.reapply with hint.fw_reconnect.
  rig.fw->applyErr = base::Error::New("nft -f -: Error: Could not process rule");
  base::Error err = e.ReapplyFirewall();
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<fault::stepError>(err)->code, "fw.reapply");
  EXPECT_EQ(rig.log->LastError()->HintCode, "hint.fw_reconnect");
  EXPECT_TRUE(e.Status().Connected);  // the connection is not torn down
}

TEST(Engine, CoreThatDiesAfterConnectingIsJournalled) {
  Rig rig;
  // Tells the core to exit on its own some time after it has started listening.
  rig.standin("XRAY_STANDIN_EXIT_AFTER", "1");
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  bool seen = false;
  // Polls the journal every 100 ms, for up to 50 tries, for the supervisor's core.exited entry.
  for (int i = 0; i < 50 && !seen; ++i) {
    usleep(100000);
    for (const auto& j : rig.log->Errors()) seen = seen || j.Code == "core.exited";
  }
  ASSERT_TRUE(seen) << rig.logText();
  auto last = rig.log->LastError();
  EXPECT_EQ(last->HintCode, "hint.core_restarting");
  // The message carries the core's exit status as reported by the wait.
  EXPECT_EQ(last->Message, "core exited: exit status 1");
  EXPECT_TRUE(e.Status().Connected);  // the supervisor restarts it; the connection stays
  ASSERT_FALSE(e.Disconnect());
  EXPECT_TRUE(rig.coreLeft().empty());
}

TEST(Engine, ClearStaleStateRemovesAnEarlierRunsLeftovers) {
  Rig rig;
  // An earlier run's core: the stand-in started on this rig's xray.json, then orphaned.
  Engine& first = rig.engine();
  ASSERT_FALSE(first.Connect("pa")) << rig.logText();
  ASSERT_EQ(rig.coreLeft().size(), 1u);
  const std::string cfg = rig.xrayJSON();
  ASSERT_FALSE(first.Disconnect());
  // Starts the core again outside any engine, on the same configuration path, as a process left
  // over from an earlier run.
  pid_t orphan = ::fork();
  if (orphan == 0) {
    ::execl(enginetest::standinCore().c_str(), "xray", "run", "-c", cfg.c_str(), nullptr);
    // Reached only if exec fails. _exit leaves the child without running the test process's exit
    // handlers.
    _exit(127);
  }
  // Gives the orphan time to start before the next engine looks for it.
  usleep(200000);
  rig.fw->installed = true;  // the rules are still there
  rig.tun->stale = true;

  // The same rig plays the next run.
  rig.eng.reset();
  Engine& next = rig.engine();
  next.ClearStaleState();
  int status = 0;
  // This test process is the orphan's parent, so it must reap the killed child itself; waitpid
  // returning the pid shows it ended.
  EXPECT_EQ(::waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(rig.coreLeft().empty());
  EXPECT_FALSE(rig.fw->installed);
  // The leftover core is found through its configuration path, which the log names along with the
  // pid.
  EXPECT_TRUE(rig.logHas(base::Sprintf("killing process %d left over from a previous run (%s)", orphan, cfg)));
  EXPECT_TRUE(rig.logHas("removed capture rules left behind by a previous run that did not shut down cleanly"));
  EXPECT_TRUE(rig.logHas("removed TUN routes and the dorv0 device left behind by a previous run"));
}

TEST(Engine, HostileSettingsReachNothingUnchecked) {
  Rig rig;
  rig.edit([](config::Data& d) {
    // Values containing rule-set and shell syntax; they must reach the plan as data, never as
    // commands.
    d.Settings.BypassIP = {"10.0.0.0/8; flush ruleset", "$(reboot)"};
    d.Profiles[0].Name = "evil\" `$(reboot)`;";
  });
  Engine& e = rig.engine();
  // The recording firewall takes any plan, so the check is the real one the
  // backends run before they write a rule set.
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  ASSERT_EQ(rig.fw->plans.size(), 1u);
  // Plan::Check rejects the bad bypass_ip values, so no backend would write them.
  base::Error bad = rig.fw->plans[0].Check();
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("bypass_ip"), std::string::npos) << bad.Message();
  EXPECT_EQ(e.Status().ProfileName, "evil\" `$(reboot)`;");  // carried as inert text
}

}  // namespace
}  // namespace dorv::engine
