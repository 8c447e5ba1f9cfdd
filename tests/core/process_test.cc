/*
 * Tests a class that supervises one child program. It starts the child as the leader of its own
 * process group, delivers each stdout and stderr line to OnLog, and reports every end through
 * OnExit with whether Stop asked for it. It also restarts after the child's own exits with a
 * growing delay, and stops by TERM, escalating to KILL. The helpers read /proc to find our
 * children, group members and zombie states, and to count descriptors and threads. Baseline takes
 * that snapshot before each test and compares it once the Process block has ended. Recorder stores
 * callback output under a mutex so tests can wait on it, bounded by kPatience.
 */
#include "core/process.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/tempdir.h"

namespace dorv::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Upper bound for waiting on something that must happen; only a fault reaches it.
constexpr auto kPatience = 30s;

// Prepends a /bin/sh shebang and sets mode 0755 so the path can be executed directly. Returns the
// full path.
std::string Script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  test::WriteText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Skips "." and ".." so a count equals the real number of entries; a directory that cannot be
// opened yields an empty list.
std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// The descriptor opendir holds while listing /proc/self/fd is itself counted, but it is counted in
// both the baseline and the check, so the two stay comparable.
int CountFds() {
  return static_cast<int>(DirEntries("/proc/self/fd").size());
}
int CountThreads() {
  return static_cast<int>(DirEntries("/proc/self/task").size());
}

// Fields parsed from /proc/<pid>/stat: state 'Z' marks a zombie, and pgrp is the process group id.
struct ProcInfo {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

// The command name sits in parentheses and may contain spaces or ')', so parsing starts after the
// last ')'. For "123 (sh) S 100 123 ..." the fields after it give state 'S', ppid 100 and pgrp
// 123. Returns false when no ')' is found or fewer than three fields follow.
bool ReadProc(int pid, ProcInfo& info) {
  std::string stat = test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  auto fields = base::Fields(stat.substr(close + 1));
  if (fields.size() < 3) return false;
  info.pid = pid;
  info.state = fields[0][0];
  info.ppid = std::atoi(fields[1].c_str());
  info.pgrp = std::atoi(fields[2].c_str());
  return true;
}

std::vector<ProcInfo> AllProcs() {
  std::vector<ProcInfo> out;
  // Only all-digit names are processes. One that ends between the listing and the read fails
  // ReadProc and is skipped.
  for (const auto& n : DirEntries("/proc")) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcInfo info;
    if (ReadProc(std::atoi(n.c_str()), info)) out.push_back(info);
  }
  return out;
}

// Our own children, zombies included.
std::vector<int> Children() {
  std::vector<int> out;
  // Matching by parent pid counts a zombie until it is reaped, so Baseline also catches children
  // nobody waited for.
  for (const auto& p : AllProcs())
    if (p.ppid == ::getpid()) out.push_back(p.pid);
  return out;
}

