// The background refresh of subscriptions that carry a refresh interval: a task that
// wakes when one is due, refreshes it when no connect is in progress, files a failure
// in the journal, and marks the status when the running connection no longer matches
// what the refresh stored. Refreshes are spread by a jitter of this device's own, so
// that many routers with the same provider do not ask it at the same moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/backend.h"
#include "config/model.h"
#include "fault/log.h"
#include "fault/step.h"

namespace dorv::control {

class Resources;

// Wall-clock time and interruptible waits for the refresh task; tests hand in their own.
class RefreshClock {
 public:
  virtual ~RefreshClock() = default;
  virtual std::time_t Now() = 0;
  // Waits d or until stop is requested; false when stopped.
  virtual bool Wait(std::stop_token stop, std::chrono::milliseconds d) = 0;
};
RefreshClock& SystemRefreshClock();

struct ScheduleOptions {
  std::chrono::milliseconds firstCheck{std::chrono::minutes(3)};   // after start-up
  std::chrono::milliseconds startJitter{std::chrono::minutes(5)};  // added to the first check, at random
  std::chrono::milliseconds maxSleep{std::chrono::minutes(30)};    // the configuration is read at least this often
  std::chrono::milliseconds minSleep{std::chrono::minutes(1)};     // between two passes at least
  std::chrono::milliseconds busyRetry{std::chrono::minutes(1)};    // while a connect is in progress
  std::chrono::seconds failureRetry{std::chrono::hours(1)};        // after a failure, at most this long
  std::chrono::seconds maxJitter{std::chrono::minutes(30)};        // a tenth of the interval, at most this
  std::uint64_t seed = 0;                                          // this device's jitter; 0: a random one
};

// What the task does on its surroundings; the daemon fills these in from the
// engine and the API's subscription endpoints.
struct ScheduleHooks {
  std::function<base::Result<config::Data>()> load;
  // A connect (or another change of the connection) is in progress.
  std::function<bool()> busy;
  // Refreshes one subscription; beforeMerge is called after the fetch and may wait
  // (false: stopped). The result says whether the running connection no longer
  // matches the stored configuration.
  std::function<base::Result<bool>(const std::string& id, std::stop_token stop,
                                   const std::function<bool()>& beforeMerge)>
      refresh;
  // Called when a refresh changed what the running connection was made from.
  std::function<void()> flagReconnect;
};

// Fills load, refresh and flagReconnect from the API's resource endpoints.
void AttachResources(ScheduleHooks& h, config::Backend& store, Resources& res);

// When a subscription is next due (nullopt: refreshed by hand only): an interval
// after its last success. `tried` is this task's last attempt (0: none); when it is
// later than the last success it failed, and the wait from it is the interval or
// failureRetry, whichever is shorter.
// The jitter depends on the seed, the subscription and the time waited from, so it
// stays put between passes.
std::optional<std::time_t> nextDue(const config::Subscription& s, std::time_t tried, std::uint64_t seed,
                                   const ScheduleOptions& o);

// The journal entry for a failed refresh: code subscription.refresh with the name
// (or id) and the error, a hint chosen from the kind of failure.
fault::stepError refreshFailure(const config::Subscription& s, const base::Error& err);

class RefreshSchedule {
 public:
  RefreshSchedule(ScheduleHooks hooks, fault::LogRing& log, RefreshClock& clock = SystemRefreshClock(),
                  ScheduleOptions opts = {});
  // The task: returns soon after stop is requested.
  void Run(std::stop_token stop);
  // One pass: refreshes every subscription due at the clock's time, and returns how
  // long to sleep until the next pass (nullopt: stopped).
  std::optional<std::chrono::milliseconds> Pass(std::stop_token stop);

 private:
  bool waitIdle(std::stop_token stop);
  void refreshOne(const config::Subscription& s, std::stop_token stop);

  ScheduleHooks hooks_;
  fault::LogRing& log_;
  RefreshClock& clock_;
  ScheduleOptions opts_;
  std::map<std::string, std::time_t> tried_;  // this task's last attempt per subscription
};

}  // namespace dorv::control
