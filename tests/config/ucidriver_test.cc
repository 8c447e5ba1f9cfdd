/*
 * Checks the UCI driver in two modes. In file mode the driver reads and writes the package file
 * directly. In program mode it runs an external uci executable. The WithProgram fixture points
 * that executable at temporary directories through UCI_STANDIN_* variables, and runs() reads back
 * its log of argument lists. A program-mode Save is checked as a command sequence: export and
 * edits under a private -t directory in the staging root, then commit, then a plain revert.
 * Failures must leave the file, the shared save directory and export unchanged, and the staging
 * root empty. Other tests check that unstorable names and values are refused before any run.
 */
#include "config/ucidriver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/uci_describe.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Takes the executable's directory from DORV_TEST_BIN, or "tests/support" relative to the working
// directory when it is unset.
std::string standinDir() {
  const char* d = std::getenv("DORV_TEST_BIN");
  return std::string(d ? d : "tests/support") + "/uci";
}

// Sorted so comparisons do not depend on readdir order; a missing directory gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns only the permission bits, or -1 when stat fails, so a missing file can never match a
// mode such as 0600.
int modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The stand-in program over a fresh configuration directory, with its log, its
// shared save directory (where the router keeps /tmp/.uci) and the directory where
// saves make their private ones.
class WithProgram : public ::testing::Test {
 protected:
  // Clears any failure trigger and DORV_CONFDIR left over from another test, so each test starts
  // with the program succeeding.
  void SetUp() override {
    ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
    ::setenv("UCI_STANDIN_SAVEDIR", shared.path().c_str(), 1);
    ::setenv("UCI_STANDIN_LOG", (logDir / "log").c_str(), 1);
    ::unsetenv("UCI_STANDIN_FAIL");
    ::unsetenv("UCI_STANDIN_FAIL_MSG");
    ::unsetenv("DORV_CONFDIR");
  }
  void TearDown() override {
    for (const char* v :
         {"UCI_STANDIN_DIR", "UCI_STANDIN_SAVEDIR", "UCI_STANDIN_LOG", "UCI_STANDIN_FAIL", "UCI_STANDIN_FAIL_MSG"})
      ::unsetenv(v);
  }
  // Builds a fresh UCI each time, fixed to this test's config and staging directories. Only what
  // the program wrote to disk carries over between calls.
  UCI driver() const {
    UCI u(standinDir() + "/uci", dir.path());
    u.SetStagingRoot(stage.path());
    return u;
  }
  // Every run since the last call, each as its arguments joined by blanks, with a
  // save's private save directory ("-t DIR" in the staging root) as "-t T".
  std::vector<std::string> runs() {
    // Each log line is a JSON array of arguments. The log is emptied afterwards, so each call
    // returns only the runs since the previous one.
    std::vector<std::string> out;
    std::string text = ReadText(logDir / "log");
    for (const auto& line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      std::vector<std::string> args;
      for (const auto& a : *j) args.push_back(a.get<std::string>());
      // Only a -t argument under the staging root with the "dorv-uci-" prefix becomes "T", so
      // expected sequences do not depend on the rest of that name. A -t pointing elsewhere, such
      // as priv in CommandLineFacts, is kept as is.
      if (args.size() > 2 && args[0] == "-t" && base::HasPrefix(args[1], stage.path() + "/dorv-uci-")) args[1] = "T";
      out.push_back(base::Join(args, " "));
    }
    WriteText(logDir / "log", "");
    return out;
  }
  // A null msg unsets the message variable. An empty msg sets it empty, which
  // RunFailuresCarryTheProgramsComplaint shows yields only "exit status 1".
  void failOn(const std::string& prefix, const char* msg) {
    ::setenv("UCI_STANDIN_FAIL", prefix.c_str(), 1);
    if (msg)
      ::setenv("UCI_STANDIN_FAIL_MSG", msg, 1);
    else
      ::unsetenv("UCI_STANDIN_FAIL_MSG");
  }
  // What "uci export" shows to everyone else.
  std::string exported() {
    // Clears the log so this export does not appear in the next runs() check. An error becomes
    // text so that it compares in the same EXPECT_EQ.
    auto p = driver().Load("dorv");
    runs();
    return p ? describe(*p) : "error: " + p.error().Message();
  }

