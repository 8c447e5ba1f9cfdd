// The firewall backend that installs a capture plan, the choice of backend, and the
// command runners and list helpers the backends share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "base/text.h"
#include "capture/plan.h"

namespace dorv::capture {

struct Env;

// Installs, detects and removes capture rules. Backends hold no state: Revert and
// Installed work from fixed names, so a backend made at any time can find or remove
// what an earlier process installed.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Error Apply(const Plan& plan) = 0;
  virtual bool Installed() = 0;
  virtual std::string Name() const = 0;
  // Never fails: whatever is missing already counts as removed.
  virtual base::Error Revert() = 0;
};

// The backend for the detected firewall kind. Fails with the tagged error
// fw.none_found when neither nftables nor iptables was found. A null runner means
// the default one.
base::Result<std::unique_ptr<Backend>> New(const Env& env, base::Runner* runner = nullptr);

// Runs a program; the error reads "%s %s: %s" (program, arguments, trimmed output)
// or "%s %s: %w" when it printed nothing.
base::Error Run(base::Runner& r, const std::string& program, const std::vector<std::string>& args,
                const std::string& input = "");
// Runs a program and ignores every result.
void RunQuiet(base::Runner& r, const std::string& program, const std::vector<std::string>& args);
// Runs a program and returns its standard output.
base::Result<std::string> Output(base::Runner& r, const std::string& program, const std::vector<std::string>& args);

// Entries trimmed, blanks dropped, first occurrence kept.
using base::Dedupe;
// Each entry in double quotes, joined by ", ".
std::string QuoteList(const std::vector<std::string>& in);
// "\r\n" read as "\n", then split at every "\n".
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace dorv::capture
