#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <system_error>

#include "base/fs.h"
#include "base/runner.h"
#include "base/spawn.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::core {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

// What one Start shares between its supervising task, Stop and the output reader.
// Guarded by Process::mu_.
struct Process::Run {
  std::stop_source stop;  // Stop asks; the supervising task's waits end at its token
  int pid = 0;            // the current child while it has not been reaped, else 0
  bool cancelled = false;
  bool done = false;      // the supervising task has ended
  bool reported = false;  // the first launch has succeeded or failed
  Error launchErr;
  std::thread::id supervisor;
  std::thread::id reader;
};

namespace {

constexpr Process::Duration kDefaultMinDelay = 1s;
constexpr Process::Duration kDefaultMaxDelay = 30s;
constexpr Process::Duration kDefaultTermGrace = 5s;
constexpr Process::Duration kDefaultKillGrace = 3s;
constexpr std::size_t kReadChunk = 8192;
// After the child has exited the reader takes what is still buffered in the pipes,
// but no more than this, so that an escaped descendant cannot keep it busy forever.
constexpr std::size_t kDrainLimit = 4 << 20;

// Signals the child's whole process group, or the child alone when that fails.
void signalGroup(int pid, int sig) {
  if (pid <= 0) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits one stream into lines. A line is handed on without its "\n" (and a "\r"
// before it); a line longer than the limit is cut to its first kMaxLineBytes bytes
// and the rest of it, up to the next "\n", is skipped.
class LineSplitter {
 public:
  template <class Emit>
  void Feed(const char* p, std::size_t n, Emit&& emit) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      std::size_t len = nl ? static_cast<std::size_t>(nl - p) : n;
      if (!skipping_) {
        if (pending_.size() + len > Process::kMaxLineBytes) {
          pending_.append(p, Process::kMaxLineBytes - pending_.size());
          emitPending(emit, false);
          skipping_ = true;
        } else {
          pending_.append(p, len);
        }
      }
      if (!nl) return;
      if (!skipping_) emitPending(emit, true);
      skipping_ = false;
      p = nl + 1;
      n -= len + 1;
    }
  }

  // End of stream: an unterminated last line is still a line.
  template <class Emit>
  void Flush(Emit&& emit) {
    if (!skipping_ && !pending_.empty()) emitPending(emit, true);
    skipping_ = false;
  }

 private:
  template <class Emit>
  void emitPending(Emit& emit, bool dropCR) {
    if (dropCR && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(pending_);
    // A long line leaves a big buffer behind; give it back.
    if (pending_.capacity() > 4 * kReadChunk) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  std::string pending_;
  bool skipping_ = false;
};

}  // namespace

Process::Duration NextRestartDelay(Process::Duration cur, Process::Duration max) {
  Process::Duration next = cur * 2;
  if (next > max) next = max;
  return next < cur ? cur : next;  // a ceiling below the first delay does not shrink it
}

Process::~Process() {
  Stop();
  std::thread t;
  {
    base::MutexLock lk(mu_);
    t = std::move(sup_);
  }
  if (t.joinable()) {
    // The supervisor cannot join itself, and a task left running would outlive the
    // object it reads: destroying a Process from its own callbacks is a programming
    // error, so it ends here loudly instead of leaking a thread.
    if (t.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "%s: a Process was destroyed from its own callback\n", Name.c_str());
      std::abort();
    }
    t.join();
  }
}

Error Process::Start() {
  base::MutexLock lk(mu_);
  if (running_) return Error::New(Name + " is already running");
  if (sup_.joinable() && sup_.get_id() == std::this_thread::get_id())
    return Errorf("%s cannot be started again from its own exit callback", Name);
  Duration minDelay = MinRestartDelay > Duration::zero() ? MinRestartDelay : kDefaultMinDelay;
  Duration maxDelay = MaxRestartDelay > Duration::zero() ? MaxRestartDelay : kDefaultMaxDelay;
  auto program = base::LookPath(Path);
  if (!program.ok()) return program.error();
  auto run = std::make_shared<Run>();
  run_ = run;
  running_ = true;
  std::thread previous = std::move(sup_);
  lk.unlock();
  // The task of an earlier Start has cleared `running` and is at most finishing its
  // exit callback.
  if (previous.joinable()) previous.join();
  lk.lock();
  try {
    sup_ = std::thread(&Process::supervise, this, run, *program, minDelay, maxDelay);
    run->supervisor = sup_.get_id();
  } catch (const std::system_error& e) {
    if (run_ == run) running_ = false;
    return Errorf("%s: start supervisor: %s", Name, std::string(e.what()));
  }
  cv_.wait(lk, [&] { return run->reported; });
  if (!run->launchErr) return Error();
  Error err = run->launchErr;
  cancelLocked(*run);
  if (run_ == run) running_ = false;
  std::thread t = std::move(sup_);
  lk.unlock();
  t.join();
  return err;
}

void Process::Stop() {
  base::MutexLock lk(mu_);
  if (!running_ || !run_) return;
  std::shared_ptr<Run> run = run_;
  run->stop.request_stop();  // ends a restart delay at once
  signalGroup(run->pid, SIGTERM);
  auto self = std::this_thread::get_id();
  // From a callback of this process the supervision cannot end while we wait.
  bool fromCallback = self == run->supervisor || self == run->reader;
  if (!fromCallback) {
    Duration term = TermGrace > Duration::zero() ? TermGrace : kDefaultTermGrace;
    Duration kill = KillGrace > Duration::zero() ? KillGrace : kDefaultKillGrace;
    if (!cv_.wait_for(lk, term, [&] { return run->done; })) {
      signalGroup(run->pid, SIGKILL);
      cancelLocked(*run);
      cv_.wait_for(lk, kill, [&] { return run->done; });
    }
  }
  cancelLocked(*run);
  if (run_ == run) running_ = false;
  // Once the supervising task has ended, collect its thread so none is left behind.
  if (!fromCallback && run->done && sup_.joinable() && sup_.get_id() == run->supervisor) {
    std::thread t = std::move(sup_);
    lk.unlock();
    t.join();
  }
}

bool Process::Running() const {
  base::MutexLock lk(mu_);
  return running_;
}

int Process::Exits() const {
  base::MutexLock lk(mu_);
  return exits_;
}

std::vector<std::string> Process::RecentOutput(int n) const {
  base::MutexLock lk(mu_);
  std::vector<std::string> out;
  out.reserve(tail_.Size());
  tail_.ForEach([&](const std::string& line) { out.push_back(line); });
  if (n > 0 && static_cast<std::size_t>(n) < out.size()) out.erase(out.begin(), out.end() - n);
  return out;
}

// Cancelling kills the child of the current launch and ends a restart delay.
void Process::cancelLocked(Run& run) {
  run.cancelled = true;
  signalGroup(run.pid, SIGKILL);
  cv_.notify_all();
}

// The supervising task's way out: `running` cleared (when no later Start took over)
// and `done` raised.
void Process::endLocked(Run& run) {
  if (run_.get() == &run) running_ = false;
  run.done = true;
  cv_.notify_all();
}

base::Result<Process::Child> Process::launch(const std::string& program) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Errorf("%s: output pipe: %w", Name, base::ErrnoError(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]), ::close(outPipe[1]);
    return Errorf("%s: error pipe: %w", Name, base::ErrnoError(e));
  }

  std::vector<std::string> argv;
  argv.reserve(Args.size() + 1);
  argv.push_back(Path);
  argv.insert(argv.end(), Args.begin(), Args.end());
  // Standard input is /dev/null; the group is the child's own, so Stop reaches
  // everything it started.
  auto pid = base::SpawnChild(base::SpawnRequest{program, std::move(argv), Env, Dir, -1, outPipe[1], errPipe[1]});
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!pid) {
    ::close(outPipe[0]), ::close(errPipe[0]);
    return pid.error();
  }
  return Child{*pid, outPipe[0], errPipe[0]};
}

