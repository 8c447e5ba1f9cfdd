/*
 * Implements the deadline-bound TCP dialer and connection declared in conn.h. DialTCP checks the
 * port, turns the host into one or more socket addresses and hands each to connectOne, which
 * starts a non-blocking connect and polls for its outcome against one deadline shared by all
 * addresses. The Conn it returns owns the descriptor. ReadSome and WriteAll retry the non-blocking
 * calls and wait in waitFor until the socket is ready or the connection's deadline passes, and
 * ReadFull builds on ReadSome.
 */
#include "diag/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::diag {

using base::Error;
using base::Errorf;

// Each sentinel is a function-local static built once, so every call returns the same object and
// base::Is can still match it after Errorf has wrapped it with %w.
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// Leaves the source with fd -1 so its destructor does not close the descriptor now owned here.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), peer_(std::move(o.peer_)), deadline_(o.deadline_) {
  o.fd_ = -1;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // Closes any descriptor already owned before taking the other's, so assigning over a live
    // connection does not leak it; the self-check keeps x = std::move(x) from closing its own
    // socket.
    Close();
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
    deadline_ = o.deadline_;
    o.fd_ = -1;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Waits until the socket is ready for events or the deadline passes.
Error Conn::waitFor(short events, const char* op) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return Errorf("%s tcp %s: %w", op, peer_, ErrTimeout());
      // Round up so a sub-millisecond remainder still waits instead of spinning.
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    // A poll timeout (0) or EINTR goes round again, and the deadline check at the top turns an
    // expired wait into ErrTimeout; other poll failures are returned.
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return Error();
    if (r < 0 && errno != EINTR) return Errorf("%s tcp %s: %w", op, peer_, base::ErrnoError(errno));
  }
}

Error Conn::WriteAll(std::string_view data) {
  if (fd_ < 0) return Error::New("write on a closed connection");
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE; a partial
    // send trims data and loops. A return of 0 sets no errno, so it is reported as EPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitFor(POLLOUT, "write")) return e;
      continue;
    }
    return Errorf("write tcp %s: %w", peer_, base::ErrnoError(n < 0 ? errno : EPIPE));
  }
  return Error();
}

base::Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  if (fd_ < 0) return Error::New("read on a closed connection");
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    // With a non-empty buffer, 0 from recv means the peer closed.
    if (r == 0) return ErrEOF();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFor(POLLIN, "read")) return e;
      continue;
    }
    return Errorf("read tcp %s: %w", peer_, base::ErrnoError(errno));
  }
}

Error Conn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(buf + got, n - got);
    if (!r.ok()) {
      // EOF before any byte passes through as ErrEOF, after some bytes it becomes
      // ErrUnexpectedEOF: asking for 4 bytes when the peer sends 2 and closes gives unexpected
      // EOF. With n of 0 nothing is read and no error is returned.
      if (base::Is(r.error(), ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return Error();
}

Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto split = base::SplitHostPort(hp);
  if (!split) return split.error();
  host = std::move(split->first);
  port = std::move(split->second);
  return Error();
}

bool IsIPLiteral(std::string_view host) {
  return base::IPAddr::Parse(host).has_value();
}

namespace {

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// One connect attempt to one address, bounded by deadline (none when unset).
base::Result<int> connectOne(const Target& t, std::optional<Clock::time_point> deadline, std::int64_t mark) {
  int fd = ::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %w", base::ErrnoError(errno));
  // Closes the socket on each failure path; only a successful return hands the descriptor to the
  // caller.
  auto fail = [fd](Error e) {
    ::close(fd);
    return e;
  };
  // The mark is set before connect so the first packets already carry it; if setting it fails, the
  // attempt fails.
  if (mark > 0) {
    unsigned int m = static_cast<unsigned int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0)
      return fail(Errorf("setsockopt SO_MARK: %w", base::ErrnoError(errno)));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return fd;
  // EINTR is handled like EINPROGRESS: the connect carries on in the background and its end is
  // detected below by writability.
  if (errno != EINPROGRESS && errno != EINTR) return fail(Errorf("connect: %w", base::ErrnoError(errno)));
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail(ErrTimeout());
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Errorf("poll: %w", base::ErrnoError(errno)));
    if (r == 0) continue;  // the deadline check above ends the wait
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Writability only says the attempt ended; SO_ERROR holds its outcome, such as ECONNREFUSED,
    // and a failing getsockopt reports its own errno instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(Errorf("connect: %w", base::ErrnoError(soerr)));
    return fd;
  }
}

}  // namespace

base::Result<Conn> DialTCP(std::string_view hostport, std::chrono::milliseconds limit, std::int64_t mark) {
  std::optional<Clock::time_point> deadline;
  if (limit.count() > 0) deadline = Clock::now() + limit;
  std::string host, port;
  if (Error e = SplitHostPort(hostport, host, port)) return Errorf("dial tcp %s: %w", hostport, e);
  long long pn = 0;
  // Signs are refused even where ParseInt accepts them, so "+80" fails, as do values above 65535.
  if (!base::ParseInt(port, pn) || pn < 0 || pn > 65535 || port[0] == '+' || port[0] == '-')
    return Errorf("dial tcp %s: address %s: invalid port", hostport, hostport);

  std::vector<Target> targets;
  if (auto ip = base::IPAddr::Parse(host)) {
    Target t;
    t.len = base::ToSockaddr(*ip, static_cast<uint16_t>(pn), t.addr);
    t.family = ip->Is4() ? AF_INET : AF_INET6;
    targets.push_back(t);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // The port is passed as the decimal of pn with AI_NUMERICSERV, so no service-name lookup
    // happens and "0080" resolves as 80.
    int rc = ::getaddrinfo(host.c_str(), std::to_string(pn).c_str(), &hints, &res);
    if (rc != 0) {
      std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      return Errorf("dial tcp %s: lookup %s: %s", hostport, host, why);
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Entries too large for sockaddr_storage are skipped, not truncated.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Target x;
      std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
      x.len = a->ai_addrlen;
      x.family = a->ai_family;
      targets.push_back(x);
    }
    ::freeaddrinfo(res);
    if (targets.empty()) return Errorf("dial tcp %s: lookup %s: no addresses", hostport, host);
  }

  Error last;
  for (const auto& x : targets) {
    auto fd = connectOne(x, deadline, mark);
    if (fd.ok()) return Conn(*fd, std::string(hostport));
    last = fd.error();
    // Other errors, such as a refused connection, move on to the next address; only the last error
    // is reported.
    if (base::Is(last, ErrTimeout())) break;  // the limit is shared by every address
  }
  return Errorf("dial tcp %s: %w", hostport, last);
}

}  // namespace dorv::diag