// Live (non-zombie) members of the given process groups.
std::vector<int> LiveInGroups(const std::set<int>& groups) {
  std::vector<int> out;
  // Because the supervised child leads its own group, its pid is also the group id, so tests pass
  // child pids as groups.
  for (const auto& p : AllProcs())
    if (groups.count(p.pgrp) && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// SIGKILL is delivered asynchronously: descendants the supervisor killed may take a
// moment to disappear.
std::vector<int> LiveInGroupsAfterSettling(const std::set<int>& groups) {
  // Polls every 10 ms until the groups are empty or kPatience runs out. It returns the last list,
  // so a failed expectation prints the survivors.
  auto until = std::chrono::steady_clock::now() + kPatience;
  std::vector<int> live;
  while (!(live = LiveInGroups(groups)).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return live;
}

bool Alive(int pid) {
  ProcInfo info;
  // False both for a pid that is gone and for one that is only a zombie.
  return ReadProc(pid, info) && info.state != 'Z';
}

// Collects what a Process reports.
struct Recorder {
  // mu guards lines and exits, which the callbacks append to from whatever thread the Process
  // uses; cv wakes WaitFor after each append.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The message is empty for a clean exit; requested is true when Stop caused the end.
  std::vector<std::pair<std::string, bool>> exits;  // message, requested

  // Replaces both callbacks, so it must run before Start and before any test wraps them.
  void Attach(Process& p) {
    p.OnLog = [this](const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
      cv.notify_all();
    };
    p.OnExit = [this](const base::Error& err, bool requested) {
      std::lock_guard lk(mu);
      // A falsy error is a clean exit and is recorded as the empty string.
      exits.emplace_back(err ? err.Message() : "", requested);
      cv.notify_all();
    };
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it must not call Numbers, Lines or Exits: std::mutex is
    // not recursive and would deadlock. Returns false if it is still unmet after kPatience.
    return cv.wait_for(lk, kPatience, pred);
  }
  bool WaitForLine(const std::string& prefix) {
    return WaitFor([&] {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return base::HasPrefix(l, prefix); });
    });
  }
  bool WaitForExits(std::size_t n) {
    return WaitFor([&] { return exits.size() >= n; });
  }
  // The numbers printed after `prefix` ("pid 123").
  std::vector<int> Numbers(const std::string& prefix) {
    std::lock_guard lk(mu);
    return NumbersLocked(prefix);
  }
  std::vector<int> NumbersLocked(const std::string& prefix) {
    std::vector<int> out;
    for (const auto& l : lines)
      if (base::HasPrefix(l, prefix)) out.push_back(std::atoi(l.c_str() + prefix.size()));
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::vector<std::pair<std::string, bool>> Exits() {
    std::lock_guard lk(mu);
    return exits;
  }
};

// Fds, threads and children before a test, compared with the state after it.
struct Baseline {
  // Initialised on construction, so a Baseline must be declared before the Recorder and Process
  // whose resources it should not count.
  int fds = CountFds();
  int threads = CountThreads();
  // Must run after the Process has been destroyed, since it expects that process's threads, pipes
  // and children to be gone.
  void Check() const {
    EXPECT_EQ(CountFds(), fds) << "descriptors leaked";
    EXPECT_EQ(CountThreads(), threads) << "threads left running";
    EXPECT_THAT(Children(), ::testing::IsEmpty()) << "children (or zombies) left";
  }
};

TEST(Process, RunsInItsOwnGroupAndStopLeavesNothing) {
  test::TempDir dir;
  Baseline base;
  {
    // Declared before the Process, so it is destroyed after it and any callback made during the
    // Process's destruction still finds it.
    Recorder rec;
    Process p;
    p.Name = "demo";
    p.Path = Script(dir, "demo.sh",
                    "echo \"pid $$\"\n"
                    "sleep 1000 &\n"
                    "echo \"grandchild $!\"\n"
                    "echo 'to stderr' >&2\n"
                    "wait\n");
    rec.Attach(p);
    // The callbacks may call back into the process: no lock is held while they run.
    auto log = p.OnLog;
    // Calls back into the Process from inside its own callback. If a lock were held around the
    // callback this would deadlock and the waits below would time out.
    p.OnLog = [&](const std::string& line) {
      (void)p.RecentOutput(1);
      (void)p.Running();
      log(line);
    };
    auto exit = p.OnExit;
    p.OnExit = [&](const base::Error& err, bool requested) {
      (void)p.Exits();
      (void)p.Running();
      exit(err, requested);
    };

    ASSERT_FALSE(p.Start());
    // A stderr line arriving proves both streams are read.
    ASSERT_TRUE(rec.WaitForLine("to stderr"));
    ASSERT_TRUE(rec.WaitForLine("grandchild "));
    int pid = rec.Numbers("pid ")[0];
    int grandchild = rec.Numbers("grandchild ")[0];
    ProcInfo child, gc;
    ASSERT_TRUE(ReadProc(pid, child));
    ASSERT_TRUE(ReadProc(grandchild, gc));
    // The child's group id equals its pid, so it leads a new group; the grandchild inherited that
    // group, and the test's own group differs.
    EXPECT_EQ(child.pgrp, pid);
    EXPECT_EQ(gc.pgrp, pid);
    EXPECT_NE(::getpgrp(), pid);
    EXPECT_TRUE(p.Running());

    // A second Start while running is refused without launching: only one "pid" line is ever seen.
    base::Error again = p.Start();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Message(), "demo is already running");
    EXPECT_TRUE(Alive(pid));
    EXPECT_EQ(rec.Numbers("pid ").size(), 1u);

    // Stop returns only after the exit is reported. A requested exit is passed to OnExit with true
    // but not counted by Exits().
    p.Stop();
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.Exits(), 0);
    EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(std::string("signal: terminated"), true)));
    EXPECT_THAT(Children(), ::testing::IsEmpty());
    // The backgrounded sleep, in the same group, must also be gone, so the stop reaches the whole
    // group.
    EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty());
    p.Stop();  // idle: nothing happens

    // An idle process can be started again.
    ASSERT_FALSE(p.Start());
    // NumbersLocked, because the predicate already runs under the recorder's mutex.
    ASSERT_TRUE(rec.WaitFor([&] { return rec.NumbersLocked("pid ").size() == 2; }));
    int second = rec.Numbers("pid ")[1];
    EXPECT_NE(second, pid);
    p.Stop();
    EXPECT_THAT(LiveInGroupsAfterSettling({second}), ::testing::IsEmpty());
    EXPECT_EQ(rec.Exits().size(), 2u);
  }
  base.Check();
}

