/*
 * Tests the update Service against a loopback release server, an in-memory configuration store, a
 * log ring and a temporary directory. The Updates fixture sets the running version to 1.0.0 and
 * turns checking on for a repo. Each test then builds a Service from options(), and can swap in a
 * signed source or a clock the test moves by hand. A check reads either the release-page JSON or a
 * signed manifest, and its result or failure is kept in the UpdateInfo that Update() returns.
 * Install failures are also journaled in the ring, and the last test spawns the install host
 * directly.
 */
#include "update/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "diag/fixtures.h"
#include "platform/platform.h"
#include "update/fixture.h"

namespace dorv::update {
namespace {

using updatetest::KeyPair;
using updatetest::ReleaseServer;
using updatetest::Reply;

// A configuration store in memory.
class MemBackend : public config::Backend {
 public:
  // Starting from DefaultData means every setting the fixture does not touch keeps its default
  // value.
  MemBackend() : d_(config::DefaultData()) {}
  // Returns a copy of the stored data under the lock and counts each call in loads_.
  base::Result<config::Data> Load() override {
    std::lock_guard lk(mu_);
    ++loads_;
    return d_;
  }
  base::Error Save(const config::Data& d) override {
    std::lock_guard lk(mu_);
    d_ = d;
    return {};
  }
  // The change runs on the stored data under the same lock that Load and Save take, so a reader on
  // the watcher thread never sees half of it. When the change returns an error, that error is
  // returned in place of the data.
  base::Result<config::Data> Update(const std::function<base::Error(config::Data&)>& change) override {
    std::lock_guard lk(mu_);
    // A base::Error tests true only when it holds an error, so an empty Error lets the updated
    // data through.
    if (base::Error e = change(d_)) return e;
    return d_;
  }
  int loads() {
    std::lock_guard lk(mu_);
    return loads_;
  }

