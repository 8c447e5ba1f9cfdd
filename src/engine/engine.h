// The engine: the one owner of the running connection (the core process, the
// tunnel, the installed capture rules and the statistics of the connection). It
// connects to a profile or a group, tears everything down on disconnect, falls back
// to the previous connection when a switch fails, reconnects at start-up until the
// upstream network is up, removes what an earlier run left behind, reinstalls the
// capture rules after a firewall reload, and reports its status.
//
// Thread rules: every public operation may be called from any task. Connect,
// Disconnect, ReapplyFirewall, ClearStaleState, Close and the locked part of Reload
// hold mu_ for their whole duration (a connect can take tens of seconds: core start
// up to 10 s, data check up to 8 s, certificate fetch up to 8 s), so they run
// strictly one after another; Status, Env and ConfigChanged wait for mu_ meanwhile.
// Restore waits for the upstream network without the lock. The core's output and
// exit callbacks run on the supervisor's tasks and never take mu_: they touch only
// the log ring and the atomic coreStarting_. Lock order: mu_, then the log ring.
// Busy only tries mu_ and never waits. The statistics tasks take mu_ for their short
// updates only, never across the core's query or a probe; History has its own lock,
// taken after mu_ or without it. The update service's lock is never taken with mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/thread_annotations.h"
#include "capture/backend.h"
#include "capture/env.h"
#include "config/backend.h"
#include "config/model.h"
#include "core/probe.h"
#include "core/process.h"
#include "engine/pin.h"
#include "engine/stats.h"
#include "fault/log.h"
#include "fault/step.h"
#include "platform/platform.h"
#include "update/service.h"

namespace dorv::engine {

// ---- records the status document carries ----

// The status document. AutoConnect and the update fields are filled by the API.
struct Status {
  bool Connected = false;
  std::string Mode;
  std::string TargetKind;
  std::string ProfileID;
  std::string ProfileName;
  std::string GroupStrategy;
  int GroupMembers = 0;
  base::List<std::string> GroupLive;
  base::List<MemberUsage> GroupUsage;
  std::string Since;
  std::int64_t UptimeSeconds = 0;
  bool CoreRunning = false;
  bool TunRunning = false;
  std::string Device;
  std::string LANDevice;
  std::string WANDevice;
  std::string WANGateway;
  std::string Firewall;
  std::optional<fault::LastError> LastError;
  engine::Stats Stats;
  std::string Version;
  std::string CoreVersion;
  bool AutoConnect = false;
  bool UpdateAvailable = false;
  std::string UpdateVersion;
  static const base::JsonTable<Status>& Table();
};

// ---- the tunnel seam (mixed and tun modes) ----

// What the tunnel carries: everything (tun mode) or UDP only (mixed mode).
enum class TunScope { AllTraffic = 0, UDPOnly = 1 };
// "all traffic" or "UDP only".
std::string tunScopeName(TunScope s);

// Reads one UCI option: (config, section, option) → its text, "" when unset.
using OptionReader =
    std::function<std::string(const std::string& config, const std::string& section, const std::string& option)>;

// The tunnel controller the engine drives in mixed and tun modes: it runs the
// tunnel program, configures its device and policy routing, and removes them again.
// One is made per connect and never reused after Stop.
class TunController {
 public:
  virtual ~TunController() = default;
  // Brings the tunnel up; bypass is the bypass_ip list. Tagged errors (tun.no_device,
  // tun.no_driver, tun.no_permission) give the journal their code.
  virtual base::Error Start(const std::vector<std::string>& bypass) = 0;
  // Removes everything Start installed; never fails.
  virtual void Stop() = 0;
  // The tunnel program is supervised and running.
  virtual bool Running() const = 0;
  // On a controller that was never started: removes what an earlier run left
  // behind and says whether there was anything.
  virtual bool CleanStale() = 0;
  // Why the router's firewall would drop the tunnel's traffic; "" when it would not.
  virtual std::string ZoneWarning(const OptionReader& read) = 0;
  // The tunnel program's last n output lines; empty before it was started.
  virtual std::vector<std::string> RecentOutput(int n) const = 0;
};

// Makes a controller for the settings and environment; onLog receives every line
// of the tunnel program.
using TunFactory =
    std::function<std::unique_ptr<TunController>(const config::Settings& settings, const capture::Env& env,
                                                 TunScope scope, std::function<void(const std::string& line)> onLog)>;

// The tunnel of this system: the tunnel program, its device and policy routing.
TunFactory SystemTun();

// ---- what the engine is built with ----

struct Deps {
  config::Backend* store = nullptr;                   // required: read at every connect, written to save the selection
  std::shared_ptr<fault::LogRing> log;                // required
  OptionReader uciOption;                             // lets the tunnel check the firewall zones; may be empty
  platform::Platform platform = platform::Generic();  // device label and the core's environment