TEST(Process, StartRefusesWhatCannotRun) {
  test::TempDir dir;
  std::string plain = dir / "not-executable";
  test::WriteText(plain, "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  std::string good = Script(dir, "good.sh", "echo hi\n");
  // A bare name looked up in the search path, a missing absolute path, a non-executable file, and
  // a good script with a missing working directory. Expected texts are lowercase because the
  // message is lowered before matching.
  struct Case {
    std::string path, dir, message;
  } cases[] = {
      {"dorv-no-such-program", "", "exec: \"dorv-no-such-program\": executable file not found in $path"},
      {dir / "missing", "", "no such file or directory"},
      {plain, "", "permission denied"},
      {good, dir / "no-such-dir", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.dir);
    Baseline base;
    Recorder rec;
    Process p;
    p.Name = "broken";
    p.Path = c.path;
    p.Dir = c.dir;
    rec.Attach(p);
    // Each failure is returned by Start itself: no exit is reported, nothing counts as running,
    // and nothing is left behind.
    base::Error err = p.Start();
    ASSERT_TRUE(err);
    EXPECT_THAT(base::ToLower(err.Message()), HasSubstr(c.message));
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.Exits(), 0);
    EXPECT_TRUE(rec.Exits().empty());
    base.Check();
  }
}

TEST(Process, RestartsAfterItsOwnExitsAndCountsThem) {
  test::TempDir dir;
  Baseline base;
  std::set<int> groups;
  {
    Recorder rec;
    Process p;
    p.Name = "flaky";
    p.Path = Script(dir, "flaky.sh", "echo \"pid $$\"\nexit 3\n");
    // Tiny delays let four launches and exits happen quickly.
    p.MinRestartDelay = 5ms;
    p.MaxRestartDelay = 10ms;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForExits(4));
    p.Stop();
    EXPECT_FALSE(p.Running());

    auto pids = rec.Numbers("pid ");
    groups.insert(pids.begin(), pids.end());
    // Each launch prints a fresh pid, so at least four distinct ones prove a new child each time.
    EXPECT_GE(groups.size(), 4u) << "every launch is a new child";
    int own = 0;
    // Stop may land while a child runs (adding a requested exit) or during a delay (adding none),
    // so requested entries are skipped rather than counted.
    for (const auto& [msg, requested] : rec.Exits()) {
      if (requested) continue;
      ++own;
      EXPECT_EQ(msg, "exit status 3");
    }
    EXPECT_GE(own, 4);
    EXPECT_EQ(p.Exits(), own) << "only exits Stop did not cause are counted";
  }
  EXPECT_THAT(LiveInGroupsAfterSettling(groups), ::testing::IsEmpty());
  base.Check();
}

