// Loopback helpers for tests that start servers of their own.
#pragma once

namespace dorv::test {

// A TCP port on 127.0.0.1 that was free when asked (good enough for a test), or 0
// when none could be had.
int FreePort();

}  // namespace dorv::test