  // Seams; each empty one takes the real thing.
  // Network environment detection, given the lan_device and wan_device settings.
  std::function<capture::Env(const std::string& lan, const std::string& wan)> detect;
  // The firewall backend for an environment (capture::New).
  std::function<base::Result<std::unique_ptr<capture::Backend>>(const capture::Env&)> newFirewall;
  // The tunnel controller; without one, mixed and tun modes fail at the tunnel step.
  TunFactory newTun;
  // The core's capability probe (core::Probe).
  std::function<core::Capabilities(const std::string& program)> probe;
  // Runs the core's configuration test; null: the default runner.
  base::Runner* runner = nullptr;
  // Addresses the data check reaches through the core; empty: 1.1.1.1:443, 8.8.8.8:443.
  std::vector<std::string> reachTargets;
  // Server host lookup for the core configuration; empty: the system resolver, 4 s.
  std::function<std::string(const std::string& host)> resolve;
  // The certificate fetch of the pin check; empty: diag::Fetch.
  CertFetcher fetchCert;
  TaskClock* clock = nullptr;  // the start-up reconnect's waits; null: RealClock()
  // The statistics tasks: their clock (null: RealClock()), the core's counter query,
  // its group-choice query, the latency probe and the connection table's fill.
  TaskClock* statsClock = nullptr;
  std::function<base::Result<core::Traffic>(const std::string& program, int statsPort)> queryStats;
  std::function<base::Result<std::vector<std::string>>(const std::string& program, const std::string& server)> balancer;
  DialFunc dial;  // empty: a 5-second TCP connect carrying the mark_value setting
  std::function<diag::Capacity()> conntrack;

  // Told how long each wait on something outside took: "probe", "validate" (the
  // core's test run), "core" (start until it listens), "tunnel", "data" (the data
  // check), "firewall" (apply), "revert", "tunnel_stop", "core_stop". For benchmarks.
  std::function<void(std::string_view phase, std::chrono::nanoseconds took)> observe;

  // Time limits, at their usual values.
  std::chrono::milliseconds coreWait{10000};     // the core's port must open within this
  std::chrono::milliseconds dataCheck{8000};     // the data check through the SOCKS port
  std::chrono::milliseconds pinFetch{8000};      // the certificate fetch after a failed data check
  std::chrono::milliseconds wanWait{90000};      // the start-up reconnect waits this long for a gateway
  std::chrono::milliseconds wanPoll{2000};       // between gateway checks
  std::chrono::milliseconds restoreBase{10000};  // first pause between reconnect attempts
  std::chrono::milliseconds restoreMax{300000};  // longest pause
  std::chrono::milliseconds envMaxAge{30000};    // Env() detects again when older
  // Passed to the core process: its restart and stop timings (0: the supervisor's defaults).
  std::chrono::milliseconds coreTermGrace{0};
  // The update service's settings. Its store, log and install prefix are the
  // engine's when left empty; its waits are always the engine's clock.
  update::ServiceOptions updates;
};

// ---- the engine ----

class Engine {
 public:
  explicit Engine(Deps deps);
  // Tears any connection down (as Close does).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Connects to the group or profile with this id (empty: the stored `active`),
  // falling back to the previous connection when the switch fails.
  base::Error Connect(const std::string& target);
  // Tears down and stores enabled = false.
  base::Error Disconnect();
  // Reconnects the current target with the configuration read afresh; nothing when
  // not connected (SIGHUP).
  base::Error Reload();
  // Reinstalls the capture rules when a firewall reload removed them.
  base::Error ReapplyFirewall();
  // Removes capture rules, child processes and tunnel state an earlier run left.
  void ClearStaleState();
  // The start-up reconnect loop; blocks until it is done, Close is called or stop
  // (the daemon's stop signal) is raised.
  void Restore(std::stop_token stop = {});
  // Raises the stop signal and tears the connection down.
  void Close();