  TempDir dir;
  TempDir shared;
  TempDir stage;
  TempDir logDir;
};

// Returns a non-anonymous section with no options, for building expected packages.
Section named(const std::string& type, const std::string& name) {
  Section s;
  s.Type = type;
  s.Name = name;
  return s;
}

// New chooses program mode when uci is on PATH and DORV_CONFDIR is unset or empty. A non-empty
// DORV_CONFDIR, or no uci on PATH, gives file mode. The default directory is /etc/config.
TEST(UCIDriver, NewFollowsPathAndConfDir) {
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (standinDir() + ":" + oldPath).c_str(), 1);
  ::unsetenv("DORV_CONFDIR");
  UCI a = UCI::New();
  EXPECT_TRUE(a.UsesBinary());
  EXPECT_EQ(a.Bin(), standinDir() + "/uci");
  EXPECT_EQ(a.ConfDir(), "/etc/config");
  EXPECT_STREQ(a.BackendLabel(), "uci");
  EXPECT_EQ(a.path("dorv"), "/etc/config/dorv");

  ::setenv("DORV_CONFDIR", "/somewhere/else", 1);
  UCI b = UCI::New();
  EXPECT_FALSE(b.UsesBinary());
  EXPECT_EQ(b.ConfDir(), "/somewhere/else");
  EXPECT_STREQ(b.BackendLabel(), "file");
  ::setenv("DORV_CONFDIR", "", 1);
  EXPECT_TRUE(UCI::New().UsesBinary());
  ::unsetenv("DORV_CONFDIR");
  ::setenv("PATH", "/nonexistent-dir", 1);
  EXPECT_FALSE(UCI::New().UsesBinary());
  ::setenv("PATH", oldPath.c_str(), 1);
}

// File mode through New: a missing file loads as an empty package rather than an error, and
// GetOption on it gives "".
TEST(UCIDriver, FileModeLoadSaveAndGet) {
  TempDir dir;
  std::string conf = dir / "etc/config";
  ::setenv("DORV_CONFDIR", conf.c_str(), 1);
  UCI u = UCI::New();
  ::unsetenv("DORV_CONFDIR");

  auto empty = u.Load("dorv");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Name, "dorv");
  EXPECT_TRUE(empty->Sections.empty());
  EXPECT_EQ(u.GetOption("dorv", "main", "api_port"), "");

  Package p{"dorv", {named("dorv", "main")}};
  p.Sections[0].Set("api_port", "9090");
  p.Sections[0].Set("note", "line\nbreak");
  // Save returns an error that is false on success. It creates the directory with mode 0755 and
  // the file with 0600, writes exactly String(), and leaves no other file beside it.
  ASSERT_FALSE(u.Save(p));
  EXPECT_EQ(listDir(conf), std::vector<std::string>{"dorv"});
  EXPECT_EQ(modeOf(conf + "/dorv"), 0600);
  EXPECT_EQ(modeOf(conf), 0755);
  EXPECT_EQ(ReadText(conf + "/dorv"), p.String());

  auto back = u.Load("dorv");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sections[0].Get("note"), "line\nbreak");
  EXPECT_EQ(u.GetOption("dorv", "main", "api_port"), "9090");
  EXPECT_EQ(u.GetOption("dorv", "nosuch", "api_port"), "");
  EXPECT_EQ(u.GetOption("dorv", "main", "nosuch"), "");

  // An unreadable package is an error, not an empty package.
  ::mkdir((conf + "/broken").c_str(), 0755);
  EXPECT_FALSE(u.Load("broken"));
}

TEST(UCIDriver, FailedFileSaveLeavesTheOldFile) {
  TempDir dir;
  UCI u("", dir.path());
  Package p{"dorv", {named("dorv", "main")}};
  p.Sections[0].Set("mode", "mixed");
  ASSERT_FALSE(u.Save(p));
  std::string before = ReadText(dir / "dorv");

  // A name or value the program could not read back is refused before writing.
  p.Sections[0].Set("mode", "tun");
  p.Sections[0].Set("note", "bell\a");
  base::Error e = u.Save(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "cannot store option \"note\" of section \"main\" in uci: its value \"bell\\a\" holds a control character");
  p.Sections[0].Options.erase("note");
  // A hyphen is not allowed in a section name, so this save fails. The old file stays byte-equal
  // and no leftover file appears.
  p.Sections.push_back(named("profile", "my-profile"));
  EXPECT_TRUE(u.Save(p));
  EXPECT_EQ(ReadText(dir / "dorv"), before);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"dorv"});

  // The directory cannot be created.
  WriteText(dir / "plainfile", "x");
  // The parent of the target directory is a regular file, so the directory cannot be created and
  // Save reports an error.
  EXPECT_TRUE(UCI("", dir / "plainfile/sub").Save(p));
}

