#include "base/fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(e.Message().rfind("create a temporary file in " + dir.path() + "/no/such/dir: ", 0), 0u);
}

TEST(Time, RFC3339RoundTrip) {
  std::time_t t = 1765000000;
  std::string s = FormatRFC3339(t);
  std::time_t back = 0;
  ASSERT_TRUE(ParseRFC3339(s, back)) << s;
  EXPECT_EQ(back, t);
  ASSERT_TRUE(ParseRFC3339("2025-12-06T05:46:40.5+02:00", back));
  EXPECT_EQ(back, 1765000000 - 7200);
  EXPECT_FALSE(ParseRFC3339("2025-12-06 05:46:40Z", back));
}

}  // namespace
}  // namespace dorv::base