// One line of output: into the ring unless blank, then to OnLog unchanged.
void Process::deliver(std::string& line) {
  if (!base::TrimView(line).empty()) {
    base::MutexLock lk(mu_);
    tail_.Push(line);
  }
  if (OnLog) OnLog(line);
}

// Reads both streams until they end. When `wake` fires (the child has exited) it
// takes what is already in the pipes and stops, so a descendant that escaped the
// group while holding a pipe open cannot hold the supervision up.
void Process::readOutput(Child child, int wake) {
  int fds[2] = {child.out, child.err};
  LineSplitter lines[2];
  auto emit = [this](std::string& line) { deliver(line); };
  for (int& fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[kReadChunk];
  bool draining = false;
  std::size_t drained = 0;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int idx[3];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) p[n] = {fds[k], POLLIN, 0}, idx[n++] = k;
    if (!draining) p[n] = {wake, POLLIN, 0}, idx[n++] = 2;
    int pr = ::poll(p, n, draining ? 0 : -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) break;  // drained: nothing more is waiting
    for (nfds_t i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (idx[i] == 2) {
        draining = true;
        continue;
      }
      int k = idx[i];
      ssize_t r = ::read(fds[k], buf, sizeof buf);
      if (r > 0) {
        lines[k].Feed(buf, static_cast<std::size_t>(r), emit);
        if (draining && (drained += static_cast<std::size_t>(r)) > kDrainLimit) goto out;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        lines[k].Flush(emit);
        closeFd(fds[k]);
      }
    }
  }
