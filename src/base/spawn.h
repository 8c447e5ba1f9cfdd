// How every child of the system is started and how its end is described: one child
// set-up for the program runner and the process supervisor, and one exit text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"

namespace dorv::base {

// A signal's name in the words every exit text uses: the C library's name with its
// first letter in lower case ("killed", "terminated", "hangup", "segmentation fault").
std::string SignalName(int sig);

// How a finished child ended, from its wait status, in the words ExitError
// (base/runner.h) uses for a run: none for exit status 0, "exit status N", or
// "signal: NAME", with " (core dumped)" added when the wait status says so.
Error WaitStatusError(int waitStatus);

// The failure of one run of a program, or none when it succeeded: "%s %s: %s" with
// the program, its arguments joined by blanks and what it said (`said`, trimmed),
// or "%s %s: %w" with the start or exit error when it said nothing. The exit error
// is wrapped either way, so CodeOf and As see it. Runner::Run and Output, the UCI
// driver and the core's statistics query all describe a failed run this way.
Error RunFailure(std::string_view program, const std::vector<std::string>& args, const Result<ExecResult>& r,
                 std::string_view said);

// What a child starts with. Every program the system starts is set up the same way:
// the signals the daemon blocks or handles back at their defaults and unblocked, a
// process group of its own (its id the child's pid, so the whole group can be
// signalled), the three standard descriptors given, and the working directory.
struct SpawnRequest {
  std::string path;               // resolved (LookPath)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // empty: the daemon's environment
  std::string dir;                // empty: the daemon's working directory
  int in = -1;                    // standard input; -1: /dev/null
  int out = -1;                   // standard output; -1: /dev/null
  int err = -1;                   // standard error; -1: /dev/null
};

// Starts the child and returns its pid, or "fork/exec PATH: cause" ("chdir DIR:
// cause" when the working directory is missing).
Result<int> SpawnChild(const SpawnRequest& req);

}  // namespace dorv::base
