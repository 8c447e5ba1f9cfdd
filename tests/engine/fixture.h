// An engine wired to the stand-in core, a JSON file store in a temporary
// directory, a fixed network environment, a recording firewall and a loopback TLS
// listener as the data check's target: everything a connect touches, none of it
// the host's.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/backend.h"
#include "config/filestore.h"
#include "diag/fixtures.h"
#include "engine/engine.h"
#include "engine/start.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace dorv::enginetest {

// Builds the core's path from DORV_TEST_BIN, or from tests/support when that is unset; with
// DORV_TEST_BIN=/b the result is /b/xray/xray.
inline std::string standinCore() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "tests/support") + "/xray/xray";
}

// What the recording firewall saw and how it answers.
struct FirewallState {
  // Guards every field below, since the engine's fake and the test read and write the same shared
  // record.
  std::mutex mu;
  bool installed = false;
  int applies = 0;
  int reverts = 0;
  std::vector<capture::Plan> plans;
  base::Error applyErr;  // Apply fails with this (after which installed stays false)
};

// Each backend the engine creates shares one FirewallState with the test, so counts and plans stay
// readable after the engine drops the backend.
class FakeFirewall : public capture::Backend {
 public:
  explicit FakeFirewall(std::shared_ptr<FirewallState> s) : s_(std::move(s)) {}
  base::Error Apply(const capture::Plan& plan) override {
    std::lock_guard l(s_->mu);
    s_->applies++;
    s_->plans.push_back(plan);
    // The call and its plan are recorded before the error check, so a failing Apply still shows in
    // applies and plans.
    if (s_->applyErr) return s_->applyErr;
    s_->installed = true;
    return base::Error();
  }
  bool Installed() override {
    std::lock_guard l(s_->mu);
    return s_->installed;
  }
  // Reports the same name whatever the state, matching the nftables firewall that Rig puts in env.
  std::string Name() const override { return "nftables"; }
  // Succeeds on every call and clears installed even when nothing was applied; each call adds one
  // to reverts.
  base::Error Revert() override {
    std::lock_guard l(s_->mu);
    s_->reverts++;
    s_->installed = false;
    return base::Error();
  }

 private:
  std::shared_ptr<FirewallState> s_;
};

// A tunnel controller that records what it was asked and answers as told.
struct TunState {
  std::mutex mu;
  int starts = 0, stops = 0, cleans = 0;
  // Holds the scope passed to the most recently constructed FakeTun.
  engine::TunScope scope = engine::TunScope::AllTraffic;
  base::Error startErr;
  std::string zoneWarning;
  bool stale = false;
  bool running = false;
};

class FakeTun : public engine::TunController {
 public:
  // Writes the requested scope into the shared record under the lock, so the test can check which
  // scope the engine asked for.
  FakeTun(std::shared_ptr<TunState> s, engine::TunScope scope) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    s_->scope = scope;
  }
  base::Error Start(const std::vector<std::string>&) override {
    std::lock_guard l(s_->mu);
    s_->starts++;
    // starts is counted before startErr is checked, so a failed start is counted and leaves
    // running unchanged.
    if (s_->startErr) return s_->startErr;
    s_->running = true;
    return base::Error();
  }
  void Stop() override {
    std::lock_guard l(s_->mu);
    s_->stops++;
    s_->running = false;
  }
  bool Running() const override {
    std::lock_guard l(s_->mu);
    return s_->running;
  }
  // Counts each call and answers with the preset stale flag.
  bool CleanStale() override {
    std::lock_guard l(s_->mu);
    s_->cleans++;
    return s_->stale;
  }
  std::string ZoneWarning(const engine::OptionReader&) override {
    std::lock_guard l(s_->mu);
    return s_->zoneWarning;
  }
  // Ignores the count and returns the same two lines on every call.
  std::vector<std::string> RecentOutput(int) const override { return {"tunnel line one", "tunnel line two"}; }

 private:
  std::shared_ptr<TunState> s_;
};

// A settings record for the stand-in core: redirect mode, free ports, the run
// directory under dir.
inline config::Settings standinSettings(const std::string& dir) {
  config::Settings s = config::DefaultSettings();
  s.Mode = config::Mode::Redirect;
  s.XrayBin = standinCore();
  s.RunDir = dir + "/run";
  // Each port comes from its own FreePort call made while the settings are built.
  s.SocksPort = test::FreePort();
  s.HTTPPort = test::FreePort();
  s.TProxPort = test::FreePort();
  s.DNSPort = test::FreePort();
  s.StatsPort = test::FreePort();
  s.AllowLAN = false;
  s.LogLevel = "info";
  return s;
}

