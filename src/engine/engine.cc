/*
 * Owns the one live connection. It loads the configuration, checks the chosen profile or group,
 * tears down the old core, tunnel and firewall, starts the new ones and saves the selection; if
 * that fails, it reconnects the previous target. Every mutable member is guarded by mu_, and
 * methods named ...Locked expect it to be held. Stats tasks are stopped while the lock is held but
 * are destroyed by reapStats only after it is released, because their hooks lock mu_. A hash of
 * the connection's material lets ConfigChanged notice edits, and lookupHost gives name resolution
 * a time limit.
 */
#include "engine/engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <list>
#include <tuple>

#include "base/crypto.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/selftest.h"
#include "engine/latency.h"
#include "engine/start.h"

namespace dorv::engine {

using base::Error;
using fault::fail;

// ---- records ----

const base::JsonTable<Status>& Status::Table() {
  // Built once and never freed; fields marked Omit::Empty are left out of the JSON while they are
  // empty.
  static const auto* t = [] {
    using base::Omit;
    auto* t = new base::JsonTable<Status>("Status");
    t->Add("connected", &Status::Connected)
        .Add("mode", &Status::Mode)
        .Add("target_kind", &Status::TargetKind, Omit::Empty)
        .Add("profile_id", &Status::ProfileID, Omit::Empty)
        .Add("profile_name", &Status::ProfileName, Omit::Empty)
        .Add("group_strategy", &Status::GroupStrategy, Omit::Empty)
        .Add("group_members", &Status::GroupMembers, Omit::Empty)
        .Add("group_live", &Status::GroupLive, Omit::Empty)
        .Add("group_usage", &Status::GroupUsage, Omit::Empty)
        .Add("since", &Status::Since, Omit::Empty)
        .Add("uptime_seconds", &Status::UptimeSeconds)
        .Add("core_running", &Status::CoreRunning)
        .Add("tun_running", &Status::TunRunning, Omit::Empty)
        .Add("device", &Status::Device, Omit::Empty)
        .Add("lan_device", &Status::LANDevice, Omit::Empty)
        .Add("wan_device", &Status::WANDevice, Omit::Empty)
        .Add("wan_gateway", &Status::WANGateway, Omit::Empty)
        .Add("firewall", &Status::Firewall, Omit::Empty)
        .Add("last_error", &Status::LastError, Omit::Empty)
        .Add("stats", &Status::Stats)
        .Add("version", &Status::Version, Omit::Empty)
        .Add("core_version", &Status::CoreVersion, Omit::Empty)
        .Add("auto_connect", &Status::AutoConnect)
        .Add("update_available", &Status::UpdateAvailable, Omit::Empty)
        .Add("update_version", &Status::UpdateVersion, Omit::Empty);
    return t;
  }();
  return *t;
}

// Every scope other than UDPOnly is described as all traffic.
std::string tunScopeName(TunScope s) {
  return s == TunScope::UDPOnly ? "UDP only" : "all traffic";
}

// ---- material and fingerprint ----

const base::JsonTable<material>& material::Table() {
  // These fields are all that fingerprint hashes, so a field missing here can change without
  // ConfigChanged noticing.
  static const auto* t = [] {
    using base::Omit;
    auto* t = new base::JsonTable<material>("material");
    t->Add("kind", &material::Kind)
        .Add("active", &material::Active)
        .Add("profile", &material::Profile, Omit::Empty)
        .Add("group", &material::Group, Omit::Empty)
        .Add("members", &material::Members, Omit::Empty)
        .Add("rules", &material::Rules)
        .Add("settings", &material::Settings);
    return t;
  }();
  return *t;
}

// Clears the fields that connecting and disconnecting rewrite themselves (Enabled, Active,
// ActiveKind) along with APIPort and AutoConnect. Without this, saving the selection right after a
// connect would change the fingerprint of an unchanged setup.
config::Settings coreSettingsOf(config::Settings s) {
  s.Enabled = false;
  s.Active.clear();
  s.ActiveKind = config::TargetKind();
  s.APIPort = 0;
  s.AutoConnect = false;
  return s;
}

namespace {

// A linear scan where the first matching ID wins; the pointer stays valid only while d is alive.
const config::Group* findGroup(const config::Data& d, const std::string& id) {
  for (const auto& g : d.Groups)
    if (g.ID == id) return &g;
  return nullptr;
}

const config::Profile* findProfile(const config::Data& d, const std::string& id) {
  for (const auto& p : d.Profiles)
    if (p.ID == id) return &p;
  return nullptr;
}

// The group's member profiles that exist, in the group's order.
std::vector<config::Profile> membersOf(const config::Data& d, const config::Group& g) {
  // IDs with no matching profile are skipped silently; an ID listed twice gives two entries.
  std::vector<config::Profile> out;
  for (const auto& id : g.Members)
    if (const auto* p = findProfile(d, id)) out.push_back(*p);
  return out;
}

}  // namespace

// Groups are checked before profiles, so an ID that both use resolves as a group. An unknown ID
// yields Kind Profile with no Profile set.
material materialFor(const config::Data& d, const std::string& target) {
  material m;
  m.Active = target;
  if (const auto* g = findGroup(d, target)) {
    m.Kind = config::TargetKind::Group;
    m.Group = *g;
    m.Members = membersOf(d, *g);
  } else {
    m.Kind = config::TargetKind::Profile;
    if (const auto* p = findProfile(d, target)) m.Profile = *p;
  }
  m.Rules = std::vector<config::Rule>(d.Rules.begin(), d.Rules.end());
  m.Settings = coreSettingsOf(d.Settings);
  return m;
}

// An encoding exception gives "", which ConfigChanged reads as changed.
std::string fingerprint(const material& m) {
  std::string text;
  try {
    text = base::DumpJSON(material::Table().Encode(m));
  } catch (const std::exception&) {
    return "";
  }
  return base::HexEncode(base::Sha256(text));
}

// ---- host lookup with a time limit ----

namespace {

// Lookups that outlived their time limit: glibc still owns them until they finish,
// so they are kept here and released by a later lookup.
struct PendingLookup {
  // cb points into hints and host, so every entry has to stay at one address; that is why the list
  // holds unique_ptrs.
  gaicb cb{};
  addrinfo hints{};
  std::string host;
};
base::Mutex gPendingMu;
std::list<std::unique_ptr<PendingLookup>> gPending GUARDED_BY(gPendingMu);

// Entries still running are kept; finished or cancelled ones are freed together with any result
// they hold.
void sweepPending() {
  base::MutexLock l(gPendingMu);
  for (auto it = gPending.begin(); it != gPending.end();) {
    if (gai_error(&(*it)->cb) == EAI_INPROGRESS) {
      ++it;
      continue;
    }
    if ((*it)->cb.ar_result) freeaddrinfo((*it)->cb.ar_result);
    it = gPending.erase(it);
  }
}

// The addresses of host, IPv4 first choice left to the caller; an error when the
// lookup fails, finds nothing or takes longer than limit.
base::Result<std::vector<base::IPAddr>> lookupHost(const std::string& host, std::chrono::milliseconds limit) {
  // Every lookup first frees whatever earlier timed-out lookups have finished since.
  sweepPending();
  auto req = std::make_unique<PendingLookup>();
  req->host = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  // GAI_NOWAIT starts the lookup in the background; the loop below waits for it.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return Error::New(gai_strerror(rc));
  timespec ts{static_cast<time_t>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000000)};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const gaicb* wait[1] = {&req->cb};
  int rc = EAI_INPROGRESS;
  // gai_suspend can return early, on a signal for example, so the remaining time is worked out
  // again each round. With a 4000 ms limit and 1500 ms gone, ts becomes 2 s and 500000000 ns.
  while ((rc = gai_error(&req->cb)) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    gai_suspend(wait, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // A cancelled request can be freed on return. Otherwise glibc still uses cb, so req moves into
    // gPending and a later sweepPending frees it.
    if (gai_cancel(&req->cb) != EAI_CANCELED) {
      base::MutexLock l(gPendingMu);
      gPending.push_back(std::move(req));
    }
    return Error::New("lookup " + host + ": i/o timeout");
  }
  if (rc != 0) return Error::New("lookup " + host + ": " + gai_strerror(rc));
  std::vector<base::IPAddr> out;
  // Each address is turned into text and parsed back into an IPAddr; repeats are dropped and the
  // first-seen order is kept.
  for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    char buf[64] = "";
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    if (auto a = base::IPAddr::Parse(buf)) {
      bool dup = false;
      for (const auto& o : out) dup = dup || o == *a;
      if (!dup) out.push_back(*a);
    }
  }
  // Every successful lookup frees its addrinfo list here, and any error after this point is built
  // from out only.
  if (req->cb.ar_result) freeaddrinfo(req->cb.ar_result);
  if (out.empty()) return Error::New("lookup " + host + ": no such host");
  return out;
}

}  // namespace

