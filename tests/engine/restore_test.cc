// The start-up reconnect with a clock the test drives: the pauses between attempts,
// the wait for an upstream gateway, its one journal entry, and the stop signal.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace dorv::engine {
namespace {

using namespace std::chrono_literals;
using enginetest::Rig;

// Time passes only when something sleeps; every sleep is recorded.
class FakeClock : public TaskClock {
 public:
  TimePoint Now() override { return TimePoint{} + elapsed_; }
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    if (stop.stop_requested()) return false;
    slept.push_back(d);
    elapsed_ += d;
    if (onSleep) onSleep(d);
    return !stop.stop_requested();
  }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  // Pauses between attempts (everything but the 2-second gateway polls).
  std::vector<std::chrono::milliseconds> pauses() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : slept)
      if (d != 2s) out.push_back(d);
    return out;
  }
  std::vector<std::chrono::milliseconds> slept;
  std::function<void(std::chrono::milliseconds)> onSleep;

 private:
  std::chrono::milliseconds elapsed_{0};
};

TEST(Restore, DelaysDoubleUpToFiveMinutes) {
  const std::vector<std::pair<int, std::chrono::seconds>> want = {{1, 10s},  {2, 20s},  {3, 40s},  {4, 80s},
                                                                  {5, 160s}, {6, 300s}, {7, 300s}, {40, 300s}};
  for (auto [n, d] : want) EXPECT_EQ(restoreDelay(n), d) << n;
}

TEST(Restore, LoopStopsOnSuccessDoneOrInterruption) {
  struct Case {
    const char* name;
    int failures;       // attempts that fail before one succeeds
    int doneAfter;      // done() turns true after this many calls (-1: never)
    int sleepsAllowed;  // sleep is interrupted after this many (-1: never)
    int want;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"first attempt", 0, -1, -1, 1, 1},       {"third attempt", 2, -1, -1, 3, 3},
      {"done before anything", 5, 0, -1, 0, 0}, {"done after a failure", 5, 1, -1, 0, 1},
      {"interrupted pause", 5, -1, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0, doneCalls = 0, sleeps = 0;
    std::vector<std::chrono::milliseconds> delays;
    RestoreOps ops;
    ops.attempt = [&] { return ++attempts > c.failures ? base::Error() : base::Error::New("no upstream gateway yet"); };
    ops.done = [&] { return c.doneAfter >= 0 && doneCalls++ >= c.doneAfter; };
    ops.sleep = [&](std::chrono::milliseconds d) {
      delays.push_back(d);
      return c.sleepsAllowed < 0 || ++sleeps <= c.sleepsAllowed;
    };
    EXPECT_EQ(restoreLoop(ops), c.want);
    EXPECT_EQ(attempts, c.attempts);
    for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(delays[i], restoreDelay(static_cast<int>(i) + 1));
  }
}

// A rig whose environment has no gateway until the fake clock reaches `gatewayAt`.
struct RestoreRig {
  explicit RestoreRig(std::chrono::milliseconds gatewayAt) {
    rig.deps.clock = &clock;
    rig.deps.detect = [this, gatewayAt](const std::string&, const std::string&) {
      detections++;
      capture::Env env = rig.env;
      if (clock.elapsed() < gatewayAt) env.WANGateway.clear();
      return env;
    };
    rig.edit([](config::Data& d) {
      d.Settings.AutoConnect = true;
      d.Settings.Active = "pa";
    });
  }
  Rig rig;
  FakeClock clock;
  int detections = 0;
};

TEST(Restore, WaitsForTheUpstreamAndRetriesWithGrowingPauses) {
  // No gateway through the first two 90-second waits (and the 10 s pause between).
  RestoreRig r(215s);
  Engine& e = r.rig.engine();
  e.Restore();
  EXPECT_TRUE(e.Status().Connected) << r.rig.logText();
  EXPECT_EQ(r.clock.pauses(), (std::vector<std::chrono::milliseconds>{10s, 20s}));
  int noWAN = 0;
  for (const auto& j : r.rig.log->Errors()) noWAN += j.Code == "detect.no_wan";
  EXPECT_EQ(noWAN, 1);  // the first time only
  EXPECT_EQ(r.rig.log->Errors().front().HintCode, "hint.wan_keeps_trying");
  EXPECT_TRUE(r.rig.logHas("auto-connect at startup succeeded on attempt 3"));
  EXPECT_FALSE(r.rig.log->LastError());  // cleared by the successful connect
}

TEST(Restore, ReturnsAtOnceWhenNotWanted) {
  struct Case {
    const char* name;
    std::function<void(config::Data&)> edit;
  };
  const std::vector<Case> cases = {
      {"auto_connect off", [](config::Data& d) { d.Settings.AutoConnect = false; }},
      {"nothing active", [](config::Data& d) { d.Settings.Active.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRig r(0s);
    r.rig.edit(c.edit);
    r.rig.engine().Restore();
    EXPECT_EQ(r.detections, 0);
    EXPECT_FALSE(r.rig.engine().Status().Connected);
  }

  // An unreadable configuration gives up with its own code.
  RestoreRig r(0s);
  test::WriteText(r.rig.store.Path(), "{not json");
  r.rig.engine().Restore();
  ASSERT_EQ(r.rig.log->Errors().size(), 1u);
  EXPECT_EQ(r.rig.log->Errors()[0].Code, "config.read_startup");
  EXPECT_EQ(r.rig.log->Errors()[0].HintCode, "hint.config_syntax");
}

// The engine's close or the daemon's stop signal, raised during a pause, ends it.
TEST(Restore, CloseOrStopDuringAPauseEndsIt) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "stop signal");
    RestoreRig r(24h);
    Engine& e = r.rig.engine();
    std::stop_source daemonStop;
    r.clock.onSleep = [&](std::chrono::milliseconds d) {
      if (d != 10s) return;
      if (close)
        e.Close();
      else
        daemonStop.request_stop();
    };
    e.Restore(daemonStop.get_token());
    EXPECT_EQ(r.clock.pauses(), (std::vector<std::chrono::milliseconds>{10s}));
    EXPECT_FALSE(r.rig.logHas("succeeded on attempt"));
    EXPECT_FALSE(e.Status().Connected);
  }
}

TEST(Restore, StopsWhenAConnectFromElsewhereSucceeded) {
  RestoreRig r(24h);
  Engine& e = r.rig.engine();
  bool connected = false;
  r.clock.onSleep = [&](std::chrono::milliseconds d) {
    if (d == 10s && !connected) connected = !e.Connect("pb");
  };
  e.Restore();
  EXPECT_TRUE(connected);
  EXPECT_EQ(e.ActiveTarget(), "pb");
  EXPECT_EQ(r.clock.pauses(), (std::vector<std::chrono::milliseconds>{10s}));
}

}  // namespace
}  // namespace dorv::engine
