// The background refresh of subscriptions on a clock the test moves: which ones are
// due and when, what a pass stores and files in the journal, that it waits while a
// connect is in progress, and that the task ends with its stop signal. Fetches go to
// a real HTTP server on loopback.
#include "control/subschedule.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

#include "apitest.h"
#include "base/timefmt.h"
#include "config/filestore.h"
#include "support/tempdir.h"

namespace dorv::control {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::time_t T0 = 1'800'000'000;  // a fixed "now"

std::string at(std::time_t t) {
  return base::FormatRFC3339(t);
}

TEST(RefreshSchedule, WhenASubscriptionIsDue) {
  ScheduleOptions o;
  config::Subscription s;
  s.ID = "s1";
  EXPECT_FALSE(nextDue(s, 0, 7, o));  // by hand only
  s.RefreshHours = 6;
  EXPECT_EQ(nextDue(s, 0, 7, o), 0);  // never refreshed: due at once

  // Due an interval after the last success, plus at most a tenth of it.
  s.Updated = at(T0);
  auto due = nextDue(s, 0, 7, o);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, T0 + 6 * 3600);
  EXPECT_LE(*due, T0 + 6 * 3600 + 6 * 360);
  EXPECT_EQ(nextDue(s, 0, 7, o), due);  // the same on every pass

  // Routers (seeds) spread over the window.
  std::set<std::time_t> spread;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) spread.insert(*nextDue(s, 0, seed, o));
  EXPECT_GT(spread.size(), 10u);

  // A long interval's jitter is capped at 30 minutes.
  s.RefreshHours = 48;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) EXPECT_LE(*nextDue(s, 0, seed, o), T0 + 48 * 3600 + 1800);

  // After a failed attempt (one later than the last success): retried after an hour,
  // or after the interval when that is shorter.
  s.RefreshHours = 12;
  due = nextDue(s, T0 + 100, 7, o);
  EXPECT_GE(*due, T0 + 100 + 3600);
  EXPECT_LE(*due, T0 + 100 + 3600 + 360);
  s.RefreshHours = 1;
  due = nextDue(s, T0 + 100, 7, o);
  EXPECT_GE(*due, T0 + 100 + 3600);
  EXPECT_LE(*due, T0 + 100 + 3600 + 360);
  EXPECT_EQ(nextDue(s, T0, 7, o), nextDue(s, 0, 7, o));  // the attempt that gave the last success
}