// ---- the engine ----

Engine::Engine(Deps deps)
    : deps_(std::move(deps)),
      log_(deps_.log),
      clock_(deps_.clock ? *deps_.clock : RealClock()),
      statsClock_(deps_.statsClock ? *deps_.statsClock : RealClock()) {
  // Each hook left unset gets a working default. The queryStats and balancer defaults copy
  // deps_.runner, so the runner default has to be set before them.
  if (!deps_.detect)
    deps_.detect = [](const std::string& lan, const std::string& wan) { return capture::Detect(lan, wan); };
  if (!deps_.newFirewall) deps_.newFirewall = [](const capture::Env& env) { return capture::New(env); };
  if (!deps_.probe) deps_.probe = [](const std::string& program) { return core::Probe(program); };
  if (!deps_.runner) deps_.runner = &base::DefaultRunner();
  if (deps_.reachTargets.empty()) deps_.reachTargets = diag::DefaultReachTargets();
  if (!deps_.fetchCert)
    deps_.fetchCert = [](const std::string& address, int port, const std::string& sni,
                         std::chrono::milliseconds limit) { return diag::Fetch(address, port, sni, limit); };
  if (!deps_.queryStats)
    deps_.queryStats = [r = deps_.runner](const std::string& program, int port) {
      return core::queryStats(*r, program, port);
    };
  if (!deps_.balancer)
    deps_.balancer = [r = deps_.runner](const std::string& program, const std::string& server) {
      return core::balancerSelection(*r, program, server, std::string(core::kBalancerTag));
    };
  if (!deps_.conntrack)
    deps_.conntrack = [files = diag::ConntrackFiles::Under(deps_.platform.Root)] {
      return diag::readCapacityFrom(files.Count, files.Max);
    };
  update::ServiceOptions uo = deps_.updates;
  if (!uo.backend) uo.backend = deps_.store;
  if (!uo.ring) uo.ring = log_.get();
  if (uo.prefix.empty()) uo.prefix = deps_.platform.Prefix;
  // Waits on the engine's own clock, which is captured by reference.
  uo.wait = [&clock = clock_](std::stop_token stop, std::chrono::milliseconds d) { return clock.Wait(stop, d); };
  updates_ = std::make_shared<update::Service>(std::move(uo));
}

