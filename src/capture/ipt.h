// The iptables backend: the capture plan as chains of our own (DORV_PRE, DORV_MARK,
// DORV_OUT, DORV_QUIC, DORV_FWD, and DORV6, DORV6_DNS for IPv6), each hooked into a
// built-in chain. Rules go in one command at a time, so Apply first removes whatever
// an earlier run left and, when a command fails, removes what it added itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/runner.h"
#include "capture/backend.h"
#include "capture/plan.h"

namespace dorv::capture {

class IptBackend : public Backend {
 public:
  // A null runner means the default one. Every command goes through it.
  explicit IptBackend(base::Runner* runner = nullptr);
  // Checks the plan's values, then installs its chains with `iptables` and `ip6tables`.
  base::Error Apply(const Plan& plan) override;
  bool Installed() override;
  std::string Name() const override { return "iptables"; }
  // Unhooks, flushes and deletes every chain of ours; always succeeds.
  base::Error Revert() override;

 private:
  base::Runner& runner_;
};

// Where a table holds chains of ours, read from its `-S` listing.
struct TableUse {
  std::vector<std::string> chains;  // ours that exist, in listing order
  std::vector<std::string> hooks;   // other chains with a jump or goto to one of ours
};
TableUse ReadTableUse(std::string_view rules, const std::vector<std::string>& chains);

// The numbers of the rules in a `-L CHAIN --line-numbers -n` listing that jump to
// `chain`, in listing order.
std::vector<int> JumpRuleNumbers(std::string_view listing, std::string_view chain);

}  // namespace dorv::capture