// A clock whose time moves only by the waits: the first `free` waits pass at once
// (and move the time on), every later one is held until stop.
class StepClock : public RefreshClock {
 public:
  explicit StepClock(size_t free) : free_(free) {}
  std::time_t Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    if (waits_.size() > free_) cv_.wait(lk, stop, [] { return false; });
    if (stop.stop_requested()) return false;
    now_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return true;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return waits_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard l(mu_);
    return waits_;
  }
  void set(std::time_t t) {
    std::lock_guard l(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::time_t now_ = T0;
  size_t free_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A provider on loopback that records what each request carried.
class Provider {
 public:
  Provider() {
    srv_.Get("/good", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(
          "trojan://pw@203.0.113.9:443#renamed\nvless://11111111-2222-3333-4444-555555555555@198.51.100.7:443#b\n",
          "text/plain");
    });
    srv_.Get("/down", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 503;
    });
    srv_.Get("/html", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("<html>upgrade your client</html>", "text/html");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Provider() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    return paths_;
  }
  std::multimap<std::string, std::string> last(const std::string& path) {
    std::lock_guard l(mu_);
    return headers_[path];
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard l(mu_);
    paths_.push_back(req.path);
    auto& h = headers_[req.path];
    h.clear();
    for (const auto& [k, v] : req.headers) h.emplace(base::ToLower(k), v);
  }
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::map<std::string, std::multimap<std::string, std::string>> headers_;
};

struct Rig {
  test::TempDir dir;
  config::FileStore store{dir / "config.json"};
  ServedAPI api{store};
  Provider provider;
  StepClock clock;
  std::atomic<int> busyChecks{0};
  int busyFor = 0;  // the first n busy checks say a connect is in progress

  explicit Rig(size_t freeWaits = 1000) : clock(freeWaits) {
    api.srv->Res().Options().now = [this] { return at(clock.Now()); };
    auto saved = store.Update([this](config::Data& d) {
      config::Subscription nightly;
      nightly.ID = "s1";
      nightly.Name = "nightly";
      nightly.URL = provider.URL("/good");
      nightly.RefreshHours = 6;
      nightly.Updated = at(T0 - 7 * 3600);
      nightly.UserAgent = "clash-verge/1.7";
      nightly.Headers = {"X-Hwid: r0uter-42", "Authorization: Bearer s3cr3t"};
      config::Subscription manual;
      manual.ID = "s2";
      manual.Name = "manual";
      manual.URL = provider.URL("/good");
      manual.Updated = at(T0 - 900 * 3600);
      config::Subscription flaky;
      flaky.ID = "s3";
      flaky.Name = "flaky";
      flaky.URL = provider.URL("/down");
      flaky.RefreshHours = 1;
      flaky.Updated = at(T0 - 2 * 3600);
      config::Subscription fresh;
      fresh.ID = "s4";
      fresh.URL = provider.URL("/good");
      fresh.RefreshHours = 24;
      fresh.Updated = at(T0 - 3600);
      d.Subscriptions = {nightly, manual, flaky, fresh};
      // The server in use came from the nightly subscription; the provider renamed it.
      config::Profile p;
      p.ID = "p1";
      p.Name = "old";
      p.Proto = config::Proto::Trojan;
      p.Address = "203.0.113.9";
      p.Port = 443;
      p.Password = "pw";
      p.Network = "tcp";
      p.Security = "tls";
      p.Subscription = "s1";
      d.Profiles = {p};
      d.Settings.Active = "p1";
      return base::Error();
    });
    EXPECT_TRUE(saved) << saved.error().Message();
  }

  RefreshSchedule schedule(std::chrono::milliseconds maxSleep = 30min) {
    ScheduleHooks h;
    AttachResources(h, store, api.srv->Res());
    h.busy = [this] { return busyChecks++ < busyFor; };
    ScheduleOptions o;
    o.seed = 99;
    o.maxSleep = maxSleep;
    return RefreshSchedule(std::move(h), *api.log, clock, o);
  }

  config::Subscription sub(const std::string& id) {
    auto d = store.Load();
    EXPECT_TRUE(d);
    for (const auto& s : d->Subscriptions)
      if (s.ID == id) return s;
    ADD_FAILURE() << id;
    return {};
  }
};

TEST(RefreshSchedule, APassRefreshesWhatIsDueAndRecordsHowItWent) {
  Rig rig;
  rig.busyFor = 2;                 // a connect is in progress for two checks
  rig.api.engine->changed = true;  // the refresh changes what the connection was made from
  RefreshSchedule sched = rig.schedule();
  std::stop_source stop;
  auto sleep = sched.Pass(stop.get_token());
  ASSERT_TRUE(sleep);

  // Due: nightly (7 h since its 6-hour refresh) and flaky; not the manual one, not the fresh one.
  auto paths = rig.provider.paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/down", "/good"}));
  auto h = rig.provider.last("/good");
  EXPECT_EQ(h.find("user-agent")->second, "clash-verge/1.7");
  EXPECT_EQ(h.find("x-hwid")->second, "r0uter-42");
  EXPECT_EQ(h.find("authorization")->second, "Bearer s3cr3t");
  EXPECT_EQ(rig.provider.last("/down").find("user-agent")->second, "dorv/1.0 (OpenWrt)");
  // It waited for the connect before fetching: two waits of a minute, at the clock's cost.
  EXPECT_EQ(rig.clock.waits(), (std::vector<std::chrono::milliseconds>{1min, 1min}));
  const std::time_t when = T0 + 120;

  config::Subscription nightly = rig.sub("s1");
  EXPECT_EQ(nightly.Updated, at(when));
  EXPECT_EQ(nightly.Count, 2);
  EXPECT_EQ(rig.sub("s3").Updated, at(T0 - 2 * 3600));  // its servers are kept

  // The server in use changed its entry, and the status asks for a reconnect.
  auto d = rig.store.Load();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Settings.Active, "p1");
  EXPECT_EQ(d->Profiles[0].Name, "renamed");
  rig.api.Start();
  // The list shows when each was last tried and how it went.
  Json subs = rig.api.call("GET", "/api/subscriptions").json;
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0]["last_refresh"], at(when));
  EXPECT_FALSE(subs[0].contains("last_error"));
  EXPECT_FALSE(subs[1].contains("last_refresh"));
  EXPECT_EQ(subs[2]["last_refresh"], at(when));
  EXPECT_EQ(subs[2]["last_error"], "subscription returned HTTP 503");
  EXPECT_EQ(subs[2]["updated"], at(T0 - 2 * 3600));
  EXPECT_EQ(rig.api.call("GET", "/api/status").json.value("reconnect_required", false), true);
  rig.api.engine->changed = false;  // reconnected
  EXPECT_FALSE(rig.api.call("GET", "/api/status").json.contains("reconnect_required"));
  EXPECT_EQ(rig.api.srv->Res().ReconnectMark(), 0u);

  // The failure is in the journal with its code and hint; no header value is in any line.
  auto errs = rig.api.log->Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Step, "subscription");
  EXPECT_EQ(errs[0].Code, "subscription.refresh");
  EXPECT_EQ(errs[0].Args, (std::vector<std::string>{"flaky", "subscription returned HTTP 503"}));
  EXPECT_EQ(errs[0].Message, "refresh subscription flaky: subscription returned HTTP 503");
  EXPECT_EQ(errs[0].HintCode, "hint.subscription_refused");
  EXPECT_EQ(errs[0].HintArgs, std::vector<std::string>{"s3"});
  bool warned = false;
  for (const auto& e : rig.api.log->Entries("", "", "", 0)) {
    EXPECT_EQ(e.Message.find("s3cr3t"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find("r0uter"), std::string::npos) << e.Message;
    warned |= base::HasPrefix(e.Message, "subscription nightly changed the server in use");
  }
  EXPECT_TRUE(warned);

  // Flaky's retry is due an hour after its failure; the configuration is read again
  // within half an hour all the same.
  EXPECT_EQ(*sleep, 30min);
}