// Close stops and tears down everything, so destroying a connected engine also removes its
// firewall rules, tunnel and core.
Engine::~Engine() {
  Close();
}

// Empty while not connected; a group takes precedence over a profile.
std::string Engine::activeTargetLocked() const {
  if (!connected_) return "";
  if (group_) return group_->ID;
  if (profile_) return profile_->ID;
  return "";
}

std::string Engine::ActiveTarget() {
  base::MutexLock l(mu_);
  return activeTargetLocked();
}

// The target connected before this call is read first, so that a failed switch can fall back to
// it. reapStats runs only after the lock is released, because destroying stats tasks waits for
// hooks that lock mu_.
Error Engine::Connect(const std::string& target) {
  Error out = [&] {
    base::MutexLock l(mu_);
    const std::string previous = activeTargetLocked();
    Error err = connectLocked(target);
    if (err) {
      record(err);
      teardownLocked();
      const std::string attempted = attempted_.empty() ? target : attempted_;
      fallBackLocked(previous, attempted);
      return err;
    }
    log_->ClearLastError();
    return Error();
  }();
  reapStats();
  return out;
}

Error Engine::connectLocked(const std::string& target) {
  // Cleared so that a failure before a target is chosen leaves attempted_ empty, and Connect then
  // falls back to the target it was passed.
  attempted_.clear();
  return connectLockedOnce(target, true);
}