  engine::Status Status();
  capture::Env Env();
  // Whether the running connection no longer matches the stored configuration.
  bool ConfigChanged();
  // Whether an operation holds the engine now (a connect, a disconnect, a reapply);
  // background work that should not overlap one waits while this is true.
  bool Busy();

  fault::LogRing& Log() { return *log_; }
  // Raised once by Close; the update watcher and the reconnect loop end on it.
  std::stop_token StopToken() const { return stopSrc_.get_token(); }

  // The connected target's id, "" when not connected.
  std::string ActiveTarget();
  // The throughput history of the current (or the last) connection.
  TrafficReport Traffic();

  // The update service the engine carries. Its lock is its own and never taken
  // together with the engine's.
  update::UpdateInfo Update() { return updates_->Update(); }
  update::UpdateInfo CheckUpdate(const update::Context& ctx) { return updates_->CheckUpdate(ctx); }
  // Starts the background watcher, which ends with the engine's stop signal or stop.
  void WatchUpdates(std::stop_token stop = {}) { updates_->WatchUpdates(StopToken(), std::move(stop)); }
  base::Error InstallUpdate() { return updates_->InstallUpdate(); }
  // For the API's update endpoints.
  std::shared_ptr<update::Service> Updates() const { return updates_; }

 private:
  friend class EngineTestPeer;

  base::Error connectLocked(const std::string& target) REQUIRES(mu_);
  base::Error connectLockedOnce(const std::string& target, bool pinRetry) REQUIRES(mu_);
  void fallBackLocked(const std::string& previous, const std::string& target) REQUIRES(mu_);
  void teardownLocked() REQUIRES(mu_);
  // Detects the environment with the lan_device and wan_device settings (loaded
  // afresh when none are given; empty when the configuration cannot be read).
  void refreshEnvLocked(const config::Settings* s = nullptr) REQUIRES(mu_);
  capture::Plan planLocked(const config::Settings& s) const REQUIRES(mu_);
  std::string activeTargetLocked() const REQUIRES(mu_);
  void startStatsLocked() REQUIRES(mu_);
  void stopStatsLocked() REQUIRES(mu_);
  // Joins the statistics tasks a teardown stopped; called without the lock, since a
  // stopping task may be waiting for it.
  void reapStats() EXCLUDES(mu_);
  std::string resolveServer(const std::string& host);
  void record(const base::Error& err) { fault::record(*log_, err); }
  // Runs fn and tells deps_.observe how long it took. Every phase runs under mu_; a
  // lambda that touches the guarded fields says so: [&]() REQUIRES(mu_) { ... }.
  template <class F>
  auto timed(std::string_view phase, F&& fn) REQUIRES(mu_) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Report {
      const Deps& d;
      std::string_view phase;
      std::chrono::steady_clock::time_point t0;
      ~Report() {
        if (d.observe) d.observe(phase, std::chrono::steady_clock::now() - t0);
      }
    } report{deps_, phase, t0};
    return fn();
  }

  // The start sequence (start.cc).
  base::Error startLocked(std::optional<config::Profile> profile, const std::optional<config::Group>& group,
                          const std::vector<config::Profile>& members, const std::vector<config::Rule>& rules,
                          const config::Settings& settings) REQUIRES(mu_);
  base::Error waitForCore(int port, std::chrono::milliseconds limit) REQUIRES(mu_);
  void onCoreExit(core::Process& proc, const base::Error& err, bool requested);
  base::Error dataCheckLocked(std::optional<config::Profile>& profile, const std::optional<config::Group>& group,
                              int socksPort) REQUIRES(mu_);

