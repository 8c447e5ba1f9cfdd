/*
 * Tests how a LogRing forwards warnings and errors to a system-log Unix socket, one line each with
 * priority, timestamp, "dorv[pid]" and the entry's source and step. The ring tries its configured
 * paths in turn, falls back to a stream connection ending each message in a newline, waits a
 * minute after a failed connect, and retries a failed write once. LogSocket plays the log reader
 * at a temporary path, and FakeClock, passed in through SyslogOptions.clock, drives the back-off
 * without sleeping.
 */
#include "fault/syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "fault/log.h"
#include "support/tempdir.h"

namespace dorv::fault {
namespace {

using Clock = std::chrono::system_clock;

// A Unix socket of the test's own, standing in for the system log.
class LogSocket {
 public:
  // Binds a datagram or stream socket at path, truncated to fit sun_path; a stream socket also
  // listens, with a backlog of 4.
  LogSocket(const std::string& path, int type) : path_(path), type_(type) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // Unlinking the path lets a later socket bind to it again.
  ~LogSocket() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next message, or "" when nothing arrives within the wait.
  std::string Next(int waitMs = 2000) {
    // A stream socket accepts its first connection lazily and reads from it afterwards. Each call
    // returns one recv of at most 4096 bytes.
    int fd = fd_;
    if (type_ == SOCK_STREAM) {
      if (conn_ < 0) {
        if (!readable(fd_, waitMs)) return "";
        conn_ = ::accept(fd_, nullptr, nullptr);
      }
      fd = conn_;
    }
    if (!readable(fd, waitMs)) return "";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  // True only when poll reports the descriptor readable within ms; a timeout or poll failure gives
  // false.
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  std::string path_;
  int type_;
  int fd_ = -1, conn_ = -1;
};

SyslogOptions at(std::vector<std::string> paths, std::function<Clock::time_point()> clock = {}) {
  SyslogOptions o;
  o.paths = std::move(paths);
  o.clock = std::move(clock);
  return o;
}

// A clock the test moves by hand.
struct FakeClock {
  // fn captures this, so the FakeClock must outlive any ring it is given to.
  Clock::time_point t = Clock::now();
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// The day of month is padded with a space, as in "Dec  5". text is part of the pattern, so callers
// escape regex characters such as brackets.
std::regex lineRe(const std::string& prio, const std::string& text) {
  return std::regex("^<" + prio + R"(>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )" +
                    "dorv\\[" + std::to_string(::getpid()) + "\\]: " + text + "$");
}

// The first path does not exist, so the ring falls through to the second. Info and debug stay in
// the ring only: five entries, three sent.
TEST(Syslog, WarningsAndErrorsReachTheSocket) {
  test::TempDir dir;
  LogSocket sock(dir / "log", SOCK_DGRAM);
  auto ring = NewLogRing(50, at({dir / "missing", dir / "log"}));

  ring->Info("an info line stays in the ring");
  ring->Log(kDebug, kSourceDorv, {}, "so does debug");
  ring->Step("firewall").Warnf("rule %s was refused", "dorv_pre");
  std::string got = sock.Next();
  EXPECT_TRUE(std::regex_match(got, lineRe("132", "dorv/firewall: rule dorv_pre was refused"))) << got;

  ring->AddProcessLine(kSourceXray, "[Error] core failed");
  got = sock.Next();
  EXPECT_TRUE(std::regex_match(got, lineRe("131", "xray: \\[Error\\] core failed"))) << got;
  ring->Warn("plain");
  got = sock.Next();
  EXPECT_TRUE(std::regex_match(got, lineRe("132", "dorv: plain"))) << got;
  EXPECT_EQ(sock.Next(100), "");  // nothing else was sent
  EXPECT_EQ(ring->Entries().size(), 5u);

  // Closing drops the connection; the next warning connects again.
  ring->Close();
  ring->Warn("after close");
  got = sock.Next();
  EXPECT_TRUE(std::regex_match(got, lineRe("132", "dorv: after close"))) << got;
}

// The socket appears only after the ring was created, so the ring's first connect fails. Warnings
// at 30s and 59s are not sent; at 61s, past the minute, the ring connects.
TEST(Syslog, BackOffForAMinuteWithoutASocket) {
  test::TempDir dir;
  FakeClock clock;
  auto ring = NewLogRing(50, at({dir / "log"}, clock.fn()));  // fails at once
  LogSocket sock(dir / "log", SOCK_DGRAM);

  clock.t += std::chrono::seconds(30);
  ring->Warn("during back-off");
  EXPECT_EQ(sock.Next(200), "");
  clock.t += std::chrono::seconds(29);
  ring->Warn("still during back-off");
  EXPECT_EQ(sock.Next(200), "");
  EXPECT_EQ(ring->Entries().size(), 2u);  // the ring keeps them all the same

  clock.t += std::chrono::seconds(2);
  ring->Warn("after a minute");
  std::string got = sock.Next();
  EXPECT_NE(got.find("dorv: after a minute"), std::string::npos) << got;
}

// The attempt at 61s fails and restarts the minute from then, so 30s later nothing is sent, yet
// 61s after that attempt the send goes through.
TEST(Syslog, FailedAttemptRestartsTheBackOff) {
  test::TempDir dir;
  FakeClock clock;
  auto ring = NewLogRing(50, at({dir / "log"}, clock.fn()));
  clock.t += std::chrono::seconds(61);
  ring->Warn("tries once, fails");  // socket still missing: next try a minute from now
  LogSocket sock(dir / "log", SOCK_DGRAM);
  clock.t += std::chrono::seconds(30);
  ring->Warn("within the new back-off");
  EXPECT_EQ(sock.Next(200), "");
  clock.t += std::chrono::seconds(31);
  ring->Warn("tries again");
  EXPECT_NE(sock.Next().find("tries again"), std::string::npos);
}

// Only a stream socket listens here, so the ring ends up on a stream connection and each message
// ends with "\n".
TEST(Syslog, StreamSocketWhenDatagramIsRefused) {
  test::TempDir dir;
  LogSocket sock(dir / "log", SOCK_STREAM);
  auto ring = NewLogRing(50, at({dir / "log"}));
  ring->Warn("over a stream");
  std::string got = sock.Next();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), '\n');  // a stream reader needs the line end to split messages
  got.pop_back();
  EXPECT_TRUE(std::regex_match(got, lineRe("132", "dorv: over a stream"))) << got;
}

// The first socket is closed and unlinked, and a new one is bound at the same path; the write on
// the old connection fails, and the single retry reaches the new reader.
TEST(Syslog, OneRetryAfterAFailedWrite) {
  test::TempDir dir;
  auto first = std::make_unique<LogSocket>(dir / "log", SOCK_DGRAM);
  auto ring = NewLogRing(50, at({dir / "log"}));
  ring->Warn("to the first reader");
  EXPECT_NE(first->Next().find("to the first reader"), std::string::npos);
  first.reset();
  // The log reader restarted: the old connection is dead, a new socket is in place.
  LogSocket second(dir / "log", SOCK_DGRAM);
  ring->Warn("to the second reader");
  EXPECT_NE(second.Next().find("to the second reader"), std::string::npos);
}

// TZ is set to UTC for a predictable timestamp and restored afterwards. tm_mon 11 is December, so
// the date renders as "Dec  5".
TEST(Syslog, LineLayout) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 5, tm.tm_hour = 4, tm.tm_min = 3, tm.tm_sec = 2;
  auto t = Clock::from_time_t(::timegm(&tm));
  EXPECT_EQ(syslogLine("warning", t, "dorv", 42, "dorv/firewall: x"),
            "<132>Dec  5 04:03:02 dorv[42]: dorv/firewall: x");
  EXPECT_EQ(syslogLine("error", t + std::chrono::hours(24 * 10), "dorv", 7, "m"), "<131>Dec 15 04:03:02 dorv[7]: m");
  // Debug maps to 135 and info to 134, and an unknown level gets info's 134.
  EXPECT_EQ(syslogLine("debug", t, "dorv", 1, "m").substr(0, 5), "<135>");
  EXPECT_EQ(syslogLine("info", t, "dorv", 1, "m").substr(0, 5), "<134>");
  EXPECT_EQ(syslogLine("other", t, "dorv", 1, "m").substr(0, 5), "<134>");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace dorv::fault
