/*
 * Runs outside programs. LookPath resolves the name, and ExecRunner::Exec starts it through
 * SpawnChild with three pipes. One poll loop then feeds standard input and drains both outputs
 * until they close, a time-out kills the child's process group, or an output grace period after
 * exit runs out; the child is then reaped. Run and Output build on the virtual Exec and use
 * RunFailure and ExitError to turn a failed start or a non-zero exit into an error that carries
 * the command line and what the program printed. ExitError reads the status convention Exec sets:
 * 128 plus the signal number for a killed child.
 */
#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::base {

// timedOut is checked first. A child killed on time-out is reported as "signal: killed" whatever
// status it has.
Error ExitError(const ExecResult& r) {
  if (r.timedOut) return Error::New("signal: killed");
  if (r.status == 0) return Error();
  // For example, status 143 gives SignalName(15). A program that itself exits with a code above
  // 128 reads the same way, since both share this range.
  if (r.status > 128) return Errorf("signal: %s", SignalName(r.status - 128));
  return Errorf("exit status %d", r.status);
}

// For example, program "git" with args {"fetch","origin"}, status 1 and said "fatal: x\n" gives
// "git fetch origin: fatal: x", with "exit status 1" as the wrapped error.
Error RunFailure(std::string_view program, const std::vector<std::string>& args, const Result<ExecResult>& r,
                 std::string_view said) {
  // With no arguments the command text ends in a blank: "prog ".
  std::string cmd = Sprintf("%s %s", program, Join(args, " "));
  if (!r) return Errorf("%s: %w", cmd, r.error());
  Error e = ExitError(*r);
  if (!e) return Error();
  // Output made only of white space counts as nothing printed.
  std::string out = Trim(said);
  if (out.empty()) return Errorf("%s: %w", cmd, e);
  return Error::Wrap(Sprintf("%s: %s", cmd, out), e);
}

Result<std::string> Runner::Run(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input) {
  auto r = Exec(ExecRequest{program, args, input, {}, {}});
  // r is checked before its output is taken. A failed start passes an empty view, which RunFailure
  // never reads.
  if (Error e = RunFailure(program, args, r, r ? std::string_view(r->combined) : "")) return e;
  return std::move(r->combined);
}

Result<std::string> Runner::Output(const std::string& program, const std::vector<std::string>& args) {
  auto r = Exec(ExecRequest{program, args, "", {}, {}});
  // Standard error explains a failure; standard output is used only when standard error is empty.
  if (Error e = RunFailure(program, args, r, r ? std::string_view(r->err.empty() ? r->out : r->err) : "")) return e;
  return std::move(r->out);
}

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // The file must be regular, have at least one execute bit, and pass access(X_OK) for this
    // process. stat alone would accept a file this user may not run.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return Errorf("exec: %q: executable file not found in $PATH", name);
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    // A name containing a slash is never searched for. The error is EACCES when something exists
    // there, ENOENT otherwise.
    return Errorf("exec: %q: %w", name, ErrnoError(PathExists(name) ? EACCES : ENOENT));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ":")) {
    // An empty PATH entry stands for the current directory.
    std::string p = PathJoin(dir.empty() ? "." : dir, name);
    if (executable(p)) return p;
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

namespace {
// A program may exit without reading all its input. Writing to its closed pipe then
// fails with EPIPE, and the SIGPIPE that comes with it, which would end this whole
// process, is held back for the write and taken away again.
ssize_t writeInput(int fd, const char* data, size_t size) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks SIGPIPE for this thread only. The old mask is kept so it can be restored unchanged.
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not this write's, so it is left in place.
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, size);
  int e = errno;
  if (w < 0 && e == EPIPE && !wasPending) {
    timespec none{};
    // A zero timeout takes the SIGPIPE this write raised without waiting. It is retried only when
    // interrupted.
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  // The mask is restored only after the signal has been taken, so unblocking delivers nothing.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may overwrite errno, and the caller reads errno after a failed write.
  errno = e;
  return w;
}
}  // namespace