Error Engine::connectLockedOnce(const std::string& target, bool pinRetry) {
  auto loaded = deps_.store->Load();
  if (!loaded) return fail(fault::kStepConfig, "config.read", loaded.error()).withHint("hint.config_syntax");
  const config::Data& d = *loaded;

  // An empty target means the selection saved in the settings.
  const std::string t = target.empty() ? d.Settings.Active : target;
  if (t.empty()) return fail(fault::kStepConfig, "config.nothing_selected").withHint("hint.pick_target");
  attempted_ = t;

  std::optional<config::Profile> profile;
  std::optional<config::Group> group;
  std::vector<config::Profile> members;
  std::string label;
  if (const auto* g = findGroup(d, t)) {
    group = *g;
    label = g->Label();
    if (Error e = g->Validate()) return fail(fault::kStepConfig, "config.group_invalid", label, e);
    members = membersOf(d, *g);
    if (members.empty())
      return fail(fault::kStepConfig, "config.group_empty", label)
          .withDetail("every profile the group referenced is gone")
          .withHint("hint.group_members");
    // Some members are missing but at least one remains: the group still connects and a warning is
    // logged.
    if (members.size() < g->Members.size())
      log_->Warnf("group %s: %d of %d members no longer exist and were skipped", label,
                  g->Members.size() - members.size(), g->Members.size());
  } else if (const auto* p = findProfile(d, t)) {
    profile = *p;
    label = p->Label();
    if (Error e = p->Validate()) return fail(fault::kStepConfig, "config.profile_invalid", label, e);
  } else {
    return fail(fault::kStepConfig, "config.no_target", t);
  }

  // The old connection goes only now, after the new target has passed its checks.
  teardownLocked();
  settings_ = d.Settings;
  // Detects the environment again from the settings just loaded, before anything starts.
  refreshEnvLocked(&d.Settings);

  // If start fails while pinAccepted_ is set, the flag is cleared and the target is tried once
  // more with pinRetry false, so a second failure is returned as it is.
  if (Error err = startLocked(profile, group, members, d.Rules, d.Settings)) {
    if (pinAccepted_) {
      pinAccepted_ = false;
      if (pinRetry) {
        log_->Step(fault::kStepCore).Infof("reconnecting %s with the certificate it is presenting now", label);
        return connectLockedOnce(t, false);
      }
    }
    return err;
  }

  // profile_ stays empty for a group.
  profile_ = group ? std::nullopt : profile;
  group_ = group;
  members_ = group ? members : std::vector<config::Profile>{};
  // The hash is taken from the configuration as loaded, before the save below, which changes only
  // fields that coreSettingsOf clears.
  liveFP_ = fingerprint(materialFor(d, t));
  connected_ = true;
  since_ = std::time(nullptr);
  startStatsLocked();

  // A failed save leaves the connection up and only logs a warning.
  auto saved = deps_.store->Update([&](config::Data& doc) {
    doc.Settings.Enabled = true;
    doc.Settings.Active = t;
    doc.Settings.ActiveKind = group ? config::TargetKind::Group : config::TargetKind::Profile;
    return Error();
  });
  if (!saved)
    log_->Warnf("connected, but the active selection could not be saved, so a reboot will not reconnect on its own: %v",
                saved.error());

  if (group) {
    log_->Infof("connected to group %s (%d servers, %s) via %s mode", label, members.size(), group->Strategy.Describe(),
                d.Settings.Mode.value);
    if (!group->Strategy.HealthAware())
      log_->Warnf(
          "strategy %s does not check health, so a server that goes down keeps receiving connections; use "
          "leastPing for failover",
          group->Strategy.value);
  } else {
    log_->Infof("connected to %s via %s mode", label, d.Settings.Mode.value);
  }
  return Error();
}

// Nothing to restore when nothing was connected or the target has not changed. This step is never
// repeated, so a failed restore ends in a fully disconnected state.
void Engine::fallBackLocked(const std::string& previous, const std::string& target) {
  if (previous.empty() || previous == target) return;
  log_->Warnf("could not switch to %s, so putting the previous connection back", target);
  if (Error e = connectLockedOnce(previous, true)) {
    record(e);
    teardownLocked();
    log_->Warn("the previous connection could not be restored either; the device is not connected to anything");
    return;
  }
  log_->Warnf("still connected to the previous server; the switch to %s did not happen, and the error above says why",
              target);
}

