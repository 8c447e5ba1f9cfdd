#include "base/mem.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dorv::base {
namespace {
std::atomic<bool> releaseOn{true};
}  // namespace

void ReleaseFreeMemory() {
  if (!releaseOn.load(std::memory_order_relaxed)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ReleaseAfter(std::size_t bytes) {
  if (bytes >= kReleaseAfterBytes) ReleaseFreeMemory();
}

void SetMemoryRelease(bool on) {
  releaseOn.store(on, std::memory_order_relaxed);
}

}  // namespace dorv::base
