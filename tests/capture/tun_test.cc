// The tunnel controller against a recording runner and fixture files: the
// configuration it writes, the commands it runs and in what order, what it puts
// back, and the firewall-zone checks.
#include "capture/tun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "capture/backend.h"
#include "support/fakerunner.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

config::Settings Defaults() {
  config::Settings s = config::DefaultSettings();
  s.Normalize();
  return s;
}

// HevYAML is compared as exact text, so any change in key order, spacing or quoting shows up here;
// the two scopes share every line but the read-write timeout.
TEST(TunConfig, WrittenLineForLine) {
  const std::string mixed =
      "tunnel:\n"
      "  name: dorv0\n"
      "  mtu: 8500\n"
      "  multi-queue: false\n"
      "  ipv4: 198.18.0.1\n"
      "\n"
      "socks5:\n"
      "  port: 10808\n"
      "  address: 127.0.0.1\n"
      "  udp: 'udp'\n"
      "  pipeline: false\n"
      "\n"
      "misc:\n"
      "  task-stack-size: 86016\n"
      "  read-write-timeout: 600000\n"
      "  log-file: stderr\n"
      "  log-level: warn\n"
      "  limit-nofile: 65535\n";
  // With the default settings the UDP-only scope yields a read-write timeout of 600000.
  EXPECT_EQ(HevYAML(Defaults(), Scope::UDPOnly), mixed);
  std::string all = mixed;
  // The all-traffic text is the same text with 600000 swapped for 14400000; the swap touches only
  // the first match, which is the timeout line.
  all.replace(all.find("600000"), 6, "14400000");
  EXPECT_EQ(HevYAML(Defaults(), Scope::All), all);

  // Level names map without regard to case ("DEBUG" to debug), "warning" shortens to warn, "None"
  // becomes error, and an empty level falls back to warn.
  for (auto [level, want] : std::vector<std::pair<std::string, std::string>>{{"DEBUG", "debug"},
                                                                             {"info", "info"},
                                                                             {"error", "error"},
                                                                             {"None", "error"},
                                                                             {"warning", "warn"},
                                                                             {"", "warn"}}) {
    config::Settings s = Defaults();
    s.LogLevel = level;
    EXPECT_TRUE(base::Contains(HevYAML(s, Scope::All), "  log-level: " + want + "\n")) << level;
  }
  EXPECT_STREQ(ScopeName(Scope::UDPOnly), "UDP only");
  EXPECT_STREQ(ScopeName(Scope::All), "all traffic");
}

TEST(TunConfig, MaskToPrefix) {
  for (auto [mask, want] : std::vector<std::pair<std::string, int>>{{"255.255.255.0", 24},
                                                                    {"255.0.255.0", 24},
                                                                    {"255.255.0.0", 16},
                                                                    {"255.255.255.255", 32},
                                                                    {"0.0.0.0", 24},
                                                                    {"junk", 24}})
    EXPECT_EQ(MaskToPrefix(mask), want) << mask;
}

// A fixture for Start: a device node that is a plain file, an interface list the
// test controls, rp_filter files in a directory of its own, a program that just
// waits, and a runner that records every command. Its `ip` reads batches like
// iproute2's, or turns them down like BusyBox's.
struct Rig {
  // Holds the device node, the rp_filter tree, the program, and later the run directory the
  // settings point at.
  TempDir dir;
  dorv::test::FakeRunner runner;
  // Guards every field below, because the runner and the interface list may be called from the
  // thread that runs the program as well as from the test.
  std::mutex mu;
  // Whether the interface list reports dorv0; it is read at each call, so a test may change it
  // after building the Tun.
  bool deviceUp = true;
  // False makes the batch form fail with a usage message, as a BusyBox `ip` would, and records
  // none of its lines.
  bool batches = true;
  // Addresses the interface list reports on dorv0; one already there should keep Start from adding
  // it.
  std::vector<std::string> deviceAddrs;
  std::map<std::string, int> leftoverRules;  // "pref 100" -> rules of it that a delete finds
  std::map<std::string, int> failFrom;       // command prefix -> fail from this call on (0: always)
  // Counts calls per failFrom prefix; a call fails once the count before it reaches the prefix's
  // start value.
  std::map<std::string, int> seen;
  std::vector<std::string> commands;  // every `ip` command, batched or run alone

