/*
 * Schedules subscription refreshes. Run waits an initial delay with a seeded spread, then
 * alternates Pass and sleeping until the stop token fires. Each Pass loads the configuration
 * through the hooks and dates every subscription with nextDue, from its stored last success or
 * this task's last attempt in tried_. It refreshes the due ones earliest first, waiting out the
 * busy hook, and returns how long to sleep. Failures are recorded with a hint chosen from the
 * error. A refresh that changes the server in use only flags a reconnect.
 */
#include "control/subschedule.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "control/apiresources.h"

namespace dorv::control {

using base::Error;
using namespace std::chrono_literals;

namespace {

const fault::Step kStepSubscription{"subscription"};

class systemClock : public RefreshClock {
 public:
  std::time_t Now() override { return std::time(nullptr); }
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so only a stop request ends the wait early; true means the
    // whole duration passed without a stop.
    return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// A well-mixed 64-bit value (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Deterministic for a given seed, id and start time, so recomputing the due time on every pass
// gives the same answer.
std::uint64_t jitterHash(std::uint64_t seed, const std::string& id, std::time_t from) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the id
  for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ULL;
  return mix(seed ^ mix(h ^ mix(static_cast<std::uint64_t>(from))));
}

std::uint64_t randomSeed() {
  std::string b = base::RandomBytes(8);
  std::uint64_t s = 0;
  if (b.size() == 8) std::memcpy(&s, b.data(), 8);
  // Used when random bytes are unavailable or all zero, because a zero seed means "choose one" in
  // the constructor.
  if (s == 0) s = mix(static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&b));
  return s;
}

std::time_t parsedOrZero(const std::string& t) {
  std::time_t out = 0;
  // An empty or unparsable timestamp counts as never refreshed.
  return !t.empty() && base::ParseRFC3339(t, out) ? out : 0;
}

std::string labelOf(const config::Subscription& s) {
  return s.Name.empty() ? s.ID : s.Name;
}

}  // namespace

RefreshClock& SystemRefreshClock() {
  static systemClock c;
  return c;
}

std::optional<std::time_t> nextDue(const config::Subscription& s, std::time_t tried, std::uint64_t seed,
                                   const ScheduleOptions& o) {
  if (s.RefreshHours <= 0) return std::nullopt;
  const std::time_t interval = static_cast<std::time_t>(s.RefreshHours) * 3600;
  // The retry delay after a failure is never longer than the normal interval.
  const std::time_t retry = std::min<std::time_t>(interval, o.failureRetry.count());
  // The last success is stored; a later attempt of this task can only have failed.
  std::time_t from = parsedOrZero(s.Updated), wait = interval;
  // An attempt newer than the last success was a failure, so the retry delay runs from it.
  if (tried > from) {
    from = tried;
    wait = retry;
  }
  // Reached only with no stored success and no attempt by this task.
  if (from == 0) return std::time_t{0};  // never refreshed: due now
  // Worked: RefreshHours 24 gives wait 86400 s and wait/10 = 8640; if maxJitter is at least that,
  // the due time is from + 86400 plus 0 to 8640 s.
  std::time_t spread = std::min<std::time_t>(wait / 10, o.maxJitter.count());
  std::time_t jitter =
      spread > 0 ? static_cast<std::time_t>(jitterHash(seed, s.ID, from) % static_cast<std::uint64_t>(spread + 1)) : 0;
  return from + wait + jitter;
}

fault::stepError refreshFailure(const config::Subscription& s, const Error& err) {
  fault::stepError e = fault::fail(kStepSubscription, "subscription.refresh", labelOf(s), err);
  // The HTTP-status text is checked first, then a transport error type; anything else is taken as
  // a format problem.
  if (base::HasPrefix(err.Message(), "subscription returned HTTP "))
    return e.withHint("hint.subscription_refused", s.ID);
  if (base::As<base::HttpError>(err)) return e.withHint("hint.subscription_unreachable", s.ID);
  return e.withHint("hint.subscription_format", s.ID);
}

