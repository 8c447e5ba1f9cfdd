/*
 * Tests the file helpers and RFC 3339 second-resolution time. The atomic-write test checks
 * content, permission bits, leftover files and the error text on a missing directory. The flush
 * test runs this same test program again under strace, as a child that only performs one write,
 * and then reads the trace to check the order of system calls.
 */
#include "base/fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/runner.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "support/tempdir.h"

namespace dorv::base {
namespace {

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemp) {
  test::TempDir dir;
  std::string p = dir / "conf.json";
  ASSERT_FALSE(WriteFileAtomic(p, "one", 0600, ".x-"));
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0600, ".x-"));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  DIR* d = opendir(dir.path().c_str());
  while (auto* e = readdir(d)) entries += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
  closedir(d);
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(IsNotExist(ReadFile(dir / "missing").error()));
  Error e = WriteFileAtomic(dir / "no/such/dir/f", "x", 0600);
  ASSERT_TRUE(e);
  // rfind at position 0 returning 0 is a prefix check, so the system error text after the colon
  // may vary.
  EXPECT_EQ(e.Message().rfind("create a temporary file in " + dir.path() + "/no/such/dir: ", 0), 0u);
}

// A rename reaches stable storage only with its directory: the write is traced, and
// the directory must be flushed after the rename.
TEST(Fs, AtomicWriteFlushesTheDirectoryAfterTheRename) {
  // When the variable is set, this is the traced child started below. It does the single write and
  // returns, so the trace holds only that write.
  if (const char* target = std::getenv("DORV_FS_TRACED_WRITE")) {
    ASSERT_FALSE(WriteFileAtomic(target, "traced", 0600));
    return;
  }
  auto strace = LookPath("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Under emulation /proc/self/exe can point at the emulator rather than at this program, so
  // running it again would not reach this test.
  if (!test::CanExec(self)) GTEST_SKIP() << "this test program cannot start itself here (emulated run)";
  test::TempDir dir;
  std::string target = dir / "conf";
  ExecRequest req;
  req.program = *strace;
  req.args = {"-f",  "-qq",
              "-e",  "trace=openat,rename,renameat,renameat2,fsync",
              "-o",  dir / "trace",
              "env", "DORV_FS_TRACED_WRITE=" + target,
              self,  "--gtest_filter=Fs.AtomicWriteFlushesTheDirectoryAfterTheRename"};
  auto r = DefaultRunner().Exec(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Containers without ptrace permission fail inside strace itself, which is an environment limit
  // rather than a test failure.
  if (r->status != 0 && Contains(r->err, "ptrace")) GTEST_SKIP() << "cannot trace here: " << r->err;
  ASSERT_EQ(r->status, 0) << r->combined;
  EXPECT_EQ(*ReadFile(target), "traced");

  // After the rename onto the target: the directory opened, and that descriptor synced.
  std::string trace = *ReadFile(dir / "trace");
  // strace prints the rename's last argument as "target"), so this finds the rename that lands on
  // the target. The text after it is the only part searched.
  size_t renamed = trace.find("\"" + target + "\")");
  ASSERT_NE(renamed, std::string::npos) << trace;
  std::string after = trace.substr(renamed);
  std::string openDir = "\"" + dir.path() + "\", O_RDONLY";
  size_t at = after.find(openDir);
  ASSERT_NE(at, std::string::npos) << trace;
  // For a line such as openat(AT_FDCWD, "/tmp/d", O_RDONLY|O_DIRECTORY) = 5, the descriptor is the
  // text from after ") = " to the line end, "5". The test then expects "fsync(5)" later in the
  // trace.
  size_t eq = after.find(") = ", at);
  ASSERT_NE(eq, std::string::npos);
  std::string fd = after.substr(eq + 4, after.find('\n', eq) - eq - 4);
  EXPECT_TRUE(Contains(after.substr(eq), "fsync(" + fd + ")")) << trace;
}

TEST(Time, RFC3339RoundTrip) {
  std::time_t t = 1765000000;
  std::string s = FormatRFC3339(t);
  std::time_t back = 0;
  ASSERT_TRUE(ParseRFC3339(s, back)) << s;
  EXPECT_EQ(back, t);
  // The offset +02:00 means the moment is two hours earlier in UTC, hence minus 7200. The .5
  // fraction is accepted and dropped at whole-second resolution.
  ASSERT_TRUE(ParseRFC3339("2025-12-06T05:46:40.5+02:00", back));
  EXPECT_EQ(back, 1765000000 - 7200);
  // A space in place of the T separator is rejected.
  EXPECT_FALSE(ParseRFC3339("2025-12-06 05:46:40Z", back));
}

}  // namespace
}  // namespace dorv::base
