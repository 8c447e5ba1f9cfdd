// The one seam through which outside programs run: no shell, the program looked up
// on the search path, an argument list, optional standard input and time limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace dorv::base {

struct ExecRequest {
  std::string program;                   // a name looked up on PATH, or a path
  std::vector<std::string> args;         // without the program name
  std::string input;                     // written to standard input, then closed
  std::vector<std::string> env;          // empty: inherit the daemon's environment
  std::chrono::milliseconds timeout{0};  // 0: none; on expiry the child is killed
  // 0: read until both streams close. Otherwise, once the program has exited, its
  // output is read for at most this long (something it started may hold the pipes).
  std::chrono::milliseconds outputWait{0};
};

struct ExecResult {
  int status = 0;  // exit status; 128+signal when killed by a signal
  bool timedOut = false;
  std::string out;       // standard output
  std::string err;       // standard error
  std::string combined;  // both, in the order they arrived
};

// The "exit status N" / "signal: killed" error of a finished program, or none for 0.
Error ExitError(const ExecResult& r);

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program to its end. An error only when it could not be started.
  virtual Result<ExecResult> Exec(const ExecRequest& req) = 0;

  // Runs and returns the combined output. A failure reads "%s %s: %s" with the
  // program, the arguments joined by blanks and the trimmed output, or "%s %s: %w"
  // with the exit error when the program printed nothing.
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "");
  // Same, but only standard output is returned (standard error still explains failures).
  Result<std::string> Output(const std::string& program, const std::vector<std::string>& args);
};

// The real runner: posix_spawn with pipes.
class ExecRunner : public Runner {
 public:
  Result<ExecResult> Exec(const ExecRequest& req) override;
};

// The process-wide runner.
Runner& DefaultRunner();

// Resolves a program name on PATH the way the runner does. A name with "/" is
// checked as it stands. Error: "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

}  // namespace dorv::base
