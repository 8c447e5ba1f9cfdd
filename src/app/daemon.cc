#include "app/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/flags.h"
#include "base/build_info.h"
#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/env.h"
#include "config/filestore.h"
#include "config/ucidriver.h"
#include "config/ucistore.h"

namespace dorv::app {

bool isDaemonInvocation(const std::string& name, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "daemon") return true;
  return base::HasPrefix(base::BaseName(name), "dorvd");
}

std::pair<config::Settings, std::vector<std::string>> adjustForDevice(const config::Settings& in,
                                                                      const platform::Platform& p) {
  config::Settings s = in;
  std::vector<std::string> notes;
  const std::string defaultRunDir = config::DefaultSettings().RunDir;
  if (!p.RunDir.empty() && (s.RunDir.empty() || s.RunDir == defaultRunDir) && s.RunDir != p.RunDir) {
    s.RunDir = p.RunDir;
    notes.push_back("the core's generated files go in " + p.RunDir + " on this device");
  }
  if (s.PortalPort == 0 && p.PortalPort != 0) {
    s.PortalPort = p.PortalPort;
    notes.push_back(
        base::Sprintf("this device has no LuCI, so the web interface will listen on port %d", p.PortalPort));
  }
  return {s, notes};
}

base::Result<std::vector<std::string>> applyDeviceDefaults(config::Backend& b, const platform::Platform& p) {
  auto d = b.Load();
  if (!d) return d.error();
  auto [adjusted, notes] = adjustForDevice(d->Settings, p);
  if (notes.empty()) return notes;
  auto saved = b.Update([&adjusted](config::Data& doc) {
    doc.Settings = adjusted;
    return base::Error();
  });
  if (!saved) return saved.error();
  return notes;
}

base::Error ensureConfig(config::Backend& b, const std::string& path) {
  if (base::PathExists(path)) return base::Error();
  auto r = b.Update([](config::Data&) { return base::Error(); });
  if (!r)
    return base::Errorf(
        "the configuration could not be written to %s, so nothing you change will survive a restart. On this "
        "device that usually means the partition is still read-only: %w",
        path, r.error());
  return base::Error();
}

int portalPortFor(const config::Settings& s, const platform::Platform& p) {
  if (s.PortalPort > 0) return s.PortalPort;
  if (s.PortalPort == 0) return p.PortalPort;
  return 0;
}

std::shared_ptr<fault::LogRing> newDaemonLog(const platform::Platform& p) {
  fault::SyslogOptions opts;
  // A development run (DORV_ROOT) keeps its system log under its own root too.
  if (!p.Root.empty() && p.Root != "/")
    for (auto& path : opts.paths) path = base::PathJoin(p.Root, path);
  auto ring = fault::NewLogRing(2000, std::move(opts));
  if (::isatty(STDERR_FILENO)) ring->SetEcho(STDERR_FILENO);
  return ring;
}

