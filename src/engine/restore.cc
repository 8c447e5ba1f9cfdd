// The start-up reconnect: wait for an upstream gateway, connect to the stored
// target, and try again after growing pauses until it works or is no longer wanted.
#include "base/strfmt.h"
#include "engine/engine.h"

namespace dorv::engine {

using base::Error;

std::chrono::milliseconds restoreDelay(int n, std::chrono::milliseconds base, std::chrono::milliseconds max) {
  std::chrono::milliseconds d = base;
  for (int i = 1; i < n && d < max; ++i) d *= 2;
  return std::min(d, max);
}

bool wouldRestore(const config::Settings& s) {
  return s.AutoConnect && !s.Active.empty();
}

int restoreLoop(const RestoreOps& ops) {
  for (int n = 1;; ++n) {
    if (ops.done()) return 0;
    if (!ops.attempt()) return n;
    if (ops.done()) return 0;
    if (!ops.sleep(ops.delay ? ops.delay(n) : restoreDelay(n))) return 0;
  }
}

// The time is counted in polls rather than read from the clock: a router's clock
// often jumps when it first reaches a time server, which is just what happens here.
bool Engine::waitForWAN(std::chrono::milliseconds limit, std::stop_token stop) {
  for (std::chrono::milliseconds waited{0}; waited < limit; waited += deps_.wanPoll) {
    if (!deps_.detect("", "").WANGateway.empty()) return true;
    if (!clock_.Wait(stop, deps_.wanPoll)) return false;
  }
  return false;
}

void Engine::Restore(std::stop_token daemonStop) {
  auto first = deps_.store->Load();
  if (!first) {
    record(fault::fail(fault::kStepConfig, "config.read_startup", first.error()).withHint("hint.config_syntax"));
    return;
  }
  if (!wouldRestore(first->Settings)) return;
  const std::string firstActive = first->Settings.Active;
  // The engine's close or the caller's stop signal ends the loop and its waits.
  std::stop_source either;
  std::stop_callback onClose(stopSrc_.get_token(), [&either] { either.request_stop(); });
  std::stop_callback onStop(daemonStop, [&either] { either.request_stop(); });
  const std::stop_token stop = either.get_token();

  bool noWANRecorded = false;
  RestoreOps ops;
  ops.attempt = [&]() -> Error {
    if (!waitForWAN(deps_.wanWait, stop)) {
      if (!noWANRecorded && !stop.stop_requested()) {
        noWANRecorded = true;
        record(fault::fail(fault::kStepDetect, "detect.no_wan").withHint("hint.wan_keeps_trying"));
      }
      return Error::New("no upstream gateway yet");
    }
    auto now = deps_.store->Load();
    return Connect(now ? now->Settings.Active : firstActive);
  };
  ops.done = [&] {
    if (stop.stop_requested()) return true;
    {
      base::MutexLock l(mu_);
      if (connected_ || stopping_) return true;
    }
    auto d = deps_.store->Load();
    if (!d) return false;
    return !wouldRestore(d->Settings);
  };
  ops.sleep = [&](std::chrono::milliseconds d) { return clock_.Wait(stop, d); };
  ops.delay = [&](int n) { return restoreDelay(n, deps_.restoreBase, deps_.restoreMax); };
  int n = restoreLoop(ops);
  if (n > 1) log_->Infof("auto-connect at startup succeeded on attempt %d", n);
}

}  // namespace dorv::engine
