/*
 * Sends log lines to the local system-log daemon over a Unix socket. connectLocked tries each
 * configured path, first as a datagram and then as a stream socket, through dialUnix. If none
 * answers, it sets failed_ and nextTry_, and Write skips further attempts until that time passes.
 * Write formats the line with syslogLine and sends it with sendLocked; if the send fails, it
 * reconnects once and retries. All connection state is read and changed only under mu_.
 */
#include "fault/syslog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace dorv::fault {
namespace {

// Priority is facility times eight plus severity, so a warning becomes 128 + 4 = 132 in the line's
// "<132>" head.
constexpr int kLocal0 = 16 << 3;  // 128

// A connected Unix socket of the given type, or -1. The attempt is bounded by timeout.
int dialUnix(const std::string& path, int type, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero. The zeroed addr supplies it, so a path as long
  // as sun_path is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A non-blocking connect may report EINPROGRESS. Poll for writability, then read SO_ERROR to
  // learn whether the connection really succeeded.
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(timeout.count());
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) rc = 0;
  }
  if (rc < 0) {
    ::close(fd);
    return -1;
  }
  // Blocking writes from here on, but never longer than the time-out: a stuck log
  // reader must not hold up the daemon.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // The time-out is split into seconds and microseconds, so 1500 ms gives 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

int severity(std::string_view level) {
  if (level == "debug") return 7;
  if (level == "error") return 3;
  if (level == "warning") return 4;
  return 6;
}

std::string syslogLine(std::string_view level, std::chrono::system_clock::time_point t, std::string_view tag, int pid,
                       std::string_view text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char head[64];
  // %2d pads one-digit days with a space, giving "Dec  5" as the syslog layout expects.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", kLocal0 + severity(level), kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  out.append(tag);
  out += "[" + std::to_string(pid) + "]: ";
  out.append(text);
  return out;
}

syslogSink::syslogSink(std::string tag, SyslogOptions opts) : tag_(std::move(tag)), opts_(std::move(opts)) {}

syslogSink::~syslogSink() {
  closeLocked();
}

std::chrono::system_clock::time_point syslogSink::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

bool syslogSink::Connect() {
  base::MutexLock lk(mu_);
  return connectLocked();
}

bool syslogSink::connectLocked() {
  closeLocked();
  for (const auto& path : opts_.paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = dialUnix(path, type, opts_.timeout);
      if (fd >= 0) {
        fd_ = fd;
        // Kept so that sendLocked knows whether each line needs a newline frame.
        stream_ = type == SOCK_STREAM;
        failed_ = false;
        return true;
      }
    }
  }
  failed_ = true;
  // Every failed round of attempts pushes the next try kBackoff past the clock's current time.
  nextTry_ = now() + kBackoff;
  return false;
}

void syslogSink::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool syslogSink::sendLocked(const std::string& msg) {
  // A stream reader needs a line end to tell one message from the next.
  std::string framed;
  const std::string* out = &msg;
  if (stream_) {
    framed = msg + "\n";
    out = &framed;
  }
  size_t off = 0;
  while (off < out->size()) {
    ssize_t n = ::send(fd_, out->data() + off, out->size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A datagram is sent whole or not at all, so a short count is treated as failure instead of
    // being resent in pieces.
    if (!stream_) return static_cast<size_t>(n) == out->size();
    off += static_cast<size_t>(n);
  }
  return true;
}

void syslogSink::Write(std::string_view level, std::string_view text) {
  base::MutexLock lk(mu_);
  if (fd_ < 0) {
    // While the back-off lasts, the line is dropped without trying the socket.
    if (failed_ && now() < nextTry_) return;
    if (!connectLocked()) return;
  }
  std::string msg = syslogLine(level, now(), tag_, static_cast<int>(::getpid()), text);
  if (sendLocked(msg)) return;
  // The reader may have restarted: one fresh connection, one more try.
  closeLocked();
  // If this reconnect fails, connectLocked starts a new back-off, and the line is lost.
  if (connectLocked()) (void)sendLocked(msg);
}

void syslogSink::Close() {
  base::MutexLock lk(mu_);
  closeLocked();
}

}  // namespace dorv::fault