namespace {

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// The configuration backend for this platform: the UCI store on the driver where
// the platform keeps its configuration in UCI, else the JSON file.
std::unique_ptr<config::Backend> makeBackend(const platform::Platform& p, const config::UCI& uci) {
  if (p.UsesUCI) return std::make_unique<config::Store>(uci);
  return std::make_unique<config::FileStore>(p.ConfigPath);
}

// The start-up line's label: how the UCI driver reaches the package.
std::string uciBackend(const config::UCI& uci) {
  return uci.BackendLabel();
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args) {
  // 1-2. Flags.
  bool showVersion = false, noRestore = false;
  int port = 0;
  FlagSet flags("dorvd");
  flags.Bool("version", &showVersion, "print the version and exit");
  flags.Int("port", &port, "override the API port from UCI");
  flags.Bool("no-restore", &noRestore, "do not reconnect at startup");
  std::string flagOut;
  if (flags.Parse(args, flagOut)) {
    writeErr(flagOut);
    return 2;
  }
  if (showVersion) {
    std::printf("%s\n", build::kVersion);
    return 0;
  }

  // The three signals wait in the kernel until the loop reads them; every task
  // started below inherits the blocked mask, so none of them is killed by one.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // 3. Platform, certificate store, program directory.
  platform::Platform plat = platform::Detect();
  std::string storePath = plat.UseCertStore();
  bool storeFound = plat.CertEnv().found;
  platform::ensureBinPath(plat);

  // 4. Configuration backend.
  // A development run under DORV_ROOT keeps the UCI package under that root too.
  config::UCI uci = config::UCI::New();
  if (!plat.Root.empty() && plat.Root != "/" && uci.ConfDir() == "/etc/config")
    uci = config::UCI("", base::PathJoin(plat.Root, "/etc/config"));
  std::unique_ptr<config::Backend> backend = makeBackend(plat, uci);
  const std::string backendLabel = uciBackend(uci);

  // 5. Running version.
  platform::SetRunningVersion(build::kVersion);

  // 6. The log ring; it connects to the system log at once.
  std::shared_ptr<fault::LogRing> log = newDaemonLog(plat);

  // 7. Certificate line.
  if (!storePath.empty()) {
    log->Infof("trusted roots: %s", storePath);
  } else if (!storeFound) {
    log->Warn(
        "no trusted certificate store found; encrypted DNS and HTTPS subscriptions will fail as unknown authority");
  }

  // 8. First load.
  auto first = backend->Load();
  if (!first) {
    writeErr(base::Sprintf("read configuration: %v\n", first.error()));
    log->Close();
    return 1;
  }
  for (const auto& w : first->Warnings) log->Warnf("%s", w);

  // 9-10. Platform line and device defaults.
  log->Infof("%s", plat.Describe());
  auto notes = applyDeviceDefaults(*backend, plat);
  if (!notes) {
    log->Warnf("this device needs different defaults but they could not be saved, so the shipped ones are in force: %v",
               notes.error());
  } else {
    for (const auto& n : *notes) log->Infof("%s", n);
  }

  // 11. Second load.
  auto data = backend->Load();
  if (!data) {
    writeErr(base::Sprintf("read configuration: %v\n", data.error()));
    log->Close();
    return 1;
  }

  // 12. The default file, where the configuration is a file.
  if (!plat.UsesUCI) {
    if (base::Error e = ensureConfig(*backend, plat.ConfigPath)) log->Warnf("%v", e);
  }

  // 13. API port.
  int apiPort = port > 0 ? port : data->Settings.APIPort;

  // 14. From here on every way out closes the log.
  struct CloseLog {
    base::Logger* l;
    ~CloseLog() { l->Close(); }
  } closeLog{log.get()};

  // 15-16. Services and the start-up line.
  DaemonContext ctx{plat, backend.get(), log, apiPort};
  DaemonParts parts = MakeDaemonParts(ctx);
  log->Infof("dorv %s starting (api on 127.0.0.1:%d, config backend: %s)", build::kVersion, apiPort, backendLabel);

  // 17. The network environment, without configured devices: warn on small devices.
  {
    capture::Env env = capture::Detect("", "");
    if (env.LowMemory()) log->Warn(capture::LowMemoryWarning(env));
    if (env.LowStorage()) log->Warn(capture::LowStorageWarning(env));
  }

  // 18. Whatever an earlier run left behind.
  if (parts.clearStaleState) parts.clearStaleState();

  // 19. API task; its result goes to a queue of one (an eventfd plus a slot).
  int apiDone = ::eventfd(0, EFD_CLOEXEC);
  std::mutex apiMu;
  base::Error apiResult;
  std::vector<std::thread> tasks;
  if (parts.serveAPI) {
    tasks.emplace_back([&] {
      base::Error e = parts.serveAPI();
      {
        std::lock_guard l(apiMu);
        apiResult = e;
      }
      std::uint64_t one = 1;
      (void)!::write(apiDone, &one, sizeof one);
    });
  }

  // 20. Web portal. Its task is joined on the way out, after the portal was told to stop.
  std::jthread portalTask;
  struct StopPortal {
    DaemonParts& p;
    std::jthread& t;
    ~StopPortal() {
      if (p.shutdownPortal) p.shutdownPortal(std::chrono::seconds(1));
      if (t.joinable()) t.join();
    }
  } stopPortal{parts, portalTask};
  int portalPort = portalPortFor(data->Settings, plat);
  if (portalPort > 0) {
    std::string dir = base::PathJoin(plat.Prefix, "www");
    std::string addr = base::Sprintf("0.0.0.0:%d", portalPort);
    if (data->Settings.PortalPassword.empty())
      log->Warnf(
          "the web interface is listening on %s but no password is set, so nothing will open it. Run `dorv "
          "portal-password` on this device to set one",
          addr);
    if (parts.servePortal) {
      portalTask = std::jthread([&parts, addr, dir, lg = log] {
        if (base::Error e = parts.servePortal(addr, dir))
          lg->Warnf("the web interface could not start on %s: %v", addr, e);
      });
    }
    log->Infof("web interface on %s (files from %s)", addr, dir);
  }

  // 21-22. Update watcher and start-up reconnect.
  if (parts.watchUpdates) parts.watchUpdates();
  // The reconnect ends at the engine's stop signal (raised by closeEngine below), so it
  // is joined with the other tasks.
  if (!noRestore && parts.restore) tasks.emplace_back(parts.restore);

  // 23-24. Signal loop.
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  int status = 0;
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {apiDone, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      base::Error e;
      {
        std::lock_guard l(apiMu);
        e = apiResult;
      }
      if (e) {
        writeErr(base::Sprintf("api server: %v\n", e));
        status = 1;
      }
      break;
    }
    signalfd_siginfo si;
    if (::read(sfd, &si, sizeof si) != sizeof si) continue;
    if (si.ssi_signo == SIGHUP) {
      log->Info("reload requested");
      if (parts.reload) {
        if (base::Error e = parts.reload()) log->Warnf("reload did not complete: %v", e);
      }
      continue;
    }
    log->Info("shutting down");
    if (parts.shutdownAPI) parts.shutdownAPI(std::chrono::seconds(5));
    if (parts.shutdownPortal) parts.shutdownPortal(std::chrono::seconds(5));
    if (parts.closeEngine) parts.closeEngine();
    break;
  }
  // An API failure ends the loop without the shutdown above: close the engine too, so
  // the reconnect task ends and nothing it set up outlives the daemon.
  if (status != 0 && parts.closeEngine) parts.closeEngine();
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  ::close(sfd);
  ::close(apiDone);
  return status;
}

}  // namespace dorv::app