void AttachResources(ScheduleHooks& h, config::Backend& store, Resources& res) {
  // The hooks hold store and res by reference, so both must outlive every use of the hooks.
  h.load = [&store] { return store.Load(); };
  h.refresh = [&res](const std::string& id, std::stop_token stop,
                     const std::function<bool()>& beforeMerge) -> base::Result<bool> {
    auto r = res.Refresh(id, std::move(stop), beforeMerge);
    if (!r) return r.error();
    return r->reconnect;
  };
  h.flagReconnect = [&res] { res.FlagReconnect(); };
}

RefreshSchedule::RefreshSchedule(ScheduleHooks hooks, fault::LogRing& log, RefreshClock& clock, ScheduleOptions opts)
    : hooks_(std::move(hooks)), log_(log), clock_(clock), opts_(opts) {
  if (opts_.seed == 0) opts_.seed = randomSeed();
}

void RefreshSchedule::Run(std::stop_token stop) {
  // The first pass waits a while after start-up, and a random part of it, so that
  // routers that come up together after a power cut do not all ask at once.
  auto spread = opts_.startJitter.count() > 0
                    ? std::chrono::milliseconds(opts_.seed % static_cast<std::uint64_t>(opts_.startJitter.count()))
                    : 0ms;
  if (!clock_.Wait(stop, opts_.firstCheck + spread)) return;
  for (;;) {
    auto sleep = Pass(stop);
    // Pass returns nullopt only on a stop request.
    if (!sleep || !clock_.Wait(stop, *sleep)) return;
  }
}

bool RefreshSchedule::waitIdle(std::stop_token stop) {
  // Without a busy hook, nothing is ever waited for.
  while (hooks_.busy && hooks_.busy())
    if (!clock_.Wait(stop, opts_.busyRetry)) return false;
  return !stop.stop_requested();
}

void RefreshSchedule::refreshOne(const config::Subscription& s, std::stop_token stop) {
  // Stamped before the attempt, so a failure is retried after failureRetry. A stored success not
  // earlier than this stamp becomes the base instead.
  tried_[s.ID] = clock_.Now();
  // The refresh calls back before merging, so it can wait out a busy period too; false aborts on
  // stop.
  auto r = hooks_.refresh(s.ID, stop, [this, stop] { return waitIdle(stop); });
  // A refresh cut short by a stop is not recorded as a failure.
  if (stop.stop_requested()) return;
  if (!r) {
    fault::record(log_, refreshFailure(s, r.error()));
    return;
  }
  if (*r) {
    log_.Warnf(
        "subscription %s changed the server in use; the connection keeps running as it was until you reconnect "
        "(`dorv connect`)",
        labelOf(s));
    if (hooks_.flagReconnect) hooks_.flagReconnect();
  }
}

std::optional<std::chrono::milliseconds> RefreshSchedule::Pass(std::stop_token stop) {
  auto d = hooks_.load();
  if (!d) return opts_.maxSleep;  // the configuration is unreadable now; the next pass tries again
  std::time_t now = clock_.Now();
  std::vector<std::pair<std::time_t, config::Subscription>> due;
  for (const auto& s : d->Subscriptions) {
    auto it = tried_.find(s.ID);
    auto at = nextDue(s, it == tried_.end() ? 0 : it->second, opts_.seed, opts_);
    if (at && *at <= now) due.emplace_back(*at, s);
  }
  // A stable sort keeps configuration order among subscriptions due at the same time.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, s] : due) {
    if (!waitIdle(stop)) return std::nullopt;
    refreshOne(s, stop);
    if (stop.stop_requested()) return std::nullopt;
  }

  // Sleep until the next one is due, within the bounds; what the refreshes stored is read afresh.
  if (!due.empty()) d = hooks_.load();
  std::chrono::milliseconds sleep = opts_.maxSleep;
  if (d) {
    now = clock_.Now();
    for (const auto& s : d->Subscriptions) {
      auto it = tried_.find(s.ID);
      auto at = nextDue(s, it == tried_.end() ? 0 : it->second, opts_.seed, opts_);
      if (at)
        sleep = std::min<std::chrono::milliseconds>(sleep, std::chrono::seconds(std::max<std::time_t>(*at - now, 0)));
    }
  }
  // The minSleep floor keeps a subscription that is still due from spinning the loop.
  return std::max(sleep, opts_.minSleep);
}

}  // namespace dorv::control
