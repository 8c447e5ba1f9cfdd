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

bool Engine::waitForWAN(std::chrono::milliseconds limit) {
  const auto deadline = clock_.Now() + limit;
  std::stop_token stop = stopSrc_.get_token();
  while (clock_.Now() < deadline) {
    if (!deps_.detect("", "").WANGateway.empty()) return true;
    if (!clock_.Sleep(deps_.wanPoll, stop)) return false;
  }
  return false;
}

void Engine::Restore() {
  auto first = deps_.store->Load();
  if (!first) {
    record(fault::fail(fault::kStepConfig, "config.read_startup", first.error()).withHint("hint.config_syntax"));
    return;
  }
  if (!wouldRestore(first->Settings)) return;
  const std::string firstActive = first->Settings.Active;
  const std::stop_token stop = stopSrc_.get_token();

  bool noWANRecorded = false;
  RestoreOps ops;
  ops.attempt = [&]() -> Error {
    if (!waitForWAN(deps_.wanWait)) {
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
    {
      std::lock_guard l(mu_);
      if (connected_ || stopping_) return true;
    }
    auto d = deps_.store->Load();
    if (!d) return false;
    return !wouldRestore(d->Settings);
  };
  ops.sleep = [&](std::chrono::milliseconds d) { return clock_.Sleep(d, stop); };
  ops.delay = [&](int n) { return restoreDelay(n, deps_.restoreBase, deps_.restoreMax); };
  int n = restoreLoop(ops);
  if (n > 1) log_->Infof("auto-connect at startup succeeded on attempt %d", n);
}

}  // namespace dorv::engine