  Rig() {
    // A plain file is enough for the device node to exist and open.
    WriteText(dir / "tun", "");
    ::mkdir((dir / "conf").c_str(), 0755);
    // rp_filter starts at 2 for "all" and 1 for dorv0, two values unlike the 0 Start writes, so
    // both the change and its undoing can be seen.
    for (auto [iface, v] : {std::pair{"all", "2"}, std::pair{"dorv0", "1"}}) {
      ::mkdir((dir / "conf/" + iface).c_str(), 0755);
      WriteText(dir / "conf/" + iface + "/rp_filter", std::string(v) + "\n");
    }
    // The script writes its pid beside itself, prints "started" and its first argument, then
    // becomes a 30-second sleep, so it stays alive until it is stopped or killed.
    WriteText(dir / "prog", "#!/bin/sh\necho $$ >\"$(dirname \"$0\")/pid\"\necho started \"$1\"\nexec sleep 30\n");
    ::chmod((dir / "prog").c_str(), 0755);
    // Answers every command that has no fixed answer registered through On.
    runner.fallback = [this](const base::ExecRequest& r) -> base::Result<base::ExecResult> {
      std::lock_guard l(mu);
      const std::string failure = "RTNETLINK answers: No such file or directory\n";
      base::ExecResult res;
      // A batch is read line by line like `ip -force -batch -`: blank lines are skipped, each line
      // is checked as "ip " plus the line, and a failure adds the RTNETLINK text and its line
      // number while the rest still run; any failure makes the status 1.
      if (r.program == "ip" && r.args == std::vector<std::string>{"-force", "-batch", "-"}) {
        if (!batches) {
          res.status = 1;
          res.err = res.combined = "ip: invalid option -- 'force'\nUsage: ip [OPTIONS] address|route|link|rule ...\n";
          return res;
        }
        int n = 0;
        for (const auto& line : SplitLines(r.input)) {
          if (line.empty()) continue;
          n++;
          if (fails("ip " + line)) {
            res.status = 1;
            res.err += failure + "Command failed -:" + std::to_string(n) + "\n";
          }
        }
        res.combined = res.err;
        return res;
      }
      // A command run alone is checked as its program and arguments joined by spaces, and fails
      // with status 2 and the RTNETLINK text.
      std::string line = r.program;
      for (const auto& a : r.args) line += " " + a;
      if (fails(line)) {
        res.status = 2;
        res.combined = res.err = failure;
      }
      return res;
    };
  }

  // Records one command and tells whether it fails; a rule delete fails once it
  // finds nothing left. Called with mu held.
  bool fails(const std::string& line) {
    // Only `ip` commands are recorded, so firewall and rule-listing calls never show up in
    // commands.
    if (base::HasPrefix(line, "ip ")) commands.push_back(line);
    // With a start value of 0 the first matching call already fails; the first prefix that fails
    // decides, and later prefixes are not counted for that call.
    for (auto& [prefix, from] : failFrom)
      if (base::HasPrefix(line, prefix) && seen[prefix]++ >= from) return true;
    // "ip rule del " is 12 characters, so the key is the rest, such as "pref 100". A missing key
    // starts at 0, so a delete with nothing left fails, and every preference that was deleted ends
    // up in the map.
    if (base::HasPrefix(line, "ip rule del ")) {
      int& left = leftoverRules[line.substr(12)];
      if (left == 0) return true;
      left--;
    }
    return false;
  }

  // Returns a copy under the lock, so the caller can read it while the program's thread keeps
  // running.
  std::vector<std::string> ipCommands() {
    std::lock_guard l(mu);
    return commands;
  }

  // The loopback interface is always listed; dorv0 is listed only while deviceUp holds. No program
  // is ever found, so the firewall checks have no tool to ask.
  TunSystem sys() {
    TunSystem s;
    s.runner = &runner;
    s.deviceNode = dir / "tun";
    s.confDir = dir / "conf";
    s.interfaces = [this] {
      std::lock_guard l(mu);
      std::vector<Interface> out{{"lo", true, {"127.0.0.1/8"}}};
      if (deviceUp) out.push_back({"dorv0", false, deviceAddrs});
      return out;
    };
    s.hasProgram = [](const std::string&) { return false; };
    return s;
  }