// Sections that came from anonymous ones are written anonymous again: the program
// could not read "@profile[0]" back as a name.
TEST(UCIDriver, FileModeWritesMadeUpNamesAsAnonymousSections) {
  // The reader names the anonymous profiles @profile[0] and @profile[2], since p1 between them
  // counts. With Anon cleared, the writer still writes these names as bare "config profile". A
  // reload then rebuilds the same names because the positions have not changed.
  TempDir dir;
  UCI u("", dir.path());
  WriteText(dir / "dorv",
            "config profile\n\toption name 'a'\nconfig profile 'p1'\nconfig profile\n\toption name 'b'\n");
  auto p = u.Load("dorv");
  ASSERT_TRUE(p);
  for (auto& s : p->Sections) s.Anon = false;  // as the store hands them over
  ASSERT_FALSE(u.Save(*p));
  EXPECT_TRUE(base::Contains(ReadText(dir / "dorv"), "config profile\n\toption name 'a'")) << ReadText(dir / "dorv");
  auto back = u.Load("dorv");
  ASSERT_TRUE(back);
  EXPECT_EQ(describe(*back), "dorv: profile @profile[0]{name=a} profile p1{} profile @profile[2]{name=b}");
}

// A text reads the same through the program's export and as a file, and a text
// the program refuses is refused both ways, with its line.
TEST_F(WithProgram, FileTextsReadAlikeBothWays) {
  // Each pair is a text and either its describe() form or the error. In the second text, the empty
  // a is dropped, option b then list b gives a list, list c then option c gives an option, and the
  // second 'n' block adds d.
  const std::pair<std::string, std::string> cases[] = {
      {"config t 'n'\n\toption a 'x'\"y\"\n\tlist l one\n", "dorv: t n{a=xy,l=[one]}"},
      {"config t 'n'\n\toption a ''\n\toption b one\n\tlist b two\n\tlist c 1\n\toption c 2\nconfig t 'n'\n\toption d "
       "3\n",
       "dorv: t n{b=[one|two],c=2,d=3}"},
      {"c t\no a 1 # note\n", "dorv: t @t[0]{a=1}"},
      {"config t 'n'\nfoo\n", "Parse error (invalid command) at line 2, byte 0"},
      {"config t 'n'\n\toption a b c\n", "Parse error (too many arguments) at line 2, byte 12"},
      {"config t 'n'\n\toption a 'b\n", "Parse error (unterminated ') at line 2, byte 10"},
      {"\xEF\xBB\xBF"
       "config t 'n'\n",
       "Parse error (invalid command) at line 1, byte 0"},
  };
  UCI file("", dir.path());
  for (const auto& [text, want] : cases) {
    WriteText(dir / "dorv", text);
    auto viaFile = file.Load("dorv");
    // Reads the same file through the program's export, whose errors carry the "uci export dorv:
    // uci: " prefix instead of the file path.
    auto viaProgram = driver().Load("dorv");
    if (base::HasPrefix(want, "Parse error")) {
      ASSERT_FALSE(viaFile) << text;
      ASSERT_FALSE(viaProgram) << text;
      EXPECT_EQ(viaFile.error().Message(), dir / "dorv" + ": " + want);
      EXPECT_EQ(viaProgram.error().Message(), "uci export dorv: uci: " + want);
      continue;
    }
    ASSERT_TRUE(viaFile) << viaFile.error().Message();
    ASSERT_TRUE(viaProgram) << viaProgram.error().Message();
    EXPECT_EQ(describe(*viaFile), want);
    EXPECT_EQ(describe(*viaProgram), want);
  }
}

