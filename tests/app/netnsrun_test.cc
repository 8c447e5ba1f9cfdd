// A development run captures only inside a named network namespace of its own, and
// only when asked: the host's namespace never qualifies.
#include "app/netnsrun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::app {
namespace {

// The refusal as a child process that has moved into ns sees it ("" = granted).
std::string refusalIn(test::Netns& ns) {
  int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  int p[2];
  if (fd < 0 || ::pipe(p) != 0) return "no namespace";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setns(fd, CLONE_NEWNET) != 0) _exit(2);
    std::string r = NamespacedCaptureRefusal();
    (void)!::write(p[1], r.data(), r.size());
    _exit(0);
  }
  ::close(fd);
  ::close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "child failed";
}

TEST(NamespacedCapture, OnlyWhenAskedAndOnlyInANamedNamespace) {
  ::unsetenv("DORV_NETNS_CAPTURE");
  EXPECT_EQ(NamespacedCaptureRefusal(), "DORV_NETNS_CAPTURE is not set");
  ::setenv("DORV_NETNS_CAPTURE", "yes", 1);
  EXPECT_FALSE(NamespacedCaptureAsked()) << "only 1 asks";

  ::setenv("DORV_NETNS_CAPTURE", "1", 1);
  // This test runs in the host's namespace (or an unnamed one): refused.
  EXPECT_NE(NamespacedCaptureRefusal(), "");

  if (!test::IsRoot()) {
    ::unsetenv("DORV_NETNS_CAPTURE");
    GTEST_SKIP() << "needs root for the named namespace";
  }
  test::Netns ns("netnsrun");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  EXPECT_EQ(refusalIn(ns), "");
  ::unsetenv("DORV_NETNS_CAPTURE");
  EXPECT_EQ(refusalIn(ns), "DORV_NETNS_CAPTURE is not set");
}

}  // namespace
}  // namespace dorv::app
