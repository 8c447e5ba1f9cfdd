// Runs a list of `ip` commands as one `ip -force -batch -` run where the installed
// `ip` reads batches, and one by one where it does not (BusyBox's applet has no
// batch mode). Starting `ip` costs far more than what each command does, so a
// dozen commands in one run take about the time of one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/runner.h"

namespace dorv::capture {

// The commands keep what they mean when run alone: a strict command's failure is
// reported, a quiet command's is ignored, and a repeated command runs again until
// it fails, at most a given number of times.
struct IPCommand {
  enum class Kind { Quiet, Strict, Repeat };
  Kind kind = Kind::Quiet;
  std::vector<std::string> args;  // without the program name
  std::string what;               // Strict: the failure reads "<what>: ip <args>: <output>"
  int times = 1;                  // Repeat: the most runs
};

class IPScript {
 public:
  void Quiet(std::vector<std::string> args);
  void Strict(std::string what, std::vector<std::string> args);
  void Repeat(int times, std::vector<std::string> args);
  const std::vector<IPCommand>& commands() const { return cmds_; }

 private:
  std::vector<IPCommand> cmds_;
};

class IPRunner {
 public:
  explicit IPRunner(base::Runner& r) : r_(r) {}
  // Runs every command and returns the first strict failure. In one batch every
  // command runs even after a strict one failed (the caller undoes what it must);
  // one by one, nothing runs after a strict failure. An `ip` that turns the batch
  // down is not asked again by this runner.
  base::Error Run(const IPScript& script);
  bool batches() const { return batch_; }

 private:
  base::Error runOneByOne(const IPScript& script);
  base::Runner& r_;
  bool batch_ = true;
};

}  // namespace dorv::capture