// Stats stop first, then the capture rules are reverted, the tunnel stopped and the core stopped;
// a failed revert is only logged, and the state below is reset either way.
void Engine::teardownLocked() {
  stopStatsLocked();
  if (firewall_) {
    if (Error e = timed("revert", [&]() REQUIRES(mu_) { return firewall_->Revert(); }))
      log_->Step(fault::kStepTeardown)
          .Warnf("could not remove the capture rules; run `fw4 restart` (or `fw3 restart`) to clear them: %v", e);
    firewall_.reset();
  }
  if (tun_) {
    timed("tunnel_stop", [&]() REQUIRES(mu_) { tun_->Stop(); });
    tun_.reset();
  }
  if (core_) {
    timed("core_stop", [&]() REQUIRES(mu_) { core_->Stop(); });
    core_.reset();
  }
  connected_ = false;
  profile_.reset();
  group_.reset();
  members_.clear();
  liveFP_.clear();
  stats_.resetCounters();
}

void Engine::startStatsLocked() {
  // A fresh stop source for each session: every hook checks it under mu_, so a task from an
  // earlier session cannot write into this one's stats.
  statsStop_.emplace();
  history_.Reset();
  const std::stop_token stop = statsStop_->get_token();
  // Copied by value, so the hooks never read settings_ later.
  const std::string program = settings_.XrayBin;
  const int port = settings_.StatsPort;
  StatsHooks h;
  h.query = [this, program, port] { return deps_.queryStats(program, port); };
  h.poll = [this, stop](const core::Traffic& t) -> std::optional<Sample> {
    base::MutexLock l(mu_);
    if (stop.stop_requested() || !connected_) return std::nullopt;
    const TimePoint now = statsClock_.Now();
    Sample sample = stats_.applyPoll(now, t);
    if (auto w = stats_.checkConntrack(now, deps_.conntrack())) log_->Warnf("%s", *w);
    return sample;
  };
  h.addSample = [this](const Sample& x) { history_.Add(x); };
  if (group_ && !members_.empty()) {
    stats_.resetMembers();
    h.group = true;
    h.healthAware = group_->Strategy.HealthAware();
    // Without an injected dial, members are timed with a 5 s limit and the bypass mark.
    const DialFunc dial = deps_.dial ? deps_.dial : dialLatency(std::chrono::seconds(5), settings_.MarkValue());
    h.refreshBalancer = [this, stop, program, server = "127.0.0.1:" + std::to_string(port)] {
      auto choice = deps_.balancer(program, server);
      base::MutexLock l(mu_);
      if (stop.stop_requested()) return;
      if (auto w = stats_.applyBalancer(choice)) log_->Warnf("%s", *w);
    };
    // Each round takes a copy of the members and measures them without holding the lock; the
    // result is stored only if the session was not stopped in the meantime.
    h.refreshLatency = [this, stop, members = members_, dial] {
      auto round = measureMembers(members, dial, statsClock_.Now());
      base::MutexLock l(mu_);
      if (!stop.stop_requested()) stats_.memberPing = std::move(round);
    };
  }
  statsTasks_ = std::make_unique<StatsTasks>(std::move(h), statsClock_);
}

void Engine::stopStatsLocked() {
  // The tasks are stopped here but not destroyed: destroying them waits for them to finish, and
  // their hooks lock mu_, which the caller holds.
  if (statsStop_) statsStop_->request_stop();
  statsStop_.reset();
  if (statsTasks_) {
    statsTasks_->Stop();
    retiredStats_.push_back(std::move(statsTasks_));
  }
}

// Takes the list while holding the lock and destroys it after releasing it, so the hooks can
// finish.
void Engine::reapStats() {
  std::vector<std::unique_ptr<StatsTasks>> done;
  {
    base::MutexLock l(mu_);
    done.swap(retiredStats_);
  }
  done.clear();  // joins them
}

TrafficReport Engine::Traffic() {
  TrafficReport r;
  {
    base::MutexLock l(mu_);
    r.Connected = connected_;
  }
  std::tie(r.PeakUp, r.PeakDown) = history_.Peak();
  r.Samples = history_.Samples();
  r.TakenAt = statsClock_.Now();
  return r;
}