  // Points the run directory and the tunnel program into the temporary directory.
  config::Settings settings() {
    config::Settings s = Defaults();
    s.RunDir = dir / "run";
    s.HevBin = dir / "prog";
    return s;
  }

  // Two LAN networks; each should get its own bypass rule at preference 90.
  Env env() {
    Env e;
    e.LANCIDRs = {"192.168.50.1/24", "10.9.0.1/16"};
    return e;
  }

  // Returns the file with its newline, so "0\n" means exactly 0 was written.
  std::string rp(const std::string& iface) { return ReadText(dir / "conf/" + iface + "/rp_filter"); }
};

// Waits up to two seconds for a condition the program brings about.
template <class F>
bool Eventually(F f) {
  // 200 tries 10 ms apart give the two seconds.
  for (int i = 0; i < 200; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (base::HasPrefix(l, prefix)) out.push_back(l);
  return out;
}

// The routing removal: each preference's delete as often as it runs, then the flush.
std::vector<std::string> Removal(int deletes) {
  std::vector<std::string> out;
  for (int pref : {90, 100, 190, 200})
    for (int i = 0; i < deletes; i++) out.push_back("ip rule del pref " + std::to_string(pref));
  out.push_back("ip route flush table 180");
  return out;
}

template <class... V>
std::vector<std::string> Concat(const V&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// How the recording runner shows the batch call: the program, its arguments, no input.
const std::string kBatch = "ip -force -batch -";

TEST(Tun, StartInstallsEverythingAndStopTakesItAway) {
  // With batches all of Start is one run of `ip`, and a repeated delete is sent in
  // full; without, each command runs alone and a delete stops at its first failure.
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    Rig rig;
    rig.batches = batches;
    Tun tun(rig.settings(), rig.env(), Scope::UDPOnly, rig.sys());
    std::vector<std::string> lines;
    std::mutex lm;
    tun.OnLog = [&](const std::string& l) {
      std::lock_guard g(lm);
      lines.push_back(l);
    };
    ASSERT_FALSE(tun.Start({" 203.0.113.5", "203.0.113.0/24", "192.168.50.1/24", ""}));
    EXPECT_TRUE(tun.Running());

    struct stat st {};
    ASSERT_EQ(::stat(tun.configPath().c_str(), &st), 0);
    // The configuration file is readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tun.configPath(), rig.dir / "run/hev.yaml");
    // The file holds exactly what HevYAML builds from the Tun's own settings for the chosen scope.
    EXPECT_EQ(ReadText(tun.configPath()), HevYAML(tun.Settings, Scope::UDPOnly));

    // With batches each stale-rule delete is sent the full 32 times, since a failing line does not
    // stop the batch; alone, the first delete finds nothing and ends that preference after one
    // try.
    const int deletes = batches ? 32 : 1;
    // Address, link up and MTU come first, then the stale routing is cleared, and only then are
    // the default route and the rules added.
    auto want = Concat(std::vector<std::string>{"ip addr add 198.18.0.1/16 dev dorv0", "ip link set dev dorv0 up",
                                                "ip link set dev dorv0 mtu 8500"},
                       Removal(deletes),
                       std::vector<std::string>{
                           "ip route add default dev dorv0 table 180",
                           "ip rule add fwmark 0x1e0 lookup main pref 100",
                           "ip rule add to 192.168.50.1/24 lookup main pref 90",
                           "ip rule add to 10.9.0.1/16 lookup main pref 90",
                           "ip rule add to 203.0.113.0/24 lookup main pref 90",
                           "ip rule add fwmark 0x1e2 lookup 180 pref 190",
                       });
    EXPECT_EQ(rig.ipCommands(), want);
    if (batches) {
      // The whole of Start is a single run of `ip`.
      EXPECT_EQ(rig.runner.CallLines(), std::vector<std::string>{kBatch});
    } else {
      // The refused batch is tried once, then each of its lines runs as its own command in the
      // same order.
      EXPECT_EQ(rig.runner.CallLines(), Concat(std::vector<std::string>{kBatch}, want));
    }

    // Both filters are switched off, and the values they had are kept as "interface value" lines
    // in the run directory.
    EXPECT_EQ(rig.rp("all"), "0\n");
    EXPECT_EQ(rig.rp("dorv0"), "0\n");
    EXPECT_EQ(ReadText(rig.dir / "run/rp_filter.saved"), "all 2\ndorv0 1\n");

    // The program's output reaches OnLog from another thread, so the test waits for its first line
    // under the log lock.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(lm);
      return !lines.empty();
    }));
    {
      std::lock_guard g(lm);
      // The program received the configuration path as its first argument.
      EXPECT_EQ(lines[0], "started " + rig.dir / "run/hev.yaml");
    }

    size_t runs = rig.runner.CallLines().size(), before = rig.ipCommands().size();
    // One rule is left at 100 and one at 190, so those deletes succeed once. Alone, 90 and 200
    // stop after one failing try while 100 and 190 take two; in a batch each still goes 32 times.
    rig.leftoverRules = {{"pref 100", 1}, {"pref 190", 1}};
    tun.Stop();
    EXPECT_FALSE(tun.Running());
    EXPECT_EQ(tun.process(), nullptr);
    auto after = rig.ipCommands();
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    std::vector<std::string> removal =
        batches ? Removal(32)
                : std::vector<std::string>{"ip rule del pref 90",     "ip rule del pref 100", "ip rule del pref 100",
                                           "ip rule del pref 190",    "ip rule del pref 190", "ip rule del pref 200",
                                           "ip route flush table 180"};
    EXPECT_EQ(after, Concat(removal, std::vector<std::string>{"ip link del dorv0"}));
    // Every counter ends at 0, so each leftover rule was removed and every preference was asked
    // for.
    EXPECT_EQ(rig.leftoverRules,
              (std::map<std::string, int>{{"pref 90", 0}, {"pref 100", 0}, {"pref 190", 0}, {"pref 200", 0}}));
    auto stopRuns = rig.runner.CallLines();
    stopRuns.erase(stopRuns.begin(), stopRuns.begin() + static_cast<long>(runs));
    if (batches) {
      // Stop sends the removal as one batch and deletes the link in a run of its own.
      EXPECT_EQ(stopRuns, (std::vector<std::string>{kBatch, "ip link del dorv0"}));
    } else {
      // Once batches were refused in Start, Stop sends each command alone and does not try a batch
      // again, so the runs equal the commands.
      EXPECT_EQ(stopRuns.size(), after.size()) << "asked for a batch again";
    }
    // Stop writes back the saved filter values and removes the saved file.
    EXPECT_EQ(rig.rp("all"), "2\n");
    EXPECT_EQ(rig.rp("dorv0"), "1\n");
    EXPECT_FALSE(base::PathExists(rig.dir / "run/rp_filter.saved"));
  }
}