TEST(Process, RestartDelayDoublesUpToTheCeiling) {
  std::vector<long> seen;
  Process::Duration d = 1s;
  // count()/1000 turns the millisecond count into seconds. The trace doubles 1, 2, 4, 8, 16; then
  // 32 is clipped to the 30 s ceiling and stays there.
  for (int i = 0; i < 8; ++i, d = NextRestartDelay(d, 30s)) seen.push_back(static_cast<long>(d.count() / 1000));
  EXPECT_THAT(seen, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  // A ceiling below the first delay never makes the delay shrink.
  EXPECT_EQ(NextRestartDelay(10s, 5s), 10s);
}

TEST(Process, FailedRestartEndsSupervisionThroughOnExit) {
  test::TempDir dir;
  Baseline base;
  {
    Recorder rec;
    Process p;
    p.Name = "gone";
    // The script removes itself, so its restart cannot launch.
    std::string path = Script(dir, "gone.sh", "echo \"pid $$\"\nrm -f -- \"$0\"\nexit 1\n");
    p.Path = path;
    p.MinRestartDelay = 5ms;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    // The failed relaunch arrives as a second, unrequested OnExit carrying the exec error; only
    // the real exit is counted by Exits().
    ASSERT_TRUE(rec.WaitForExits(2));
    // Running turns false separately from the callback, so it is waited for rather than checked at
    // once.
    ASSERT_TRUE(rec.WaitFor([&] { return !p.Running(); }));
    auto exits = rec.Exits();
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0], std::make_pair(std::string("exit status 1"), false));
    EXPECT_EQ(base::ToLower(exits[1].first), base::ToLower("fork/exec " + path + ": no such file or directory"));
    EXPECT_FALSE(exits[1].second);
    EXPECT_EQ(p.Exits(), 1);
    p.Stop();  // already idle
    EXPECT_EQ(rec.Exits().size(), 2u);
  }
  base.Check();
}

// Stop during a restart delay must not wait out the grace period or launch again.
TEST(Process, StopDuringRestartDelayEndsWithoutRelaunch) {
  test::TempDir dir;
  Baseline base;
  {
    Recorder rec;
    Process p;
    p.Name = "once";
    p.Path = Script(dir, "once.sh", "echo \"pid $$\"\nexit 0\n");
    // A one-hour delay keeps the process in its restart wait for the whole test.
    p.MinRestartDelay = 1h;
    p.TermGrace = 1h;  // a Stop that waited for it would hang the test
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForExits(1));
    EXPECT_TRUE(p.Running()) << "waiting to restart counts as running";
    p.Stop();
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(rec.Numbers("pid ").size(), 1u);
    // Exit status 0 is reported with an empty message, and Stop during the delay adds no requested
    // exit.
    EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(std::string(), false)));
    EXPECT_EQ(p.Exits(), 1);
  }
  base.Check();
}

TEST(Process, StopEscalatesToSigkillOnlyWhenTermIsIgnored) {
  test::TempDir dir;
  struct Case {
    // "ignores" makes the shell ignore TERM, so only KILL ends it after TermGrace. "ready" is
    // printed after the background sleep exists, so the group has two members when Stop runs.
    std::string name, body, result;
  } cases[] = {
      {"honours", "echo \"pid $$\"\nsleep 1000 &\necho ready\nwait\n", "signal: terminated"},
      {"ignores", "trap '' TERM\necho \"pid $$\"\nsleep 1000 &\necho ready\nwait\n", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline base;
    int pid = 0;
    {
      Recorder rec;
      Process p;
      p.Name = c.name;
      p.Path = Script(dir, c.name + ".sh", c.body);
      p.TermGrace = 200ms;
      // A generous KillGrace so the KILL step cannot be cut short on a slow machine.
      p.KillGrace = 10s;
      rec.Attach(p);
      ASSERT_FALSE(p.Start());
      ASSERT_TRUE(rec.WaitForLine("ready"));
      pid = rec.Numbers("pid ")[0];
      p.Stop();
      EXPECT_FALSE(p.Running());
      EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(c.result, true)));
      EXPECT_EQ(p.Exits(), 0);
    }
    EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty());
    base.Check();
  }
}

TEST(Process, ReportsHowTheChildEnded) {
  test::TempDir dir;
  struct Case {
    std::string name, body, result;
  } cases[] = {
      {"clean", "exit 0\n", ""},
      {"status", "exit 7\n", "exit status 7"},
      {"killed", "kill -KILL $$\n", "signal: killed"},
      {"segv", "ulimit -c 0\nkill -SEGV $$\n", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline base;
    {
      Recorder rec;
      Process p;
      p.Name = c.name;
      p.Path = Script(dir, c.name + ".sh", c.body);
      p.Dir = dir.path();
      p.MinRestartDelay = 1h;
      rec.Attach(p);
      ASSERT_FALSE(p.Start());
      ASSERT_TRUE(rec.WaitForExits(1));
      EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(c.result, false)));
      EXPECT_EQ(p.Exits(), 1);
      // Checked right after OnExit, before Stop, so the child must already have been waited for.
      EXPECT_THAT(Children(), ::testing::IsEmpty()) << "the exited child is reaped at once";
      p.Stop();
    }
    base.Check();
  }
}

