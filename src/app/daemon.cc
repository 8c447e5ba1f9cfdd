#include "app/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/flags.h"
#include "base/build_info.h"
#include "base/crypto.h"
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
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  auto adjustment = adjustForDevice(d->Settings, p);
  const auto& adjusted = adjustment.first;
  auto& notes = adjustment.second;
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

Daemon::Daemon(DaemonParts parts, std::shared_ptr<fault::LogRing> log)
    : parts_(std::move(parts)),
      log_(std::move(log)),
      apiDone_(::eventfd(0, EFD_CLOEXEC)),
      onStop_(stop_.get_token(), [this] { drain(); }) {}

Daemon::~Daemon() {
  stop(std::chrono::seconds(1));
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  if (apiDone_ >= 0) ::close(apiDone_);
}

void Daemon::Spawn(std::function<void(std::stop_token)> task) {
  tasks_.emplace_back([task = std::move(task), st = stop_.get_token()] { task(st); });
}

void Daemon::stop(std::chrono::milliseconds grace) {
  if (stop_.stop_requested()) return;
  grace_ = grace;
  // Wakes every task and, through onStop_ on this thread, drains the servers.
  stop_.request_stop();
  // The reconnect has ended at the token or ends with the engine's close, so nothing
  // it set up outlives the daemon.
  if (parts_.closeEngine) parts_.closeEngine();
}

void Daemon::drain() {
  if (parts_.shutdownAPI) parts_.shutdownAPI(grace_);
  if (parts_.shutdownPortal) parts_.shutdownPortal(grace_);
}

void Daemon::ClearStaleState() {
  if (parts_.clearStaleState) parts_.clearStaleState();
}

void Daemon::StartAPI() {
  if (!parts_.serveAPI) return;
  Spawn([this](std::stop_token) {
    base::Error e = parts_.serveAPI();
    {
      base::MutexLock l(apiMu_);
      apiResult_ = e;
    }
    std::uint64_t one = 1;
    (void)!::write(apiDone_, &one, sizeof one);
  });
}

void Daemon::StartPortal(const std::string& addr, const std::string& dir) {
  if (!parts_.servePortal) return;
  // Ends at the drain's shutdown, which also keeps one not begun yet from starting.
  Spawn([this, addr, dir](std::stop_token) {
    if (base::Error e = parts_.servePortal(addr, dir))
      log_->Warnf("the web interface could not start on %s: %v", addr, e);
  });
}

void Daemon::StartUpdates() {
  if (parts_.watchUpdates) parts_.watchUpdates(StopToken());
}

void Daemon::StartRefresh() {
  if (parts_.refreshSubscriptions) Spawn(parts_.refreshSubscriptions);
}

void Daemon::StartRestore() {
  if (parts_.restore) Spawn(parts_.restore);
}

int Daemon::Serve(const sigset_t& sigs) {
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  int status = 0;
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {apiDone_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      base::Error e;
      {
        base::MutexLock l(apiMu_);
        e = apiResult_;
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
      log_->Info("reload requested");
      if (parts_.reload) {
        if (base::Error e = parts_.reload()) log_->Warnf("reload did not complete: %v", e);
      }
      continue;
    }
    log_->Info("shutting down");
    stop(std::chrono::seconds(5));
    break;
  }
  // The API ended on its own: the rest stops too.
  stop(std::chrono::seconds(1));
  ::close(sfd);
  return status;
}

namespace {

struct daemonFlags {
  bool showVersion = false;
  bool noRestore = false;
  int port = 0;
};

// Reads the flags; an exit status when the run ends here (bad flags, -version).
std::optional<int> readFlags(const std::vector<std::string>& args, daemonFlags& f) {
  FlagSet flags("dorvd");
  flags.Bool("version", &f.showVersion, "print the version and exit");
  flags.Int("port", &f.port, "override the API port from UCI");
  flags.Bool("no-restore", &f.noRestore, "do not reconnect at startup");
  std::string flagOut;
  if (flags.Parse(args, flagOut)) {
    writeErr(flagOut);
    return 2;
  }
  if (f.showVersion) {
    std::printf("%s\n", build::kVersion);
    return 0;
  }
  return std::nullopt;
}

// The three signals wait in the kernel until the signal loop reads them; every task
// started afterwards inherits the blocked mask, so none of them is killed by one.
sigset_t blockSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  return sigs;
}

// What start-up has opened before the services: platform, backend and log.
struct opened {
  platform::Platform plat;
  std::unique_ptr<config::Backend> backend;
  std::string backendLabel;
  std::shared_ptr<fault::LogRing> log;
};