TEST(Tun, StopAfterTheProgramDiedStillRemovesEverything) {
  Rig rig;
  // The address is already on the device, so Start should not add it again.
  rig.deviceAddrs = {"198.18.0.1/16"};  // the program set the address itself
  // "all" is already 0, so Start has nothing to write or save for it.
  WriteText(rig.dir / "conf/all/rp_filter", "0\n");
  Tun tun(rig.settings(), rig.env(), Scope::All, rig.sys());
  ASSERT_FALSE(tun.Start({}));
  EXPECT_TRUE(WithPrefix(rig.ipCommands(), "ip addr").empty());
  EXPECT_EQ(rig.rp("dorv0"), "0\n");
  // "all" was already off: nothing to write, nothing to put back.
  ASSERT_TRUE(Eventually([&] { return base::HasSuffix(ReadText(rig.dir / "pid"), "\n"); }));
  pid_t pid = std::stoi(ReadText(rig.dir / "pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gives the killed program time to exit before Stop runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t before = rig.runner.CallLines().size();
  // With no fallback every command fails to start, so the batch fails and each command is then
  // tried alone.
  rig.runner.fallback = nullptr;  // from here no command even starts: cleanup must not care
  tun.Stop();
  EXPECT_EQ(rig.rp("all"), "0\n");
  EXPECT_EQ(rig.rp("dorv0"), "1\n");
  EXPECT_FALSE(tun.Running());
  auto calls = rig.runner.CallLines();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  // Alone, each delete fails at once, so each preference is tried once before the flush and the
  // link delete.
  EXPECT_EQ(calls, Concat(std::vector<std::string>{kBatch}, Removal(1), std::vector<std::string>{"ip link del dorv0"}));
}

TEST(Tun, RuleRemovalRepeatsUpToALimit) {
  // Ten leftover rules of preference 100 go in one removal; of 40 at 190, 32 go.
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    Rig rig;
    rig.batches = batches;
    // The limit is 32 deletes per preference: all ten at 100 go, and 40 minus 32 leaves 8 at 190.
    rig.leftoverRules = {{"pref 100", 10}, {"pref 190", 40}};
    Tun tun(rig.settings(), rig.env(), Scope::All, rig.sys());
    // Set after the Tun is built, which works because the interface list is read at each call.
    rig.deviceUp = false;
    // The runner has no answer for the rule listing, so the listing is empty and nothing is
    // reported even though the removal runs.
    EXPECT_FALSE(tun.CleanStale());
    EXPECT_EQ(rig.leftoverRules["pref 100"], 0);
    EXPECT_EQ(rig.leftoverRules["pref 190"], 8);
    auto commands = rig.ipCommands();
    EXPECT_EQ(WithPrefix(commands, "ip rule del pref 190").size(), 32u);
    if (!batches) {
      EXPECT_EQ(WithPrefix(commands, "ip rule del pref 90").size(), 1u);
      // Alone, 100 takes ten successful deletes and one failing one, 11 in all; 90 has nothing and
      // takes a single try.
      EXPECT_EQ(WithPrefix(commands, "ip rule del pref 100").size(), 11u);
    }
    // The device delete comes after all of the routing removal.
    EXPECT_EQ(commands.back(), "ip link del dorv0");
  }
}

TEST(Tun, CleanStaleReportsLeftovers) {
  struct Case {
    const char* name;
    bool device;
    std::string rules;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing", false, "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n", false},
      {"device", true, "", true},
      {"tunnel rule", false, "0:\tfrom all lookup local\n190:\tfrom all fwmark 0x1e2 lookup 180\n", true},
      {"old rule", false, "200:\tfrom all fwmark 0x1e2 lookup 180\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.deviceUp = c.device;
    base::ExecResult show;
    show.out = show.combined = c.rules;
    // The listing is answered from the case; the batch still goes to the fallback.
    rig.runner.On("ip rule show", show);
    Tun tun(rig.settings(), rig.env(), Scope::All, rig.sys());
    EXPECT_EQ(tun.CleanStale(), c.want);
    // The removal and the device go in one run.
    std::vector<std::string> runs = {kBatch};
    // When the device is present, the rule listing is not asked for at all.
    if (!c.device) runs.insert(runs.begin(), "ip rule show");
    EXPECT_EQ(rig.runner.CallLines(), runs);
    // The full removal and the device delete go whatever the listing said.
    EXPECT_EQ(rig.ipCommands(), Concat(Removal(32), std::vector<std::string>{"ip link del dorv0"}));
  }
}

TEST(Tun, CleanStalePutsBackWhatAKilledRunReplaced) {
  Rig rig;
  rig.deviceUp = false;
  WriteText(rig.dir / "conf/all/rp_filter", "0\n");
  ::mkdir((rig.dir / "run").c_str(), 0755);
  // Of the three saved entries, "all 2" is written back, "dorv0 x" has no numeric value and dorv0
  // keeps its 1, and the file is removed afterwards.
  WriteText(rig.dir / "run/rp_filter.saved", "all 2\n../../etc 1\ndorv0 x\n");
  Tun tun(rig.settings(), rig.env(), Scope::All, rig.sys());
  // A saved file counts as a leftover even with no device and no tunnel rules.
  EXPECT_TRUE(tun.CleanStale());
  EXPECT_EQ(rig.rp("all"), "2\n");
  EXPECT_EQ(rig.rp("dorv0"), "1\n");
  EXPECT_FALSE(base::PathExists(rig.dir / "run/rp_filter.saved"));
  // A second call finds nothing, because the saved file is gone.
  EXPECT_FALSE(tun.CleanStale());
}

TEST(Tun, FailuresAfterTheProgramStartedLeaveNothing) {
  struct Case {
    const char* name;
    std::string failing;  // command prefix that fails
    bool device;
    std::string want;
  };
  // A failure reads as the step, the command and the `ip` output with its newline trimmed, joined
  // by ": ".
  const std::string said = ": RTNETLINK answers: No such file or directory";
  const std::vector<Case> cases = {
      {"no device", "", false, "tun device dorv0 did not appear"},
      {"link up", "ip link set dev dorv0 up", true, "bring up dorv0: ip link set dev dorv0 up" + said},
      {"default route", "ip route add", true, "tun default route: ip route add default dev dorv0 table 180" + said},
      {"core rule", "ip rule add fwmark 0x1e0", true,
       "core bypass rule: ip rule add fwmark 0x1e0 lookup main pref 100" + said},
      {"tunnel rule", "ip rule add fwmark 0x1e2", true,
       "tun policy rule: ip rule add fwmark 0x1e2 lookup 180 pref 190" + said},
  };
  for (bool batches : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batches ? ", batches" : ", one by one"));
      Rig rig;
      rig.batches = batches;
      rig.deviceUp = c.device;
      // A start value of 0 makes every call with this prefix fail.
      if (!c.failing.empty()) rig.failFrom[c.failing] = 0;
      TunSystem sys = rig.sys();
      // A short wait keeps the case with no device from taking long.
      sys.deviceWait = std::chrono::milliseconds(50);
      Tun tun(rig.settings(), rig.env(), Scope::All, sys);
      base::Error err = tun.Start({});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_FALSE(tun.Running());
      // Whatever failed, the filter values are put back.
      EXPECT_EQ(rig.rp("all"), "2\n");
      EXPECT_EQ(rig.rp("dorv0"), "1\n");
      auto commands = rig.ipCommands();
      // Cleanup always ends by deleting the link.
      EXPECT_EQ(commands.back(), "ip link del dorv0");
      // Whatever the list installed before or after the failure is removed again.
      if (c.device) {
        // Searching from the end finds the last time the failing command ran; the flush of table
        // 180 must come after it, so the routing removal ran after the failure.
        auto failed = std::find_if(commands.rbegin(), commands.rend(),
                                   [&](const std::string& l) { return base::HasPrefix(l, c.failing); });
        ASSERT_NE(failed, commands.rend());
        EXPECT_NE(std::find(commands.rbegin(), failed, "ip route flush table 180"), failed);
      } else {
        // When the device never appears, the link delete is the only `ip` command.
        EXPECT_EQ(commands, std::vector<std::string>{"ip link del dorv0"});
      }
      // Stop after a failed Start must do no harm.
      tun.Stop();
    }
}

