// The update service the engine carries: its watcher waits on the engine's clock and
// ends with the engine's stop signal or the daemon's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fixture.h"

namespace dorv::engine {
namespace {

using namespace std::chrono_literals;

// Lets the first wait pass at once and holds every later one until stop.
class GateClock : public TaskClock {
 public:
  TimePoint Now() override { return TimePoint{}; }
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    if (waits_.size() > 1) cv_.wait(lk, stop, [] { return false; });
    ended_ = stop.stop_requested();
    cv_.notify_all();
    return !stop.stop_requested();
  }
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, cond);
  }
  std::vector<std::chrono::milliseconds> waits_;
  bool ended_ = false;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// The watcher ends with the engine's close or with the daemon's stop signal alone.
TEST(EngineUpdates, WatcherUsesTheEngineClockAndEndsWithCloseOrStop) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "stop signal");
    GateClock clock;  // outlives the engine
    enginetest::Rig rig;
    rig.deps.clock = &clock;
    rig.deps.updates.apiBase = "http://127.0.0.1:" + std::to_string(test::FreePort());  // nobody answers
    rig.deps.updates.signedSource = [] { return std::optional<update::Source>(); };
    rig.deps.updates.logPath = rig.dir / "update.log";
    rig.edit([](config::Data& d) {
      d.Settings.UpdateCheck = true;
      d.Settings.UpdateRepo = "me/dorv";
    });
    Engine& e = rig.engine();
    EXPECT_TRUE(e.Update().CheckedAt.empty());
    std::stop_source daemonStop;
    e.WatchUpdates(daemonStop.get_token());
    ASSERT_TRUE(clock.WaitFor([&] { return clock.waits_.size() == 2; }));
    EXPECT_EQ(clock.waits_, (std::vector<std::chrono::milliseconds>{120s, 24h}));
    update::UpdateInfo u = e.Update();
    EXPECT_FALSE(u.CheckedAt.empty());
    EXPECT_EQ(u.ErrorCode, "update.unreachable");
    EXPECT_EQ(e.Updates()->Update().CheckError, u.CheckError);

    if (close)
      e.Close();
    else
      daemonStop.request_stop();
    EXPECT_TRUE(clock.WaitFor([&] { return clock.ended_; }));
  }
}

}  // namespace
}  // namespace dorv::engine