// The program's command line: empty values, control characters, option and list
// conversion, staging until commit, -t and revert.
TEST_F(WithProgram, CommandLineFacts) {
  // Records how the program itself behaves, since the driver's save sequences depend on it. Each
  // step is an argument list and the expected end of standard error.
  struct Step {
    std::vector<std::string> args;
    std::string err;  // standard error of a failing run; "" for success
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string want;  // the export afterwards
  } cases[] = {
      {"an empty value removes the option", {{{"set", "dorv.s.a="}, ""}, {{"set", "dorv.s.l="}, ""}}, "dorv: t s{b=2}"},
      {"control characters are refused, tab, line feed and carriage return are not",
       {{{"set", "dorv.s.a=x\x01y"}, "uci: Parse error"},
        {{"add_list", "dorv.s.l=\x1b"}, "uci: Parse error"},
        {{"set", "dorv.s.b=t\tn\nr\r"}, ""}},
       "dorv: t s{a=1,b=t\tn\nr\r,l=[x|y]}"},
      {"set turns a list into an option, add_list an option into a list",
       {{{"set", "dorv.s.l=one"}, ""}, {{"add_list", "dorv.s.a=more"}, ""}},
       "dorv: t s{a=[1|more],b=2,l=one}"},
      {"deleting what is not there fails",
       {{{"delete", "dorv.s.zz"}, "uci: Entry not found"}, {{"delete", "dorv.nosuch"}, "uci: Entry not found"}},
       "dorv: t s{a=1,b=2,l=[x|y]}"},
      {"names the program cannot read are refused",
       {{{"set", "dorv.my-s=t"}, "uci: Invalid argument"}, {{"set", "dorv.s.my-o=1"}, "uci: Invalid argument"}},
       "dorv: t s{a=1,b=2,l=[x|y]}"},
      {"revert drops what was staged",
       {{{"set", "dorv.s.a=9"}, ""}, {{"set", "dorv.n=t"}, ""}, {{"revert", "dorv"}, ""}},
       "dorv: t s{a=1,b=2,l=[x|y]}"},
      {"changes staged elsewhere (-t) are not shown, and revert there drops them",
       {{{"-t", "PRIVATE", "set", "dorv.s.a=7"}, ""},
        {{"-t", "PRIVATE", "revert", "dorv"}, ""},
        {{"-t", "PRIVATE", "commit", "dorv"}, ""}},
       "dorv: t s{a=1,b=2,l=[x|y]}"},
      {"commit from a private save directory",
       {{{"-t", "PRIVATE", "set", "dorv.s.a=7"}, ""}, {{"-t", "PRIVATE", "commit", "dorv"}, ""}},
       "dorv: t s{a=7,b=2,l=[x|y]}"},
  };
  const std::string original = "config t 's'\n\toption a 1\n\toption b 2\n\tlist l x\n\tlist l y\n";
  TempDir priv;
  for (const auto& c : cases) {
    // Restores the file and reverts both the shared and the private save directories, so staged
    // changes from one case do not leak into the next. The revert results are ignored on purpose.
    WriteText(dir / "dorv", original);
    (void)driver().run({"revert", "dorv"});
    (void)driver().run({"-t", priv.path(), "revert", "dorv"});
    for (const auto& step : c.steps) {
      std::vector<std::string> args = step.args;
      // "PRIVATE" is replaced with priv's path, which is only known at run time.
      for (auto& a : args)
        if (a == "PRIVATE") a = priv.path();
      auto r = driver().run(args);
      if (step.err.empty()) {
        EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
      } else {
        ASSERT_FALSE(r) << c.what;
        // Only the suffix is compared, because the message begins with the command line that was
        // run.
        EXPECT_TRUE(base::HasSuffix(r.error().Message(), ": " + step.err)) << c.what << ": " << r.error().Message();
      }
    }
    EXPECT_EQ(exported(), c.want) << c.what;
    // Only cases whose label contains "commit" may change the file, so renaming a case changes
    // what is checked.
    if (std::string(c.what).find("commit") == std::string::npos) {
      EXPECT_EQ(ReadText(dir / "dorv"), original) << c.what << ": only commit writes the file";
    }
  }
}

// A missing package costs one export and gives an empty package with the requested name.
TEST_F(WithProgram, MissingPackageLoadsEmpty) {
  auto p = driver().Load("dorv");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "dorv");
  EXPECT_TRUE(p->Sections.empty());
  EXPECT_EQ(runs(), std::vector<std::string>{"export dorv"});
  EXPECT_EQ(driver().GetOption("dorv", "main", "api_port"), "");
}

