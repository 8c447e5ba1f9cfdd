// Proxy servers for tests that go through a core: each listens on 127.0.0.1 and
// either relays like a SOCKS5 server (CONNECT, no authentication), or accepts and
// answers something that is not the protocol. The stand-in core's proxy outbounds
// speak SOCKS5 to their server when XRAY_STANDIN_VIA_SERVER=1.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {

class ProxyServers {
 public:
  enum Kind { Relay, Garbage };
  // One listener per entry, in order.
  explicit ProxyServers(const std::vector<Kind>& kinds);
  ~ProxyServers();
  ProxyServers(const ProxyServers&) = delete;
  ProxyServers& operator=(const ProxyServers&) = delete;

  int port(std::size_t i) const { return ports_[i]; }
  std::size_t size() const { return ports_.size(); }
  // Connections accepted so far, over all listeners.
  int accepted() const { return accepted_.load(); }

 private:
  void loop(std::stop_token st);
  void serve(int fd, Kind kind);

  std::vector<int> listeners_, ports_;
  std::vector<Kind> kinds_;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;  // connections being served, shut down on destruction
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace dorv::test
