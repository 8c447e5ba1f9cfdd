// A subscription's refresh interval, user agent and request headers: both stores
// keep them, and files written before these keys
// existed load to the same document and save to the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "config/filestore.h"
#include "config/ucistore.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Reads fixture files from the source tree; DORV_SOURCE_DIR sets its root, defaulting to the
// working directory.
std::string prior(const std::string& name) {
  const char* src = std::getenv("DORV_SOURCE_DIR");
  return ReadText(std::string(src ? src : ".") + "/tests/config/testdata/prior/" + name);
}

// The stand-in uci program over a directory of its own.
struct Program {
  // dir holds the package the program edits, saved is its save directory, and stage is the staging
  // root given to each driver.
  TempDir dir, saved, stage;
  // The environment points the program at these directories while the object lives, and the
  // destructor removes both variables again.
  Program() {
    ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
    ::setenv("UCI_STANDIN_SAVEDIR", saved.path().c_str(), 1);
  }
  ~Program() {
    ::unsetenv("UCI_STANDIN_DIR");
    ::unsetenv("UCI_STANDIN_SAVEDIR");
  }
  UCI driver() const {
    const char* bin = std::getenv("DORV_TEST_BIN");
    // DORV_TEST_BIN locates the program, defaulting to a relative tests/support path.
    UCI u(std::string(bin ? bin : "tests/support") + "/uci/uci", dir.path());
    u.SetStagingRoot(stage.path());
    return u;
  }
};

// A subscription with every new key set: a 12-hour refresh, a user agent and two headers.
Subscription scheduled() {
  Subscription s;
  s.ID = "s00000003";
  s.Name = "nightly";
  s.URL = "https://sub.example/n";
  s.Updated = "2026-12-01T10:00:00+01:00";
  s.Count = 4;
  s.RefreshHours = 12;
  s.UserAgent = "client/2.1 (router)";
  s.Headers = {"X-Device-Id: 42ab", "Authorization: Bearer t0k3n=="};
  return s;
}

TEST(SubscriptionKeys, JSONFileBeforeTheseKeysLoadsAndSavesUnchanged) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string before = prior("config.json");
  WriteText(path, before);
  FileStore store(path);
  auto d = store.Load();
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Subscriptions.size(), 2u);
  for (const auto& s : d->Subscriptions) {
    EXPECT_EQ(s.RefreshHours, 0);  // refreshed by hand, as before
    EXPECT_TRUE(s.UserAgent.empty());
    EXPECT_TRUE(s.Headers.empty());
  }
  // Saving must reproduce the prior file byte for byte, so new keys left at zero or empty add
  // nothing to the output.
  ASSERT_FALSE(store.Save(*d));
  EXPECT_EQ(ReadText(path), before);
}

TEST(SubscriptionKeys, UCIPackageBeforeTheseKeysLoadsAndSavesUnchanged) {
  const std::string before = prior("dorv");
  TempDir dir;
  WriteText(dir / "dorv", before);
  Program prog;
  WriteText(prog.dir / "dorv", before);
  // The same load and save run through a UCI store on the package directory with an empty program
  // path and through one driven by the program.
  for (Store* store : {new Store(UCI("", dir.path())), new Store(prog.driver())}) {
    // Each store is allocated inside the list and owned here, so it is freed at the end of its
    // pass.
    std::unique_ptr<Store> owned(store);
    auto d = store->Load();
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_TRUE(d->Warnings.empty());
    ASSERT_EQ(d->Subscriptions.size(), 2u);
    EXPECT_EQ(d->Subscriptions[0].RefreshHours, 0);
    EXPECT_TRUE(d->Subscriptions[0].Headers.empty());
    ASSERT_FALSE(store->Save(*d));
  }
  // Both package files must come back byte-identical to the prior text.
  EXPECT_EQ(ReadText(dir / "dorv"), before);
  EXPECT_EQ(ReadText(prog.dir / "dorv"), before);
}

