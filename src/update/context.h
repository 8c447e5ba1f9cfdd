// What a caller hands an update operation: a stop signal and an overall deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>

namespace dorv::update {

struct Context {
  using Clock = std::chrono::steady_clock;
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  // The same context with its deadline moved to at most `limit` from now.
  Context WithTimeout(std::chrono::milliseconds limit) const {
    Context c = *this;
    auto now = Clock::now();
    if (deadline - now > limit) c.deadline = now + limit;
    return c;
  }
  // The time a request may take: `own` (its own limit; zero or less: none), cut to
  // what is left before the deadline, and at least a millisecond so that a passed
  // deadline still fails as a time-out.
  std::chrono::milliseconds Limit(std::chrono::milliseconds own) const {
    if (deadline == Clock::time_point::max()) return own;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    return own.count() > 0 ? std::min(own, left) : left;
  }
};

}  // namespace dorv::update
