// A small client of the local system-log socket: RFC 3164-style lines with facility
// local0, a failed connection blocks new attempts for a minute.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace dorv::fault {

struct SyslogOptions {
  // Tried in order, each first as a datagram and then as a stream socket.
  std::vector<std::string> paths = {"/dev/log", "/var/run/log", "/var/run/syslog"};
  // The clock for the back-off and the line's timestamp; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Bound on each connection attempt and on each write.
  std::chrono::milliseconds timeout{1000};
};

// Threads: any thread may call; mu_ guards the connection and its back-off and is
// held for a whole connect or send, so Write blocks for at most the time-out on each
// connection attempt and write, and other writers wait for it.
class syslogSink {
 public:
  syslogSink(std::string tag, SyslogOptions opts);
  ~syslogSink();
  syslogSink(const syslogSink&) = delete;
  syslogSink& operator=(const syslogSink&) = delete;

  // Connects at once (the daemon does so at start-up); false when no socket answered.
  bool Connect();
  // Sends one line; never fails the caller (a line that cannot be sent is dropped).
  void Write(std::string_view level, std::string_view text);
  void Close();

  static constexpr std::chrono::seconds kBackoff{60};

 private:
  std::chrono::system_clock::time_point now() const;
  bool connectLocked() REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  bool sendLocked(const std::string& msg) REQUIRES(mu_);

  const std::string tag_;
  const SyslogOptions opts_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool stream_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::chrono::system_clock::time_point nextTry_ GUARDED_BY(mu_){};
};

// Severity of a level: debug 7, error 3, warning 4, anything else 6.
int severity(std::string_view level);
// "<132>Dec  5 04:03:02 dorv[123]: text" for a warning at that local time.
std::string syslogLine(std::string_view level, std::chrono::system_clock::time_point t, std::string_view tag, int pid,
                       std::string_view text);

}  // namespace dorv::fault
