// Detection against real interfaces, inside a network namespace this test makes
// and removes. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/runner.h"
#include "base/strfmt.h"
#include "capture/env.h"
#include "support/fakerunner.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

class Netns {
 public:
  Netns() : name_(base::Sprintf("dorv-env-%d", static_cast<int>(::getpid()))) { ip({"netns", "add", name_}); }
  ~Netns() { ip({"netns", "del", name_}); }
  const std::string& name() const { return name_; }
  // Runs `ip -n NS args...`; failures fail the test.
  void In(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name_});
    ip(args);
  }
  // Runs fn on a thread that has entered the namespace.
  template <class F>
  void Run(F fn) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  static void ip(const std::vector<std::string>& args) {
    auto r = base::DefaultRunner().Run("ip", args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::string name_;
};

TEST(DetectNetns, FallbackPicksUpBridgeAndSkipsWanAndDownDevices) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
  Netns ns;
  ns.In({"link", "set", "lo", "up"});
  ns.In({"link", "add", "br-lan", "type", "bridge"});
  ns.In({"addr", "add", "192.168.50.1/24", "dev", "br-lan"});
  ns.In({"link", "set", "br-lan", "up"});
  ns.In({"link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b"});
  ns.In({"addr", "add", "10.20.0.1/24", "dev", "veth-a"});
  ns.In({"addr", "add", "172.16.9.1/24", "dev", "veth-b"});
  ns.In({"link", "set", "veth-a", "up"});  // veth-b stays down
  ns.In({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
  ns.In({"addr", "add", "10.99.0.2/24", "dev", "wan0"});
  ns.In({"link", "set", "wan0", "up"});
  ns.In({"link", "set", "wan1", "up"});
  ns.In({"route", "add", "default", "via", "10.99.0.1", "dev", "wan0", "metric", "5"});

  dorv::test::FakeRunner noUbus;
  Sources src;
  src.runner = &noUbus;
  // /proc/net follows the process; the thread's own view is under thread-self.
  src.routeFile = "/proc/thread-self/net/route";
  test::TempDir dir;
  src.resolverFiles = {dir / "none"};

  Env env;
  ns.Run([&] { env = Detect("", "", src); });
  EXPECT_EQ(env.LANDevices, (Strings{"br-lan"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"192.168.50.1/24"}));
  EXPECT_EQ(env.WANDevice, "wan0");
  EXPECT_EQ(env.WANGateway, "10.99.0.1");
  EXPECT_EQ(env.WANAddress, "10.99.0.2");

  // Without a bridge the other private devices count; the down one still does not.
  ns.In({"link", "del", "br-lan"});
  ns.Run([&] { env = Detect("", "", src); });
  EXPECT_EQ(env.LANDevices, (Strings{"veth-a"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"10.20.0.1/24"}));

  // An override names a real device: its networks come from the kernel as configured.
  ns.Run([&] { env = Detect("veth-b", "", src); });
  EXPECT_EQ(env.LANDevices, (Strings{"veth-b"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"172.16.9.1/24"}));
}

}  // namespace
}  // namespace dorv::capture
