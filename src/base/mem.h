// Giving memory back to the system. The allocator keeps what a large document's
// reading or writing freed, for reuse; on a router with little memory that would
// leave the daemon holding its largest load for good.
#pragma once

#include <chrono>
#include <cstddef>

namespace dorv::base {

// What counts as a large document: reading or writing one is followed by a release.
inline constexpr std::size_t kReleaseAfterBytes = 1 << 20;
// A burst of large loads and saves (one request often makes several, and requests
// come in runs) reuses the memory the one before freed; the release follows once
// the burst is over: this long after the last of them, and at the latest
// kReleaseLongest after the first that is still waiting.
inline constexpr std::chrono::milliseconds kReleaseQuiet{1000};
inline constexpr std::chrono::milliseconds kReleaseLongest{5000};

// Returns the allocator's free memory to the system (where the C library offers a
// way; elsewhere the allocator does so by itself and this does nothing), now.
void ReleaseFreeMemory();
// When `bytes` is at least kReleaseAfterBytes: releases once the burst is over
// (above), from a thread of its own.
void ReleaseAfter(std::size_t bytes);
// How many releases ReleaseAfter has made so far.
std::size_t ReleasesDone();

// Turns the release off and on again, for measuring what it saves.
void SetMemoryRelease(bool on);

}  // namespace dorv::base