inline config::Profile standinProfile(const std::string& id, const std::string& name = "") {
  config::Profile p;
  p.ID = id;
  // An empty name becomes "Server " plus the id, so "pa" is named "Server pa".
  p.Name = name.empty() ? "Server " + id : name;
  p.Proto = "vless";
  p.Address = "127.0.0.1";
  p.Port = 9;
  p.UUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";
  p.Network = "tcp";
  p.Security = "none";
  return p;
}

inline fault::SyslogOptions noSyslog() {
  fault::SyslogOptions o;
  o.paths.clear();
  return o;
}

// The engine with everything around it.
class Rig {
 public:
  // dir is declared before store, so the temporary directory exists before the store's path is
  // built from it.
  Rig() : store(dir / "config.json") {
    config::Data d = config::DefaultData();
    d.Settings = standinSettings(dir.path());
    d.Profiles = {standinProfile("pa"), standinProfile("pb")};
    // Save returns an error that is false on success, so a stored document is expected.
    EXPECT_FALSE(store.Save(d));
    env.LANDevices = {"br-lan"};
    env.LANCIDRs = {"192.168.50.1/24"};
    env.WANDevice = "eth0";
    env.WANGateway = "203.0.113.2";
    env.firewall = capture::kFirewallNFTables;
    deps.store = &store;
    deps.log = log;
    // Ignores both names and returns env as it is at call time, so changes a test makes to env
    // before connecting take effect.
    deps.detect = [this](const std::string&, const std::string&) { return env; };
    deps.newFirewall = [this](const capture::Env&) -> base::Result<std::unique_ptr<capture::Backend>> {
      // A preset firewallErr makes every firewall creation fail; otherwise each call returns a new
      // FakeFirewall sharing fw.
      if (firewallErr) return firewallErr;
      return std::unique_ptr<capture::Backend>(std::make_unique<FakeFirewall>(fw));
    };
    deps.newTun = [this](const config::Settings&, const capture::Env&, engine::TunScope scope,
                         std::function<void(const std::string&)>) -> std::unique_ptr<engine::TunController> {
      return std::make_unique<FakeTun>(tun, scope);
    };
    // The data check's only target is the loopback TLS listener built from cert.
    deps.reachTargets = {target.addr()};
    // Every name resolves to an empty string.
    deps.resolve = [](const std::string&) { return std::string(); };
    deps.coreTermGrace = std::chrono::milliseconds(2000);
  }
  ~Rig() {
    eng.reset();
    for (auto& e : setEnv) ::unsetenv(e.c_str());
  }

  engine::Engine& engine() {
    // Created on first use, so a test can change deps, env, fw, tun or firewallErr before the
    // engine is built.
    if (!eng) eng = std::make_unique<engine::Engine>(deps);
    return *eng;
  }
  // Changes the stored document.
  void edit(const std::function<void(config::Data&)>& f) {
    // The callback always returns no error, so a failed result can only come from the store
    // itself.
    auto r = store.Update([&](config::Data& d) {
      f(d);
      return base::Error();
    });
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  config::Data load() { return *store.Load(); }
  // Sets a stand-in switch for every core started afterwards (cleared at the end).
  void standin(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Recorded so the destructor unsets it; a name set twice is unset twice.
    setEnv.push_back(name);
  }
  // Matches the run directory that standinSettings puts under dir.
  std::string xrayJSON() const { return dir / "run/xray.json"; }
  // Processes still running with this rig's core configuration on their command line.
  std::vector<int> coreLeft() const { return engine::pidsWithArg(xrayJSON()); }
  bool logHas(const std::string& text) const {
    for (const auto& e : log->Entries())
      if (e.Message.find(text) != std::string::npos) return true;
    return false;
  }
  int logCount(const std::string& text) const {
    int n = 0;
    for (const auto& e : log->Entries())
      if (e.Message.find(text) != std::string::npos) n++;
    return n;
  }
  std::string logText() const {
    std::string out;
    // Each line holds the level, the step and the message.
    for (const auto& e : log->Entries()) out += e.Level.value + " " + e.Step.value + " " + e.Message + "\n";
    return out;
  }

  test::TempDir dir;
  config::FileStore store;
  // Keeps up to 2000 entries and writes to no syslog path.
  std::shared_ptr<fault::LogRing> log = fault::NewLogRing(2000, noSyslog());
  capture::Env env;
  std::shared_ptr<FirewallState> fw = std::make_shared<FirewallState>();
  std::shared_ptr<TunState> tun = std::make_shared<TunState>();
  base::Error firewallErr;
  diagtest::Cert cert = diagtest::MakeCert(diagtest::CertSpec("target.test").IPs({"127.0.0.1"}));
  // Declared after cert, so the listener is built with an existing certificate, and before deps,
  // whose reach target reads its address.
  diagtest::TLSServer target{{cert}};
  engine::Deps deps;
  std::unique_ptr<engine::Engine> eng;
  std::vector<std::string> setEnv;
};

}  // namespace dorv::enginetest
