/*
 * Exercises FileStore against real files in temporary directories. The tests cover loading a
 * missing, blank, malformed or oversized file, saving with set permissions and layout, the change
 * stamp, concurrent updates, and failures that must leave the previous file untouched. Helpers
 * read a path's permission bits and list leftover temporary files whose names start with
 * .dorv-config-, which no failed save may leave behind. Two tests depend on privileges: the
 * full-disk one needs root to mount a small tmpfs, and the read-only one is skipped as root
 * because permission bits would not stop it.
 */
#include "config/filestore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/readlimit.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "oversize.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Returns only the permission bits, for example 0600, or -1 when stat fails, as for a missing
// path.
int modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// rfind at position 0 acts as a prefix test; a directory that cannot be opened yields an empty
// list.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string(e->d_name).rfind(".dorv-config-", 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(FileStore, MissingFileLoadsDefaultsAndFirstSaveCreatesIt) {
  TempDir dir;
  std::string path = dir / "etc/dorv/config.json";
  FileStore fs(path);
  // Loading a missing file returns defaults without creating anything, which the PathExists check
  // on etc confirms.
  auto d = fs.Load();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Settings.Mode, "mixed");
  EXPECT_EQ(d->Settings.SocksPort, 10808);
  EXPECT_EQ(d->Settings.HTTPPort, 10809);
  EXPECT_EQ(d->Settings.TProxPort, 12345);
  EXPECT_EQ(d->Settings.DNSPort, 15353);
  EXPECT_EQ(d->Settings.APIPort, 8787);
  EXPECT_EQ(d->Settings.StatsPort, 10085);
  EXPECT_TRUE(d->Profiles.empty());
  EXPECT_FALSE(base::PathExists(dir / "etc"));

  // Save returns an Error that is false on success; it creates the missing parents with mode 0755
  // and the file itself with 0600.
  ASSERT_FALSE(fs.Save(*d));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir / "etc/dorv"), 0755);
  std::string text = ReadText(path);
  // The first 31 characters pin the two-space indentation and that settings comes first, beginning
  // with enabled.
  EXPECT_EQ(text.substr(0, 31), "{\n  \"settings\": {\n    \"enabled\"");
  EXPECT_EQ(text.back(), '\n');
  // An empty profile list is written as null rather than as an empty array.
  EXPECT_NE(text.find("\n  \"profiles\": null,\n"), std::string::npos);
}

TEST(FileStore, StampFollowsEveryChange) {
  TempDir dir;
  std::string path = dir / "config.json";
  FileStore fs(path);
  // With no file the stamp is the literal absent, which differs from the empty string returned
  // when the file cannot be examined.
  EXPECT_EQ(fs.Stamp(), "absent");
  auto d = fs.Load();
  ASSERT_TRUE(d);
  ASSERT_FALSE(fs.Save(*d));
  std::string first = fs.Stamp();
  EXPECT_EQ(fs.Stamp(), first);  // loads change nothing
  ASSERT_TRUE(fs.Load());
  EXPECT_EQ(fs.Stamp(), first);
  // The same document saved again, and an edit from outside in place.
  ASSERT_FALSE(fs.Save(*d));
  std::string second = fs.Stamp();
  EXPECT_NE(second, first);
  // Appending one space from outside the store also changes the stamp, so outside edits are
  // noticed.
  WriteText(path, ReadText(path) + " ");
  EXPECT_NE(fs.Stamp(), second);
  // A store that cannot look at its file cannot tell.
  WriteText(dir / "file", "x");
  // The path runs through a regular file, so the file cannot be looked at and Stamp returns empty
  // rather than absent.
  FileStore denied(dir / "file/config.json");
  EXPECT_EQ(denied.Stamp(), "");
}

