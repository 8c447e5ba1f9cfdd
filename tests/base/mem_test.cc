/*
 * Drives ReleaseAfter with a burst of large loads spaced 100 ms apart, then one small load. It
 * expects ReleasesDone to grow by exactly one after the burst. The count must not grow during the
 * burst, and it must not grow again later.
 */
#include "base/mem.h"

#include <gtest/gtest.h>

#include <thread>

namespace dorv::base {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Memory, ReleasesOnceWhenABurstIsOver) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the allocator here gives memory back by itself";
#endif
  std::size_t before = ReleasesDone();
  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    ReleaseAfter(kReleaseAfterBytes);
    last = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ReleaseAfter(kReleaseAfterBytes - 1);  // a small document: nothing to give back
  // The no-release check runs only while the quiet period since the last large load has not yet
  // passed. A slow machine may already be past it.
  if (Clock::now() - last < kReleaseQuiet) {
    EXPECT_EQ(ReleasesDone(), before) << "released within the burst";
  }
  // Polls for up to 20 seconds, so a release that arrives late still counts.
  for (auto end = Clock::now() + std::chrono::seconds(20); ReleasesDone() == before && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReleasesDone(), before + 1);
  std::this_thread::sleep_for(kReleaseQuiet + std::chrono::milliseconds(200));
  EXPECT_EQ(ReleasesDone(), before + 1) << "released again without a new load";
}

}  // namespace
}  // namespace dorv::base
