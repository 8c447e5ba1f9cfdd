// The nftables backend: the whole capture plan as one table, `ip dorv`, loaded in
// one transaction so that a failed load leaves the previous state untouched.
#pragma once

#include <string>

#include "base/runner.h"
#include "capture/backend.h"
#include "capture/plan.h"

namespace dorv::capture {

class NftBackend : public Backend {
 public:
  // A null runner means the default one.
  explicit NftBackend(base::Runner* runner = nullptr);
  // Checks the plan's values, then loads its rule set with `nft -f -`.
  base::Error Apply(const Plan& plan) override;
  bool Installed() override;
  std::string Name() const override { return "nftables"; }
  // Deletes the table and any routing a crashed run left in table 181; always succeeds.
  base::Error Revert() override;

 private:
  base::Runner& runner_;
};

// The rule set of a plan, as `nft -f` reads it. The plan's values are written as they
// stand: check them first (Plan::Check).
std::string NftRuleset(const Plan& plan);

// Removes routing table 181 and the rules of preference 181 that an earlier
// transparent-proxy setup may have left; every command runs quietly.
void RemoveStaleTProxyRouting(base::Runner& r);

}  // namespace dorv::capture