// Teardown comes before the save, so a failed save still leaves the device disconnected.
Error Engine::Disconnect() {
  Error out = [&] {
    base::MutexLock l(mu_);
    teardownLocked();
    auto r = deps_.store->Update([](config::Data& doc) {
      doc.Settings.Enabled = false;
      return Error();
    });
    if (!r) return r.error();
    log_->Info("disconnected");
    return Error();
  }();
  reapStats();
  return out;
}

// Connect locks mu_ itself, so the lock is released first; when not connected, nothing is done.
Error Engine::Reload() {
  std::string target;
  {
    base::MutexLock l(mu_);
    if (!connected_) return Error();
    target = activeTargetLocked();
  }
  return Connect(target);
}

// Does nothing unless connected and the rules are gone. The plan is rebuilt from the settings of
// the last connect, with the environment detected again.
Error Engine::ReapplyFirewall() {
  base::MutexLock l(mu_);
  if (!connected_ || !firewall_) return Error();
  if (firewall_->Installed()) return Error();
  refreshEnvLocked();
  log_->Step(fault::kStepFirewall).Infof("capture rules were flushed by a firewall reload; reapplying");
  if (Error e = firewall_->Apply(planLocked(settings_))) {
    Error se = fail(fault::kStepFirewall, "fw.reapply", e).withHint("hint.fw_reconnect");
    record(se);
    return se;
  }
  return Error();
}

// With no settings passed in, the stored ones are used; if loading fails, detection runs with
// empty device names.
void Engine::refreshEnvLocked(const config::Settings* s) {
  std::string lan, wan;
  if (s) {
    lan = s->LANDevice;
    wan = s->WANDevice;
  } else if (auto d = deps_.store->Load()) {
    lan = d->Settings.LANDevice;
    wan = d->Settings.WANDevice;
  }
  env_ = deps_.detect(lan, wan);
  envAt_ = std::chrono::steady_clock::now();
}

capture::Env Engine::Env() {
  base::MutexLock l(mu_);
  // The cached environment is used until it is older than envMaxAge.
  if (!env_ || std::chrono::steady_clock::now() - envAt_ > deps_.envMaxAge) refreshEnvLocked();
  return *env_;
}

// Without a detected environment, the plan has no LAN or WAN devices.
capture::Plan Engine::planLocked(const config::Settings& s) const {
  capture::Plan p;
  p.Mode = s.Mode;
  if (env_) {
    p.LANDevices = env_->LANDevices;
    p.LANCIDRs = env_->LANCIDRs;
    p.WANDevice = env_->WANDevice;
  }
  p.TunDevice = s.TunName;
  p.TProxyPort = s.TProxPort;
  p.DNSPort = s.DNSPort;
  p.Mark = static_cast<std::uint32_t>(s.MarkValue());
  p.MarkTun = static_cast<std::uint32_t>(s.MarkTun());
  p.ProxyRouter = s.ProxyRouter;
  p.RedirectDNS = s.DNSMode == config::DNSMode::Redirect;
  p.BlockQUIC = s.BlockQUIC;
  p.BlockIPv6 = !s.IPv6;
  p.BypassCIDRs = s.BypassIP;
  p.BypassMACs = s.BypassMAC;
  p.Devices.assign(s.Devices.begin(), s.Devices.end());
  p.DefaultDirect = s.DeviceDefault == config::DevicePolicy::Direct;
  return p;
}

std::string Engine::resolveServer(const std::string& host) {
  std::vector<base::IPAddr> addrs;
  Error err;
  if (deps_.resolve) {
    std::string a = deps_.resolve(host);
    if (auto ip = base::IPAddr::Parse(a))
      addrs.push_back(*ip);
    else
      err = Error::New("lookup " + host + ": no such host");
  } else {
    auto r = lookupHost(host, std::chrono::seconds(4));
    if (r)
      addrs = *r;
    else
      err = r.error();
  }
  if (addrs.empty()) {
    log_->Warnf(
        "could not resolve %s (%v); the core will look it up itself, once per connection, which is slower and less "
        "predictable",
        host, err);
    return "";
  }
  const base::IPAddr* pick = &addrs.front();
  for (const auto& a : addrs)
    if (a.Is4() || a.Is4In6()) {
      pick = &a;
      break;
    }
  std::string text = pick->String();
  if (pick->Is4In6())
    text = base::IPAddr::V4(pick->Bytes()[12], pick->Bytes()[13], pick->Bytes()[14], pick->Bytes()[15]).String();
  if (addrs.size() == 1)
    log_->Infof("%s resolved to %s; using it for this session", host, text);
  else
    log_->Infof("%s resolved to %s (%d addresses); using it for this session", host, text, addrs.size());
  return text;
}