Result<ExecResult> ExecRunner::Exec(const ExecRequest& req) {
  auto prog = LookPath(req.program);
  if (!prog) return prog.error();
  // O_CLOEXEC keeps this process's pipe ends out of any other child. SpawnChild's dup2 onto 0, 1
  // and 2 gives the child descriptors without that flag.
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return ErrnoError(errno);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]);
    return ErrnoError(e);
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]), ::close(outPipe[0]), ::close(outPipe[1]);
    return ErrnoError(e);
  }
  std::vector<std::string> argv;
  // argv[0] is the name as the caller gave it, not the resolved path.
  argv.reserve(req.args.size() + 1);
  argv.push_back(req.program);
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  // A group of its own, so a time-out also ends whatever the program started.
  auto spawned = SpawnChild(SpawnRequest{*prog, std::move(argv), req.env, "", inPipe[0], outPipe[1], errPipe[1]});
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends were closed above whether or not the spawn worked. Were the write ends left
  // open here, reads would never see end of file.
  if (!spawned) {
    ::close(inPipe[1]), ::close(outPipe[0]), ::close(errPipe[0]);
    return spawned.error();
  }
  pid_t pid = *spawned;

  ExecResult res;
  int inFd = inPipe[1];
  size_t inOff = 0;
  // Empty input: standard input is closed at once, so the child reads end of file immediately.
  if (req.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // Each entry becomes -1 once its stream closes. The loop runs while any of the three descriptors
  // is still open.
  int fds[2] = {outPipe[0], errPipe[0]};
  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  bool killed = false;
  bool reaped = false;
  int st = 0;
  std::chrono::steady_clock::time_point outputDeadline;
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    // Only in this mode does the loop poll for the child's exit on each pass. Once it is reaped,
    // the grace period starts.
    if (req.outputWait.count() > 0) {
      if (!reaped && ::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        outputDeadline = std::chrono::steady_clock::now() + req.outputWait;
      }
      // When the grace period runs out, the remaining pipes are closed unread. A background
      // process still holding their write ends therefore cannot keep Exec waiting.
      if (reaped && std::chrono::steady_clock::now() >= outputDeadline) {
        for (int& fd : fds)
          if (fd >= 0) ::close(fd), fd = -1;
        if (inFd >= 0) ::close(inFd), inFd = -1;
        break;
      }
    }
    pollfd p[3];
    int n = 0;
    int idx[3];
    // idx maps each poll slot back to its stream: 0 is standard output, 1 is standard error, 2 is
    // standard input.
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) p[n] = {fds[k], POLLIN, 0}, idx[n++] = k;
    if (inFd >= 0) p[n] = {inFd, POLLOUT, 0}, idx[n++] = 2;
    // -1 makes poll wait with no limit. After a kill there is no deadline left: the loop waits for
    // the pipes to close.
    int wait = -1;
    if (req.timeout.count() > 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already passed gives 0, so poll returns at once and the kill branch runs.
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    // Before the exit is seen, the wait is at most 50 ms. After it, the wait is the rest of the
    // grace period plus 1 ms, because the cast truncates: 20.4 ms left becomes 20 and then 21, so
    // poll does not wake just short of the deadline.
    if (req.outputWait.count() > 0) {
      // Wake up now and then to notice the program's exit.
      auto cap =
          reaped
              ? std::chrono::duration_cast<std::chrono::milliseconds>(outputDeadline - std::chrono::steady_clock::now())
                        .count() +
                    1
              : 50;
      if (cap < 0) cap = 0;
      if (wait < 0 || wait > cap) wait = static_cast<int>(cap);
    }
    int pr = ::poll(p, static_cast<nfds_t>(n), wait);
    // Any poll error other than EINTR ends the loop, and the child is then waited for.
    if (pr < 0 && errno != EINTR) break;
    // kill(-pid) signals the process group whose id is the child's pid, which SpawnChild set up.
    if (pr == 0 && !killed && req.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      res.timedOut = true;
      // Standard input is dropped once the child is killed. Both outputs are still drained until
      // they close.
      if (inFd >= 0) ::close(inFd), inFd = -1;
      continue;
    }
    // pr is never decremented; it only keeps a pass with pr <= 0 from touching revents.
    for (int k = 0; k < n && pr > 0; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        // The descriptor is non-blocking, so a write takes as much as the pipe holds, and inOff
        // advances by that amount.
        ssize_t w = writeInput(inFd, req.input.data() + inOff, req.input.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        // Standard input is closed once all input is written, on a hard error such as EPIPE, or on
        // POLLERR or POLLHUP.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= req.input.size() ||
            (p[k].revents & (POLLERR | POLLHUP))) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[16384];
      ssize_t r = ::read(fds[idx[k]], buf, sizeof buf);
      if (r > 0) {
        (idx[k] == 0 ? res.out : res.err).append(buf, static_cast<size_t>(r));
        res.combined.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[idx[k]]);
        fds[idx[k]] = -1;
      }
    }
  }
  // Blocks only if the loop did not reap the child already. EINTR is retried.
  while (!reaped && ::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed with SIGKILL on time-out gets status 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// Built on first use and shared by every caller. ExecRunner holds no state of its own.
Runner& DefaultRunner() {
  static ExecRunner r;
  return r;
}

}  // namespace dorv::base
