/*
 * Maps the firewall kind chosen at detection to a concrete backend and gives the backends thin
 * wrappers over a shared command runner, plus list and line helpers. New only reads env.firewall,
 * so the nftables-over-iptables preference is made by detection, not here.
 */
#include "capture/backend.h"

#include "base/strfmt.h"
#include "base/text.h"
#include "capture/env.h"
#include "capture/ipt.h"
#include "capture/nft.h"

namespace dorv::capture {

base::Result<std::unique_ptr<Backend>> New(const Env& env, base::Runner* runner) {
  // The first matching kind wins. Any other value, including the "none" kind, falls through to the
  // tagged error.
  if (env.firewall == kFirewallNFTables) return std::unique_ptr<Backend>(std::make_unique<NftBackend>(runner));
  if (env.firewall == kFirewallIPTables) return std::unique_ptr<Backend>(std::make_unique<IptBackend>(runner));
  return base::Tagf("fw.none_found", "no supported firewall found: install nftables or iptables");
}

base::Error Run(base::Runner& r, const std::string& program, const std::vector<std::string>& args,
                const std::string& input) {
  // Only the error of the run is kept. Any output the runner captured is discarded here.
  return r.Run(program, args, input).error();
}

void RunQuiet(base::Runner& r, const std::string& program, const std::vector<std::string>& args) {
  (void)r.Run(program, args);
}

base::Result<std::string> Output(base::Runner& r, const std::string& program, const std::vector<std::string>& args) {
  return r.Output(program, args);
}

// For {"a", "b"} the result is "a", "b" with each entry in double quotes. An empty list gives "".
std::string QuoteList(const std::vector<std::string>& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (i) out += ", ";
    out += '"';
    out += in[i];
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // The "\r" of a "\r\n" pair is dropped, but a lone "\r" is kept. So "a\r\nb\rc" splits into
    // "a" and "b\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return base::Split(s, "\n");
}

}  // namespace dorv::capture
