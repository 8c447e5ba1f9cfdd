#include "base/mem.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dorv::base {
namespace {

std::atomic<bool> releaseOn{true};
std::atomic<std::size_t> releases{0};

void releaseCounted() {
  ReleaseFreeMemory();
  releases.fetch_add(1, std::memory_order_relaxed);
}

// The allocator gives memory back by itself too, at the moment a large block is
// freed: the next load of the burst then pays for fresh pages again. From the first
// large document on, large blocks stay with the allocator until the release after
// the burst.
void takeOverTrimming() {
#if defined(__GLIBC__)
  // The largest threshold the allocator takes (32 MiB on 64-bit systems, 16 MiB on
  // 32-bit ones): the profile list of a large configuration stays below it.
  const int largest = static_cast<int>(sizeof(long)) * (4 << 20);
  mallopt(M_MMAP_THRESHOLD, largest);
  mallopt(M_TRIM_THRESHOLD, 2 * largest);
#endif
}

// Waits for the end of a burst of large loads and saves, then releases once.
class Releaser {
 public:
  using Clock = std::chrono::steady_clock;

  void schedule() {
    // A child made by fork has no copy of the thread (and maybe a lock held by
    // it): it releases at once.
    pid_t owner = owner_.load(std::memory_order_acquire);
    if (owner != 0 && owner != ::getpid()) return releaseCounted();
    std::lock_guard l(mu_);
    Clock::time_point now = Clock::now();
    if (!pending_) first_ = now;
    pending_ = true;
    last_ = now;
    if (!thread_.joinable()) {
      takeOverTrimming();
      owner_.store(::getpid(), std::memory_order_release);
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    wake_.notify_all();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (!pending_) {
        wake_.wait(l, st, [this] { return pending_; });
        continue;
      }
      Clock::time_point due = std::min(last_ + kReleaseQuiet, first_ + kReleaseLongest);
      if (Clock::now() < due) {
        // A later load or save moves the time on; it is looked at again then.
        wake_.wait_until(l, st, due, [] { return false; });
        continue;
      }
      pending_ = false;
      l.unlock();
      releaseCounted();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  Clock::time_point first_, last_;
  std::atomic<pid_t> owner_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// At namespace scope, so it outlives every store a function-local static holds.
Releaser releaser;

}  // namespace

void ReleaseFreeMemory() {
  if (!releaseOn.load(std::memory_order_relaxed)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ReleaseAfter(std::size_t bytes) {
  if (bytes < kReleaseAfterBytes || !releaseOn.load(std::memory_order_relaxed)) return;
#if defined(__GLIBC__)
  releaser.schedule();
#endif
}

std::size_t ReleasesDone() {
  return releases.load(std::memory_order_relaxed);
}

void SetMemoryRelease(bool on) {
  releaseOn.store(on, std::memory_order_relaxed);
}

}  // namespace dorv::base
