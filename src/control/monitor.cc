/*
 * Builds the two connection handlers; each moves its shared pointer and the conntrack file
 * locations into the closure, which keeps them alive for as long as the handler is held.
 */
#include "control/monitor.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace dorv::control {

Handler ConnectionsEndpoint(std::shared_ptr<EngineView> engine, diag::ConntrackFiles files) {
  return [engine = std::move(engine), files = std::move(files)](Request& req, Response& res) {
    long long n = 0;
    int limit = 100;
    // A missing, non-numeric or out-of-range limit keeps 100: limit=250 gives 250, while limit=0
    // or limit=5000 gives 100.
    if (base::ParseInt(req.Query("limit"), n) && n >= 1 && n <= 1000) limit = static_cast<int>(n);
    std::vector<std::string> nets;
    // The environment is read again on every request, so changed LAN networks apply at once;
    // lan_cidrs entries that are not strings are skipped.
    base::Json env = engine->Env();
    if (auto it = env.find("lan_cidrs"); it != env.end() && it->is_array())
      for (const auto& c : *it)
        if (c.is_string()) nets.push_back(c.get<std::string>());
    writeJSON(res, 200, diag::Read(nets, limit, files));
  };
}

Handler AccountingEndpoint(std::shared_ptr<fault::LogRing> log, diag::ConntrackFiles files) {
  return [log = std::move(log), files = std::move(files)](Request&, Response& res) {
    if (base::Error e = diag::EnableAccounting(files)) {
      writeError(res, 500, e);
      return;
    }
    log->Info("connection byte accounting enabled (net.netfilter.nf_conntrack_acct=1)");
    writeJSON(res, 200, object({{"accounting", true}}));
  };
}

}  // namespace dorv::control
