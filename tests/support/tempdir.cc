/*
 * Gives each test a scratch directory. The constructor creates a uniquely named directory under
 * TMPDIR (or /tmp), and the destructor removes it with everything inside, so the tree lasts
 * exactly as long as the object. Whole-file read and write helpers sit alongside. Probes let tests
 * detect running as root, a program this machine cannot start, and spawn calls that do not report
 * a failed start.
 */
#include "support/tempdir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dorv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing six X characters in place, which is why the template is a
  // writable std::string; an empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dorv-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the directory is already gone
  // or cannot be removed.
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool IsRoot() {
  return ::geteuid() == 0;
}

bool CanExec(const std::string& path) {
  // The program is started with its output discarded and a closed input; only a
  // failure to start it at all counts.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--help"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  // A nonzero result means the spawn call itself reported the failure; only ENOEXEC (a binary of
  // the wrong format) counts as unrunnable, and any other error is left for the test to meet.
  if (rc != 0) return rc != ENOEXEC;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Where the spawn cannot report the failure (an emulated vfork), the child ends
  // with 127 instead.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

bool SpawnReportsFailures() {
  char* argv[] = {const_cast<char*>("x"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  // A path that cannot exist must fail to start: a nonzero return means the call reported it,
  // while success means the child ran and failed only through its exit status, which is reaped and
  // ignored.
  if (::posix_spawn(&pid, "/nonexistent/program", nullptr, nullptr, argv, envp) != 0) return true;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace dorv::test
