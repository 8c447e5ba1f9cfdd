/*
 * Runs loopback proxy servers for tests, with one listener per requested kind. A single acceptor
 * thread polls the listeners and starts one thread per accepted connection. Relay connections get
 * a minimal SOCKS5 exchange, a dial to the target and a two-way copy; Garbage connections get an
 * HTTP error. Threads share open_ under mu_, which the destructor uses to shut down live
 * connections.
 */
#include "support/socksrelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/net.h"

namespace dorv::test {

namespace {

bool readN(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeN(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens a TCP connection to host:port; -1 on failure.
int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // poll waits forever; the copy ends when either side reaches end of stream or errors,
    // including when the destructor shuts the client socket down.
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeN(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

ProxyServers::ProxyServers(const std::vector<Kind>& kinds) : kinds_(kinds) {
  // When the pipe cannot be made, no listener or thread starts, so size() is 0.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  for (size_t i = 0; i < kinds.size(); ++i) {
    int port = 0;
    // A failed listener keeps fd -1 and port 0, and poll skips negative descriptors.
    int fd = ListenLoopback(128, port);
    listeners_.push_back(fd);
    ports_.push_back(port);
  }
  acceptor_ = std::jthread([this](std::stop_token st) { loop(st); });
}

ProxyServers::~ProxyServers() {
  acceptor_.request_stop();
  // The wake byte breaks the acceptor out of its endless poll. The acceptor is joined before
  // connections are shut down, so none is added afterwards.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  conns_.clear();  // joins every connection's task
  for (int fd : listeners_)
    if (fd >= 0) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void ProxyServers::loop(std::stop_token st) {
  std::vector<pollfd> p;
  p.push_back({wake_[0], POLLIN, 0});
  for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
  while (!st.stop_requested()) {
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents) return;
    for (size_t i = 1; i < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard l(mu_);
      open_.push_back(c);
      // Each task drops its fd from open_ under mu_ before closing it, so the destructor never
      // shuts down a descriptor number that is already closed and reused.
      conns_.emplace_back([this, c, kind = kinds_[i - 1]] {
        serve(c, kind);
        {
          std::lock_guard g(mu_);
          std::erase(open_, c);
        }
        ::close(c);
      });
    }
  }
}

void ProxyServers::serve(int fd, Kind kind) {
  unsigned char hdr[2];
  if (kind == Garbage) {
    // Reads the greeting, then answers as a web server would.
    (void)readN(fd, hdr, 2);
    const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)writeN(fd, bad, sizeof bad - 1);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  unsigned char methods[255], req[4], len = 0;
  char name[256] = {};
  unsigned char portBytes[2];
  std::string host;
  // The greeting's methods are read and ignored, and the reply selects no authentication. The
  // request must be version 5 CONNECT.
  if (!readN(fd, hdr, 2) || hdr[0] != 5 || !readN(fd, methods, hdr[1]) || !writeN(fd, "\x05\x00", 2) ||
      !readN(fd, req, 4) || req[0] != 5 || req[1] != 1)
    return (void)::shutdown(fd, SHUT_RDWR);
  // Address type 1 carries four IPv4 bytes, and type 3 carries a length byte and a name of at most
  // 255 bytes, which fits name. The connection is dropped on any other type.
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readN(fd, a, 4)) return (void)::shutdown(fd, SHUT_RDWR);
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, a, text, sizeof text);
  } else if (req[3] == 3) {
    if (!readN(fd, &len, 1) || !readN(fd, name, len)) return (void)::shutdown(fd, SHUT_RDWR);
    host.assign(name, len);
  } else {
    return (void)::shutdown(fd, SHUT_RDWR);
  }
  if (!readN(fd, portBytes, 2)) return (void)::shutdown(fd, SHUT_RDWR);
  // The port is big-endian: bytes 0x1f 0x90 give 8080.
  int target = dial(host, portBytes[0] << 8 | portBytes[1]);
  const unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  if (target < 0) {
    (void)writeN(fd, refused, sizeof refused);
    return (void)::shutdown(fd, SHUT_RDWR);
  }
  if (writeN(fd, ok, sizeof ok)) pump(fd, target);
  ::close(target);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace dorv::test
