// The daemon role: flags, platform, configuration backend, device defaults,
// services, and the signal loop. RunDaemon's result is the exit status.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/thread_annotations.h"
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
  std::shared_ptr<engine::Engine> engine;             // the one owner of the connection
  std::function<void()> clearStaleState;              // remove an earlier run's capture rules, children, TUN state
  std::function<void(std::stop_token)> restore;       // the start-up reconnect; runs on a task of the daemon
  std::function<base::Error()> reload;                // SIGHUP: reconnect the current target
  std::function<void()> closeEngine;                  // raise the engine's stop signal and tear the connection down
  std::function<void(std::stop_token)> watchUpdates;  // starts the watcher's own task, ending at the token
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
// starts as a std::jthread. One stop signal ends them all: a task of the daemon is
// started with Spawn and ends at its token (the reconnect, the subscription refresh;
// the update watcher, owned by the update service, ends at it too), and raising it
// wakes the two blocking servers by shutting the API server and then the portal
// down, each given a grace to drain. Only after both have drained is the engine
// closed, which tears the connection down. The destructor raises it (if Serve has
// not) and joins the tasks.
//
// Threads: the start-up steps, Serve and the destructor run on the thread that made
// the daemon, and only they raise the stop signal, so the drain runs on that thread.
// apiMu_ guards the API task's result, handed from that task to Serve; it is held
// only to copy the result and never while blocking.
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
  // Raises the stop signal; the first call drains the servers, giving the API server
  // and the portal `grace` each, and then closes the engine.
  void stop(std::chrono::milliseconds grace);
  // Run by the stop signal: shuts the API server and the portal down.
  void drain();

  DaemonParts parts_;
  std::shared_ptr<fault::LogRing> log_;
  std::stop_source stop_;
  std::chrono::milliseconds grace_{1000};  // the drain's; set by stop() before it raises the signal
  int apiDone_ = -1;                       // eventfd: the API task has ended
  base::Mutex apiMu_;
  base::Error apiResult_ GUARDED_BY(apiMu_);
  std::stop_callback<std::function<void()>> onStop_;
  // Last member: joined first, while everything the tasks use still exists.
  std::vector<std::jthread> tasks_;
};

}  // namespace dorv::app
