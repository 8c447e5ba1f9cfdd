/*
 * Exercises ReleasePage against the loopback ReleaseServer. Latest must parse a release record
 * into a Release, map each HTTP or parse failure to a tagged error code, and honour TLS trust, its
 * own timeout and a caller's deadline. Fetch must follow a redirect to the bundle, check it
 * against the sha256sums list and leave an empty directory on every refusal. Newer and sumFor are
 * checked as plain functions over tables of cases.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "update/fixture.h"

namespace dorv::update {
namespace {

using updatetest::ReleaseServer;
using updatetest::Reply;

// Returns the arguments of a Tagged error, or a one-element marker when the error is not tagged.
// An untagged error then fails the comparison with a readable value instead of matching an
// expected empty list.
std::vector<std::string> tagArgs(const base::Error& e) {
  const base::Tagged* t = base::As<base::Tagged>(e);
  return t ? t->args : std::vector<std::string>{"<untagged>"};
}

// Builds a record with two assets named dorv-armv7.tar.gz, a checksum asset and an unrelated one,
// so parsing must pick by name and keep the later duplicate. base is put in front of each download
// path.
std::string record(const std::string& base, const std::string& tag, bool draft = false) {
  return R"({"tag_name":")" + tag + R"(","name":"n","body":"notes here","html_url":"https://example.test/r",)" +
         R"("draft":)" + (draft ? "true" : "false") + R"(,"prerelease":false,"published_at":"2026-01-02T03:04:05Z",)" +
         R"("assets":[{"name":"dorv-armv7.tar.gz","browser_download_url":")" + base +
         R"(/old","size":1},{"name":"sha256sums","browser_download_url":")" + base +
         R"(/sums","size":99},{"name":"dorv-armv7.tar.gz","browser_download_url":")" + base +
         R"(/dl/bundle","size":4096},{"name":"other.tar.gz","browser_download_url":"x","size":7}]})";
}

TEST(ReleasePage, LatestReadsTheRecord) {
  ReleaseServer srv;
  srv.Set("/repos/owner/name/releases/latest", record("http://h", "v2.1.0"));
  // A trailing "/" on the base (as DORV_UPDATE_API may have it) gives no double "/".
  ReleasePage page(srv.URL("/"));
  // The padded form with a trailing "/" checks that spaces and a trailing slash are trimmed before
  // the repo becomes part of the path. Both forms hit the same path, which is why the count below
  // is 2.
  for (const char* repo : {" owner/name/ ", "owner/name"}) {
    auto rel = page.Latest({}, repo);
    ASSERT_TRUE(rel.ok()) << repo << ": " << rel.error().Message();
    EXPECT_EQ(rel->Version, "2.1.0");
    EXPECT_EQ(rel->Tag, "v2.1.0");
    EXPECT_EQ(rel->Notes, "notes here");
    EXPECT_EQ(rel->URL, "https://example.test/r");
    EXPECT_EQ(rel->Published, "2026-01-02T03:04:05Z");
    EXPECT_EQ(rel->Asset, "http://h/dl/bundle");  // the later asset of a name wins
    EXPECT_EQ(rel->AssetName, "dorv-armv7.tar.gz");
    EXPECT_EQ(rel->Size, 4096);
    EXPECT_EQ(rel->Checksums, "http://h/sums");
    EXPECT_TRUE(rel->Installable());
  }
  EXPECT_EQ(srv.Hits("/repos/owner/name/releases/latest"), 2);
  // Seen keeps only the latest headers for a path, so this checks the second request.
  EXPECT_EQ(srv.Seen("/repos/owner/name/releases/latest", "Accept"), "application/vnd.github+json");
  EXPECT_EQ(srv.Seen("/repos/owner/name/releases/latest", "User-Agent"), "dorv-updater");

  // A tag without a leading "v" gives the same Version. The exact JSON pins the field names the
  // Release table writes, so renaming one breaks this test.
  srv.Set("/repos/owner/name/releases/latest", record("http://h", "2.1.0"));
  EXPECT_EQ(page.Latest({}, "owner/name")->Version, "2.1.0");
  EXPECT_EQ(base::Json(Release::Table().Encode(*page.Latest({}, "owner/name"))).dump(),
            R"({"version":"2.1.0","tag":"2.1.0","notes":"notes here","url":"https://example.test/r",)"
            R"("published":"2026-01-02T03:04:05Z","asset":"http://h/dl/bundle","asset_name":"dorv-armv7.tar.gz",)"
            R"("checksums":"http://h/sums","size":4096})");

  // A record whose only asset is the checksum list still parses, but a release without a bundle is
  // not installable.
  srv.Set("/repos/owner/name/releases/latest", R"({"tag_name":"v3","assets":[{"name":"sha256sums"}]})");
  auto bare = page.Latest({}, "owner/name");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->Installable());
}

TEST(ReleasePage, LatestFailures) {
  ReleaseServer srv;
  ReleasePage page(srv.URL());
  const std::string path = "/repos/o/n/releases/latest";
  struct Case {
    std::string repo;
    Reply reply;
    std::string code;
    std::string message;
    std::vector<std::string> args;
  };
  // A 403 maps to rate limiting and a 404 to no releases; any other status carries its status line
  // as the only argument. Cases with an empty message are parse failures whose text comes from the
  // parser, so the loop checks only the prefix.
  std::vector<Case> cases = {
      {"owner", {}, "update.bad_source", R"(update source "owner" is not an owner/name repository)", {"owner"}},
      {"a/b/c", {}, "update.bad_source", R"(update source "a/b/c" is not an owner/name repository)", {"a/b/c"}},
      {"", {}, "update.bad_source", R"(update source "" is not an owner/name repository)", {""}},
      {"o/n",
       {403, "slow down"},
       "update.rate_limited",
       "the release page refused the request (rate limited); try again later",
       {}},
      {"o/n",
       {404, "{}"},
       "update.no_releases",
       "o/n has no releases, or is not the right repository; check the update source in Settings",
       {"o/n"}},
      {"o/n",
       {500, "oops"},
       "update.http",
       "the release page answered 500 Internal Server Error",
       {"500 Internal Server Error"}},
      {"o/n", {200, R"({"tag_name":"v1","draft":true})"}, "update.draft", "the newest release is still a draft", {}},
      {"o/n", {200, R"({"tag_name":7})"}, "update.unreadable", "", {}},
      {"o/n", {200, "<html>"}, "update.unreadable", "", {}},
      // Larger than the 4 MiB read: cut, and so unreadable.
      {"o/n", {200, R"({"body":")" + std::string(5 << 20, 'x') + R"("})"}, "update.unreadable", "", {}},
  };
  // Every case uses the same path, so each Set replaces the reply of the case before it.
  for (const Case& c : cases) {
    srv.Set(path, c.reply);
    auto rel = page.Latest({}, c.repo);
    // Only the first 40 characters of the body are printed, which names the case without dumping
    // the 5 MiB one.
    ASSERT_FALSE(rel.ok()) << c.repo << " " << c.reply.body.substr(0, 40);
    EXPECT_EQ(base::CodeOf(rel.error()), c.code) << rel.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(rel.error().Message(), c.message);
      EXPECT_EQ(tagArgs(rel.error()), c.args);
    } else {
      EXPECT_TRUE(base::HasPrefix(rel.error().Message(), "the release page sent something unreadable: "))
          << rel.error().Message();
    }
  }
}

TEST(ReleasePage, UnreachableSlowAndTLS) {
  // Nothing listens there.
  ReleasePage gone("http://127.0.0.1:" + std::to_string(test::FreePort()));
  auto rel = gone.Latest({}, "o/n");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(base::CodeOf(rel.error()), "update.unreachable");
  EXPECT_TRUE(base::HasPrefix(rel.error().Message(), "could not reach the release page: ")) << rel.error().Message();

  ReleaseServer tls(true);
  // The 2000 ms delay outlasts both the 300 ms page timeout and the 200 ms deadline used below, so
  // both must cut the request off.
  tls.Set("/repos/o/n/releases/latest", Reply{200, record("h", "v1.0.0"), "", std::chrono::milliseconds(2000)});
  ReleasePage page(tls.URL());
  {
    // A certificate nobody vouches for is refused.
    auto r = page.Latest({}, "o/n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), "update.unreachable");
  }
  // UseCA sets SSL_CERT_FILE for the rest of the test, and the client takes the CA from there.
  updatetest::UseCA ca(tls.CAFile());
  page.pageTimeout = std::chrono::milliseconds(300);
  auto slow = page.Latest({}, "o/n");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "could not reach the release page: request timed out after 300ms");
  // A caller's deadline cuts the client's own limit.
  page.pageTimeout = std::chrono::milliseconds(20000);
  auto cut = page.Latest(Context{}.WithTimeout(std::chrono::milliseconds(200)), "o/n");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(base::CodeOf(cut.error()), "update.unreachable");

  // Without the delay, the same page object succeeds once trust is in place.
  tls.Set("/repos/o/n/releases/latest", record("h", "v1.0.0"));
  auto ok = page.Latest({}, "o/n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Version, "1.0.0");
}

TEST(ReleasePage, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Parts compare as numbers after spaces and a leading "v" are trimmed, so 1.10.0 beats 1.9.0. A
  // missing part counts as lower, so 1.2.1 beats 1.2. A pre-release such as 1.2.3-rc1 is not newer
  // than 1.2.3, build metadata after "+" is ignored, and four parts, a non-numeric or empty part,
  // "dev" or an empty string give false.
  for (const Case& c : std::vector<Case>{{"2.1.0", "2.0.9", true},
                                         {"2.1.0", "2.1.0", false},
                                         {"2.1.0", "dev", false},
                                         {"dev", "1.0.0", false},
                                         {"3", "2.9.9", true},
                                         {"v1.2", "1.1.9", true},
                                         {" v 1.2.1 ", "1.2", true},
                                         {"1.2.3-rc1", "1.2.3", false},
                                         {"1.2.4+build5", "1.2.3", true},
                                         {"1.2.3.4", "1.0", false},
                                         {"1.x", "1.0", false},
                                         {"1..2", "1.0", false},
                                         {"", "1.0", false},
                                         {"1.10.0", "1.9.0", true},
                                         {"1.9.0", "1.10.0", false}})
    EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ReleasePage, SumFor) {
  const std::string sum = std::string(64, 'a');
  struct Case {
    std::string list;
    std::string want;
  };
  // The name may be preceded by "*" or a directory, and surrounding spaces, tabs and CR are
  // trimmed. A name that merely starts with the wanted one does not count, a line without a hash
  // gives nothing, and the first match wins. The hash comes back as written, so "first" is
  // returned unchecked.
  for (const Case& c : std::vector<Case>{
           {sum + "  dorv-armv7.tar.gz\n", sum},
           {sum + "  *dorv-armv7.tar.gz\n", sum},
           {sum + "  dist/dorv-armv7.tar.gz\n", sum},
           {"  " + sum + "\tdorv-armv7.tar.gz  \r\n", sum},
           {"dorv-armv7.tar.gz\n", ""},
           {sum + "  dorv-armv7.tar.gz.sig\n" + sum + "  other\n", ""},
           {"first  dorv-armv7.tar.gz\nsecond  dorv-armv7.tar.gz\n", "first"},
       })
    EXPECT_EQ(sumFor(c.list, "dorv-armv7.tar.gz"), c.want) << c.list;
}

class Fetching : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so srv_ exists before ca_ reads its CA file and
  // before page_ takes its URL.
  Fetching() : srv_(true), ca_(srv_.CAFile()), page_(srv_.URL()) {}
  // Points at /asset and /sums on the fixture server; each case then changes the server's replies
  // or clears a field to trigger one refusal.
  Release release() {
    Release r;
    r.Version = "1.0.1";
    r.AssetName = kBundleName;
    r.Asset = srv_.URL("/asset");
    r.Checksums = srv_.URL("/sums");
    return r;
  }
  ReleaseServer srv_;
  updatetest::UseCA ca_;
  ReleasePage page_;
  test::TempDir tmp_;
  // 300003 bytes with a distinct tail, so any cut or partial download differs from the full one.
  const std::string bundle_ = std::string(300000, 'b') + "end";
};

TEST_F(Fetching, VerifiedBundleArrives) {
  // The asset is served through a redirect, as release hosts do.
  srv_.Set("/asset", Reply{200, "", srv_.URL("/cdn/bundle")});
  srv_.Set("/cdn/bundle", bundle_);
  // The sum is uppercased, marked with "*" and listed after an unrelated line, so matching must
  // ignore hex case and skip other entries.
  std::string upper = updatetest::SumHex(bundle_);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  srv_.Set("/sums", "0000  other\n" + upper + "  *dorv-armv7.tar.gz\n");
  // The nested directory does not exist yet, so Fetch must create the parents and give the final
  // directory mode 0700.
  std::string dir = tmp_ / "work/deep";
  auto path = page_.Fetch({}, release(), dir);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, dir + "/dorv-armv7.tar.gz");
  EXPECT_EQ(test::ReadText(*path), bundle_);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  // The redirect target sees the client's User-Agent, so the header survives the redirect.
  EXPECT_EQ(srv_.Seen("/cdn/bundle", "User-Agent"), "dorv-updater");
  EXPECT_EQ(srv_.Seen("/sums", "User-Agent"), "dorv-updater");
}

TEST_F(Fetching, RefusalsLeaveNothingBehind) {
  // Error messages quote only the first 12 hex characters of each sum, so the expected text is
  // built from prefixes.
  const std::string good = updatetest::SumHex(bundle_);
  const std::string bad = updatetest::SumHex("something else");
  struct Case {
    std::string name;
    std::function<void(Release&)> setup;
    std::string code;
    std::string message;
    std::vector<std::string> args;
  };
  // The short sum "abc" is quoted whole because it is under 12 characters. "bundle refused"
  // expects no code, so the loop does not compare its arguments.
  std::vector<Case> cases = {
      {"mismatch",
       [&](Release&) {
         srv_.Set("/asset", bundle_);
         srv_.Set("/sums", bad + "  dorv-armv7.tar.gz\n");
       },
       "update.checksum_mismatch",
       "the download does not match the checksum in sha256sums (expected " + bad.substr(0, 12) + ", got " +
           good.substr(0, 12) + "); it was deleted rather than installed",
       {"dorv-armv7.tar.gz"}},
      {"short sum",
       [&](Release&) { srv_.Set("/sums", "abc  dorv-armv7.tar.gz\n"); },
       "update.checksum_mismatch",
       "the download does not match the checksum in sha256sums (expected abc, got " + good.substr(0, 12) +
           "); it was deleted rather than installed",
       {"dorv-armv7.tar.gz"}},
      {"not listed",
       [&](Release&) { srv_.Set("/sums", good + "  dorv-mips.tar.gz\n"); },
       "update.not_listed",
       "sha256sums does not mention dorv-armv7.tar.gz",
       {"dorv-armv7.tar.gz", "sha256sums"}},
      {"no checksum list",
       [&](Release& r) { r.Checksums.clear(); },
       "update.no_checksums",
       "this release has no sha256sums file, so the download cannot be verified and will not be installed",
       {"sha256sums"}},
      {"no bundle",
       [&](Release& r) { r.Asset.clear(); },
       "update.no_bundle",
       "this release has no bundle for armv7",
       {"armv7"}},
      {"list missing",
       [&](Release&) {
         srv_.Set("/sums", Reply{404, "gone"});
       },
       "update.download_failed",
       "could not fetch sha256sums: answered 404 Not Found",
       {"sha256sums", "answered 404 Not Found"}},
      {"bundle refused",
       [&](Release&) {
         srv_.Set("/sums", good + "  dorv-armv7.tar.gz\n");
         srv_.Set("/asset", Reply{500, "broken"});
       },
       "",
       "download answered 500 Internal Server Error",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh release and its own directory. Replies set by earlier cases stay on
    // the server, which is why "bundle refused" resets the sums list.
    Release r = release();
    c.setup(r);
    std::string dir = tmp_ / c.name;
    auto path = page_.Fetch({}, r, dir);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().Message(), c.message);
    EXPECT_EQ(base::CodeOf(path.error()), c.code);
    if (!c.code.empty()) {
      EXPECT_EQ(tagArgs(path.error()), c.args);
    }
    // Entries is also empty for a directory that does not exist, so this holds whether Fetch
    // removed its files or never created the directory.
    EXPECT_TRUE(updatetest::Entries(dir).empty());
  }
}

TEST_F(Fetching, OversizedAndStalledDownloads) {
  srv_.Set("/sums", updatetest::SumHex(bundle_) + "  dorv-armv7.tar.gz\n");
  // A body beyond the size cap is cut there and so fails the comparison.
  srv_.Set("/asset", bundle_);
  page_.maxBundle = 1000;
  auto big = page_.Fetch({}, release(), tmp_ / "big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(base::CodeOf(big.error()), "update.checksum_mismatch");
  EXPECT_TRUE(updatetest::Entries(tmp_ / "big").empty());

  // The cap and timeouts are plain fields on ReleasePage, so each case sets what it needs and
  // restores the cap here.
  page_.maxBundle = kMaxBundle;
  page_.downloadTimeout = std::chrono::milliseconds(500);
  // The stall pauses for 3000 ms after half the body, well past the 500 ms download timeout, so
  // the transfer times out mid-body and the message says "interrupted".
  srv_.Set("/asset", Reply{200, bundle_, "", {}, std::chrono::milliseconds(3000)});
  auto stalled = page_.Fetch({}, release(), tmp_ / "stalled");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().Message(), "download interrupted: request timed out after 500ms");
  EXPECT_TRUE(updatetest::Entries(tmp_ / "stalled").empty());

  // A 3000 ms delay before any response gives "download failed" instead, which tells a silent
  // server apart from one that stopped midway.
  srv_.Set("/asset", Reply{200, bundle_, "", std::chrono::milliseconds(3000)});
  auto slow = page_.Fetch({}, release(), tmp_ / "slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "download failed: request timed out after 500ms");
}

}  // namespace
}  // namespace dorv::update
