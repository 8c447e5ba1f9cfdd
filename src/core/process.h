// Process: one outside program run as a supervised child. It runs in a process group
// of its own, both output streams are read line by line into a small ring and the
// OnLog callback, it is restarted with a growing delay whenever it exits on its own,
// and Stop ends the whole group: SIGTERM first, SIGKILL after a grace period.
//
// Threads: Start, Stop and the readers may be called from any thread. Start blocks
// until the first launch has succeeded or failed; Stop blocks for at most TermGrace
// plus KillGrace. Each Start runs a supervising task (a thread the Process owns,
// joined by Stop, the next Start or the destructor) and, per child, an output reader
// it joins. OnLog and OnExit run on those tasks, never with the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/ring.h"
#include "base/thread_annotations.h"

namespace dorv::core {

class Process {
 public:
  using Duration = std::chrono::milliseconds;

  // Longest output line kept whole; the rest of a longer line is dropped.
  static constexpr std::size_t kMaxLineBytes = 262144;
  // Number of recent non-blank output lines kept for RecentOutput.
  static constexpr std::size_t kTailLines = 30;

  // Filled by the owner before Start and left alone afterwards.
  std::string Name;               // used in messages
  std::string Path;               // a path, or a name looked up on PATH
  std::vector<std::string> Args;  // without the program name
  std::vector<std::string> Env;   // NAME=value; empty: the daemon's own environment
  std::string Dir;                // working directory; empty: the daemon's
  // Every line the child writes on either stream, without its line end. Called from
  // the output reader, never with the lock held.
  std::function<void(const std::string& line)> OnLog;
  // After every exit of the child (err empty for a clean exit) and after a failed
  // restart; requested tells whether Stop asked for it. Called from the supervising
  // task, never with the lock held.
  std::function<void(const base::Error& err, bool requested)> OnExit;
  Duration MinRestartDelay{0};  // 0: 1 second
  Duration MaxRestartDelay{0};  // 0: 30 seconds
  Duration TermGrace{0};        // wait after SIGTERM before SIGKILL; 0: 5 seconds
  Duration KillGrace{0};        // wait after SIGKILL; 0: 3 seconds

  Process() = default;
  // Stops the child. A Process must not be destroyed from its own callbacks.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Launches the child and starts supervising it. Returns once the first launch has
  // succeeded or failed. Fails when already running, when Path cannot be found or
  // executed (before any task starts), or with the first launch's error.
  base::Error Start();
  // Stops the child's group and the supervision; returns once the child is gone or the
  // grace periods have passed. Does nothing when not running.
  void Stop();
  bool Running() const;
  // Exits that Stop did not cause.
  int Exits() const;
  // The kept lines, oldest first; only the last n when 0 < n < the number kept.
  std::vector<std::string> RecentOutput(int n) const;

 private:
  struct Run;
  struct Child {
    int pid = 0;
    int out = -1;
    int err = -1;
  };

  void supervise(std::shared_ptr<Run> run, std::string program, Duration minDelay, Duration maxDelay);
  base::Result<Child> launch(const std::string& program);
  void readOutput(Child child, int wake);
  void deliver(std::string& line) EXCLUDES(mu_);
  void cancelLocked(Run& run) REQUIRES(mu_);
  void endLocked(Run& run) REQUIRES(mu_);

  // mu_ guards the state below and the current Run's fields. It is never held while
  // a callback runs or a thread is joined; the only waits under it are Start's wait
  // for the first launch, Stop's grace periods and the restart delay (all on cv_).
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Run> run_ GUARDED_BY(mu_);  // the current Start: child, cancellation, done
  std::thread sup_ GUARDED_BY(mu_);           // its supervising task
  bool running_ GUARDED_BY(mu_) = false;
  base::Error lastErr_ GUARDED_BY(mu_);
  int exits_ GUARDED_BY(mu_) = 0;
  base::Ring<std::string> tail_ GUARDED_BY(mu_){kTailLines};
};

// The restart delay that follows `cur`: twice as long, but never more than `max`
// (nor less than `cur`).
Process::Duration NextRestartDelay(Process::Duration cur, Process::Duration max);

}  // namespace dorv::core