TEST(SubscriptionKeys, BothStoresKeepTheNewKeys) {
  Data d = DefaultData();
  d.Subscriptions = {scheduled()};
  Subscription manual;
  manual.ID = "s00000004";
  manual.URL = "https://sub.example/m";
  d.Subscriptions.push_back(manual);

  TempDir dir;
  FileStore file(dir / "config.json");
  ASSERT_FALSE(file.Save(d));
  std::string json = ReadText(dir / "config.json");
  // The new keys follow count in this order, with the headers written as a JSON array.
  EXPECT_NE(json.find("\"refresh_hours\": 12,\n      \"user_agent\": \"client/2.1 (router)\",\n      \"headers\": [\n"),
            std::string::npos)
      << json;
  // The manual one carries none of the new keys.
  EXPECT_NE(json.find("\"url\": \"https://sub.example/m\",\n      \"count\": 0\n    }"), std::string::npos) << json;
  // Loading the file back must give equal subscriptions, new keys included.
  auto back = file.Load();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Subscriptions, d.Subscriptions);

  TempDir udir;
  Store uci(UCI("", udir.path()));
  Program prog;
  Store viaProgram(prog.driver());
  // Each UCI store must round-trip the subscriptions with no warnings.
  for (Store* store : {&uci, &viaProgram}) {
    ASSERT_FALSE(store->Save(d));
    auto got = store->Load();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Warnings.empty()) << base::Join(got->Warnings, "; ");
    EXPECT_EQ(got->Subscriptions, d.Subscriptions);
  }
  std::string pkg = ReadText(udir / "dorv");
  // The directly written package holds count, refresh_hours and user_agent as options and each
  // header as its own list entry, in order.
  EXPECT_NE(pkg.find("\toption count '4'\n\toption refresh_hours '12'\n\toption user_agent 'client/2.1 (router)'\n"
                     "\tlist header 'X-Device-Id: 42ab'\n\tlist header 'Authorization: Bearer t0k3n=='\n\n"),
            std::string::npos)
      << pkg;
  // The program writes its own layout; what matters there is what loads back (above).
  EXPECT_NE(ReadText(prog.dir / "dorv").find("\tlist header 'Authorization: Bearer t0k3n=='\n"), std::string::npos);

  // A hand-written "option header" reads as a list of one; a bad interval as 0.
  WriteText(udir / "dorv",
            "config subscription 's1'\n\toption url 'https://a.example/'\n\toption header 'X-A: 1'\n"
            "\toption refresh_hours 'daily'\n");
  // The load still succeeds despite the non-numeric interval.
  auto hand = uci.Load();
  ASSERT_TRUE(hand);
  ASSERT_EQ(hand->Subscriptions.size(), 1u);
  EXPECT_EQ(hand->Subscriptions[0].Headers, (List<std::string>{"X-A: 1"}));
  EXPECT_EQ(hand->Subscriptions[0].RefreshHours, 0);
}

TEST(SubscriptionKeys, Validation) {
  struct Case {
    const char* name;
    int hours;
    std::vector<std::string> headers;
    const char* ua;
    const char* want;  // "" when valid
  } cases[] = {
      {"manual", 0, {}, "", ""},
      {"hourly with headers", 1, {"X-Hwid: abc", "Accept-Language:en"}, "ua/1", ""},
      {"a year", kMaxRefreshHours, {}, "", ""},
      {"negative", -1, {}, "", "refresh_hours is -1;"},
      {"too long", kMaxRefreshHours + 1, {}, "", "refresh_hours is 8761;"},
      {"no colon", 0, {"X-Token secret"}, "", "every header has to read Name: value"},
      {"space in name", 0, {"X Token: secret"}, "", "every header has to read Name: value"},
      {"newline in value", 0, {"X-Token: a\r\nHost: evil"}, "", "header X-Token holds a control character"},
      {"newline in user agent", 0, {}, "a\nb", "user_agent holds a control character"},
  };
  // An empty want marks a valid subscription; otherwise the error must start with it:
  // kMaxRefreshHours itself passes and one more is reported as 8761, a header needs a colon and a
  // name without spaces, and a CR or LF in a header value or the user agent is refused.
  for (const auto& c : cases) {
    Subscription s;
    s.ID = "s1";
    s.URL = "https://a.example/";
    s.RefreshHours = c.hours;
    s.Headers = c.headers;
    s.UserAgent = c.ua;
    base::Error e = s.Validate();
    if (!*c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(base::HasPrefix(e.Message(), c.want)) << c.name << ": " << e.Message();
    EXPECT_EQ(e.Message().find("secret"), std::string::npos) << c.name;  // header values stay out of messages
    EXPECT_EQ(e.Message().find("evil"), std::string::npos) << c.name;
  }
  Subscription s;
  // HeaderPairs splits each entry at its colon, trims spaces around name and value, and drops
  // entries without a colon.
  s.Headers = {"X-A:  1 ", "junk", "Accept: */*"};
  EXPECT_EQ(s.HeaderPairs(), (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"Accept", "*/*"}}));
}

}  // namespace
}  // namespace dorv::config