// A failure message is "uci" plus the arguments, then the program's standard error, or "exit
// status 1" when that is empty.
TEST_F(WithProgram, RunFailuresCarryTheProgramsComplaint) {
  WriteText(dir / "dorv", "config dorv 'main'\n");
  failOn("export", "uci: Parse error (invalid command) at line 1, byte 0");
  auto p = driver().Load("dorv");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "uci export dorv: uci: Parse error (invalid command) at line 1, byte 0");

  failOn("export", "");
  p = driver().Load("dorv");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "uci export dorv: exit status 1");

  // A program that cannot start.
  UCI gone(dir / "no-such-uci", dir.path());
  // Even when the executable cannot start, the message still begins with the command it tried.
  auto r = gone.run({"export", "dorv"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "uci export dorv: ")) << r.error().Message();
}

// Runs only for what changed: section types, the option port and the list keep
// stay as they were and are left alone.
TEST_F(WithProgram, SaveCommandSequence) {
  // Traced: export first, then deletion of the section missing from next (p2). For each section in
  // next's order come deletions of names it dropped, then sets for changed options. A changed list
  // (alpn h2,http/1.1 → h3,h2) is deleted and rebuilt in order. Unchanged port and keep cause no
  // runs. New p3 is created by set dorv.p3=profile.
  WriteText(dir / "dorv",
            "package dorv\n\n"
            "config dorv 'main'\n\toption mode 'mixed'\n\toption lan_device 'br-lan'\n\n"
            "config profile 'p1'\n\toption name 'one'\n\toption sni 'old.example'\n"
            "\tlist alpn 'h2'\n\tlist alpn 'http/1.1'\n\tlist extra 'x'\n\toption port '1'\n\tlist keep 'k'\n\n"
            "config profile 'p2'\n\toption name 'two'\n\n");
  Package next{"dorv", {named("dorv", "main"), named("profile", "p1"), named("profile", "p3")}};
  next.Sections[0].Set("mode", "tun");
  next.Sections[1].Set("name", "one's");
  next.Sections[1].Set("port", "1");
  next.Sections[1].AddList("keep", "k");
  next.Sections[1].AddList("alpn", "h3");
  next.Sections[1].AddList("alpn", "h2");
  next.Sections[2].Set("name", "three");
  next.Sections[2].Set("port", "443");
  ASSERT_FALSE(driver().Save(next));
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "-t T export dorv",
                        "-t T delete dorv.p2",
                        "-t T delete dorv.main.lan_device",
                        "-t T set dorv.main.mode=tun",
                        "-t T delete dorv.p1.sni",
                        "-t T delete dorv.p1.extra",
                        "-t T set dorv.p1.name=one's",
                        "-t T delete dorv.p1.alpn",
                        "-t T add_list dorv.p1.alpn=h3",
                        "-t T add_list dorv.p1.alpn=h2",
                        "-t T set dorv.p3=profile",
                        "-t T set dorv.p3.name=three",
                        "-t T set dorv.p3.port=443",
                        "-t T commit dorv",
                        "revert dorv",
                    }));
  // The private save directory is removed after a successful save.
  EXPECT_EQ(listDir(stage.path()), std::vector<std::string>{});
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 3u);
  EXPECT_EQ(back->Sections[1].Get("name"), "one's");
  EXPECT_EQ(back->Sections[1].Lists.at("alpn"), (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(back->Sections[1].Options.count("sni"), 0u);
  EXPECT_EQ(back->Sections[2].Name, "p3");
  EXPECT_EQ(driver().GetOption("dorv", "p3", "port"), "443");
  EXPECT_EQ(driver().GetOption("dorv", "p9", "port"), "");
}

// Values with "=", quotes, newlines and bytes above ASCII must come back unchanged through the
// program's command line.
TEST_F(WithProgram, ValuesRoundTripThroughTheProgram) {
  WriteText(dir / "dorv", "");
  Package p{"dorv", {named("dorv", "main"), named("profile", "p1")}};
  const std::vector<std::string> values = {"a=b",
                                           "it's",
                                           "say \"x\"",
                                           "back\\slash",
                                           "# hash",
                                           "semi;colon",
                                           "two\nlines\n\toption evil '1'",
                                           std::string("\xff\xfe"),
                                           "tab\tand cr\r"};
  for (size_t i = 0; i < values.size(); ++i) {
    p.Sections[1].Set("v" + std::to_string(i), values[i]);
    p.Sections[1].AddList("l", values[i]);
  }
  p.Sections[1].AddList("l", "");
  ASSERT_FALSE(driver().Save(p));
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 2u);
  // Section order went v0, l, v1, … when the package was built, but the program receives options
  // before lists, so l comes back last.
  EXPECT_EQ(back->Sections[1].Options, p.Sections[1].Options);
  EXPECT_EQ(back->Sections[1].Lists, p.Sections[1].Lists);
  // The program is given the options first, then the lists.
  EXPECT_EQ(back->Sections[1].order,
            (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "l"}));

  // An empty option is no option: saving one removes it.
  p.Sections[1].Set("v0", "");
  ASSERT_FALSE(driver().Save(p));
  EXPECT_EQ(driver().Load("dorv")->Sections[1].Options.count("v0"), 0u);
}

