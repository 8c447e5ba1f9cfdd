// Network namespaces of a test's own: created on construction, removed on
// destruction, so kernel tests never touch the host's links, routes or firewall.
// Needs root; check test::IsRoot() first and skip without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"

namespace dorv::test {

class Netns {
 public:
  // A namespace named "dorv-<tag>-<pid>-<n>" with its loopback up. When it cannot
  // be made, error() says why and every other call fails.
  explicit Netns(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  const base::Error& error() const { return err_; }

  // `ip -n <name> args...`.
  base::Error Ip(std::vector<std::string> args);
  // Runs a program inside the namespace; its combined output, or the runner's error.
  base::Result<std::string> Exec(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = "");
  // Writes a sysctl of this namespace ("net.ipv4.ip_forward", "1").
  base::Error Sysctl(const std::string& key, const std::string& value);
  // A runner whose programs run inside this namespace (hand it to code under test).
  base::Runner& runner() { return runner_; }
  // Runs fn on a thread that has entered the namespace and waits for it; sockets
  // made there belong to the namespace. Fails only when the thread cannot enter.
  template <class F>
  base::Error Run(F&& fn) {
    return runIn([&] { fn(); });
  }

 private:
  class InRunner : public base::Runner {
   public:
    explicit InRunner(Netns& ns) : ns_(ns) {}
    base::Result<base::ExecResult> Exec(const base::ExecRequest& req) override;

   private:
    Netns& ns_;
  };
  base::Error runIn(const std::function<void()>& fn);

  std::string name_;
  base::Error err_;
  bool created_ = false;
  InRunner runner_{*this};
};

// Three namespaces joined by veth pairs, every address the lab's own:
//   lan: veth-lan 192.168.50.2/24 (MAC kLanMAC), default route via the router
//   rtr: bridge br-lan 192.168.50.1/24 with port veth-rl; veth-rw 203.0.113.1/24;
//        default route via wan; forwarding on
//   wan: veth-wan 203.0.113.2/24; lo also holds 198.51.100.7/32; route back to the LAN
// 198.51.100.7 stands for an address on the internet.
class Lab {
 public:
  static constexpr const char* kLanAddr = "192.168.50.2";
  static constexpr const char* kLanCIDR = "192.168.50.1/24";  // as the router's bridge holds it
  static constexpr const char* kLanMAC = "02:00:5e:10:00:02";
  static constexpr const char* kRouterLanAddr = "192.168.50.1";
  static constexpr const char* kRouterWanAddr = "203.0.113.1";
  static constexpr const char* kWanAddr = "203.0.113.2";
  static constexpr const char* kInternetAddr = "198.51.100.7";
  static constexpr const char* kLanDevice = "br-lan";   // in rtr
  static constexpr const char* kWanDevice = "veth-rw";  // in rtr

  explicit Lab(std::string_view tag);
  const base::Error& error() const { return err_; }

  Netns lan, rtr, wan;

 private:
  base::Error err_;
};

}  // namespace dorv::test
