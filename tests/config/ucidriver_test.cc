#include "config/ucidriver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

std::string standinDir() {
  const char* d = std::getenv("DORV_TEST_BIN");
  return std::string(d ? d : "tests/support") + "/uci";
}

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

int modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The stand-in program over a fresh configuration directory, with its log.
class WithProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
    ::setenv("UCI_STANDIN_LOG", (logDir / "log").c_str(), 1);
    ::unsetenv("UCI_STANDIN_FAIL");
    ::unsetenv("UCI_STANDIN_FAIL_MSG");
    ::unsetenv("DORV_CONFDIR");
  }
  void TearDown() override {
    ::unsetenv("UCI_STANDIN_DIR");
    ::unsetenv("UCI_STANDIN_LOG");
    ::unsetenv("UCI_STANDIN_FAIL");
    ::unsetenv("UCI_STANDIN_FAIL_MSG");
  }
  UCI driver() const { return UCI(standinDir() + "/uci", dir.path()); }
  // Every run since the last call, each as its arguments joined by blanks.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string text = ReadText(logDir / "log");
    for (const auto& line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      std::vector<std::string> args;
      for (const auto& a : *j) args.push_back(a.get<std::string>());
      out.push_back(base::Join(args, " "));
    }
    WriteText(logDir / "log", "");
    return out;
  }
  void failOn(const std::string& prefix, const char* msg) {
    ::setenv("UCI_STANDIN_FAIL", prefix.c_str(), 1);
    if (msg)
      ::setenv("UCI_STANDIN_FAIL_MSG", msg, 1);
    else
      ::unsetenv("UCI_STANDIN_FAIL_MSG");
  }

  TempDir dir;
  TempDir logDir;
};

Section named(const std::string& type, const std::string& name) {
  Section s;
  s.Type = type;
  s.Name = name;
  return s;
}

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

  // The temporary file cannot be created: the save fails and the package is as it was.
  ASSERT_EQ(::mkdir((dir / "dorv.tmp").c_str(), 0755), 0);
  p.Sections[0].Set("mode", "tun");
  base::Error e = u.Save(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::HasPrefix(e.Message(), "open " + dir / "dorv.tmp: ")) << e.Message();
  EXPECT_EQ(ReadText(dir / "dorv"), before);

  // The directory cannot be created.
  WriteText(dir / "plainfile", "x");
  EXPECT_TRUE(UCI("", dir / "plainfile/sub").Save(p));
}

TEST_F(WithProgram, MissingPackageLoadsEmpty) {
  auto p = driver().Load("dorv");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "dorv");
  EXPECT_TRUE(p->Sections.empty());
  EXPECT_EQ(runs(), std::vector<std::string>{"export dorv"});
  EXPECT_EQ(driver().GetOption("dorv", "main", "api_port"), "");
}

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
  auto r = gone.run({"export", "dorv"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "uci export dorv: ")) << r.error().Message();
}

TEST_F(WithProgram, SaveCommandSequence) {
  WriteText(dir / "dorv",
            "package dorv\n\n"
            "config dorv 'main'\n\toption mode 'mixed'\n\toption lan_device 'br-lan'\n\n"
            "config profile 'p1'\n\toption name 'one'\n\toption sni 'old.example'\n"
            "\tlist alpn 'h2'\n\tlist alpn 'http/1.1'\n\tlist extra 'x'\n\n"
            "config profile 'p2'\n\toption name 'two'\n\n");
  Package next{"dorv", {named("dorv", "main"), named("profile", "p1"), named("profile", "p3")}};
  next.Sections[0].Set("mode", "tun");
  next.Sections[1].Set("name", "one's");
  next.Sections[1].AddList("alpn", "h3");
  next.Sections[1].AddList("alpn", "h2");
  next.Sections[2].Set("name", "three");
  next.Sections[2].Set("port", "443");
  ASSERT_FALSE(driver().Save(next));
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "revert dorv",
                        "export dorv",
                        "delete dorv.p2",
                        "set dorv.main=dorv",
                        "delete dorv.main.lan_device",
                        "set dorv.main.mode=tun",
                        "set dorv.p1=profile",
                        "delete dorv.p1.sni",
                        "delete dorv.p1.extra",
                        "set dorv.p1.name=one's",
                        "delete dorv.p1.alpn",
                        "add_list dorv.p1.alpn=h3",
                        "add_list dorv.p1.alpn=h2",
                        "set dorv.p3=profile",
                        "set dorv.p3.name=three",
                        "set dorv.p3.port=443",
                        "commit dorv",
                    }));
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