// The device node is checked before any command runs, and each problem carries its own code.
TEST(Tun, DeviceNodeProblemsAreTagged) {
  Rig rig;
  struct Case {
    std::string node;
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/proc/no-such-dir/tun", "tun.no_device",
       "/proc/no-such-dir/tun does not exist, so this kernel has no tunnel device."},
      {rig.dir.path(), "tun.no_driver", rig.dir.path() + " is present but cannot be opened: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TunSystem sys = rig.sys();
    sys.deviceNode = c.node;
    Tun tun(rig.settings(), rig.env(), Scope::All, sys);
    base::Error err = tun.Start({});
    EXPECT_EQ(base::CodeOf(err), c.code);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.want)) << err.Message();
    EXPECT_EQ(tun.process(), nullptr);
    // No command runs when the node check fails.
    EXPECT_TRUE(rig.runner.CallLines().empty());
  }
}

// Each setting is checked before the run directory is made, any command runs or any filter is
// touched.
TEST(Tun, RefusesUnsafeSettingsBeforeDoingAnything) {
  struct Case {
    const char* name;
    void (*change)(config::Settings&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"newline in name", [](config::Settings& s) { s.TunName = "dorv0\nmtu: 1"; },
       "the tun_name setting \"dorv0\\nmtu: 1\" is not usable"},
      {"space in name", [](config::Settings& s) { s.TunName = "dorv 0"; }, "the tun_name setting"},
      {"name of 16 bytes", [](config::Settings& s) { s.TunName = "abcdefghijklmnop"; }, "the tun_name setting"},
      {"name read as an option", [](config::Settings& s) { s.TunName = "-dorv"; }, "the tun_name setting"},
      {"name leaving the directory", [](config::Settings& s) { s.TunName = ".."; }, "the tun_name setting"},
      {"address with a space", [](config::Settings& s) { s.TunAddr = "198.18.0.1 x"; }, "the tun_addr setting"},
      {"address 0.0.0.0", [](config::Settings& s) { s.TunAddr = "0.0.0.0"; }, "the tun_addr setting"},
      {"mask 33", [](config::Settings& s) { s.TunMask = "33"; }, "the tun_mask setting \"33\""},
      {"mask with a newline", [](config::Settings& s) { s.TunMask = "255.255.0.0\n"; }, "the tun_mask setting"},
      {"mtu 0", [](config::Settings& s) { s.TunMTU = 0; }, "the tun_mtu setting \"0\""},
      {"mtu 70000", [](config::Settings& s) { s.TunMTU = 70000; }, "the tun_mtu setting \"70000\""},
      {"port 0", [](config::Settings& s) { s.SocksPort = 0; }, "the socks_port setting"},
      {"mark without room", [](config::Settings& s) { s.FwMark = "0x7fffffff"; }, "the fwmark setting"},
      {"table 0", [](config::Settings& s) { s.RouteTable = 0; }, "the route_table setting \"0\""},
      {"table main", [](config::Settings& s) { s.RouteTable = 254; }, "the route_table setting \"254\""},
      {"table local", [](config::Settings& s) { s.RouteTable = 255; }, "the route_table setting"},
      {"table default", [](config::Settings& s) { s.RouteTable = 253; }, "the route_table setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    config::Settings s = rig.settings();
    c.change(s);
    Tun tun(s, rig.env(), Scope::All, rig.sys());
    base::Error err = tun.Start({});
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.want)) << err.Message();
    // The run directory is never created for a refused setting.
    EXPECT_FALSE(base::PathExists(rig.dir / "run"));
    EXPECT_TRUE(rig.runner.CallLines().empty());
    EXPECT_EQ(rig.rp("all"), "2\n");
  }
  // The defaults pass the same check that Start uses.
  EXPECT_FALSE(CheckTunSettings(Defaults()));
}

