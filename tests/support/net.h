// Loopback helpers for tests that start servers of their own.
#pragma once

namespace dorv::test {

// A TCP port on 127.0.0.1 that was free when asked (good enough for a test), or 0
// when none could be had.
int FreePort();

// A TCP listener on 127.0.0.1 with a port the kernel picked; -1 when it could not be
// made. port receives the port.
int ListenLoopback(int backlog, int& port);

// A port on 127.0.0.1 that never answers: a listener whose accept queue is already
// full, so the kernel drops every further connection attempt and it times out.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace dorv::test
