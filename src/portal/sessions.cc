/*
 * Keeps browser session tokens in one map from token to expiry time, guarded by mu_. create draws
 * random bytes before taking the lock, then sweeps expired entries and evicts the soonest-expiring
 * ones to make room. valid scans every entry and pushes the matching token's expiry out again,
 * while drop and dropAll remove entries.
 */
#include "portal/sessions.h"

#include "base/base64.h"
#include "base/crypto.h"

namespace dorv::portal {

Sessions::Sessions(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  // An empty clock function falls back to the system clock, so a caller can pass a fixed clock or
  // nothing.
  if (!now_) now_ = [] { return Clock::now(); };
}

base::Result<std::string> Sessions::create() {
  std::string raw = base::RandomBytes(32);
  if (raw.size() != 32) return base::Error::New("could not draw a session token from the random source");
  std::string token = base::Base64Encode(raw, base::B64::RawURL);
  base::MutexLock l(mu_);
  Clock::time_point now = now_();
  sweepLocked(now);
  // The eviction is a linear scan that removes the entry with the earliest expiry. For example,
  // one due in 1 h goes before one due in 11 h.
  while (live_.size() >= kMaxSessions) {
    auto oldest = live_.begin();
    for (auto it = live_.begin(); it != live_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    live_.erase(oldest);
  }
  live_[token] = now + kSessionLife;
  return token;
}

bool Sessions::valid(std::string_view token) {
  if (token.empty()) return false;
  base::MutexLock l(mu_);
  Clock::time_point now = now_();
  // Every entry is compared, so the time taken says nothing about which one matched.
  Clock::time_point* hit = nullptr;
  for (auto& [t, expiry] : live_)
    if (base::ConstantTimeEqual(t, token) && !hit) hit = &expiry;
  // An expiry at or before now counts as expired. Such an entry is refused but left in the map
  // until a later create sweeps it.
  if (!hit || !(*hit > now)) return false;
  *hit = now + kSessionLife;
  return true;
}

void Sessions::drop(std::string_view token) {
  base::MutexLock l(mu_);
  live_.erase(std::string(token));
}

void Sessions::dropAll() {
  base::MutexLock l(mu_);
  live_.clear();
}

std::size_t Sessions::size() const {
  base::MutexLock l(mu_);
  return live_.size();
}

void Sessions::sweepLocked(Clock::time_point now) {
  std::erase_if(live_, [now](const auto& e) { return !(e.second > now); });
}

}  // namespace dorv::portal