// The "fw4 check: " lead is dropped, the Error line is trimmed and set after a hint naming the
// file before its ":12:", and the "[!]" lines are only counted in a closing note.
TEST(Fw4Reason, ErrorsWarningsAndTheOffendingFile) {
  std::string reason = Fw4Reason(
      "fw4 check: [!] Section @rule[3] is disabled, ignoring\n"
      "  Error: /etc/config/firewall:12: syntax error  \n"
      "\n"
      "[!] Section @zone[4] has no name\n");
  EXPECT_EQ(reason,
            "the file it cannot parse is /etc/config/firewall — move it aside or fix it, then run: "
            "/etc/init.d/firewall restart\n\n"
            "Error: /etc/config/firewall:12: syntax error\n\n"
            "(fw4 also printed 2 warning(s) about sections it ignores, from other packages installed on this device. "
            "Those are not the cause and nothing needs doing about them.)");
  // With warnings but no Error line, the text comes back without its lead and its last newline.
  EXPECT_EQ(Fw4Reason("fw4 check: [!] a\n[!] b\n"), "[!] a\n[!] b");
  EXPECT_EQ(Fw4Reason("Bad thing happened"), "Bad thing happened");
  // Text over 600 bytes is cut to 600 and an ellipsis is added.
  std::string longText = Fw4Reason(std::string(700, 'x'));
  EXPECT_EQ(longText, std::string(600, 'x') + "…");
  // A cut never splits a character.
  std::string multi = "x";
  for (int i = 0; i < 400; i++) multi += "é";
  // "x" and 400 two-byte characters make 801 bytes; a cut at 600 would split one of them, so the
  // cut backs off to 599.
  EXPECT_EQ(Fw4Reason(multi), multi.substr(0, 599) + "…");
}

