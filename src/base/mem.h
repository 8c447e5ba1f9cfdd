// Giving memory back to the system. The allocator keeps what a large document's
// reading or writing freed, for reuse; on a router with little memory that would
// leave the daemon holding its largest load for good.
#pragma once

#include <cstddef>

namespace dorv::base {

// What counts as a large document: reading or writing one is followed by a release.
inline constexpr std::size_t kReleaseAfterBytes = 1 << 20;

// Returns the allocator's free memory to the system (where the C library offers a
// way; elsewhere the allocator does so by itself and this does nothing).
void ReleaseFreeMemory();
// ReleaseFreeMemory when `bytes` is at least kReleaseAfterBytes.
void ReleaseAfter(std::size_t bytes);

// Turns the release off and on again, for measuring what it saves.
void SetMemoryRelease(bool on);

}  // namespace dorv::base
