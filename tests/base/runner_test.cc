#include "base/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/spawn.h"
#include "base/text.h"
#include "support/fakerunner.h"
#include "support/tempdir.h"

namespace dorv::base {
namespace {

TEST(ExecRunner, OutputInputAndFailureTexts) {
  ExecRunner r;
  auto ok = r.Run("sh", {"-c", "cat; echo err >&2"}, "hello\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "hello\nerr\n");

  // A program that leaves its input unread gets what fits in the pipe; the rest is
  // dropped without a SIGPIPE ending this process.
  auto unread = r.Run("sh", {"-c", "exec 0<&-; echo done"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(unread) << unread.error().Message();
  EXPECT_EQ(*unread, "done\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  auto failed = r.Run("sh", {"-c", "echo '  bad thing  '; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sh -c echo '  bad thing  '; exit 3: bad thing");

  auto silent = r.Run("false", {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "false : exit status 1");

  auto missing = r.Run("no-such-program-here", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no-such-program-here x: exec: \"no-such-program-here\": executable file not found in $PATH");
}

// A run through the runner and the wait status of a supervised child are described
// in the same words, and a failed run reads "program args: what it said".
TEST(ExitTexts, RunnerAndWaitStatusAgree) {
  struct Case {
    const char* script;
    const char* want;
  };
  Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
  };
  ExecRunner r;
  for (const auto& c : cases) {
    auto res = r.Exec(ExecRequest{"sh", {"-c", c.script}, "", {}, {}});
    ASSERT_TRUE(res) << c.script;
    EXPECT_EQ(ExitError(*res).Message(), c.want) << c.script;
    int st = res->status > 128 ? res->status - 128 : res->status << 8;  // the wait status it came from
    EXPECT_EQ(WaitStatusError(st).Message(), c.want) << c.script;
  }

  ExecResult said{2, false, "", "  no such table\n", ""};
  Error e = RunFailure("nft", {"list", "table", "ip", "x"}, said, said.err);
  EXPECT_EQ(e.Message(), "nft list table ip x: no such table");
  EXPECT_EQ(e.Cause().Message(), "exit status 2");
  EXPECT_EQ(RunFailure("uci", {"show"}, ExecResult{1, false, "", "", ""}, "").Message(), "uci show: exit status 1");
  EXPECT_FALSE(RunFailure("uci", {"show"}, ExecResult{}, "ignored"));
}

// The child starts in a group of its own with the blocked signals unblocked, in the
// directory asked for, standard input /dev/null; a missing directory or program is named.
TEST(SpawnChild, SetUpAndErrors) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  std::string script = "pwd; cut -d\" \" -f5 /proc/$$/stat; grep SigBlk /proc/$$/status; cat";
  auto pid = SpawnChild(SpawnRequest{*sh, {"sh", "-c", script}, {}, "/tmp", -1, out[1], -1});
  close(out[1]);
  ASSERT_TRUE(pid) << pid.error().Message();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  ASSERT_EQ(waitpid(*pid, &st, 0), *pid);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  EXPECT_FALSE(WaitStatusError(st));  // standard input was /dev/null, so cat ended at once
  auto lines = Split(Trim(text), "\n");
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "/tmp");
  EXPECT_EQ(Trim(lines[1]), std::to_string(*pid));
  EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");

  if (!test::SpawnReportsFailures()) GTEST_SKIP() << "a failed start is not reported here (emulated run)";
  auto noDir = SpawnChild(SpawnRequest{*sh, {"sh"}, {}, "/no/such/dir", -1, -1, -1});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message(), "chdir /no/such/dir: No such file or directory");
  auto noProg = SpawnChild(SpawnRequest{"/no/such/program", {"x"}, {}, "", -1, -1, -1});
  ASSERT_FALSE(noProg);
  EXPECT_EQ(noProg.error().Message(), "fork/exec /no/such/program: No such file or directory");
}

TEST(ExecRunner, TimeoutKillsAndLargeOutputDoesNotBlock) {
  ExecRunner r;
  ExecRequest req{"sh", {"-c", "sleep 5"}, "", {}, std::chrono::milliseconds(100)};
  auto res = r.Exec(req);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->timedOut);
  EXPECT_EQ(ExitError(*res).Message(), "signal: killed");

  ExecRequest big{"sh", {"-c", "head -c 3000000 /dev/zero; head -c 100000 /dev/zero >&2"}, "", {}, {}};
  auto b = r.Exec(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->out.size(), 3000000u);
  EXPECT_EQ(b->err.size(), 100000u);
}

TEST(ExecRunner, OutputWaitEndsReadingAfterExit) {
  ExecRunner r;
  // The background sleep keeps standard output open after the shell has exited.
  ExecRequest req{"sh", {"-c", "sleep 3 & echo hi; exit 4"}, "", {}, {}};
  req.outputWait = std::chrono::milliseconds(100);
  auto res = r.Exec(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out, "hi\n");
  EXPECT_EQ(res->status, 4);
  EXPECT_FALSE(res->timedOut);

  // A program that keeps talking past the poll interval is read to its end.
  ExecRequest slow{"sh", {"-c", "echo a; sleep 0.2; echo b"}, "", {}, {}};
  slow.outputWait = std::chrono::milliseconds(100);
  auto s = r.Exec(slow);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->out, "a\nb\n");
}

TEST(FakeRunner, RecordsCallsAndAnswersFromTable) {
  dorv::test::FakeRunner f;
  f.OnOutput("nft list tables", "table ip dorv\n");
  f.OnOutput("ip", "", 2);
  EXPECT_EQ(*f.Run("nft", {"list", "tables"}), "table ip dorv\n");
  EXPECT_EQ(f.Run("ip", {"rule", "del"}).error().Message(), "ip rule del: exit status 2");
  EXPECT_FALSE(f.Run("uci", {"show"}));
  EXPECT_EQ(f.CallLines(), (std::vector<std::string>{"nft list tables", "ip rule del", "uci show"}));
}

}  // namespace
}  // namespace dorv::base
