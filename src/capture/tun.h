// The tunnel for mixed and tun modes: runs the tunnel program, which turns every
// packet routed into its device into a connection to the core's SOCKS inbound, gives
// the device its address, and installs the policy routing that sends packets with
// the tunnel mark into it while the core's own traffic and the local networks keep
// the main table. Stop takes all of it away again; CleanStale does the same for
// whatever a crashed run left behind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "capture/env.h"
#include "capture/ipbatch.h"
#include "config/model.h"
#include "core/process.h"

namespace dorv::capture {

// What the tunnel carries. The values are fixed: they are what the engine logs.
enum class Scope { All = 0, UDPOnly = 1 };

// "UDP only" or "all traffic".
const char* ScopeName(Scope s);

// Rule preferences: local and bypass networks, the core's own traffic, marked traffic.
inline constexpr int kPrefBypass = 90;
inline constexpr int kPrefCore = 100;
inline constexpr int kPrefTun = 190;
// Only ever deleted: an older layout used it.
inline constexpr int kPrefOld = 200;

// Where the controller reaches the system; the defaults are the real one. Tests
// point the paths at fixtures and the runner at a namespace or a fake.
struct TunSystem {
  base::Runner* runner = nullptr;  // nullptr: the default runner
  std::string deviceNode = "/dev/net/tun";
  std::string confDir = "/proc/sys/net/ipv4/conf";     // holds <interface>/rp_filter
  std::function<std::vector<Interface>()> interfaces;  // nullptr: ListInterfaces
  std::function<bool(const std::string&)> hasProgram;  // nullptr: a search-path lookup
  std::chrono::milliseconds deviceWait{5000};          // how long the device may take to appear
};

// Reads one UCI option: configuration, section, option; "" when unset.
using OptionReader = std::function<std::string(const std::string&, const std::string&, const std::string&)>;

class Tun {
 public:
  Tun(config::Settings settings, capture::Env env, capture::Scope scope, TunSystem sys = {});
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const config::Settings Settings;
  const capture::Env Env;
  const capture::Scope Scope;
  // Every output line of the tunnel program; set before Start.
  std::function<void(const std::string&)> OnLog;

  // Brings the tunnel up: device, address, routing. On failure nothing of it stays
  // but possibly the device node and the written configuration.
  base::Error Start(const std::vector<std::string>& bypass);
  // Removes everything Start installed and puts back every value it changed, also
  // when the program has died on its own. Never fails.
  void Stop();
  bool Running() const;
  // For a controller that was never started: removes the rules, routes and device
  // an earlier run may have left, puts back the rp_filter values it had replaced
  // (kept in the run directory), and reports whether there was anything.
  bool CleanStale();
  // Empty, or why the router's firewall would drop what leaves through the tunnel.
  std::string ZoneWarning(const OptionReader& get);

  // The supervised program, or nullptr before Start or after Stop.
  const core::Process* process() const { return process_.get(); }
  const std::string& configPath() const { return configPath_; }

 private:
  base::Runner& runner() const;
  base::Error checkTunDevice();
  void ensureDeviceNode();
  bool deviceExists(std::vector<std::string>* ipv4 = nullptr) const;
  base::Error waitForDevice();
  void configureDevice(IPScript& s) const;
  std::string rpFilterFile(const std::string& iface) const;
  std::string rpSavedPath() const;
  void relaxRPFilter(const std::string& iface);
  void restoreRPFilter();
  bool restoreSavedRPFilter();
  void installRoutes(IPScript& s, const std::vector<std::string>& bypass) const;
  void addRemoval(IPScript& s) const;
  void removeRoutes();
  void stopProcess();

  TunSystem sys_;
  IPRunner ip_;
  std::unique_ptr<core::Process> process_;
  std::string configPath_;
  bool applied_ = false;
  std::map<std::string, std::string> rpFilter_;
};

// Refuses every setting that would reach the tunnel's configuration file or the
// `ip` arguments in a form that could change what they mean. The message names the
// setting.
base::Error CheckTunSettings(const config::Settings& s);

// The tunnel program's configuration.
std::string HevYAML(const config::Settings& s, Scope scope);

// The prefix length of a dotted netmask; 24 for anything that is not a netmask with
// at least one bit set.
int MaskToPrefix(const std::string& mask);

// The explanation made from a failed `fw4 check`.
std::string Fw4Reason(const std::string& errText);

}  // namespace dorv::capture
