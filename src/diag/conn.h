// TCP connections with deadlines for the diagnostics: a dialer with a connect limit
// and an optional firewall mark, and a connection whose reads and writes give up at
// a deadline instead of blocking forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace dorv::diag {

using Clock = std::chrono::steady_clock;

// Sentinels, recognisable with base::Is through the messages that wrap them.
const base::Error& ErrTimeout();        // "i/o timeout"
const base::Error& ErrEOF();            // "EOF": the peer closed before anything was read
const base::Error& ErrUnexpectedEOF();  // "unexpected EOF": the peer closed part-way

class Conn {
 public:
  Conn() = default;
  Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The address dialled, "host:port".
  const std::string& Peer() const { return peer_; }

  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  void ClearDeadline() { deadline_.reset(); }

  base::Error WriteAll(std::string_view data);
  // Reads at least one byte; the peer closing gives ErrEOF.
  base::Result<size_t> ReadSome(char* buf, size_t n);
  // Reads exactly n bytes (ErrEOF when none came, ErrUnexpectedEOF when some did).
  base::Error ReadFull(char* buf, size_t n);
  void Close();

 private:
  base::Error waitFor(short events, const char* op);
  int fd_ = -1;
  std::string peer_;
  std::optional<Clock::time_point> deadline_;
};

// Splits "host:port", "[v6]:port" as base::SplitHostPort does; errors read
// "address %s: %s".
base::Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins host and port, with square brackets around a host that contains a colon.
using base::JoinHostPort;
// True for an IPv4 or IPv6 literal (without brackets).
bool IsIPLiteral(std::string_view host);

// Opens a TCP connection to "host:port" within limit (no limit when limit <= 0).
// When mark > 0 the socket carries that firewall mark (SO_MARK) before it connects,
// so its packets bypass the capture rules. Host names are resolved by the system
// resolver and every address is tried in turn within the same limit.
base::Result<Conn> DialTCP(std::string_view hostport, std::chrono::milliseconds limit, std::int64_t mark = 0);

}  // namespace dorv::diag
