#include "app/daemon.h"
#include "app/netnsrun.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "config/ucidriver.h"
#include "control/api.h"
#include "control/latency.h"
#include "control/monitor.h"
#include "control/subschedule.h"
#include "diag/netmon.h"
#include "engine/engine.h"
#include "portal/portal.h"

namespace dorv::app {

namespace {

// A development run (DORV_ROOT) keeps its hands off the host: no capture rules are
// installed or removed and no tunnel is made, so a connect ends at the firewall
// step at the latest; its run directory lies under the development root.
bool developmentRun(const platform::Platform& p) {
  return !p.Root.empty() && p.Root != "/";
}

// A development run inside a network namespace of its own may capture there when
// asked to (netnsrun.h); every other development run keeps its hands off.
bool handsOff(const DaemonContext& ctx) {
  if (!developmentRun(ctx.platform)) return false;
  std::string refusal = NamespacedCaptureRefusal();
  if (refusal.empty()) {
    ctx.ring->Infof("development run inside a network namespace of its own: capture rules and the tunnel are real");
    return false;
  }
  if (NamespacedCaptureAsked())
    ctx.ring->Warnf("DORV_NETNS_CAPTURE is ignored: %s, so no capture rules are installed", refusal);
  return true;
}

// The engine as the API sees it.
class engineView : public control::EngineView {
 public:
  explicit engineView(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}
  base::Json Status() override { return base::ToJSON(e_->Status()); }
  base::Json Env() override { return base::ToJSON(e_->Env()); }
  bool ConfigChanged() override { return e_->ConfigChanged(); }
  base::Error Connect(const std::string& target) override { return e_->Connect(target); }
  base::Error Disconnect() override { return e_->Disconnect(); }
  base::Error ReapplyFirewall() override { return e_->ReapplyFirewall(); }

 private:
  std::shared_ptr<engine::Engine> e_;
};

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
  if (handsOff(ctx)) {
    deps.newFirewall = [root = ctx.platform.Root](const capture::Env&) {
      return base::Result<std::unique_ptr<capture::Backend>>(
          base::Errorf("this is a development run under %s, so no capture rules are installed on this machine", root));
    };
  } else {
    deps.newTun = engine::SystemTun();
  }
  auto eng = std::make_shared<engine::Engine>(std::move(deps));
  parts.engine = eng;
  parts.clearStaleState = [eng] { eng->ClearStaleState(); };
  parts.restore = [eng](std::stop_token st) { eng->Restore(std::move(st)); };
  parts.reload = [eng] { return eng->Reload(); };
  parts.closeEngine = [eng] { eng->Close(); };

  // The API on 127.0.0.1; the kernel files of the connection endpoints lie under the
  // platform's root, so a development run never reads or writes the host's.
  auto view = std::make_shared<engineView>(eng);
  auto api = std::make_shared<control::Server>(view, *ctx.backend, ctx.ring, ctx.apiPort);
  auto files = diag::ConntrackFiles::Under(ctx.platform.Root);
  api->Extra().getConnections = control::ConnectionsEndpoint(view, files);
  api->Extra().enableAccounting = control::AccountingEndpoint(ctx.ring, files);
  api->Extra().getTraffic = [eng](control::Request&, control::Response& res) {
    control::writeJSON(res, 200, eng->Traffic());
  };
  // The latency of every server, through a temporary core of its own.
  engine::LatencyOptions latencyOpts;
  latencyOpts.CoreEnv = ctx.platform.CoreEnv().first;
  auto latency = control::LatencyHandlers(*ctx.backend, std::make_shared<engine::LatencyTest>(latencyOpts));
  api->Extra().runLatency = latency.run;
  api->Extra().getLatency = latency.last;
  parts.serveAPI = [api] { return api->ListenAndServe(); };
  parts.shutdownAPI = [api](std::chrono::milliseconds d) { (void)api->Shutdown(d); };

  // The update endpoints and the status mark read the service the engine carries.
  control::AttachUpdates(api->Extra(), eng->Updates());
  parts.watchUpdates = [eng](std::stop_token st) { eng->WatchUpdates(std::move(st)); };

  // Subscriptions with a refresh interval are refreshed in the background, never
  // while the engine is in the middle of a connect.
  control::ScheduleHooks hooks;
  control::AttachResources(hooks, *ctx.backend, api->Res());
  hooks.busy = [eng] { return eng->Busy(); };
  auto schedule = std::make_shared<control::RefreshSchedule>(std::move(hooks), *ctx.ring);
  parts.refreshSubscriptions = [schedule, api](std::stop_token st) { schedule->Run(std::move(st)); };

  // The portal: a private router with the API's routes, behind the password.
  // mu guards both; held only to read or set them, never across serving or a drain.
  struct portalSlot {
    base::Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
    std::shared_ptr<portal::Server> srv GUARDED_BY(mu);
  };
  auto slot = std::make_shared<portalSlot>();
  // A development run keeps the portal on this machine's loopback.
  bool loopbackOnly = developmentRun(ctx.platform);
  parts.servePortal = [slot, api, backend = ctx.backend, loopbackOnly](std::string addr, const std::string& dir) {
    if (loopbackOnly && base::HasPrefix(addr, "0.0.0.0:")) addr = "127.0.0.1" + addr.substr(7);
    std::shared_ptr<portal::Server> srv;
    {
      base::MutexLock l(slot->mu);
      if (slot->stopped) return base::Error();
      auto router = std::make_shared<control::Router>();
      api->routes(*router);
      slot->srv = srv = std::make_shared<portal::Server>(router, dir, *backend, std::make_shared<portal::Sessions>());
    }
    return srv->ListenAndServe(addr);
  };
  parts.shutdownPortal = [slot](std::chrono::milliseconds d) {
    std::shared_ptr<portal::Server> srv;
    {
      base::MutexLock l(slot->mu);
      slot->stopped = true;
      srv = slot->srv;
    }
    if (srv) srv->Shutdown(d);
  };
  return parts;
}

}  // namespace dorv::app
