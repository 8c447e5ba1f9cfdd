#include "base/runner.h"

#include <gtest/gtest.h>

#include "support/fakerunner.h"

namespace dorv::base {
namespace {

TEST(ExecRunner, OutputInputAndFailureTexts) {
  ExecRunner r;
  auto ok = r.Run("sh", {"-c", "cat; echo err >&2"}, "hello\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "hello\nerr\n");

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