// r holds no file write before this save; the last run is the plain revert, so commit is second to
// last.
TEST_F(WithProgram, FirstSaveCreatesThePackage) {
  Package p{"dorv", {named("dorv", "main")}};
  p.Sections[0].Set("mode", "mixed");
  ASSERT_FALSE(driver().Save(p));
  auto r = runs();
  EXPECT_EQ(r[r.size() - 2], "-t T commit dorv");
  EXPECT_EQ(driver().GetOption("dorv", "main", "mode"), "mixed");
}

// A failed save leaves no trace: the file, what export shows (changes that others
// staged included) and the shared save directory stay as they were, and the
// private save directory is gone. A save that succeeds drops what others staged.
TEST_F(WithProgram, FailedSaveLeavesNoTrace) {
  const std::string original = "package dorv\n\nconfig dorv 'main'\n\toption mode 'mixed'\n\n";
  WriteText(dir / "dorv", original);
  // Stages a change in the shared save directory. Export merges it, which gives log_level=debug in
  // before.
  ASSERT_TRUE(driver().run({"set", "dorv.main.log_level=debug"}));  // someone else's pending change
  const std::string before = exported();
  EXPECT_EQ(before, "dorv: dorv main{mode=mixed,log_level=debug}");
  const std::string sharedBefore = ReadText(shared / "dorv");

  Package p{"dorv", {named("dorv", "main"), named("profile", "p1")}};
  p.Sections[0].Set("mode", "tun");
  p.Sections[1].Set("name", "x");
  // Injects a failure mid-edit and one at commit. Each time the error names the private -t
  // directory, and the file, the shared save file, export and the staging root all stay as they
  // were.
  for (const char* at : {"set dorv.p1.name", "commit"}) {
    failOn(at, "uci: I/O error");
    base::Error e = driver().Save(p);
    ASSERT_TRUE(e) << at;
    EXPECT_TRUE(base::HasSuffix(e.Message(), ": uci: I/O error")) << e.Message();
    EXPECT_TRUE(base::HasPrefix(e.Message(), "uci -t " + stage.path() + "/dorv-uci-")) << e.Message();
    EXPECT_EQ(ReadText(dir / "dorv"), original) << at;
    EXPECT_EQ(ReadText(shared / "dorv"), sharedBefore) << at;
    EXPECT_EQ(exported(), before) << at;
    EXPECT_EQ(listDir(stage.path()), std::vector<std::string>{}) << at;
  }

  ::unsetenv("UCI_STANDIN_FAIL");
  // A successful save ends with a plain revert, which drops the other pending change and removes
  // its shared save file.
  ASSERT_FALSE(driver().Save(p));
  EXPECT_EQ(exported(), "dorv: dorv main{mode=tun} profile p1{name=x}");
  EXPECT_FALSE(base::PathExists(shared / "dorv"));
  EXPECT_EQ(listDir(stage.path()), std::vector<std::string>{});
}