TEST(Process, ChildThatClosesItsOutputKeepsRunning) {
  test::TempDir dir;
  Baseline base;
  int pid = 0;
  {
    Recorder rec;
    Process p;
    p.Name = "quiet";
    // The script closes both output streams, touches the file named by its first argument, then
    // replaces itself with a long sleep. The pipes reach end of file while the child lives on.
    p.Path = Script(dir, "quiet.sh",
                    "echo \"pid $$\"\n"
                    "exec >&- 2>&-\n"
                    "touch \"$1\"\n"
                    "exec sleep 1000\n");
    std::string marker = dir / "closed";
    p.Args = {marker};
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    auto until = std::chrono::steady_clock::now() + kPatience;
    // No output can announce this point any more, so the marker file is polled.
    while (::access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::access(marker.c_str(), F_OK), 0);
    pid = rec.Numbers("pid ")[0];
    EXPECT_TRUE(p.Running());
    EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(rec.Exits().empty()) << "the end of the output is not an exit";
    p.Stop();
    EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(std::string("signal: terminated"), true)));
    EXPECT_EQ(p.Exits(), 0);
  }
  EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty());
  base.Check();
}

TEST(Process, DescendantsHoldingThePipesDoNotHoldUpTheExit) {
  test::TempDir dir;
  Baseline base;
  int escaped = 0;
  int pid = 0;
  {
    Recorder rec;
    Process p;
    p.Name = "forker";
    // One descendant stays in the group, one leaves it with setsid; both keep the
    // output pipes open after the child itself has exited.
    p.Path = Script(dir, "forker.sh",
                    "echo \"pid $$\"\n"
                    "sleep 1000 &\n"
                    "echo \"grandchild $!\"\n"
                    "setsid sleep 1000 &\n"
                    "echo \"escaped $!\"\n"
                    "exit 0\n");
    p.MinRestartDelay = 1h;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForLine("escaped "));
    escaped = rec.Numbers("escaped ")[0];
    pid = rec.Numbers("pid ")[0];
    int grandchild = rec.Numbers("grandchild ")[0];
    // The exit must be reported even though both descendants still hold the write ends of the
    // pipes.
    ASSERT_TRUE(rec.WaitForExits(1));
    EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(std::string(), false)));
    EXPECT_THAT(Children(), ::testing::IsEmpty());
    EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty())
        << "what is left of an exited child's group is ended with it (grandchild " << grandchild << ")";
    EXPECT_EQ(p.Exits(), 1);
    p.Stop();
  }
  // The escaped sleep is not our child and is outside the watched group, so it is killed only
  // after the checks.
  base.Check();
  // The escaped one left our group; it is the test's to clean up.
  if (escaped > 0) {
    ::kill(escaped, SIGKILL);
  }
}

TEST(Process, FloodingChildIsDrainedAndStopped) {
  test::TempDir dir;
  Baseline base;
  int pid = 0;
  {
    // Atomics instead of a Recorder keep the callbacks cheap under a flood and need no lock.
    std::atomic<long> count{0};
    std::atomic<int> firstPid{0};
    std::atomic<int> exits{0};
    std::atomic<bool> requested{false};
    Process p;
    p.Name = "flood";
    // Two unbounded writers, one per stream; the child keeps them going until stopped.
    p.Path = Script(dir, "flood.sh", "echo \"pid $$\"\nyes 'flood line' &\nyes 'on stderr' >&2\n");
    p.OnLog = [&](const std::string& line) {
      if (base::HasPrefix(line, "pid ")) firstPid = std::atoi(line.c_str() + 4);
      ++count;
    };
    p.OnExit = [&](const base::Error&, bool req) {
      requested = req;
      ++exits;
    };
    ASSERT_FALSE(p.Start());
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (count < 200000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(count.load(), 200000);
    p.Stop();
    // firstPid is set from the callback thread; after Stop returns it is read once.
    pid = firstPid;
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(requested.load());
    auto recent = p.RecentOutput(0);
    // RecentOutput(0) returns the whole tail, which after a flood is full.
    EXPECT_EQ(recent.size(), Process::kTailLines);
    for (const auto& l : recent) EXPECT_TRUE(l == "flood line" || l == "on stderr") << l;
  }
  ASSERT_GT(pid, 0);
  EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty());
  base.Check();
}