engine::Status Engine::Status() {
  base::MutexLock l(mu_);
  engine::Status s;
  s.Connected = connected_;
  s.Mode = settings_.Mode.value;
  if (connected_) {
    if (group_) {
      s.TargetKind = config::TargetKind::Group;
      s.ProfileID = group_->ID;
      s.ProfileName = group_->Label();
      s.GroupStrategy = group_->Strategy.value;
      s.GroupMembers = static_cast<int>(members_.size());
    } else if (profile_) {
      s.TargetKind = config::TargetKind::Profile;
      s.ProfileID = profile_->ID;
      s.ProfileName = profile_->Label();
    }
    s.Since = base::FormatRFC3339(since_);
    // Clamped at 0 in case the wall clock moved back after connecting.
    s.UptimeSeconds = std::max<std::int64_t>(0, std::time(nullptr) - since_);
  }
  s.CoreRunning = core_ && core_->Running();
  s.TunRunning = tun_ && tun_->Running();
  // The device name is looked up once and cached.
  if (device_.empty()) device_ = deps_.platform.ShortName();
  s.Device = device_;
  if (env_) {
    s.LANDevice = base::Join(env_->LANDevices, ",");
    s.WANDevice = env_->WANDevice;
    s.WANGateway = env_->WANGateway;
    s.Firewall = env_->firewall.value;
  }
  s.LastError = log_->LastError();
  s.Stats = stats_.stats;
  if (connected_ && group_) {
    auto [usage, live] = stats_.memberUsageAt(statsClock_.Now(), members_, group_->Strategy);
    s.GroupUsage = std::move(usage);
    s.GroupLive = std::move(live);
  }
  s.Version = platform::RunningVersion();
  s.CoreVersion = coreVersion_;
  return s;
}

// Not connected gives false. An empty fingerprint or a configuration that cannot be read gives
// true; otherwise the saved selection is hashed again and compared.
bool Engine::ConfigChanged() {
  std::string live;
  {
    base::MutexLock l(mu_);
    if (!connected_) return false;
    live = liveFP_;
  }
  if (live.empty()) return true;
  auto d = deps_.store->Load();
  if (!d) return true;
  return fingerprint(materialFor(*d, d->Settings.Active)) != live;
}

// Only a snapshot: true when another thread held mu_ at that moment.
bool Engine::Busy() {
  if (!mu_.try_lock()) return true;
  mu_.unlock();
  return false;
}

// Runs only while not connected. Leftover capture rules, child processes, latency leftovers and
// TUN state are each cleared; each problem found is logged, and none makes the call fail.
void Engine::ClearStaleState() {
  base::MutexLock l(mu_);
  if (connected_) return;
  auto d = deps_.store->Load();
  if (!d) return;
  refreshEnvLocked(&d->Settings);
  fault::StepLog step = log_->Step(fault::kStepTeardown);
  if (auto fw = deps_.newFirewall(*env_); fw && (*fw)->Installed()) {
    if (Error e = (*fw)->Revert())
      step.Warnf(
          "capture rules from an earlier run are still installed and could not be removed; LAN traffic may be "
          "black-holed until `fw4 restart` (or `fw3 restart`): %v",
          e);
    else
      step.Warnf("removed capture rules left behind by a previous run that did not shut down cleanly");
  }
  killStaleChildren(d->Settings.RunDir, step);
  ClearLatencyLeftovers(d->Settings.RunDir, step);
  if (deps_.newTun) {
    auto tun = deps_.newTun(d->Settings, *env_, TunScope::AllTraffic, nullptr);
    if (tun && tun->CleanStale())
      step.Warnf("removed TUN routes and the %s device left behind by a previous run", d->Settings.TunName);
  }
}

// stopping_ is set first, stopSrc_ is stopped only once however often Close runs, and the stats
// tasks are reaped after the lock is released.
void Engine::Close() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  std::call_once(closeOnce_, [this] { stopSrc_.request_stop(); });
  {
    base::MutexLock l(mu_);
    teardownLocked();
  }
  reapStats();
}

}  // namespace dorv::engine
