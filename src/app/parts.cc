#include "app/daemon.h"
#include "base/strfmt.h"
#include "config/ucidriver.h"
#include "engine/engine.h"

namespace dorv::app {

namespace {

// A development run (DORV_ROOT) keeps its hands off the host: no capture rules are
// installed or removed and no tunnel is made, so a connect ends at the firewall
// step at the latest; its run directory lies under the development root.
bool developmentRun(const platform::Platform& p) {
  return !p.Root.empty() && p.Root != "/";
}

}  // namespace

// The engine is built here; the API server, the portal and the update watcher plug
// in beside it as they are built.
DaemonParts MakeDaemonParts(const DaemonContext& ctx) {
  DaemonParts parts;
  engine::Deps deps;
  deps.store = ctx.backend;
  deps.log = ctx.ring;
  deps.platform = ctx.platform;
  config::UCI uci = config::UCI::New();
  deps.uciOption = [uci](const std::string& c, const std::string& s, const std::string& o) {
    return uci.GetOption(c, s, o);
  };
  if (developmentRun(ctx.platform)) {
    deps.newFirewall = [root = ctx.platform.Root](const capture::Env&) {
      return base::Result<std::unique_ptr<capture::Backend>>(
          base::Errorf("this is a development run under %s, so no capture rules are installed on this machine", root));
    };
  }
  auto eng = std::make_shared<engine::Engine>(std::move(deps));
  parts.engine = eng;
  parts.clearStaleState = [eng] { eng->ClearStaleState(); };
  parts.restore = [eng] { eng->Restore(); };
  parts.reload = [eng] { return eng->Reload(); };
  parts.closeEngine = [eng] { eng->Close(); };
  return parts;
}

}  // namespace dorv::app