TEST(Process, SplitsOutputIntoLines) {
  test::TempDir dir;
  std::string a(Process::kMaxLineBytes, 'a');
  std::string b(Process::kMaxLineBytes, 'b');
  struct Case {
    std::string name, body;
    std::vector<std::string> lines, kept;
  } cases[] = {
      {"blank and crlf", "printf 'one\\r\\n\\n   \\ntwo\\n'\n", {"one", "", "   ", "two"}, {"one", "two"}},
      {"unterminated", "printf 'first\\nlast'\n", {"first", "last"}, {"first", "last"}},
      {"both streams", "echo out\necho err >&2\n", {"err", "out"}, {}},
      // Longer than the limit: the first part is kept, the rest of the line dropped.
      {"too long", "head -c 1000000 /dev/zero | tr '\\0' a\nprintf '\\nafter\\n'\n", {a, "after"}, {a, "after"}},
      {"at the limit", "head -c 262144 /dev/zero | tr '\\0' b\nprintf '\\nafter\\n'\n", {b, "after"}, {b, "after"}},
      {"long on stderr", "head -c 600000 /dev/zero | tr '\\0' a >&2\necho >&2\necho after\n", {a, "after"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Process p;
    p.Name = "lines";
    p.Path = Script(dir, "lines.sh", c.body);
    p.MinRestartDelay = 1h;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForExits(1));
    auto lines = rec.Lines();
    // An empty kept list marks the cases with output on both streams: their relative order is
    // undefined, so lines are sorted and the tail is not compared.
    if (c.kept.empty()) {  // two streams: no order between them
      std::sort(lines.begin(), lines.end());
    } else {
      EXPECT_THAT(p.RecentOutput(0), ElementsAreArray(c.kept));
    }
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Sizes and a 20-character prefix are reported instead of whole lines, so a failure does not
      // print hundreds of kilobytes.
      EXPECT_EQ(lines[i].size(), c.lines[i].size()) << "line " << i;
      EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i << " starts " << lines[i].substr(0, 20);
    }
    p.Stop();
  }
}

TEST(Process, RecentOutputKeepsTheLastThirtyNonBlankLines) {
  test::TempDir dir;
  auto numbers = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  };
  {
    Process fresh;
    // A never-started Process has an empty tail whatever is asked.
    EXPECT_TRUE(fresh.RecentOutput(15).empty());
    EXPECT_TRUE(fresh.RecentOutput(0).empty());
  }
  struct Case {
    int lines, ask;
    std::vector<std::string> want;
  } cases[] = {
      {40, 15, numbers(26, 40)}, {40, 0, numbers(11, 40)}, {40, 100, numbers(11, 40)},
      {40, -1, numbers(11, 40)}, {10, 15, numbers(1, 10)}, {10, 1, numbers(10, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, asked " + std::to_string(c.ask));
    Recorder rec;
    Process p;
    p.Name = "counter";
    // Blank lines in between never take a slot.
    p.Path = Script(dir, "count.sh", "i=1\nwhile [ $i -le $1 ]; do echo $i; echo; echo '  '; i=$((i+1)); done\n");
    p.Args = {std::to_string(c.lines)};
    p.MinRestartDelay = 1h;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForExits(1));
    // The tail holds 30 lines. With 40 numbers, ask 15 gives 26..40, while ask 0, 100 or -1 gives
    // the whole tail 11..40. With 10 numbers, ask 15 gives 1..10.
    EXPECT_THAT(p.RecentOutput(c.ask), ElementsAreArray(c.want));
    // For 40 numbers that is 120 lines, blanks included.
    EXPECT_EQ(rec.Lines().size(), static_cast<std::size_t>(c.lines * 3));
    p.Stop();
  }
}