TEST(RefreshSchedule, TheTaskWaitsAfterStartUpAndEndsWithItsStopSignal) {
  Rig rig(2);  // start-up wait, one sleep between passes, then held
  RefreshSchedule sched = rig.schedule(2h);
  {
    std::jthread task([&sched](std::stop_token st) { sched.Run(st); });
    ASSERT_TRUE(rig.clock.WaitFor(3));
  }  // the jthread asks the task to stop and joins it
  auto waits = rig.clock.waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[0], 3min);  // the first pass comes a while after start-up, spread by the seed
  EXPECT_LT(waits[0], 8min);
  EXPECT_GE(waits[1], 1h);  // until flaky's retry
  EXPECT_LE(waits[1], 1h + 6min);
  // First pass: nightly and flaky; second, an hour later: flaky again.
  auto paths = rig.provider.paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/down", "/down", "/good"}));
  EXPECT_EQ(rig.api.log->Errors().size(), 1u);
  EXPECT_EQ(rig.api.log->Errors()[0].Repeats, 1);
}

TEST(RefreshSchedule, HintFollowsTheKindOfFailure) {
  Rig rig;
  auto d = rig.store.Update([&](config::Data& doc) {
    doc.Subscriptions[0].URL = rig.provider.URL("/html");
    doc.Subscriptions[2].URL = "http://127.0.0.1:1/";  // nothing listens on port 1
    return base::Error();
  });
  ASSERT_TRUE(d);
  RefreshSchedule sched = rig.schedule();
  std::stop_source stop;
  ASSERT_TRUE(sched.Pass(stop.get_token()));
  auto errs = rig.api.log->Errors();
  ASSERT_EQ(errs.size(), 2u);
  std::map<std::string, std::string> hints;
  for (const auto& e : errs) hints[e.Args.at(0)] = e.HintCode;
  EXPECT_EQ(hints, (std::map<std::string, std::string>{{"nightly", "hint.subscription_format"},
                                                       {"flaky", "hint.subscription_unreachable"}}));
  EXPECT_EQ(rig.sub("s1").Updated, at(T0 - 7 * 3600));
}

}  // namespace
}  // namespace dorv::control
