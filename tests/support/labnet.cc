/*
 * Supplies IPv4 socket and DNS helpers for lab servers and clients. V4 builds the address that
 * ListenOn binds to, and ListenOn also listens for stream sockets. DNSQuery builds a one-question
 * query, and DNSAnswer turns such a query into a reply by keeping its header and question and
 * appending one A record.
 */
#include "support/labnet.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"

namespace dorv::test {

sockaddr_in V4(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int ListenOn(int type, const std::string& ip, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = V4(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 32) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string DNSQuery(const std::string& name) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (const auto& label : base::Split(name, ".")) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

std::string DNSAnswer(const std::string& q, const std::string& ip) {
  if (q.size() < 12) return "";
  size_t end = 12;
  while (end < q.size() && q[end] != 0) end += static_cast<unsigned char>(q[end]) + 1;
  end += 5;  // the root label, type and class
  if (end > q.size()) return "";
  std::string r = q.substr(0, end);
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80);
  r[6] = 0;
  r[7] = 1;  // one answer
  r[8] = r[9] = r[10] = r[11] = 0;
  r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  r.append(reinterpret_cast<const char*>(&a), 4);
  return r;
}

}  // namespace dorv::test