TEST(Process, PassesArgumentsEnvironmentAndDirectory) {
  test::TempDir dir;
  std::string work = dir / "work";
  ::mkdir(work.c_str(), 0755);
  char real[PATH_MAX];
  // pwd prints the resolved path, so the expected value is the realpath of the work directory.
  ASSERT_NE(::realpath(work.c_str(), real), nullptr);
  std::string script =
      Script(dir, "show.sh", "printf '[%s]\\n' \"$@\"\necho \"FOO=$FOO INHERITED=$DORV_PROC_TEST\"\npwd\n");

  ::setenv("DORV_PROC_TEST", "from-parent", 1);
  struct Case {
    std::vector<std::string> env;
    std::string dir;
    std::vector<std::string> want;
  } cases[] = {
      {{"FOO=bar", "PATH=/usr/bin:/bin"}, work, {"[a b]", "[]", "[c]", "FOO=bar INHERITED=", real}},
      {{}, "", {"[a b]", "[]", "[c]", "FOO= INHERITED=from-parent", ""}},
  };
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // An empty Dir runs the child in the test's current directory, known only at run time.
  cases[1].want[4] = cwd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Recorder rec;
    Process p;
    p.Name = "show";
    p.Path = script;
    p.Args = {"a b", "", "c"};
    p.Env = c.env;
    p.Dir = c.dir;
    p.MinRestartDelay = 1h;
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForExits(1));
    EXPECT_THAT(rec.Lines(), ElementsAreArray(c.want));
    p.Stop();
  }
  ::unsetenv("DORV_PROC_TEST");
}

TEST(Process, ConcurrentCallersAllReturn) {
  test::TempDir dir;
  Baseline base;
  int pid = 0;
  {
    Recorder rec;
    Process p;
    p.Name = "shared";
    // An endless "tick" loop keeps the child writing while Stop runs.
    p.Path = Script(dir, "shared.sh", "echo \"pid $$\"\nwhile :; do echo tick; done\n");
    rec.Attach(p);
    ASSERT_FALSE(p.Start());
    ASSERT_TRUE(rec.WaitForLine("tick"));
    pid = rec.Numbers("pid ")[0];
    std::vector<std::thread> callers;
    // Four simultaneous Stops and two readers; all must return, and exactly one requested exit may
    // be reported.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { p.Stop(); });
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&] {
        for (int k = 0; k < 100; ++k) (void)p.RecentOutput(5), (void)p.Running(), (void)p.Exits();
      });
    for (auto& t : callers) t.join();
    EXPECT_FALSE(p.Running());
    EXPECT_THAT(rec.Exits(), ElementsAre(std::make_pair(std::string("signal: terminated"), true)));
  }
  EXPECT_THAT(LiveInGroupsAfterSettling({pid}), ::testing::IsEmpty());
  base.Check();
}

// Many start/stop cycles of a chatty child leave no process, descriptor or thread.
TEST(Process, SoakStartStopLeavesNothingBehind) {
  test::TempDir dir;
  std::string script = Script(dir, "chatty.sh",
                              "echo \"pid $$\"\n"
                              "i=0\n"
                              "while :; do i=$((i+1)); echo \"line $i\"; echo \"err $i\" >&2; done\n");
  Baseline base;
  std::set<int> groups;
  // Two hundred cycles, each checked for exactly one requested exit.
  for (int cycle = 0; cycle < 200; ++cycle) {
    Recorder rec;
    Process p;
    p.Name = "chatty";
    p.Path = script;
    rec.Attach(p);
    ASSERT_FALSE(p.Start()) << "cycle " << cycle;
    ASSERT_TRUE(rec.WaitForLine("line ")) << "cycle " << cycle;
    groups.insert(rec.Numbers("pid ")[0]);
    // Every fourth process is left to its destructor.
    if (cycle % 4 != 3) {
      p.Stop();
      ASSERT_EQ(rec.Exits().size(), 1u) << "cycle " << cycle;
      EXPECT_TRUE(rec.Exits()[0].second);
    }
  }
  // Every cycle launched a new child and so a new group; all of them, including those stopped by
  // destructors, must be gone.
  EXPECT_EQ(groups.size(), 200u);
  EXPECT_THAT(LiveInGroupsAfterSettling(groups), ::testing::IsEmpty());
  base.Check();
}

}  // namespace
}  // namespace dorv::core