TEST(FileStore, LoadCases) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantErr;  // empty: loads
    std::string wantMode;
  };
  // A blank file is refused with a message naming the path and how to recover instead of being
  // treated as missing; a mode in the wrong case is unknown and falls back to mixed; for the text
  // that is not JSON only the path at the start of the message is pinned.
  Case cases[] = {
      {"blank", " \n\t\n", "%s is empty; if this is a fresh device, delete the file and it will be recreated", ""},
      {"empty object", "{}", "", "mixed"},
      {"tun only", R"({"settings":{"mode":"tun"}})", "", "tun"},
      {"wrong case", R"({"settings":{"mode":"Tun"}})", "", "mixed"},
      {"unknown key", R"({"settings":{"mode":"redirect","nonsense":1},"extra":[1,2]})", "", "redirect"},
      {"wrong type", R"({"settings":{"socks_port":"x"}})",
       "%s: json: cannot unmarshal string into field settings.socks_port of type int", ""},
      {"not json", "{nope", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "config.json";
    WriteText(path, c.content);
    FileStore fs(path);
    auto d = fs.Load();
    if (!c.wantMode.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
      EXPECT_EQ(d->Settings.Mode, c.wantMode) << c.name;
      // Every loadable case must keep the default DNS and AllowLAN, showing the file is read onto
      // the defaults.
      EXPECT_EQ(d->Settings.DNS, "1.1.1.1") << c.name;
      EXPECT_EQ(d->Settings.AllowLAN, true) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      if (!c.wantErr.empty()) {
        EXPECT_EQ(d.error().Message(), base::Sprintf(c.wantErr, path)) << c.name;
      }
      // Every load error starts with the file's path.
      EXPECT_EQ(d.error().Message().rfind(path, 0), 0u) << c.name;
    }
    EXPECT_EQ(ReadText(path), c.content) << c.name << ": a load never writes";
  }
}

TEST(FileStore, SaveDropsUnknownKeysWarningsAndEscapesHTML) {
  TempDir dir;
  std::string path = dir / "config.json";
  // The file carries unknown keys at two levels and a name with HTML-significant characters.
  WriteText(path, R"({"settings":{"zzz":1},"profiles":[{"id":"p1","name":"a<b>&c","proto":"vless","extra":1}]})");
  FileStore fs(path);
  // Update loads, runs the function and then saves, so the warning added here must not be written
  // to the file.
  auto d = fs.Update([](Data& d) {
    d.Warnings.push_back("noticed something");
    return base::Error();
  });
  ASSERT_TRUE(d);
  std::string text = ReadText(path);
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  EXPECT_NE(text.find(R"("name": "a\u003cb\u003e\u0026c")"), std::string::npos);
  auto again = fs.Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Profiles[0].Name, "a<b>&c");
}

