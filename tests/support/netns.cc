/*
 * Creates and removes named network namespaces through the ip tool and runs work inside them.
 * Netns commands go either through ip -n, or onto a short-lived thread that enters the namespace
 * with setns. InRunner uses that thread so child programs and sysctl writes start inside the
 * namespace. Lab builds three Netns and wires them with an ordered list of ip steps, stopping at
 * the first error.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/fs.h"
#include "base/strfmt.h"

namespace dorv::test {

namespace {
std::atomic<int> counter{0};
}

Netns::Netns(std::string_view tag)
    : name_(base::Sprintf("dorv-%s-%d-%d", tag, static_cast<int>(::getpid()), counter.fetch_add(1))) {
  auto r = base::DefaultRunner().Run("ip", {"netns", "add", name_});
  if (!r) {
    err_ = r.error();
    return;
  }
  // Set only once the namespace exists, so the destructor deletes nothing that was never added,
  // and a failed loopback step still gets the namespace removed.
  created_ = true;
  err_ = Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() {
  if (created_) (void)base::DefaultRunner().Run("ip", {"netns", "del", name_});
}

base::Error Netns::Ip(std::vector<std::string> args) {
  if (!created_) return err_ ? err_ : base::Error::New("namespace not created");
  args.insert(args.begin(), {"-n", name_});
  return base::DefaultRunner().Run("ip", args).error();
}

base::Result<std::string> Netns::Exec(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& input) {
  return runner_.Run(program, args, input);
}

base::Error Netns::Sysctl(const std::string& key, const std::string& value) {
  // Goes through runner_, so sysctl runs inside the namespace and writes its values rather than
  // the host's.
  return runner_.Run("sysctl", {"-qw", key + "=" + value}).error();
}

base::Error Netns::runIn(const std::function<void()>& fn) {
  if (!created_) return err_ ? err_ : base::Error::New("namespace not created");
  base::Error err;
  std::thread t([&] {
    // ip netns add leaves a handle for the namespace under /run/netns, and setns needs it as an
    // open descriptor.
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = base::Errorf("open namespace %s: %w", name_, base::ErrnoError(errno));
      return;
    }
    // Only this thread moves; the test's other threads stay where they are.
    int rc = ::setns(fd, CLONE_NEWNET);
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    if (rc != 0) {
      err = base::Errorf("enter namespace %s: %w", name_, base::ErrnoError(e));
      return;
    }
    fn();
  });
  // Joining before returning keeps err and fn, both captured by reference, alive while the thread
  // uses them; the namespace switch ends with the thread.
  t.join();
  return err;
}

base::Result<base::ExecResult> Netns::InRunner::Exec(const base::ExecRequest& req) {
  // A child started from a thread inside the namespace is born there.
  base::Result<base::ExecResult> res = base::Error::New("not run");
  base::Error err = ns_.runIn([&] { res = base::ExecRunner().Exec(req); });
  if (err) return err;
  return res;
}

Lab::Lab(std::string_view tag)
    : lan(std::string(tag) + "-lan"), rtr(std::string(tag) + "-rtr"), wan(std::string(tag) + "-wan") {
  for (Netns* ns : {&lan, &rtr, &wan})
    if (ns->error()) {
      err_ = ns->error();
      return;
    }
  // The veth pairs are made inside the namespaces, so no device ever appears on the host.
  using Step = std::pair<Netns*, std::vector<std::string>>;
  const std::vector<Step> steps = {
      {&rtr, {"link", "add", "veth-rl", "type", "veth", "peer", "name", "veth-lan", "netns", lan.name()}},
      {&rtr, {"link", "add", "veth-rw", "type", "veth", "peer", "name", "veth-wan", "netns", wan.name()}},
      {&lan, {"link", "set", "veth-lan", "address", kLanMAC}},
      {&rtr, {"link", "add", "br-lan", "type", "bridge"}},
      {&rtr, {"link", "set", "veth-rl", "master", "br-lan"}},
      {&lan, {"addr", "add", "192.168.50.2/24", "dev", "veth-lan"}},
      {&rtr, {"addr", "add", "192.168.50.1/24", "dev", "br-lan"}},
      {&rtr, {"addr", "add", "203.0.113.1/24", "dev", "veth-rw"}},
      {&wan, {"addr", "add", "203.0.113.2/24", "dev", "veth-wan"}},
      {&wan, {"addr", "add", "198.51.100.7/32", "dev", "lo"}},
      {&lan, {"link", "set", "veth-lan", "up"}},
      {&rtr, {"link", "set", "veth-rl", "up"}},
      {&rtr, {"link", "set", "br-lan", "up"}},
      {&rtr, {"link", "set", "veth-rw", "up"}},
      {&wan, {"link", "set", "veth-wan", "up"}},
      {&lan, {"route", "add", "default", "via", "192.168.50.1"}},
      {&rtr, {"route", "add", "default", "via", "203.0.113.2"}},
      {&wan, {"route", "add", "192.168.50.0/24", "via", "203.0.113.1"}},
  };
  // Steps run in list order: devices exist before they are addressed, and addresses are set and
  // links up before the routes that go via them.
  for (const auto& [ns, args] : steps)
    if ((err_ = ns->Ip(args))) return;
  err_ = rtr.Sysctl("net.ipv4.ip_forward", "1");
}

}  // namespace dorv::test
