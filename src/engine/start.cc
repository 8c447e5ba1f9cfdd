// The start sequence: run directory, mode, probe, core configuration, ports, core,
// tunnel, data check and capture rules, each step failing with its own code.
#include "engine/start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "core/xray.h"
#include "diag/conn.h"
#include "diag/selftest.h"
#include "engine/engine.h"

namespace dorv::engine {

using base::Error;
using fault::fail;

namespace {

// A duration as the core's messages write it: "10s", "1.5s", "500ms", "1m30s".
std::string durationText(std::chrono::milliseconds d) {
  // Minutes come first, then seconds with the fraction trimmed of trailing zeros. For example,
  // 90500 becomes "1m", leaving 30500, which gives "30" with fraction 500, written "5", so the
  // result is "1m30.5s". 60000 gives "1m0s" and 999 gives "999ms".
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  if (ms >= 60000) {
    out += std::to_string(ms / 60000) + "m";
    ms %= 60000;
  }
  std::string sec = std::to_string(ms / 1000);
  if (long long frac = ms % 1000) {
    // The fraction is padded to three digits before trimming, so 1050 ms reads "1.05s" and not
    // "1.5s".
    std::string f = base::Sprintf("%03d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  return out + sec + "s";
}

std::string coreVersionLabel(const core::Capabilities& caps) {
  // The version is shown only when the probe ran and reported a real one.
  if (caps.Probed && !caps.Version.empty() && caps.Version != core::kUnknownVersion) return caps.Version;
  return "(version unknown)";
}

std::string lowerErrno(int e) {
  return base::ToLower(std::strerror(e));
}

// Binds a socket of the type at host:port and closes it again.
Error tryListen(int type, const std::string& host, int port) {
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return base::Errorf("listen: invalid address %s", host);
  sockaddr_storage ss{};
  socklen_t len = base::ToSockaddr(*ip, static_cast<uint16_t>(port), ss);
  const char* net = type == SOCK_STREAM ? "tcp" : "udp";
  const std::string addr = diag::JoinHostPort(host, std::to_string(port));
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen %s %s: socket: %s", net, addr, lowerErrno(errno));
  if (type == SOCK_STREAM) {
    // SO_REUSEADDR on TCP keeps a port that still has TIME_WAIT connections from counting as
    // taken, matching how a listening server would bind it again.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    err = base::Errorf("listen %s %s: bind: %s", net, addr, lowerErrno(errno));
  else if (type == SOCK_STREAM && ::listen(fd, 1) != 0)
    err = base::Errorf("listen %s %s: listen: %s", net, addr, lowerErrno(errno));
  ::close(fd);
  return err;
}

}  // namespace

// ---- ports ----

std::string portSetting(const std::string& tag) {
  // The setting name that hint.port_change tells the user to change. An unknown tag gives "", and
  // portInUse then adds no hint.
  if (tag == "socks-in") return "socks_port";
  if (tag == "http-in") return "http_port";
  if (tag == "transparent-in") return "tproxy_port";
  if (tag == "dns-in") return "dns_port";
  if (tag == "api-in") return "stats_port";
  return "";
}

std::string inboundPurpose(const std::string& tag) {
  if (tag == "socks-in") return "SOCKS proxy";
  if (tag == "http-in") return "HTTP proxy";
  if (tag == "transparent-in") return "transparent capture inbound";
  if (tag == "dns-in") return "DNS resolver";
  if (tag == "api-in") return "traffic counter API";
  return "inbound " + tag;
}

bool inboundUsesUDP(const core::Inbound& in) {
  if (!in.Settings.is_object()) return false;
  auto it = in.Settings.find("network");
  // UDP counts only when the settings object has a string "network" containing "udp", as in
  // "tcp,udp".
  return it != in.Settings.end() && it->is_string() && base::Contains(it->get<std::string>(), "udp");
}

fault::stepError portInUse(const core::Inbound& in, const std::string& address, const Error& listenErr) {
  auto e = fail(fault::kStepConfig, "config.port_in_use", in.Port, inboundPurpose(in.Tag))
               .withDetail(listenErr ? listenErr.Message() : "");
  const std::string setting = portSetting(in.Tag);
  if (!setting.empty()) e.withHint("hint.port_change", setting, address);
  return e;
}

Error checkPorts(const core::Config& c) {
  for (const auto& in : c.Inbounds) {
    if (in.Port <= 0) continue;
    const std::string host = in.Listen.empty() ? "0.0.0.0" : in.Listen;
    const std::string address = diag::JoinHostPort(host, std::to_string(in.Port));
    // TCP is tried first, and the first conflict found ends the check with that inbound's code and
    // hint.
    if (Error e = tryListen(SOCK_STREAM, host, in.Port)) return portInUse(in, address, e);
    if (inboundUsesUDP(in))
      if (Error e = tryListen(SOCK_DGRAM, host, in.Port)) return portInUse(in, address, e);
  }
  return Error();
}

// ---- the core's configuration test ----

Error validateCoreConfig(base::Runner& runner, const std::string& program, const std::string& path) {
  core::Validation v = core::Validate(runner, program, path);
  switch (v.verdict) {
    case core::Validation::Accepted:
    // A core without a test flag is let through unchecked; a real rejection then shows up only
    // when the core starts.
    case core::Validation::NoTestFlag:
      return Error();
    case core::Validation::CannotRun:
      // A core that cannot be run is a core-step failure, while a rejected file is a config-step
      // failure that carries the core's own reason.
      return fail(fault::kStepCore, "core.cannot_run", program, v.err).withHint("hint.install_xray_at");
    case core::Validation::Rejected:
      break;
  }
  return fail(fault::kStepConfig, "config.rejected")
      .from(fault::kSourceXray)
      .withDetail(v.reason)
      .withHint("hint.rejected_config", path);
}

// ---- leftover children ----

std::vector<int> pidsWithArg(const std::string& text, const std::string& procRoot) {
  std::vector<int> out;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    long long pid = 0;
    // Only entries whose names are plain positive numbers are process directories; a name with a
    // leading sign is skipped even when it parses.
    if (!base::ParseInt(e->d_name, pid) || pid <= 0 || e->d_name[0] == '+' || e->d_name[0] == '-') continue;
    auto cmd = base::ReadFile(procRoot + "/" + e->d_name + "/cmdline");
    if (!cmd) continue;
    std::string line = *cmd;
    // cmdline separates arguments with NUL bytes. Joining them with spaces lets a path be found by
    // substring, which also matches a longer argument that contains it.
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (base::Contains(line, text)) out.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return out;
}

void killStaleChildren(const std::string& runDir, fault::StepLog log) {
  // Only an absolute run directory is searched, so the text matched is always a full path.
  if (!base::HasPrefix(runDir, "/")) return;
  const int self = static_cast<int>(::getpid());
  for (const char* name : {"xray.json", "hev.yaml"}) {
    const std::string path = base::PathJoin(runDir, name);
    for (int pid : pidsWithArg(path)) {
      // The daemon's own process is never signalled, even if its command line holds the path.
      if (pid == self) continue;
      log.Warnf("killing process %d left over from a previous run (%s)", pid, path);
      ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, SIGKILL);
    }
  }
}

// ---- the sequence ----

Error Engine::startLocked(std::optional<config::Profile> profile, const std::optional<config::Group>& group,
                          const std::vector<config::Profile>& members, const std::vector<config::Rule>& rules,
                          const config::Settings& s) {
  // 1-3. Run directory and mode.
  if (Error e = base::MkdirAll(s.RunDir, 0755)) return fail(fault::kStepConfig, "config.rundir", s.RunDir, e);
  // The mode is checked before probing or writing anything, so an unknown mode leaves no file
  // behind.
  if (!s.Mode.Valid())
    return fail(fault::kStepConfig, "config.mode_unknown", s.Mode.value).withHint("hint.mode_values");
  log_->Infof("capture mode %s: %s", s.Mode.value, s.Mode.Describe());

  // 4. What this core accepts.
  const core::Capabilities caps = timed("probe", [&] { return deps_.probe(s.XrayBin); });
  coreVersion_ = caps.Version;
  // An unprobed core is still built for: the builder gets caps with Probed false and the start
  // goes on.
  if (!caps.Probed)
    log_->Warnf(
        "%s could not be run, so nothing is known about which features this core has; assuming it accepts "
        "everything. If the connect fails next, that is why",
        s.XrayBin);

  // 5-7. Build, render and write the core's configuration.
  const capture::Env env = env_.value_or(capture::Env{});
  core::BuildInput in;
  // A group overrides the single profile; the profile goes to the builder only when there is no
  // group.
  if (!group) in.Profile = profile;
  in.Group = group;
  in.Members = members;
  in.Settings = s;
  // Bypass lists the detected LAN ranges first, then the user's BypassIP entries.
  in.Bypass.assign(env.LANCIDRs.begin(), env.LANCIDRs.end());
  in.Bypass.insert(in.Bypass.end(), s.BypassIP.begin(), s.BypassIP.end());
  in.Resolvers.assign(env.WANResolvers.begin(), env.WANResolvers.end());
  in.Rules = rules;
  in.Caps = caps;
  in.Resolve = [this](const std::string& host) { return resolveServer(host); };
  auto built = core::Build(std::move(in));
  if (!built) return fail(fault::kStepConfig, "config.build", built.error());
  std::string text;
  try {
    // Render may throw. The exception becomes a config.render failure rather than leaving the
    // start sequence.
    text = core::Render(*built);
  } catch (const std::exception& ex) {
    return fail(fault::kStepConfig, "config.render", Error::New(ex.what()));
  }
  const std::string path = base::PathJoin(s.RunDir, "xray.json");
  // The file is written atomically with mode 0600, so the core never reads a half-written
  // configuration.
  if (Error e = base::WriteFileAtomic(path, text, 0600, ".xray-")) return fail(fault::kStepConfig, "config.write", e);

  // 8-10. The core's own test, then the ports.
  if (Error e = timed("validate", [&] { return validateCoreConfig(*deps_.runner, s.XrayBin, path); })) return e;
  log_->Step(fault::kStepConfig).Infof("core configuration written to %s and accepted", path);
  // Ports are tested on the built configuration after the core accepted it, so a syntax problem is
  // reported before a port conflict.
  if (Error e = checkPorts(*built)) return e;

  // 11-14. Start the core and wait until it listens.
  auto [coreEnv, roots] = deps_.platform.CoreEnv();
  if (!roots.empty()) log_->Infof("core trusted roots: %s", roots);
  core_ = std::make_unique<core::Process>();
  core::Process* proc = core_.get();
  proc->Name = "xray";
  proc->Path = s.XrayBin;
  proc->Args = {"run", "-c", path};
  proc->Env = coreEnv;
  proc->TermGrace = deps_.coreTermGrace;
  std::shared_ptr<fault::LogRing> ring = log_;
  proc->OnLog = [ring](const std::string& line) { ring->AddProcessLine(fault::kSourceXray, line); };
  proc->OnExit = [this, proc](const Error& err, bool requested) { onCoreExit(*proc, err, requested); };
  // coreStarting_ makes onCoreExit ignore exits during start-up; waitForCore reports those itself.
  // It is cleared on both the failed-start and waited paths.
  coreStarting_ = true;
  const auto coreT0 = std::chrono::steady_clock::now();
  if (Error e = proc->Start()) {
    coreStarting_ = false;
    return fail(fault::kStepCore, "core.start", s.XrayBin, e).withHint("hint.install_xray");
  }
  // Readiness is judged only by the SOCKS port accepting a connection.
  Error waited = waitForCore(s.SocksPort, deps_.coreWait);
  coreStarting_ = false;
  if (deps_.observe) deps_.observe("core", std::chrono::steady_clock::now() - coreT0);
  if (waited) return waited;
  log_->Step(fault::kStepCore)
      .Infof("core %s listening (socks %d, transparent %d)", coreVersionLabel(caps), s.SocksPort, s.TProxPort);

  // 16. The tunnel, in mixed and tun modes.
  if (s.Mode.NeedsTunProcess()) {
    // Mixed mode sends only UDP through the tunnel; tun mode sends all traffic.
    const TunScope scope = s.Mode == config::Mode::Mixed ? TunScope::UDPOnly : TunScope::AllTraffic;
    if (!deps_.newTun)
      return fail(fault::kStepTunnel, "tunnel.start",
                  Error::New("this build cannot run the tunnel program, so mixed and tun modes cannot start"))
          .withHint("hint.tun_hev");
    tun_ = deps_.newTun(s, env, scope,
                        [ring](const std::string& line) { ring->AddProcessLine(fault::kSourceTunnel, line); });
    if (Error e = timed("tunnel", [&]() REQUIRES(mu_) { return tun_->Start(s.BypassIP); }))
      return fault::tunnelHint(fail(fault::kStepTunnel, "tunnel.start", e).withLines(tun_->RecentOutput(15)), e, s);
    log_->Step(fault::kStepTunnel).Infof("%s up, carrying %s", s.TunName, tunScopeName(scope));
    // Without a UCI reader, every option reads as "", and the zone warning is judged on that.
    const OptionReader read =
        deps_.uciOption
            ? deps_.uciOption
            : OptionReader([](const std::string&, const std::string&, const std::string&) { return std::string(); });
    if (std::string w = tun_->ZoneWarning(read); !w.empty()) {
      // In tun mode a firewall that drops tunnel traffic would carry nothing, so it ends the
      // start; in mixed mode it is only logged.
      if (scope == TunScope::AllTraffic)
        return fail(fault::kStepTunnel, "tunnel.firewall_drops").withDetail(w).withHint("hint.tunnel_firewall");
      log_->Step(fault::kStepTunnel).Warnf("%s", w);
    }
  }

  // 17. Data through the core.
  if (Error e = timed("data", [&]() REQUIRES(mu_) { return dataCheckLocked(profile, group, s.SocksPort); })) return e;
  log_->Step(fault::kStepCore).Infof("tunnel carries data");

  // 18-20. Capture rules. The backend is kept before anything is applied, so a
  // failed apply is reverted by the teardown.
  auto fw = deps_.newFirewall(env);
  if (!fw) return fail(fault::kStepFirewall, "fw.no_backend", fw.error()).withHint("hint.fw_install_tools");
  firewall_ = std::move(*fw);
  fault::StepLog fwLog = log_->Step(fault::kStepFirewall);
  if (!env.LANDevices.empty())
    fwLog.Infof("installing %s capture rules for %s", env.firewall.value, base::Join(env.LANDevices, ", "));
  else
    fwLog.Warnf(
        "installing %s capture rules, but no LAN device was detected, so nothing will be captured; set lan_device if "
        "detection guessed wrong",
        env.firewall.value);
  // Apply takes the plan built under mu_. Because firewall_ was set above, teardown can still
  // revert a partial apply.
  if (Error e = timed("firewall", [&]() REQUIRES(mu_) { return firewall_->Apply(planLocked(s)); }))
    return fail(fault::kStepFirewall, "fw.apply", env.firewall.value, e).withHint("hint.fw_rolled_back");

  // 21.
  if (s.DNSMode != config::DNSMode::Off)
    log_->Step(fault::kStepDNS).Infof("resolution steered through the core (%s mode)", s.DNSMode.value);
  return Error();
}

Error Engine::waitForCore(int port, std::chrono::milliseconds limit) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Error lastErr;
  // Each round dials with a one-second limit and, after a failed dial, sleeps 200 ms, so the last
  // attempt can run past the deadline by up to about 1.2 s.
  while (std::chrono::steady_clock::now() < deadline) {
    // A core that has exited at any point ends the wait at once, with its last output.
    if (core_->Exits() > 0)
      return fail(fault::kStepCore, "core.exited_immediately")
          .from(fault::kSourceXray)
          .withLines(core_->RecentOutput(15))
          .withHint("hint.core_last_lines");
    auto c = diag::DialTCP(addr, std::chrono::seconds(1));
    if (!c) {
      lastErr = c.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    c->Close();
    // A connect that succeeded while the core had already exited does not count; the next round
    // reports the exit.
    if (core_->Exits() == 0) return Error();
  }
  auto e = fail(fault::kStepCore, "core.not_listening", port, durationText(limit))
               .from(fault::kSourceXray)
               .withHint("hint.core_no_port");
  auto lines = core_->RecentOutput(15);
  // The last dial error is shown only when the core printed nothing, so its own output wins.
  if (lines.empty() && lastErr)
    e.withDetail(lastErr.Message());
  else
    e.withLines(lines);
  return e;
}

void Engine::onCoreExit(core::Process& proc, const Error& err, bool requested) {
  // Runs on the supervisor's task: it never takes mu_.
  if (requested || coreStarting_.load()) return;
  // %w keeps the supervisor's error as the cause.
  Error cause = err ? base::Errorf("core exited: %w", err) : Error::New("core exited unexpectedly");
  // The process outlives its callbacks: Stop waits for the supervising task.
  fault::record(*log_, fail(fault::kStepCore, "core.exited", cause)
                           .from(fault::kSourceXray)
                           .withLines(proc.RecentOutput(15))
                           .withHint("hint.core_restarting"));
}

Error Engine::dataCheckLocked(std::optional<config::Profile>& profile, const std::optional<config::Group>& group,
                              int socksPort) {
  Error reach = diag::Reachable("127.0.0.1:" + std::to_string(socksPort), deps_.dataCheck, deps_.reachTargets);
  // An empty error from Reachable means data went through the core.
  if (!reach) return Error();
  auto e = fail(fault::kStepCore, "core.no_data", reach).from(fault::kSourceXray).withLines(core_->RecentOutput(15));
  // Only a single profile is checked for a changed pin; in a group there is no one server to
  // compare.
  config::Profile* p = group ? nullptr : (profile ? &*profile : nullptr);
  if (auto look = inspectPin(p, deps_.pinFetch, deps_.fetchCert)) {
    auto [text, accept] = pinOutcomeFor(*p, look);
    e.withDetail(text);
    // acceptNewPin returns an empty Error on success. Only then is pinAccepted_ set and the
    // failure returned without the no-data hint; a failed save falls through to that hint.
    if (accept && !acceptNewPin(*p, *look)) {
      pinAccepted_ = true;
      return e;
    }
  }
  return fault::noDataHint(e, p, group ? &*group : nullptr);
}

}  // namespace dorv::engine