TEST(FileStore, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  std::string path = dir / "config.json";
  FileStore fs(path);
  ASSERT_FALSE(fs.Save(DefaultData()));
  std::string before = ReadText(path);

  // An error from the function aborts the update before saving, and its message is passed through
  // as is.
  auto r = fs.Update([](Data& d) {
    d.Settings.Mode = "tun";
    return base::Error::New("refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(ReadText(path), before);

  // SavePtr refuses a null pointer with its own message instead of writing anything.
  EXPECT_EQ(fs.SavePtr(nullptr).Message(), "nothing to save");
  EXPECT_EQ(ReadText(path), before);
  // Neither failure left a temporary file in the directory.
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// A file of exactly the limit loads; one byte more is refused with its size and the
// limit named, and nothing is written. A document that would encode past the limit
// is not saved, so the daemon never writes a file it cannot load.
TEST(FileStore, SizeLimit) {
  TempDir dir;
  std::string path = dir / "config.json";
  FileStore fs(path);
  const std::string doc = R"({"settings":{"mode":"tun"}})";
  // Pads a small valid document with newlines, which JSON ignores, to exactly kMaxConfigBytes.
  std::string atLimit = doc + std::string(kMaxConfigBytes - doc.size(), '\n');
  ASSERT_EQ(atLimit.size(), kMaxConfigBytes);
  WriteText(path, atLimit);
  auto d = fs.Load();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Settings.Mode, "tun");

  WriteText(path, atLimit + " ");
  auto big = fs.Load();
  ASSERT_FALSE(big);
  // One byte more makes 8388609; the message states both sizes, the limit in MiB and that nothing
  // was changed.
  EXPECT_EQ(big.error().Message(),
            path +
                " is 8388609 bytes, over the limit of 8388608 bytes (8 MiB) for a configuration; it was not loaded "
                "and nothing was changed. Remove servers or subscriptions from it, or restore a backup");
  // The error also matches ErrFileTooLarge, so callers can test for it without parsing the
  // message.
  EXPECT_TRUE(base::Is(big.error(), base::ErrFileTooLarge()));
  bool changed = false;
  // Update fails at the load step, so the function never runs and the oversized file keeps its
  // size.
  auto up = fs.Update([&](Data&) {
    changed = true;
    return base::Error();
  });
  EXPECT_FALSE(up);
  EXPECT_FALSE(changed);
  EXPECT_EQ(ReadText(path).size(), kMaxConfigBytes + 1);

  WriteText(path, doc);
  // A change that would push the encoded document past the limit is refused before writing, and
  // the small file stays as it was.
  ExpectRefusedAsTooLarge(fs.Update(GrowPastLimit));
  EXPECT_EQ(ReadText(path), doc);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(FileStore, ConcurrentUpdatesAreNotLost) {
  TempDir dir;
  // Four threads each add ten profiles with distinct IDs; all 40 must remain, so no update may
  // overwrite another's result.
  FileStore fs(dir / "config.json");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&fs, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(fs.Update([&](Data& d) {
          Profile p;
          p.ID = base::Sprintf("p%d-%d", t, i);
          d.Profiles.push_back(p);
          return base::Error();
        }));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fs.Load()->Profiles.size(), 40u);
}

// A full disk, for real: a tiny tmpfs mounted in a private mount namespace.
TEST(FileStore, FullDiskKeepsOldFileAndNoTemporary) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  std::string mnt = dir / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // A 64 KiB filesystem holds the default document but not the 2000 profiles added below.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  std::string path = mnt + "/config.json";
  FileStore fs(path);
  Data d = DefaultData();
  ASSERT_FALSE(fs.Save(d));
  std::string before = ReadText(path);
  // Each profile carries an eight-digit ID and a 40-character name, so 2000 of them exceed the 64
  // KiB mount.
  for (int i = 0; i < 2000; ++i) {
    Profile p;
    p.ID = base::Sprintf("p%08d", i);
    p.Name = std::string(40, 'x');
    d.Profiles.push_back(p);
  }
  base::Error e = fs.Save(d);
  // The save must fail with the system's out-of-space text, keep the old bytes and leave no
  // temporary file on the small filesystem.
  EXPECT_TRUE(e);
  EXPECT_NE(e.Message().find("No space left on device"), std::string::npos) << e.Message();
  EXPECT_EQ(ReadText(path), before);
  EXPECT_TRUE(tempFiles(mnt).empty());
  // MNT_DETACH detaches the mount at once even if something still uses it.
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST(FileStore, ReadOnlyDirectoryFailsCleanly) {
  // Root bypasses directory permission bits, so the save would succeed and the test would prove
  // nothing.
  if (test::IsRoot()) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  std::string sub = dir / "ro";
  mkdir(sub.c_str(), 0755);
  FileStore fs(sub + "/config.json");
  // The first save succeeds while the directory is writable; only then is it made read-only.
  ASSERT_FALSE(fs.Save(DefaultData()));
  chmod(sub.c_str(), 0555);
  base::Error e = fs.Save(DefaultData());
  // Permissions are restored before any assertion, so a failing assertion still leaves the
  // directory writable.
  chmod(sub.c_str(), 0755);
  ASSERT_TRUE(e);
  // Saving starts by creating a temporary file in the target's directory, and the error names that
  // step and the directory.
  EXPECT_EQ(e.Message().rfind("create a temporary file in " + sub + ": ", 0), 0u);
}

}  // namespace
}  // namespace dorv::config
