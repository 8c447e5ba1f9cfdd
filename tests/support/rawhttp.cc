/*
 * Speaks HTTP/1.1 to a loopback server at the byte level. RawConn sends the caller's bytes as
 * given, and Read parses one response from a buffer that survives between calls. Bytes of a
 * pipelined second response therefore stay for the next Read. RawRequest wraps one connect, send
 * and read.
 */
#include "support/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace dorv::test {

using Clock = std::chrono::steady_clock;

std::string RawResponse::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

RawConn::RawConn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConn::~RawConn() {
  Close();
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until every byte is out.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
// Reads more into buf until the deadline; false on close, error or time-out.
bool more(int fd, std::string& buf, Clock::time_point deadline) {
  // Each call waits only for the time still left, so repeated calls share one deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

RawResponse RawConn::Read(std::chrono::milliseconds limit) {
  RawResponse r;
  auto deadline = Clock::now() + limit;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (fd_ < 0 || !more(fd_, buf_, deadline)) return r;
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t sp = r.head.find(' ');
  // The status is the number after the first space: "HTTP/1.1 204 No Content" gives 204; with no
  // space it stays 0.
  if (sp != std::string::npos) r.status = std::atoi(r.head.c_str() + sp + 1);
  size_t pos = r.head.find("\r\n");
  // Each pass takes the text from one CRLF to the next, so the status line is skipped. Names are
  // lowercased, leading spaces of values are dropped, and repeated names are all kept.
  while (pos != std::string::npos) {
    size_t next = r.head.find("\r\n", pos + 2);
    std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace(lower(line.substr(0, colon)), v);
    }
    pos = next;
  }
  // A missing or unparsable Content-Length gives 0, so no body is read and any following bytes
  // stay in buf_.
  size_t len = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
  while (buf_.size() < len)
    if (!more(fd_, buf_, deadline)) break;
  // On time-out the body is whatever arrived, which may be shorter than len.
  r.body = buf_.substr(0, len);
  buf_.erase(0, std::min(len, buf_.size()));
  return r;
}

bool RawConn::Closed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Data still arriving is read and dropped; only end of stream or a read error counts as
    // closed.
    if (n <= 0) return true;
  }
}

RawResponse RawRequest(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  RawConn c(port);
  if (!c.Ok() || !c.Send(bytes)) return {};
  return c.Read(limit);
}

}  // namespace dorv::test
