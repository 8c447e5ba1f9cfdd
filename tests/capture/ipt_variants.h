// Debian ships two iptables: iptables-nft (rules kept as nftables objects) and
// iptables-legacy (the older kernel tables). The backend runs `iptables` and
// `ip6tables`; a test picks the flavour by renaming them on the way to the runner.
#pragma once

#include <string>

#include "base/runner.h"
#include "support/netns.h"

namespace dorv::capture::test {

struct IptFlavour {
  const char* name;    // "iptables-nft", "iptables-legacy"
  const char* suffix;  // added to iptables, ip6tables, iptables-save, ip6tables-save
};

inline constexpr IptFlavour kIptNft{"iptables-nft", "-nft"};
inline constexpr IptFlavour kIptLegacy{"iptables-legacy", "-legacy"};

// Runs iptables, ip6tables and their -save programs as the given flavour through
// another runner; every other program as it is.
class FlavourRunner : public base::Runner {
 public:
  FlavourRunner(base::Runner& inner, const IptFlavour& f) : inner_(inner), suffix_(f.suffix) {}
  base::Result<base::ExecResult> Exec(const base::ExecRequest& req) override {
    const std::string& p = req.program;
    if (p != "iptables" && p != "ip6tables" && p != "iptables-save" && p != "ip6tables-save") return inner_.Exec(req);
    base::ExecRequest renamed = req;
    renamed.program = p.substr(0, p.find('-')) + suffix_ + (p.find('-') == std::string::npos ? "" : "-save");
    return inner_.Exec(renamed);
  }

 private:
  base::Runner& inner_;
  std::string suffix_;
};

// Empty when the flavour's program exists and this kernel runs it inside the
// namespace; otherwise why not.
inline std::string FlavourMissing(dorv::test::Netns& ns, const IptFlavour& f) {
  FlavourRunner r(ns.runner(), f);
  auto out = r.Run("iptables", {"-t", "nat", "-L", "-n"});
  return out.ok() ? "" : out.error().Message();
}

}  // namespace dorv::capture::test