// Rules are kept in match order: a section moved within the package is moved in
// the file, with one "reorder" per section out of place and none when the order holds.
TEST_F(WithProgram, MovedSectionsAreReordered) {
  // Traced: the file holds r1,r2,r3, and adding r4 gives r1,r2,r3,r4. "reorder r3=0" gives
  // r3,r1,r2,r4, and "reorder r4=2" gives r3,r1,r4,r2, matching next. r1 and r2 are already in
  // place, so they get no runs.
  WriteText(dir / "dorv",
            "config rule 'r1'\n\toption name 'one'\nconfig rule 'r2'\n\toption name 'two'\n"
            "config rule 'r3'\n\toption name 'three'\n");
  runs();
  Package next{"dorv", {named("rule", "r3"), named("rule", "r1"), named("rule", "r4"), named("rule", "r2")}};
  for (auto& s : next.Sections)
    s.Set("name", s.Name == "r1" ? "one" : s.Name == "r2" ? "two" : s.Name == "r3" ? "three" : "four");
  ASSERT_FALSE(driver().Save(next));
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "-t T export dorv",
                        "-t T set dorv.r4=rule",
                        "-t T set dorv.r4.name=four",
                        "-t T reorder dorv.r3=0",
                        "-t T reorder dorv.r4=2",
                        "-t T commit dorv",
                        "revert dorv",
                    }));
  EXPECT_EQ(exported(), "dorv: rule r3{name=three} rule r1{name=one} rule r4{name=four} rule r2{name=two}");
  // Saving the same package again needs no edits or reorders, only export, commit and revert.
  ASSERT_FALSE(driver().Save(next));
  EXPECT_EQ(runs(), (std::vector<std::string>{"-t T export dorv", "-t T commit dorv", "revert dorv"}));
}

// The current order is p0, @profile[1], @profile[2], @rule[0]. Here the edits to @profile[1] and
// the delete of @profile[2] run before p0 is deleted, because deleting p0 first would shift the
// anonymous positions those names point at. @rule[0] is unchanged and gets no runs.
TEST_F(WithProgram, AnonymousSectionsAreAddressedWhileTheirPositionsHold) {
  // p0 is named and goes away; the anonymous profiles after it are kept (the
  // first) or dropped (the second) by the new package.
  WriteText(dir / "dorv",
            "config profile 'p0'\n\toption name 'zero'\n"
            "config profile\n\toption name 'anon one'\n\toption sni 's'\n"
            "config profile\n\toption name 'anon two'\n"
            "config rule\n\toption name 'anon rule'\n");
  auto cur = driver().Load("dorv");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Sections[1].Name, "@profile[1]");
  runs();

  Package next{"dorv", {named("profile", "@profile[1]"), named("rule", "@rule[0]"), named("profile", "p5")}};
  next.Sections[0].Set("name", "anon one, renamed");
  next.Sections[1].Set("name", "anon rule");
  next.Sections[2].Set("name", "five");
  ASSERT_FALSE(driver().Save(next));
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "-t T export dorv",
                        "-t T delete dorv.@profile[1].sni",
                        "-t T set dorv.@profile[1].name=anon one, renamed",
                        "-t T delete dorv.@profile[2]",
                        "-t T delete dorv.p0",
                        "-t T set dorv.p5=profile",
                        "-t T set dorv.p5.name=five",
                        "-t T commit dorv",
                        "revert dorv",
                    }));
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 3u);
  EXPECT_EQ(back->Sections[0].Get("name"), "anon one, renamed");
  EXPECT_EQ(back->Sections[0].Options.count("sni"), 0u);
  // The section was only ever addressed by its position, so it comes back anonymous.
  EXPECT_TRUE(back->Sections[0].Anon);
  EXPECT_EQ(back->Sections[1].Get("name"), "anon rule");
  EXPECT_EQ(back->Sections[2].Name, "p5");
}

