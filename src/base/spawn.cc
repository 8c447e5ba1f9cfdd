/*
 * Starts child processes with posix_spawn and spells out how they ended. SpawnChild puts the given
 * descriptors, or /dev/null where none is given, onto standard input, output and error. It also
 * resets a fixed set of signals to their defaults, clears the signal mask, and places the child in
 * a process group whose id is its pid, then returns the pid for the caller to wait on. SignalName
 * and WaitStatusError turn signals and raw wait statuses into error text.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstring>

#include "base/fs.h"
#include "base/strfmt.h"

// The process environment, used when the request gives none.
extern char** environ;

namespace dorv::base {

std::string SignalName(int sig) {
  const char* text = strsignal(sig);
  std::string name = text ? text : Sprintf("signal %d", sig);
  // Lowercases only the first letter, so strsignal's "Killed" reads "signal: killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Takes a raw wait status, unlike ExitError's folded 128-plus form.
Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) name += " (core dumped)";
    return Errorf("signal: %s", name);
  }
  // Neither exited nor signalled, for example a stopped child.
  return Errorf("wait status %d", status);
}

Result<int> SpawnChild(const SpawnRequest& req) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A chdir that fails in the child makes posix_spawn itself fail.
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.dir.c_str());
  const int given[3] = {req.in, req.out, req.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (given[fd] >= 0)
      posix_spawn_file_actions_adddup2(&fa, given[fd], fd);
    else
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // exec already resets caught signals, but ignored ones stay ignored. Resetting these keeps a
  // SIGPIPE or SIGCHLD that this process ignores from staying ignored in the child.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&def, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  // An empty mask keeps a signal blocked in the spawning thread, such as the SIGPIPE writeInput
  // blocks, from being blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means the child's own pid becomes the group id, which Exec's kill(-pid) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // posix_spawn wants non-const char pointers. These copies supply them while req stays const, and
  // they must outlive the call.
  std::vector<std::string> argStore = req.argv;
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = req.env;
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, req.path.c_str(), &fa, &attr, argv.data(), req.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return static_cast<int>(pid);
  // rc is the error number itself. When the requested directory is missing, the failure is put
  // down to the chdir.
  if (!req.dir.empty() && !PathExists(req.dir)) return Errorf("chdir %s: %w", req.dir, ErrnoError(rc));
  return Errorf("fork/exec %s: %w", req.path, ErrnoError(rc));
}

}  // namespace dorv::base