TEST_F(WithProgram, ValuesRoundTripThroughTheProgram) {
  WriteText(dir / "dorv", "");
  Package p{"dorv", {named("dorv", "main"), named("profile", "p1")}};
  const std::vector<std::string> values = {"",
                                           "a=b",
                                           "it's",
                                           "say \"x\"",
                                           "back\\slash",
                                           "# hash",
                                           "two\nlines\n\toption evil '1'",
                                           std::string("\xff\xfe")};
  for (size_t i = 0; i < values.size(); ++i) {
    p.Sections[1].Set("v" + std::to_string(i), values[i]);
    p.Sections[1].AddList("l", values[i]);
  }
  ASSERT_FALSE(driver().Save(p));
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 2u);
  EXPECT_EQ(back->Sections[1].Options, p.Sections[1].Options);
  EXPECT_EQ(back->Sections[1].Lists, p.Sections[1].Lists);
  // The program is given the options first, then the lists.
  EXPECT_EQ(back->Sections[1].order, (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "l"}));
}

TEST_F(WithProgram, FirstSaveCreatesThePackage) {
  Package p{"dorv", {named("dorv", "main")}};
  p.Sections[0].Set("mode", "mixed");
  ASSERT_FALSE(driver().Save(p));
  EXPECT_EQ(runs().back(), "commit dorv");
  EXPECT_EQ(driver().GetOption("dorv", "main", "mode"), "mixed");
}

TEST_F(WithProgram, FailedSaveIsNeverCommitted) {
  const std::string original = "package dorv\n\nconfig dorv 'main'\n\toption mode 'mixed'\n\n";
  WriteText(dir / "dorv", original);
  Package p{"dorv", {named("dorv", "main"), named("profile", "p1")}};
  p.Sections[0].Set("mode", "tun");
  p.Sections[1].Set("name", "x");

  failOn("set dorv.p1.name", "uci: Invalid argument");
  base::Error e = driver().Save(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "uci set dorv.p1.name=x: uci: Invalid argument");
  EXPECT_EQ(ReadText(dir / "dorv"), original);
  auto r = runs();
  EXPECT_EQ(r.back(), "set dorv.p1.name=x");

  failOn("commit", nullptr);
  e = driver().Save(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "uci commit dorv: uci: I/O error");
  EXPECT_EQ(ReadText(dir / "dorv"), original);

  // The next save starts by discarding what the failed one staged.
  ::unsetenv("UCI_STANDIN_FAIL");
  runs();
  Package only{"dorv", {named("dorv", "main")}};
  only.Sections[0].Set("mode", "redirect");
  ASSERT_FALSE(driver().Save(only));
  EXPECT_EQ(runs().front(), "revert dorv");
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 1u);
  EXPECT_EQ(back->Sections[0].Get("mode"), "redirect");
}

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
                        "revert dorv",
                        "export dorv",
                        "set dorv.@profile[1]=profile",
                        "delete dorv.@profile[1].sni",
                        "set dorv.@profile[1].name=anon one, renamed",
                        "set dorv.@rule[0]=rule",
                        "set dorv.@rule[0].name=anon rule",
                        "delete dorv.@profile[2]",
                        "delete dorv.p0",
                        "set dorv.p5=profile",
                        "set dorv.p5.name=five",
                        "commit dorv",
                    }));
  auto back = driver().Load("dorv");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sections.size(), 3u);
  EXPECT_EQ(back->Sections[0].Get("name"), "anon one, renamed");
  EXPECT_EQ(back->Sections[0].Options.count("sni"), 0u);
  EXPECT_TRUE(back->Sections[0].Anon);
  EXPECT_EQ(back->Sections[1].Get("name"), "anon rule");
  EXPECT_EQ(back->Sections[2].Name, "p5");
}

TEST_F(WithProgram, NamesTheProgramWouldMisreadAreRefusedBeforeAnyChange) {
  const std::string original = "config profile 'p1'\n\toption name 'one'\n";
  WriteText(dir / "dorv", original);
  for (std::string bad : {"main.enabled", "a=b", "my-profile", "@profile[7]", ""}) {
    Package p{"dorv", {named("profile", "p1"), named("profile", bad)}};
    base::Error e = driver().Save(p);
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(base::Contains(e.Message(), "cannot store section")) << e.Message();
    EXPECT_EQ(runs(), (std::vector<std::string>{"revert dorv", "export dorv"})) << bad;
  }
  EXPECT_EQ(ReadText(dir / "dorv"), original);
}

}  // namespace
}  // namespace dorv::config