TEST(ZoneWarning, FromTheLiveRulesetOrTheFirewallConfiguration) {
  using Options = std::map<std::string, std::string>;  // "section.option" -> value
  const Options defaultZones = {
      {"@zone[0].name", "lan"},        {"@zone[0].network", "lan"}, {"@zone[1].name", "wan"},
      {"@zone[1].network", "wan"},     {"@zone[1].masq", "1"},      {"@zone[2].name", "dorv"},
      {"@zone[2].device", "dorv0"},    {"@zone[2].masq", "1"},      {"@forwarding[0].dest", "wan"},
      {"@forwarding[1].dest", "dorv"},
  };
  // An empty value removes the option, so a case can take an option away as well as change it.
  auto with = [&](Options o, std::vector<std::pair<std::string, std::string>> changes) {
    for (auto& [k, v] : changes) {
      if (v.empty())
        o.erase(k);
      else
        o[k] = v;
    }
    return o;
  };
  struct Case {
    const char* name;
    std::string nft, iptables;
    bool fw4, fw4Fails;
    Options options;
    std::string want;  // prefix; "" for no warning
  };
  const std::string noRule = "the firewall has no rule for dorv0, so every forwarded packet";
  const std::vector<Case> cases = {
      {"nft names the device", "table inet fw4 {\n oifname \"dorv0\" accept\n}\n", "", true, true, {}, ""},
      {"iptables names the device", "", "-A forwarding_rule -o dorv0 -j ACCEPT\n", false, false, {}, ""},
      {"listing without it", "table inet fw4 {\n}\n", "", false, false, defaultZones, noRule},
      {"fw4 check passes", "table inet fw4 {\n}\n", "", true, false, {}, noRule},
      {"fw4 check fails",
       "table inet fw4 {\n}\n",
       "",
       true,
       true,
       {},
       "the firewall cannot build its ruleset, so no zone — including the one dorv0 needs — can ever be installed"},
      {"no firewall configuration", "", "", false, false, {}, ""},
      {"zone with masquerading and a forwarding", "", "", false, false, defaultZones, ""},
      {"zone by network", "", "", false, false,
       with(defaultZones, {{"@zone[2].device", ""}, {"@zone[2].network", "lan dorv0"}}), ""},
      {"no zone", "", "", false, false, with(defaultZones, {{"@zone[2].device", "tun9"}}),
       "TUN device \"dorv0\" is not in any firewall zone"},
      {"zone after a gap is not looked at", "", "", false, false, with(defaultZones, {{"@zone[1].name", ""}}),
       "TUN device \"dorv0\" is not in any firewall zone"},
      {"no masquerading", "", "", false, false, with(defaultZones, {{"@zone[2].masq", "0"}}),
       "firewall zone \"dorv\" carries dorv0 but does not masquerade, so replies cannot come back. Fix it with: "
       "uci set firewall.dorv.masq=1;"},
      {"no forwarding", "", "", false, false, with(defaultZones, {{"@forwarding[1].dest", ""}}),
       "no firewall rule allows forwarding into zone \"dorv\", so LAN clients have no internet"},
      {"forwarding after a gap", "", "", false, false, with(defaultZones, {{"@forwarding[0].dest", ""}}),
       "no firewall rule allows forwarding into zone \"dorv\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    base::ExecResult nft, ipt, fw4;
    nft.out = nft.combined = c.nft;
    ipt.out = ipt.combined = c.iptables;
    if (c.fw4Fails) {
      fw4.status = 1;
      fw4.combined = "Error: /etc/config/firewall:3: bad\n";
    }
    rig.runner.On("nft list ruleset", nft);
    rig.runner.On("iptables-save", ipt);
    rig.runner.On("fw4 check", fw4);
    TunSystem sys = rig.sys();
    // Only fw4 can be found, and only in cases that ask for it.
    sys.hasProgram = [&](const std::string& p) { return p == "fw4" && c.fw4; };
    Tun tun(rig.settings(), rig.env(), Scope::All, sys);
    bool askedUCI = false;
    // Options are looked up as "section.option" in the case's map; a missing one reads as an empty
    // string, as it would from an unset option.
    std::string got = tun.ZoneWarning([&](const std::string& cfg, const std::string& sec, const std::string& opt) {
      EXPECT_EQ(cfg, "firewall");
      askedUCI = true;
      auto it = c.options.find(sec + "." + opt);
      return it == c.options.end() ? std::string() : it->second;
    });
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << got;
    }
    // When a listing answered, the configuration must not be read.
    if (!c.nft.empty() || !c.iptables.empty()) {
      EXPECT_FALSE(askedUCI);
    }
  }
}

}  // namespace
}  // namespace dorv::capture
