// The portal's browser sessions: random tokens with a sliding 12-hour lifetime, at
// most 64 at a time, kept in memory only (a restart signs every browser out).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace dorv::portal {

using Clock = std::chrono::system_clock;

inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::chrono::hours kSessionLife{12};

// Threads: any thread may call (the portal's request workers do). mu_ guards the
// table of live tokens and is held only while it is read or changed; no call blocks
// on anything else (the random draw of create comes before the lock).
class Sessions {
 public:
  // now: the clock; the system clock when empty.
  explicit Sessions(std::function<Clock::time_point()> now = {});

  // A new token (32 random bytes, URL-safe base64 without padding). Expired entries
  // are swept first; while 64 or more remain, the one closest to expiry goes.
  base::Result<std::string> create();
  // True for a stored token that has not expired; its lifetime starts again.
  // Tokens are compared in constant time; expired entries stay until the next create.
  bool valid(std::string_view token);
  void drop(std::string_view token);
  void dropAll();
  std::size_t size() const;

 private:
  void sweepLocked(Clock::time_point now) REQUIRES(mu_);

  std::function<Clock::time_point()> now_;  // set once by the constructor
  mutable base::Mutex mu_;
  std::map<std::string, Clock::time_point> live_ GUARDED_BY(mu_);
};

}  // namespace dorv::portal
