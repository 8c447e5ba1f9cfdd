// The daemon role: flags, platform, configuration backend, device defaults,
// services, and the signal loop. RunDaemon's result is the exit status.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "config/backend.h"
#include "config/model.h"
#include "fault/log.h"
#include "platform/platform.h"

namespace dorv::engine {
class Engine;
}

namespace dorv::app {

// Chooses the role: true when the first argument is "daemon" or the program's
// file name begins with "dorvd".
bool isDaemonInvocation(const std::string& name, const std::vector<std::string>& args);

int RunDaemon(const std::vector<std::string>& args);

// Device adjustments on a copy of the settings; the notes are sentences for the log.
std::pair<config::Settings, std::vector<std::string>> adjustForDevice(const config::Settings& s,
                                                                      const platform::Platform& p);
// Loads, adjusts, and stores the adjusted settings when anything changed.
base::Result<std::vector<std::string>> applyDeviceDefaults(config::Backend& b, const platform::Platform& p);
// Writes the default document when the file at path does not exist.
base::Error ensureConfig(config::Backend& b, const std::string& path);
// The portal's port: the setting when above 0, the platform's default at 0, none (0) below.
int portalPortFor(const config::Settings& s, const platform::Platform& p);

// What start-up hands the services it builds.
struct DaemonContext {
  platform::Platform platform;
  config::Backend* backend = nullptr;
  std::shared_ptr<fault::LogRing> ring;  // the daemon's log
  int apiPort = 0;
};

// The services the daemon runs once its configuration is readable: the engine, the
// API server, the web portal and the update watcher. A piece that this build does
// not have yet is left empty and start-up skips it.
struct DaemonParts {
  std::shared_ptr<engine::Engine> engine;  // the one owner of the connection
  std::function<void()> clearStaleState;   // remove an earlier run's capture rules, children, TUN state
  std::function<void()> restore;           // the start-up reconnect; runs on its own task
  std::function<base::Error()> reload;     // SIGHUP: reconnect the current target
  std::function<void()> closeEngine;       // raise the stop signal and tear the connection down
  std::function<void()> watchUpdates;      // starts its own task
  std::function<void(std::stop_token)> refreshSubscriptions;  // the scheduled refresh; runs on a task of the daemon
  std::function<base::Error()> serveAPI;                      // blocks until the API server ends
  std::function<void(std::chrono::milliseconds)> shutdownAPI;
  std::function<base::Error(const std::string& addr, const std::string& dir)> servePortal;  // blocks
  std::function<void(std::chrono::milliseconds)> shutdownPortal;  // ends servePortal, even one not begun yet
};

// The daemon's log ring: 2000 lines, connected to the system log under the
// platform's root at once, with a copy of each line on standard error when that is a
// terminal (so a run in the foreground shows the log).
std::shared_ptr<fault::LogRing> newDaemonLog(const platform::Platform& p);

// Builds the parts for this build (parts.cc).
DaemonParts MakeDaemonParts(const DaemonContext& ctx);

// The running daemon: it starts the services of its parts and owns every task it
// starts as a std::jthread. One stop signal ends them: raising it shuts the API
// server and the portal down and closes the engine, once, in that order; every task
// returns soon after. The destructor raises it (if Serve has not) and joins the tasks.
// A task of the daemon is started with Spawn and watches StopToken.
//
// Threads: the start-up steps and Serve run on the thread that made the daemon; the
// API task's result is handed over under apiMu_.
class Daemon {
 public:
  Daemon(DaemonParts parts, std::shared_ptr<fault::LogRing> log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The stop signal every task of the daemon watches.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Starts a task the daemon owns; it must return soon after its token is raised.
  void Spawn(std::function<void(std::stop_token)> task);

  // The start-up steps, in the order RunDaemon calls them.
  void ClearStaleState();
  // The API server's task; its result goes to a slot of one that Serve watches.
  void StartAPI();
  // The portal's task on addr, serving files from dir.
  void StartPortal(const std::string& addr, const std::string& dir);
  void StartUpdates();
  void StartRefresh();
  void StartRestore();
  // Waits for a signal of `sigs` (blocked in every thread) or the end of the API
  // task. SIGHUP reloads and waits again; SIGINT and SIGTERM raise the stop signal.
  // Returns the exit status: 1 when the API server ended with an error.
  int Serve(const sigset_t& sigs);

 private:
  // Raises the stop signal; the first call shuts the services down, giving the API
  // server and the portal `grace` to finish.
  void stop(std::chrono::milliseconds grace);

  DaemonParts parts_;
  std::shared_ptr<fault::LogRing> log_;
  std::stop_source stop_;
  int apiDone_ = -1;  // eventfd: the API task has ended
  std::mutex apiMu_;
  base::Error apiResult_;  // guarded by apiMu_
  // Last members: joined first, while everything the tasks use still exists. The
  // portal is joined last, after the others, as it is told to stop in the destructor.
  std::jthread portal_;
  std::vector<std::jthread> tasks_;
};

}  // namespace dorv::app