out:
  for (int k = 0; k < 2; ++k) {
    if (fds[k] < 0) continue;
    lines[k].Flush(emit);
    closeFd(fds[k]);
  }
}

void Process::supervise(std::shared_ptr<Run> run, std::string program, Duration minDelay, Duration maxDelay) {
  Duration delay = minDelay;
  bool first = true;
  // A failed launch: the first one is reported to Start, a later one ends the
  // supervision and reaches the owner through OnExit.
  auto launchFailed = [&](const Error& err) {
    base::MutexLock lk(mu_);
    if (first) {
      run->launchErr = err;
      run->reported = true;
      endLocked(*run);
      return;
    }
    lastErr_ = err;
    if (run_ == run) running_ = false;
    bool requested = run->stop.stop_requested();
    lk.unlock();
    if (OnExit) OnExit(err, requested);
    lk.lock();
    endLocked(*run);
  };
  for (;;) {
    auto child = launch(program);
    if (!child.ok()) return launchFailed(child.error());

    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread reader;
    Error readerErr;
    if (wake < 0) {
      readerErr = Errorf("%s: output reader: %w", Name, base::ErrnoError(errno));
    } else {
      try {
        reader = std::thread(&Process::readOutput, this, *child, wake);
      } catch (const std::system_error& e) {
        readerErr = Errorf("%s: output reader: %s", Name, std::string(e.what()));
      }
    }
    {
      base::MutexLock lk(mu_);
      run->pid = child->pid;
      if (reader.joinable()) run->reader = reader.get_id();
      // Stop or a cancellation may have come while the child was being launched.
      if (readerErr || run->cancelled) {
        signalGroup(child->pid, SIGKILL);
      } else if (run->stop.stop_requested()) {
        signalGroup(child->pid, SIGTERM);
      }
      if (first && !readerErr) {
        run->reported = true;
        cv_.notify_all();
      }
    }
    if (!reader.joinable()) {
      closeFd(child->out);
      closeFd(child->err);
    }

    // Wait for the exit without reaping, so that the group id cannot be reused while
    // what is left of the group is killed.
    siginfo_t si{};
    int wr;
    while ((wr = ::waitid(P_PID, static_cast<id_t>(child->pid), &si, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    int waitErrno = wr != 0 ? errno : 0;
    int status = 0;
    {
      base::MutexLock lk(mu_);
      // Descendants that outlive the child would hold its pipes and escape Stop. The
      // unreaped child keeps the group id reserved; without it, leave the id alone.
      if (waitErrno == 0) {
        ::kill(-child->pid, SIGKILL);
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      run->pid = 0;
    }
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      reader.join();
    }
    closeFd(wake);
    {
      base::MutexLock lk(mu_);
      run->reader = std::thread::id();
    }

    // Without a reader the child could not run properly: it was killed at once and
    // counts as a failed launch.
    if (readerErr) return launchFailed(readerErr);
    Error result = waitErrno ? Errorf("wait: %w", base::ErrnoError(waitErrno)) : base::WaitStatusError(status);
    first = false;
    bool requested;
    {
      base::MutexLock lk(mu_);
      lastErr_ = result;
      bool stopped = run->stop.stop_requested();
      if (!stopped) ++exits_;
      requested = stopped || run->cancelled;
    }
    if (OnExit) OnExit(result, requested);

    base::MutexLock lk(mu_);
    if (requested) {
      endLocked(*run);
      return;
    }
    // Stop ends the wait too: a stopped process is not launched again.
    cv_.wait_for(lk, run->stop.get_token(), delay, [&]() REQUIRES(mu_) { return run->cancelled; });
    if (run->cancelled || run->stop.stop_requested()) {
      endLocked(*run);
      return;
    }
    delay = NextRestartDelay(delay, maxDelay);
  }
}

}  // namespace dorv::core