 private:
  // Guards d_ and loads_, because the service's watcher thread may read the configuration while
  // the test thread changes it.
  std::mutex mu_;
  config::Data d_;
  int loads_ = 0;
};

// Builds one release record as the release page would serve it. An empty URL leaves that asset
// out, so record("v1.2.0", url, "") lists only the bundle.
std::string record(const std::string& tag, const std::string& bundleURL, const std::string& sumsURL) {
  std::string assets;
  if (!bundleURL.empty())
    assets += R"({"name":"dorv-armv7.tar.gz","browser_download_url":")" + bundleURL + R"(","size":2048})";
  // The comma is written only when the bundle entry came first, so the assets array stays valid
  // JSON with either or both entries.
  if (!sumsURL.empty())
    assets +=
        std::string(assets.empty() ? "" : ",") + R"({"name":"sha256sums","browser_download_url":")" + sumsURL + R"("})";
  // Notes, page URL and draft flag are fixed, which lets the tests compare Notes and URL with
  // constants.
  return R"({"tag_name":")" + tag + R"(","body":"what changed","html_url":"https://example.test/rel",)" +
         R"("draft":false,"assets":[)" + assets + "]}";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Overwrites any existing value. name_ keeps the caller's pointer, so it must outlive the
  // object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Unsets the variable rather than restoring an earlier value.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Matches a whole ring message exactly, not a substring.
bool hasLine(const fault::LogRing& ring, const std::string& text) {
  for (const auto& e : ring.Entries())
    if (e.Message == text) return true;
  return false;
}

class Updates : public ::testing::Test {
 protected:
  // The ring keeps at most 200 entries, which is more than any test here writes.
  Updates() : ring_(fault::NewLogRing(200)) {
    // 1.0.0 is the baseline that every Available and install decision in these tests compares
    // against. The destructor puts "dev" back.
    platform::SetRunningVersion("1.0.0");
    auto d = backend_.Load();
    // The spaces around the repo name are deliberate: the service must trim them, as the request
    // path /repos/me/dorv/... and the "me/dorv" error argument show.
    d->Settings.UpdateRepo = " me/dorv ";
    d->Settings.UpdateCheck = true;
    (void)backend_.Save(*d);
  }
  ~Updates() override { platform::SetRunningVersion("dev"); }
  ServiceOptions options() {
    ServiceOptions o;
    o.backend = &backend_;
    o.ring = ring_.get();
    // An empty optional means there is no signed source, so checks fall back to the release page
    // at apiBase.
    o.signedSource = [] { return std::optional<Source>(); };
    o.apiBase = srv_.URL();
    o.logPath = tmp_ / "update.log";
    o.prefix = tmp_ / "prefix";
    // The prefix must exist before the service runs, since installs place files under it.
    std::filesystem::create_directories(o.prefix);
    return o;
  }
  // Replaces the source factory. It captures the public key by value and this for srv_, so the
  // fixture must outlive the Service; it does, because every Service is a local of its test.
  void useSigned(ServiceOptions& o, const KeyPair& key) {
    o.signedSource = [this, k = key.Public()] {
      Source s;
      s.Base = srv_.URL("/signed");
      s.Trust = k;
      return std::optional<Source>(s);
    };
  }
  // Publishes a manifest whose installer entry has the installer's real size and sha256. The
  // optional bundle entry carries size 1000 and a sum of 64 'a' characters. The bundle itself is
  // never served, so only the size the check reports depends on it.
  void publishSigned(const std::string& version, bool withBundle, const std::string& installer = "#!/bin/sh\n") {
    std::string files = R"({"name":"dorv-install-armv7","size":)" + std::to_string(installer.size()) +
                        R"(,"sha256":")" + updatetest::SumHex(installer) + R"("})";
    if (withBundle) files += R"(,{"name":"dorv-armv7.tar.gz","size":1000,"sha256":")" + std::string(64, 'a') + R"("})";
    std::string manifest = R"({"version":")" + version + R"(","files":[)" + files + "]}";
    srv_.Set("/signed/manifest.json", manifest);
    // The signature is made over the exact manifest bytes that are served, so any change to either
    // makes verification fail.
    srv_.Set("/signed/manifest.sig", key_.SignB64(manifest));
    srv_.Set("/signed/dorv-install-armv7", installer);
  }
  // Rereads the file until the text appears and returns the last content read, so callers can also
  // check the text around it.
  static std::string waitForText(const std::string& path, const std::string& text) {
    std::string got;
    diagtest::Eventually([&] {
      got = test::ReadText(path);
      return got.find(text) != std::string::npos;
    });
    return got;
  }

  test::TempDir tmp_;
  ReleaseServer srv_;
  MemBackend backend_;
  std::shared_ptr<fault::LogRing> ring_;
  KeyPair key_;
};

TEST_F(Updates, CheckAgainstTheReleasePage) {
  Service svc(options());
  // Before any check, only the running version is reported, and every flag is false.
  UpdateInfo before = svc.Update();
  EXPECT_EQ(base::DumpJSON(UpdateInfo::Table().Encode(before)),
            R"({"current":"1.0.0","available":false,"installable":false,"installing":false})");

  // The tag "v1.1.0" is reported as Latest "1.1.0", so a leading v is dropped before comparing
  // with 1.0.0.
  srv_.Set("/repos/me/dorv/releases/latest", record("v1.1.0", "http://h/b", "http://h/s"));
  UpdateInfo u = svc.CheckUpdate({});
  EXPECT_EQ(u.Latest, "1.1.0");
  EXPECT_TRUE(u.Available);
  EXPECT_TRUE(u.Installable);
  EXPECT_EQ(u.Notes, "what changed");
  EXPECT_EQ(u.URL, "https://example.test/rel");
  EXPECT_EQ(u.AssetName, "dorv-armv7.tar.gz");
  EXPECT_EQ(u.Size, 2048);
  EXPECT_TRUE(u.CheckError.empty());
  EXPECT_FALSE(u.CheckedAt.empty());
  EXPECT_TRUE(hasLine(*ring_, "a newer version is available: 1.1.0 (running 1.0.0)"));

  // A newer release without a checksum list cannot be installed from here.
  srv_.Set("/repos/me/dorv/releases/latest", record("v1.2.0", "http://h/b", ""));
  // With no checksum asset the release is still Available but not Installable. The reason is kept
  // as a message plus a code and arguments.
  u = svc.CheckUpdate({});
  EXPECT_TRUE(u.Available);
  EXPECT_FALSE(u.Installable);
  EXPECT_EQ(u.CheckError,
            "1.2.0 is out, but it has no verifiable bundle for armv7, so it cannot be installed from here");
  EXPECT_EQ(u.ErrorCode, "update.not_installable");
  EXPECT_EQ(u.ErrorArgs, (std::vector<std::string>{"1.2.0", "armv7"}));

  // The same version is not news; a later check replaces the earlier state whole.
  srv_.Set("/repos/me/dorv/releases/latest", record("1.0.0", "http://h/b", "http://h/s"));
  // A tag equal to the running version clears the earlier error fields too, not just Available.
  u = svc.CheckUpdate({});
  EXPECT_FALSE(u.Available);
  EXPECT_TRUE(u.CheckError.empty());
  EXPECT_TRUE(u.ErrorArgs.empty());

  // Once the running version is "dev", even 9.0.0 is not reported as Available.
  platform::SetRunningVersion("dev");
  srv_.Set("/repos/me/dorv/releases/latest", record("9.0.0", "http://h/b", "http://h/s"));
  EXPECT_FALSE(svc.CheckUpdate({}).Available);

  // Failures are stored, not raised.
  srv_.Set("/repos/me/dorv/releases/latest", Reply(404, ""));
  // A 404 becomes update.no_releases, with the trimmed repo name as its argument.
  u = svc.CheckUpdate({});
  EXPECT_EQ(u.ErrorCode, "update.no_releases");
  EXPECT_EQ(u.ErrorArgs, (std::vector<std::string>{"me/dorv"}));
  // The stored failure is what Update() hands back later; CheckUpdate itself does not throw.
  EXPECT_EQ(svc.Update().CheckError, u.CheckError);

  // A check that runs out of time is a stored failure too.
  srv_.Set("/repos/me/dorv/releases/latest", Reply(200, "{}", "", std::chrono::milliseconds(2000)));
  // The reply is held for 2000ms, well past the 200ms deadline of the context, so the check fails
  // with update.unreachable.
  u = svc.CheckUpdate(Context{}.WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_EQ(u.ErrorCode, "update.unreachable");
  EXPECT_TRUE(base::HasPrefix(u.CheckError, "could not reach the release page: ")) << u.CheckError;
}

// The same check, run against the signed manifest instead of the release page.
TEST_F(Updates, CheckAgainstTheSignedSource) {
  ServiceOptions o = options();
  useSigned(o, key_);
  Service svc(std::move(o));
  publishSigned("1.0.1", true);
  UpdateInfo u = svc.CheckUpdate({});
  EXPECT_EQ(u.Latest, "1.0.1");
  EXPECT_TRUE(u.Available);
  EXPECT_TRUE(u.Installable);
  // For a signed source, the reported URL is the source base, not a release page.
  EXPECT_EQ(u.URL, srv_.URL("/signed"));
  EXPECT_EQ(u.AssetName, "dorv-armv7.tar.gz");
  // Size comes from the bundle entry in the manifest: the 1000 written by publishSigned.
  EXPECT_EQ(u.Size, 1000);

  publishSigned("1.0.2", false);
  u = svc.CheckUpdate({});
  EXPECT_FALSE(u.Installable);
  EXPECT_EQ(u.ErrorCode, "update.not_installable");
  // Without a bundle entry, Size drops back to 0.
  EXPECT_EQ(u.Size, 0);

  // The manifest is signed by a fresh key over other text. Verification then fails, and Available
  // is cleared as well.
  srv_.Set("/signed/manifest.sig", KeyPair().SignB64("x"));
  u = svc.CheckUpdate({});
  EXPECT_EQ(u.CheckError, "the release at " + srv_.URL("/signed") + " is not signed by the key this device trusts");
  EXPECT_EQ(u.ErrorCode, "update.not_signed");
  EXPECT_EQ(u.ErrorArgs, (std::vector<std::string>{srv_.URL("/signed")}));
  EXPECT_FALSE(u.Available);

  // A failed manifest fetch reports the full manifest URL and the HTTP status line.
  srv_.Set("/signed/manifest.json", Reply(500, ""));
  u = svc.CheckUpdate({});
  EXPECT_EQ(u.ErrorCode, "update.unreachable");
  EXPECT_EQ(u.CheckError, "could not reach the release page: " + srv_.URL("/signed/manifest.json") +
                              " answered 500 Internal Server Error");
}

// A clock the test moves by hand: each wait ends once the test has advanced time by
// its length, or at once on stop.
class ManualClock {
 public:
  // Each wait records its length and computes its end from now_ at entry. It then notifies, so
  // Waiting can see the new entry, and sleeps until Advance moves now_ to that end or stop is
  // requested. It returns false only when stopped. condition_variable_any is needed for the
  // stop_token overload of wait.
  WaitFunc Func() {
    return [this](std::stop_token st, std::chrono::milliseconds d) {
      std::unique_lock lk(mu_);
      waits_.push_back(d);
      // Example: the first wait of 2 minutes starting at 0 ends after Advance(119s) plus
      // Advance(1s), as WatcherChecksOnceADay drives it.
      auto until = now_ + d;
      cv_.notify_all();
      cv_.wait(lk, st, [&] { return now_ >= until; });
      return !st.stop_requested();
    };
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the watcher has begun its nth wait.
  bool Waiting(size_t n) {
    std::unique_lock lk(mu_);
    // The 10-second limit makes a watcher that never waits fail the ASSERT instead of hanging the
    // test.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waits_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  // One variable serves both directions: the waits wake on Advance, and Waiting wakes on each new
  // wait.
  std::condition_variable_any cv_;
  std::chrono::milliseconds now_{0};
  std::vector<std::chrono::milliseconds> waits_;
};

// Drives the watcher with ManualClock, so a whole day passes without real waiting.
TEST_F(Updates, WatcherChecksOnceADay) {
  srv_.Set("/repos/me/dorv/releases/latest", record("v1.1.0", "http://h/b", "http://h/s"));
  const std::string path = "/repos/me/dorv/releases/latest";
  ManualClock clock;
  ServiceOptions o = options();
  o.wait = clock.Func();
  Service svc(std::move(o));
  std::stop_source engineStop;
  svc.WatchUpdates(engineStop.get_token());

  // Waiting(1) means the watcher is inside its first wait, so the Advance calls below are measured
  // from 0.
  ASSERT_TRUE(clock.Waiting(1));
  // 119s is one second short of the first wait, so no request has been made yet.
  clock.Advance(std::chrono::seconds(119));
  EXPECT_EQ(srv_.Hits(path), 0);
  clock.Advance(std::chrono::seconds(1));
  // Waiting for the second wait ensures the first check has finished before the hit count is read.
  ASSERT_TRUE(clock.Waiting(2));
  EXPECT_EQ(srv_.Hits(path), 1);
  EXPECT_TRUE(svc.Update().Available);

  // 23 hours into the 24-hour wait there is still no second request; the 24th hour brings it.
  clock.Advance(std::chrono::hours(23));
  EXPECT_EQ(srv_.Hits(path), 1);
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(clock.Waiting(3));
  EXPECT_EQ(srv_.Hits(path), 2);

  // Switched off: the watcher keeps its rhythm but does not check.
  (void)backend_.Update([](config::Data& d) {
    d.Settings.UpdateCheck = false;
    return base::Error();
  });
  // With checking off, each 24-hour wait still happens and is recorded, but no request follows.
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(clock.Waiting(4));
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(clock.Waiting(5));
  EXPECT_EQ(srv_.Hits(path), 2);
  // An explicit check still works.
  svc.CheckUpdate({});
  // An explicit check ignores the switch that the watcher obeys.
  EXPECT_EQ(srv_.Hits(path), 3);

  // One first-check wait, then four daily waits: two with checking on and two with it off.
  std::vector<std::chrono::milliseconds> want{kFirstCheck, kCheckEvery, kCheckEvery, kCheckEvery, kCheckEvery};
  EXPECT_EQ(clock.Waits(), want);
  // Stopping the engine token ends the watcher's current wait, so the Service can be destroyed
  // without waiting a day.
  engineStop.request_stop();
}

// Uses the real waits, whose first check is two minutes away.
TEST_F(Updates, WatcherEndsAtOnceOnShutdown) {
  // The real waits: two minutes before the first check.
  for (int round = 0; round < 2; ++round) {
    // Round 0 ends the watcher through the engine token; round 1 only destroys the Service. Both
    // must finish well under the real wait.
    auto start = std::chrono::steady_clock::now();
    std::stop_source engineStop;
    {
      Service svc(options());
      svc.WatchUpdates(engineStop.get_token());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (round == 0) engineStop.request_stop();  // the engine closes; else the service just goes
    }
    // Five seconds is far below the two-minute first wait, so passing shows the wait was cut
    // short, not served out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Zero hits shows that no check ran in either round.
  EXPECT_EQ(srv_.Hits("/repos/me/dorv/releases/latest"), 0);
}

TEST_F(Updates, InstallFailuresAreStoredAndJournaled) {
  // Unpacking happens under TMPDIR, so pointing it into tmp_ lets the test prove afterwards that
  // no link escaped into tmp_/etc.
  ScopedEnv tmpdir("TMPDIR", tmp_.path());
  Service svc(options());
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
  };
  // Files only at the top level, with no directory: the bundle has no package directory.
  const std::string onlyFiles = updatetest::TarGz().File("install.sh", "echo hi\n").Bytes();
  // pkg/out is a link to ../../../etc, which leaves the unpack directory, so the install must
  // refuse it.
  const std::string escaping =
      updatetest::TarGz().Dir("pkg/").File("pkg/install.sh", "x").Symlink("pkg/out", "../../../etc").Bytes();
  const std::string noScript = updatetest::TarGz().Dir("pkg/").File("pkg/readme", "x").Bytes();
  auto serve = [&](const std::string& bundle) {
    srv_.Set("/repos/me/dorv/releases/latest", record("v1.1.0", srv_.URL("/b"), srv_.URL("/s")));
    srv_.Set("/b", bundle);
    srv_.Set("/s", updatetest::SumHex(bundle) + "  dorv-armv7.tar.gz\n");
  };
  std::vector<Case> cases = {
      {"same version",
       [&] { srv_.Set("/repos/me/dorv/releases/latest", record("v1.0.0", "http://h/b", "http://h/s")); },
       "1.0.0 is already the newest version"},
      {"no checksums", [&] { srv_.Set("/repos/me/dorv/releases/latest", record("v1.1.0", "http://h/b", "")); },
       "release 1.1.0 carries no verifiable bundle for armv7"},
      {"only files", [&] { serve(onlyFiles); }, "the bundle has no package directory in it"},
      {"no install.sh", [&] { serve(noScript); }, "the bundle has no install.sh"},
      {"escaping link", [&] { serve(escaping); },
       R"(the bundle's link "pkg/out" points outside the directory it is unpacked into: "../../../etc")"},
      {"changed bundle",
       [&] {
         // The checksum list is made for noScript, but onlyFiles is served as the bundle. The
         // error shows the first 12 hex digits of each sum.
         serve(noScript);
         srv_.Set("/b", onlyFiles);
       },
       "the download does not match the checksum in sha256sums (expected " +
           updatetest::SumHex(noScript).substr(0, 12) + ", got " + updatetest::SumHex(onlyFiles).substr(0, 12) +
           "); it was deleted rather than installed"},
  };
  // The cases run in order on one Service, so each must leave the stored state and ring in a form
  // the next can check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // InstallUpdate returns the failure and also stores it as CheckError, with Installing set back
    // to false.
    base::Error err = svc.InstallUpdate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    UpdateInfo u = svc.Update();
    EXPECT_FALSE(u.Installing);
    EXPECT_EQ(u.CheckError, c.message);
    auto errors = ring_->Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().Code, "update.failed");
    EXPECT_EQ(errors.back().Message, "could not install the update: " + c.message);
    // Each failure is journaled under the step "config", with the code update.failed and the
    // message prefixed.
    EXPECT_EQ(errors.back().Step.value, "config");
  }
  // Only the last case's code survives, because each failure replaces the stored state.
  EXPECT_EQ(svc.Update().ErrorCode, "update.checksum_mismatch");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "etc"));
  // No update.log means no installer was started for any of the failures.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "update.log"));  // no installer was started
}

TEST_F(Updates, InstallsFromTheReleasePage) {
  ScopedEnv tmpdir("TMPDIR", tmp_.path());
  // A file before the package directory and another directory after it. The log line below shows
  // that install.sh runs from dorv-1.1.0 inside unpacked.
  const std::string bundle = updatetest::TarGz()
                                 .File("a-file-first", "x")
                                 .Dir("dorv-1.1.0/")
                                 .File("dorv-1.1.0/install.sh", "echo \"installing from $(pwd)\"; echo oops >&2\n")
                                 .Dir("z-later/")
                                 .Bytes();
  srv_.Set("/repos/me/dorv/releases/latest", record("v1.1.0", srv_.URL("/b"), srv_.URL("/s")));
  srv_.Set("/b", bundle);
  srv_.Set("/s", updatetest::SumHex(bundle) + "  dorv-armv7.tar.gz\n");
  Service svc(options());
  // Ok() means the installer was started; Installing stays true while it runs.
  ASSERT_TRUE(svc.InstallUpdate().Ok());
  UpdateInfo u = svc.Update();
  EXPECT_TRUE(u.Installing);
  EXPECT_EQ(u.LogPath, tmp_ / "update.log");
  // Waiting for "oops", which the script writes to stderr, shows that stderr goes to the log as
  // well.
  std::string log = waitForText(tmp_ / "update.log", "oops");
  // The log opens with a header naming the old and new versions before any installer output.
  EXPECT_TRUE(base::HasPrefix(log, "dorv update 1.0.0 -> 1.1.0, ")) << log;
  EXPECT_NE(log.find("installing from " + tmp_.path() + "/dorv-update/unpacked/dorv-1.1.0\n"), std::string::npos)
      << log;
  EXPECT_TRUE(hasLine(*ring_, "downloading 1.1.0 (dorv-armv7.tar.gz)"));
  EXPECT_TRUE(hasLine(*ring_, "installing 1.1.0; the service will restart. Progress: " + tmp_ / "update.log"));
  // A second install is refused while the first is marked Installing, and the refusal points to
  // its log.
  base::Error again = svc.InstallUpdate();
  EXPECT_EQ(again.Message(), "an update is already being installed; see " + tmp_ / "update.log");
  EXPECT_TRUE(svc.Update().Installing);
}

// Refusals from a signed source come from the install decision, from a missing bundle, or from a
// bad installer download.
TEST_F(Updates, SignedInstallRefusals) {
  ServiceOptions o = options();
  useSigned(o, key_);
  Service svc(std::move(o));
  publishSigned("1.0.0", true);
  EXPECT_EQ(svc.InstallUpdate().Message(), "1.0.0 is already installed");
  publishSigned("0.9.0", true);
  // An older signed release is refused with no force flag; the full text is checked in
  // InstallDecision.Decide.
  EXPECT_TRUE(base::HasPrefix(svc.InstallUpdate().Message(), "0.9.0 is older than the installed 1.0.0."));
  publishSigned("1.1.0", false);
  base::Error e = svc.InstallUpdate();
  // A missing bundle carries the code update.no_bundle and is journaled as update.failed.
  EXPECT_EQ(e.Message(), "this release has no bundle for armv7");
  EXPECT_EQ(base::CodeOf(e), "update.no_bundle");
  EXPECT_EQ(ring_->Errors().back().Code, "update.failed");
  publishSigned("1.1.0", true, "#!/bin/sh\necho fine\n");
  srv_.Set("/signed/dorv-install-armv7", "#!/bin/sh\necho evil\n");  // same length, other bytes
  // The tampered installer has the same length, so the size check passes and the sha256 check is
  // what refuses it.
  EXPECT_TRUE(base::HasPrefix(svc.InstallUpdate().Message(), "dorv-install-armv7 does not match the release"));
  // Nothing is left in the staging directory after the refusal.
  EXPECT_TRUE(updatetest::Entries(tmp_ / "prefix/.update").empty());
  EXPECT_FALSE(svc.Update().Installing);
}

// The installer is started by a stand-in daemon that exits right after; it runs in a
// session of its own, shrugs off hang-up and terminate, and finishes its log.
TEST_F(Updates, DetachedInstallerOutlivesTheDaemon) {
  // As subreaper, this process adopts the installer once its parent, the host, exits, so the test
  // can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to us, to be reaped
  const std::string release = tmp_ / "release-now";
  // The script prints its session id (field 6 of /proc/self/stat) and its arguments. It waits for
  // the process in HOST_PID to exit, then for the release file to appear, logging each step.
  const std::string installer =
      "#!/bin/sh\n"
      "echo \"session $(cut -d' ' -f6 /proc/$$/stat) args $*\"\n"
      "while kill -0 \"$HOST_PID\" 2>/dev/null; do sleep 0.05; done\n"
      "echo \"daemon gone\"\n"
      "while [ ! -e " +
      release +
      " ]; do sleep 0.05; done\n"
      "echo done\n";
  publishSigned("1.1.0", true, installer);
  const std::string log = tmp_ / "update.log";
  // UPDATE_INSTALL_HOST is the path of the host binary. It gets the source base, the base64 public
  // key, the prefix and the log path.
  std::string host = UPDATE_INSTALL_HOST;
  std::vector<std::string> args = {host, srv_.URL("/signed"), key_.PublicB64(), tmp_ / "prefix", log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The host must exit with status 0 while the installer is still running, blocked on its first
  // loop.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // "daemon gone" appears only after the host has exited, which proves the installer outlived it.
  std::string text = waitForText(log, "daemon gone");
  ASSERT_NE(text.find("daemon gone"), std::string::npos) << text;
  EXPECT_TRUE(base::HasPrefix(text, "dorv update 1.0.0 -> 1.1.0, ")) << text;
  // The installer is called with -base followed by the source URL.
  EXPECT_NE(text.find(" args -base " + srv_.URL("/signed") + "\n"), std::string::npos) << text;
  // The number after "session " is the installer's session id; the number ends at the space that
  // std::stol stops on.
  long sid = std::stol(text.substr(text.find("session ") + 8));
  // A session id other than the test's own shows the installer was moved into a new session.
  EXPECT_NE(sid, ::getsid(0));
  // Its whole session ignores the signals a stopping service sends.
  ::kill(-static_cast<pid_t>(sid), SIGHUP);
  ::kill(-static_cast<pid_t>(sid), SIGTERM);
  ::kill(-static_cast<pid_t>(sid), SIGINT);
  // The installer is still alive after the signals, so creating the release file lets it reach
  // "done".
  test::WriteText(release, "");
  text = waitForText(log, "done\n");
  EXPECT_NE(text.find("done\n"), std::string::npos) << text;
  // The downloaded installer is left executable under prefix/.update.
  EXPECT_EQ(::access((tmp_ / "prefix/.update/dorv-install-armv7").c_str(), X_OK), 0);
  // Reap the orphaned installer.
  diagtest::Eventually([&] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; });
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(UpdateHelpers, ShellQuote) {
  EXPECT_EQ(ShellQuote("/tmp/a b"), "'/tmp/a b'");
  // An embedded single quote closes the quoting, adds an escaped quote, and opens it again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
}

}  // namespace
}  // namespace dorv::update
