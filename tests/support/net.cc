/*
 * Finds and holds loopback TCP ports for tests. FreePort and ListenLoopback bind to port 0 so that
 * the kernel picks a port, then read it back with getsockname. SilentPort builds on ListenLoopback
 * with a zero backlog and fills the accept queue with connections it never accepts, keeping every
 * socket open until it is destroyed.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorv::test {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port is read before the socket closes, so someone else may take it before the caller binds
  // it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace dorv::test

namespace dorv::test {

int ListenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, backlog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

SilentPort::SilentPort() {
  listener_ = ListenLoopback(0, port_);
  if (listener_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // A backlog of 0 still queues one connection; the second filler's attempt hangs,
  // and so does everyone's after it.
  for (int& f : fillers_) {
    f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f >= 0) (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::usleep(20000);
}

SilentPort::~SilentPort() {
  for (int f : fillers_)
    if (f >= 0) ::close(f);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace dorv::test