  // Certificate pin check (pin.cc).
  base::Error acceptNewPin(config::Profile& profile, const pinLook& look);

  // The start-up reconnect's wait for a WAN gateway (restore.cc).
  bool waitForWAN(std::chrono::milliseconds limit, std::stop_token stop);

  Deps deps_;
  std::shared_ptr<fault::LogRing> log_;
  TaskClock& clock_;

  // Guards every field below except coreStarting_, the stop source, the statistics
  // clock and the history.
  base::Mutex mu_;
  std::optional<capture::Env> env_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point envAt_ GUARDED_BY(mu_){};
  std::unique_ptr<capture::Backend> firewall_ GUARDED_BY(mu_);
  std::unique_ptr<core::Process> core_ GUARDED_BY(mu_);
  std::unique_ptr<TunController> tun_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::time_t since_ GUARDED_BY(mu_) = 0;
  std::optional<config::Profile> profile_ GUARDED_BY(mu_);
  std::optional<config::Group> group_ GUARDED_BY(mu_);
  std::vector<config::Profile> members_ GUARDED_BY(mu_);
  config::Settings settings_ GUARDED_BY(mu_){};
  bool haveSettings_ GUARDED_BY(mu_) = false;  // a connect has loaded settings at least once
  std::string coreVersion_ GUARDED_BY(mu_);
  std::atomic<bool> coreStarting_{false};
  bool pinAccepted_ GUARDED_BY(mu_) = false;
  std::string liveFP_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::stop_source stopSrc_;
  std::once_flag closeOnce_;
  std::optional<std::stop_source> statsStop_ GUARDED_BY(mu_);
  StatsState stats_ GUARDED_BY(mu_);  // the statistics of the current connection
  TaskClock& statsClock_;
  History history_;  // its own lock; taken after mu_ or without it
  std::unique_ptr<StatsTasks> statsTasks_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<StatsTasks>> retiredStats_ GUARDED_BY(mu_);  // stopped, to be joined by reapStats
  std::string device_ GUARDED_BY(mu_);                                     // the device label, computed on first use
  std::string attempted_ GUARDED_BY(mu_);  // the target the last connect attempt resolved
  std::shared_ptr<update::Service> updates_;
};

// ---- pieces exposed for the tests and other modules ----

// What a connection is made from; used only for its fingerprint.
struct material {
  config::TargetKind Kind;
  std::string Active;
  std::optional<config::Profile> Profile;
  std::optional<config::Group> Group;
  base::List<config::Profile> Members;
  base::List<config::Rule> Rules;
  config::Settings Settings;
  static const base::JsonTable<material>& Table();
};
material materialFor(const config::Data& d, const std::string& target);
// SHA-256 of the material's JSON form as 64 lower-case hex digits; "" when it
// cannot be encoded.
std::string fingerprint(const material& m);
// The settings without the five that change neither the core nor the capture
// rules: enabled, active, active_kind, api_port, auto_connect.
config::Settings coreSettingsOf(config::Settings s);

// The start-up reconnect: the pause after attempt n (10 s doubled n-1 times, at
// most 300 s), whether the stored settings ask for it, and the loop itself.
std::chrono::milliseconds restoreDelay(int n, std::chrono::milliseconds base = std::chrono::seconds(10),
                                       std::chrono::milliseconds max = std::chrono::seconds(300));
bool wouldRestore(const config::Settings& s);
struct RestoreOps {
  std::function<base::Error()> attempt;                   // one try
  std::function<bool()> done;                             // stop trying
  std::function<bool(std::chrono::milliseconds)> sleep;   // false when interrupted
  std::function<std::chrono::milliseconds(int n)> delay;  // empty: restoreDelay
};
// The attempt number that succeeded, 0 when the loop ended without success.
int restoreLoop(const RestoreOps& ops);

}  // namespace dorv::engine