// Platform, certificate store, program directory, configuration backend, running
// version, and the log ring (connected to the system log at once) with the
// certificate line.
opened openBackend() {
  opened o;
  o.plat = platform::Detect();
  std::string storePath = o.plat.UseCertStore();
  bool storeFound = o.plat.CertEnv().found;
  platform::ensureBinPath(o.plat);

  // A development run under DORV_ROOT keeps the UCI package under that root too.
  config::UCI uci = config::UCI::ForRoot(o.plat.Root);
  o.backend = makeBackend(o.plat, uci);
  o.backendLabel = uciBackend(uci);

  platform::SetRunningVersion(build::kVersion);
  o.log = newDaemonLog(o.plat);
  if (!storePath.empty()) {
    o.log->Infof("trusted roots: %s", storePath);
  } else if (!storeFound) {
    o.log->Warn(
        "no trusted certificate store found; encrypted DNS and HTTPS subscriptions will fail as unknown authority");
  }
  return o;
}

// First load, platform line, device defaults, second load, and the default file
// where the configuration is a file. Fails when the configuration cannot be read.
base::Result<config::Data> loadConfig(opened& o) {
  auto first = o.backend->Load();
  if (!first) return first.error();
  for (const auto& w : first->Warnings) o.log->Warnf("%s", w);

  o.log->Infof("%s", o.plat.Describe());
  auto notes = applyDeviceDefaults(*o.backend, o.plat);
  if (!notes) {
    o.log->Warnf(
        "this device needs different defaults but they could not be saved, so the shipped ones are in force: %v",
        notes.error());
  } else {
    for (const auto& n : *notes) o.log->Infof("%s", n);
  }

  auto data = o.backend->Load();
  if (!data) return data.error();
  if (!o.plat.UsesUCI) {
    if (base::Error e = ensureConfig(*o.backend, o.plat.ConfigPath)) o.log->Warnf("%v", e);
  }
  return data;
}

// The network environment, without configured devices: warn on small devices.
void warnSmallDevice(fault::LogRing& log) {
  capture::Env env = capture::Detect("", "");
  if (env.LowMemory()) log.Warn(capture::LowMemoryWarning(env));
  if (env.LowStorage()) log.Warn(capture::LowStorageWarning(env));
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args) {
  daemonFlags f;
  if (auto done = readFlags(args, f)) return *done;
  // The client opens OpenSSL only when a command needs it; the daemon needs it for
  // the portal's logins, updates and TLS checks, so it does not start without it.
  for (base::Error e : {base::CryptoLoadError(), base::TLSLoadError()}) {
    if (!e) continue;
    writeErr(base::Sprintf("%v\n", e));
    return 1;
  }
  sigset_t sigs = blockSignals();
  opened o = openBackend();
  auto data = loadConfig(o);
  if (!data) {
    writeErr(base::Sprintf("read configuration: %v\n", data.error()));
    o.log->Close();
    return 1;
  }
  int apiPort = f.port > 0 ? f.port : data->Settings.APIPort;

  // From here on every way out closes the log, after the daemon's tasks have ended.
  struct CloseLog {
    base::Logger* l;
    ~CloseLog() { l->Close(); }
  } closeLog{o.log.get()};

  DaemonContext ctx{o.plat, o.backend.get(), o.log, apiPort};
  Daemon d(MakeDaemonParts(ctx), o.log);
  o.log->Infof("dorv %s starting (api on 127.0.0.1:%d, config backend: %s)", build::kVersion, apiPort, o.backendLabel);
  warnSmallDevice(*o.log);
  d.ClearStaleState();
  d.StartAPI();

  int portalPort = portalPortFor(data->Settings, o.plat);
  if (portalPort > 0) {
    std::string dir = base::PathJoin(o.plat.Prefix, "www");
    std::string addr = base::Sprintf("0.0.0.0:%d", portalPort);
    if (data->Settings.PortalPassword.empty())
      o.log->Warnf(
          "the web interface is listening on %s but no password is set, so nothing will open it. Run `dorv "
          "portal-password` on this device to set one",
          addr);
    d.StartPortal(addr, dir);
    o.log->Infof("web interface on %s (files from %s)", addr, dir);
  }

  d.StartUpdates();
  d.StartRefresh();
  if (!f.noRestore) d.StartRestore();
  return d.Serve(sigs);
}

}  // namespace dorv::app