TEST_F(WithProgram, WhatTheProgramWouldRefuseOrMisreadIsRefusedBeforeAnyRun) {
  const std::string original = "config profile 'p1'\n\toption name 'one'\n";
  WriteText(dir / "dorv", original);
  // runs lists what must have run before the refusal.
  struct Case {
    Section extra;
    std::string msg;
    std::vector<std::string> runs;
  };
  Section badValue = named("profile", "p2");
  badValue.Set("name", "a\x01z");
  Section badList = named("rule", "r1");
  badList.AddList("domain", std::string("nul\0", 4));
  Section badOption = named("profile", "p2");
  badOption.Set("my-opt", "1");
  // Names with "." or "=", and empty names, are refused with no run. So are a type with a space,
  // an option name with a hyphen, and values with control characters, shown escaped as \x01 and
  // \x00. "@profile[7]" passes the first check, so export runs, but no eighth profile exists and
  // the name is refused.
  const Case cases[] = {
      {named("profile", "main.enabled"),
       "cannot store section \"main.enabled\" in uci: a section name may hold only letters, digits and _",
       {}},
      {named("profile", "a=b"),
       "cannot store section \"a=b\" in uci: a section name may hold only letters, digits and _",
       {}},
      {named("profile", ""),
       "cannot store section \"\" in uci: a section name may hold only letters, digits and _",
       {}},
      {named("bad type", "p2"), "cannot store section type \"bad type\" in uci", {}},
      {badOption, "cannot store option \"my-opt\" of section \"p2\" in uci", {}},
      {badValue,
       "cannot store option \"name\" of section \"p2\" in uci: its value \"a\\x01z\" holds a control character",
       {}},
      {badList,
       "cannot store option \"domain\" of section \"r1\" in uci: its value \"nul\\x00\" holds a control character",
       {}},
      // A made-up name passes the first look, but there is no such section now.
      {named("profile", "@profile[7]"),
       "cannot store section \"@profile[7]\" in uci: a section name may hold only letters, digits and _",
       {"-t T export dorv"}},
  };
  for (const auto& c : cases) {
    Package p{"dorv", {named("profile", "p1"), c.extra}};
    base::Error e = driver().Save(p);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e.Message(), c.msg);
    EXPECT_EQ(runs(), c.runs) << c.msg;
  }
  // No refused save may change the file or leave a private directory behind.
  EXPECT_EQ(ReadText(dir / "dorv"), original);
  EXPECT_EQ(listDir(stage.path()), std::vector<std::string>{});
}

// Realistic OpenWrt files, written the usual ways by hand and by the router's own
// tools, survive a read, a write and a read in file mode.
TEST(UCIDriver, OpenWrtFilesRoundTripInFileMode) {
  // Test data comes from DORV_SOURCE_DIR, or the working directory when it is unset. Each package
  // is loaded, saved and reloaded, and must keep its describe() form and each section's Anon flag.
  const char* src = std::getenv("DORV_SOURCE_DIR");
  std::string data = std::string(src ? src : ".") + "/tests/config/testdata/openwrt";
  TempDir dir;
  UCI u("", dir.path());
  for (const char* pkg : {"network", "firewall", "dhcp", "system", "dorv"}) {
    SCOPED_TRACE(pkg);
    WriteText(dir / pkg, ReadText(data + "/" + pkg));
    auto first = u.Load(pkg);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_GE(first->Sections.size(), 3u);
    ASSERT_FALSE(u.Save(*first));
    auto second = u.Load(pkg);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(describe(*second), describe(*first));
    for (size_t i = 0; i < first->Sections.size(); ++i) EXPECT_EQ(second->Sections[i].Anon, first->Sections[i].Anon);
  }
  // Spot checks that the reading is the program's.
  auto fw = u.Load("firewall");
  // These spot checks show the reading is the program's: firewall's network list keeps both
  // elements in order, and system's notes keep their quotes and line break.
  EXPECT_EQ(fw->Sections[0].Get("syn_flood"), "1");
  EXPECT_EQ(fw->Sections[0].Options.count("disable_ipv6"), 0u);
  EXPECT_EQ(fw->Sections[2].Lists.at("network"), (std::vector<std::string>{"wan", "wan6"}));
  auto sys = u.Load("system");
  EXPECT_EQ(sys->Sections[0].Get("notes"), "Second floor, behind the \"blue\" shelf.\nAsk Ana before rebooting.");
  auto dorv = u.Load("dorv");
  // A value with bytes above ASCII and an apostrophe, and a quoted value containing "#", come back
  // whole.
  EXPECT_EQ(dorv->Find("p_de")->Get("name"), "Frankfurt \xe2\x80\x94 Anna's box");
  EXPECT_EQ(dorv->Find("p_nl")->Get("password"), "s3cr3t #1");
}

}  // namespace
}  // namespace dorv::config
