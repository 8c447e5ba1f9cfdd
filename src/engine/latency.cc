/*
 * Measures each profile's latency two ways and keeps the result as a report. The first way is a
 * bare TCP connect to the server's endpoint. The second is a "delay": a temporary core is started
 * with one local SOCKS inbound per profile, each routed to that profile's outbound, and an HTTP or
 * TLS exchange with the probe address is timed through it. Run claims the test under mu_ and
 * publishes a progress report that note() updates as results arrive. It times the connects while
 * the core starts, probes with bounded concurrency, and removes the temporary core and its
 * directory before storing last_. ClearLatencyLeftovers removes what an interrupted run left in
 * the run directory.
 */
#include "engine/latency.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "core/outbound.h"
#include "core/process.h"
#include "diag/conn.h"
#include "diag/selftest.h"
#include "diag/tlsclient.h"
#include "engine/start.h"
#include "fault/step.h"

namespace dorv::engine {

using base::Error;
using Clock = std::chrono::steady_clock;
using fault::fail;

// ---- records ----

const base::JsonTable<LatencyFailure>& LatencyFailure::Table() {
  // code, detail, hint and hint_code are left out when empty, so an error without step information
  // serialises as just its message.
  static const auto t = base::JsonTable<LatencyFailure>("LatencyFailure")
                            .Add("code", &LatencyFailure::Code, base::Omit::Empty)
                            .Add("error", &LatencyFailure::Error)
                            .Add("detail", &LatencyFailure::Detail, base::Omit::Empty)
                            .Add("hint", &LatencyFailure::Hint, base::Omit::Empty)
                            .Add("hint_code", &LatencyFailure::HintCode, base::Omit::Empty);
  return t;
}

const base::JsonTable<ServerLatency>& ServerLatency::Table() {
  // Only the two error texts are omitted when empty; the millisecond and ok fields are always
  // written, failed or not.
  static const auto t = base::JsonTable<ServerLatency>("ServerLatency")
                            .Add("id", &ServerLatency::ID)
                            .Add("name", &ServerLatency::Name)
                            .Add("endpoint", &ServerLatency::Endpoint)
                            .Add("tcp_ms", &ServerLatency::TCPMS)
                            .Add("tcp_ok", &ServerLatency::TCPOK)
                            .Add("tcp_error", &ServerLatency::TCPError, base::Omit::Empty)
                            .Add("delay_ms", &ServerLatency::DelayMS)
                            .Add("delay_ok", &ServerLatency::DelayOK)
                            .Add("delay_error", &ServerLatency::DelayError, base::Omit::Empty);
  return t;
}

const base::JsonTable<LatencyTimings>& LatencyTimings::Table() {
  static const auto t = base::JsonTable<LatencyTimings>("LatencyTimings")
                            .Add("total_ms", &LatencyTimings::TotalMS)
                            .Add("tcp_ms", &LatencyTimings::TCPMS)
                            .Add("prepare_ms", &LatencyTimings::PrepareMS)
                            .Add("core_start_ms", &LatencyTimings::CoreStartMS)
                            .Add("measure_ms", &LatencyTimings::MeasureMS)
                            .Add("cleanup_ms", &LatencyTimings::CleanupMS);
  return t;
}

const base::JsonTable<LatencyReport>& LatencyReport::Table() {
  // delay_failure is set only when the temporary core could not be prepared or started, so it is
  // absent after a normal run.
  static const auto t = base::JsonTable<LatencyReport>("LatencyReport")
                            .Add("taken_at", &LatencyReport::TakenAt)
                            .Add("probe", &LatencyReport::Probe)
                            .Add("servers", &LatencyReport::Servers)
                            .Add("delay_failure", &LatencyReport::DelayFailure, base::Omit::Empty)
                            .Add("timings", &LatencyReport::Timings);
  return t;
}

// The message is always copied; code, detail and hints come only when base::As finds a
// fault::stepError in err.
LatencyFailure FailureOf(const Error& err) {
  LatencyFailure f;
  f.Error = err.Message();
  if (const auto* se = base::As<fault::stepError>(err)) {
    f.Code = se->code;
    f.Detail = se->detail;
    f.Hint = se->hint;
    f.HintCode = se->hintCode;
  }
  return f;
}

namespace {

// Truncates to whole milliseconds; success paths raise a 0 result to 1 so a fast answer never
// reads as no measurement.
std::int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Runs job(i) for every i below n on at most `workers` tasks at once.
void forEachBounded(std::size_t n, int workers, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  // Never more tasks than jobs, and at least one even when workers is 0 or negative: n=3,
  // workers=8 gives 3; n=10, workers=0 gives 1.
  std::size_t count = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, workers)));
  std::vector<std::jthread> pool;
  pool.reserve(count);
  for (std::size_t w = 0; w < count; ++w)
    pool.emplace_back([&] {
      // Each task claims the next index atomically until it passes n, so every index runs exactly
      // once; the jthreads join when pool is destroyed, so the call returns only after every job
      // finished. job runs on several tasks at once.
      for (std::size_t i = next++; i < n; i = next++) job(i);
    });
}

// The temporary core and its directory, gone again on every way out.
struct scratch {
  std::string dir;
  std::unique_ptr<core::Process> proc;
  // Stops the core before removing the directory it runs in; both members are reset, so calling
  // clear again or from the destructor does nothing.
  void clear() {
    if (proc) proc->Stop();
    proc.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
  }
  ~scratch() { clear(); }
};

// A private directory under the run directory.
base::Result<std::string> makeScratchDir(const std::string& runDir) {
  if (Error e = base::MkdirAll(runDir, 0755)) return e;
  std::string tmpl = base::PathJoin(runDir, "latency-XXXXXX");
  // mkdtemp needs a writable, NUL-terminated template ending in XXXXXX; it fills those in and
  // creates the directory with mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return base::Errorf("mkdtemp %s: %w", tmpl, base::ErrnoError(errno));
  return std::string(buf.data());
}

}  // namespace

// Processes whose arguments contain the run directory's latency- prefix (as pidsWithArg reports
// them) are stopped, then every latency-* entry in the directory is removed; failures are ignored
// throughout.
void ClearLatencyLeftovers(const std::string& runDir, fault::StepLog log) {
  // A relative run directory would match too widely.
  if (!base::HasPrefix(runDir, "/")) return;
  const std::string prefix = base::PathJoin(runDir, "latency-");
  const int self = static_cast<int>(::getpid());
  for (int pid : pidsWithArg(prefix)) {
    if (pid == self) continue;
    log.Warnf("stopping process %d, a latency test's core left over from a previous run", pid);
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  }
  std::error_code ec;
  // An unreadable run directory leaves ec set and the loop empty.
  for (const auto& e : std::filesystem::directory_iterator(runDir, ec)) {
    if (!base::HasPrefix(e.path().filename().string(), "latency-")) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

// ---- the probe address ----

std::string ProbeFor(const config::Data& d) {
  // The active group's probe when a group is active, else the first group's, else the default; a
  // group with an empty ProbeURL also gives the default. Example: an active profile with two
  // groups takes the first group's probe.
  auto probeOf = [](const config::Group& g) { return g.ProbeURL.empty() ? config::DefaultProbeURL() : g.ProbeURL; };
  if (d.Settings.ActiveKind == config::TargetKind::Group)
    for (const auto& g : d.Groups)
      if (g.ID == d.Settings.Active) return probeOf(g);
  if (!d.Groups.empty()) return probeOf(d.Groups.front());
  return config::DefaultProbeURL();
}

std::string ProbeTarget::HostPort() const {
  return diag::JoinHostPort(Host, Port);
}

base::Result<ProbeTarget> ParseProbe(const std::string& url) {
  auto u = base::ParseURL(base::Trim(url));
  if (!u) return u.error();
  if (u->Scheme != "http" && u->Scheme != "https") return Error::New("has to start with http:// or https://");
  ProbeTarget t;
  t.Host = u->Hostname();
  if (t.Host.empty()) return Error::New("names no host");
  t.TLS = u->Scheme == "https";
  t.Port = u->Port().empty() ? (t.TLS ? "443" : "80") : u->Port();
  if (!u->Path.empty()) t.Path = u->Path;
  return t;
}

// ---- TCP ----

std::vector<TCPResult> MeasureTCP(const std::vector<std::string>& endpoints, int concurrency,
                                  std::chrono::milliseconds limit, std::int64_t mark, int* peak,
                                  const std::function<void(std::size_t, const TCPResult&)>& done) {
  // out is indexed like endpoints and each job writes only its own slot, so no lock is needed;
  // done is called from the worker tasks, possibly concurrently.
  std::vector<TCPResult> out(endpoints.size());
  std::atomic<int> open{0}, most{0};
  forEachBounded(endpoints.size(), concurrency, [&](std::size_t i) {
    int now = ++open;
    // Raises most to now only when now is larger; a failed compare_exchange_weak reloads m, so
    // concurrent raises never lower the peak.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    const auto t0 = Clock::now();
    auto c = diag::DialTCP(endpoints[i], limit, mark);
    if (c) {
      out[i].MS = std::max<std::int64_t>(1, msSince(t0));
      out[i].OK = true;
      c->Close();
    } else {
      out[i].Error = c.error().Message();
    }
    --open;
    if (done) done(i, out[i]);
  });
  if (peak) *peak = most.load();
  return out;
}

// ---- the temporary core ----

base::Result<std::vector<int>> KernelPorts(std::size_t n) {
  // Every socket stays bound until all ports are known, so no port comes twice.
  std::vector<int> fds, ports;
  // The first failure stops the loop; no partial port list is returned.
  Error err;
  for (std::size_t i = 0; i < n && !err; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = base::Errorf("socket: %w", base::ErrnoError(errno));
      break;
    }
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      err = base::Errorf("bind 127.0.0.1:0: %w", base::ErrnoError(errno));
    else
      ports.push_back(ntohs(a.sin_port));
  }
  // Every socket is closed on both paths, so the returned ports are no longer held when the core
  // binds them.
  for (int fd : fds) ::close(fd);
  if (err) return err;
  return ports;
}

core::Config DelayConfig(const std::vector<config::Profile>& profiles, const std::vector<int>& ports,
                         const config::Settings& s, const core::Capabilities& caps, std::vector<std::string>& errors) {
  core::Config c;
  c.Log = core::LogConfig{s.LogLevel.empty() ? "warning" : s.LogLevel, "none", ""};
  // An unprobed core is assumed to support every feature.
  const core::Capabilities effective = caps.Probed ? caps : core::AllFeatures();
  core::RoutingConfig routing;
  routing.DomainStrategy = "AsIs";
  errors.assign(profiles.size(), "");
  // Inbound, outbound and rule tags keep the profile's index k even when earlier profiles were
  // skipped, so inbounds can be fewer than profiles while ports[k] still matches profile k.
  for (std::size_t k = 0; k < profiles.size() && k < ports.size(); ++k) {
    const config::Profile& p = profiles[k];
    if (Error e = p.Validate()) {
      errors[k] = e.Message();
      continue;
    }
    const std::string tag = "probe-" + std::to_string(k);
    auto out = core::buildProxyOutbound(p, tag, s.MarkValue(), effective, core::Resolver());
    if (!out) {
      errors[k] = out.error().Message();
      continue;
    }
    core::Inbound in;
    in.Tag = "probe-in-" + std::to_string(k);
    in.Listen = "127.0.0.1";
    in.Port = ports[k];
    in.Protocol = "socks";
    in.Settings = {{"auth", "noauth"}, {"udp", false}};
    c.Inbounds.push_back(std::move(in));
    c.Outbounds.push_back(std::move(*out));
    core::Rule r;
    r.Type = "field";
    r.InboundTag = {"probe-in-" + std::to_string(k)};
    r.OutboundTag = tag;
    routing.Rules.push_back(std::move(r));
  }
  c.Routing = std::move(routing);
  return c;
}

// One deadline covers the whole exchange: the SOCKS dial is bounded by limit and the rest by the
// deadline set right after.
Error ProbeThrough(const std::string& socksAddr, const ProbeTarget& target, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto c = diag::socksDial(socksAddr, target.HostPort(), limit);
  if (!c) return c.error();
  c->SetDeadline(deadline);
  // For https a finished TLS handshake is the whole answer; no request is sent.
  if (target.TLS) return diag::ClientHandshake(*c, target.Host).error();
  std::string req = "GET " + target.Path + " HTTP/1.1\r\nHost: " + target.HostPort() +
                    "\r\nUser-Agent: dorv\r\nConnection: close\r\n\r\n";
  if (Error e = c->WriteAll(req)) return e;
  char buf[16];
  std::size_t got = 0;
  // ReadSome may return fewer bytes than asked, so reads repeat until five have arrived. Any
  // status passes: "HTTP/1.1 404" counts as reached.
  while (got < 5) {
    auto n = c->ReadSome(buf + got, 5 - got);
    if (!n) return n.error();
    got += *n;
  }
  if (std::string_view(buf, 5) != "HTTP/") return Error::New("the probe address answered something other than HTTP");
  return Error();
}

// ---- the whole run ----

LatencyTest::LatencyTest(LatencyOptions opts) : opts_(std::move(opts)) {
  // Empty seams get the real probe and the wall clock, so Run can call both unchecked.
  if (!opts_.Probe) opts_.Probe = [](const std::string& program) { return core::Probe(program); };
  if (!opts_.Now) opts_.Now = [] { return base::NowRFC3339(); };
}

std::optional<LatencyReport> LatencyTest::Last() const {
  base::MutexLock l(mu_);
  return last_;
}

std::optional<LatencyReport> LatencyTest::Progress() const {
  base::MutexLock l(mu_);
  return progress_;
}

// Ignored when no run is in progress or k is out of range, so a late result after the run ended
// changes nothing.
void LatencyTest::note(std::size_t k, const std::function<void(ServerLatency&)>& set) {
  base::MutexLock l(mu_);
  if (progress_ && k < progress_->Servers.size()) set(progress_->Servers[k]);
}

namespace {

// Builds, writes and starts the temporary core, then waits until it listens.
// sc receives what has to be removed again; ports[k] is 0 for a profile without an
// inbound (its reason in errors[k]).
Error startScratchCore(const config::Data& d, const LatencyOptions& opts, scratch& sc, std::vector<int>& ports,
                       std::vector<std::string>& errors, LatencyTimings& tm) {
  const config::Settings& s = d.Settings;
  const auto t0 = Clock::now();
  const core::Capabilities caps = opts.Probe(s.XrayBin);
  auto picked = KernelPorts(d.Profiles.size());
  if (!picked) return fail(fault::kStepCore, "latency.ports", picked.error()).withHint("hint.latency_retry");
  ports = *picked;
  core::Config cfg = DelayConfig(d.Profiles, ports, s, caps, errors);
  // A profile that got no inbound gets port 0, which Run reports with errors[k] instead of
  // probing.
  for (std::size_t k = 0; k < ports.size(); ++k)
    if (!errors[k].empty()) ports[k] = 0;
  // With no usable profile at all no core is started; this counts as success and every server's
  // delay error comes from errors.
  if (cfg.Inbounds.empty()) {
    tm.PrepareMS = msSince(t0);
    return Error();
  }
  auto dir = makeScratchDir(s.RunDir);
  if (!dir) return fail(fault::kStepConfig, "latency.rundir", s.RunDir, dir.error()).withHint("hint.latency_rundir");
  sc.dir = *dir;
  std::string text;
  try {
    text = core::Render(cfg);
  } catch (const std::exception& ex) {
    return fail(fault::kStepConfig, "config.render", Error::New(ex.what()));
  }
  const std::string path = base::PathJoin(sc.dir, "xray.json");
  // Mode 0600: the file carries the profiles' outbound settings.
  if (Error e = base::WriteFileAtomic(path, text, 0600, ".xray-")) return fail(fault::kStepConfig, "config.write", e);
  tm.PrepareMS = msSince(t0);

  const auto t1 = Clock::now();
  sc.proc = std::make_unique<core::Process>();
  core::Process& proc = *sc.proc;
  proc.Name = "xray";
  proc.Path = s.XrayBin;
  proc.Args = {"run", "-c", path};
  proc.Env = opts.CoreEnv;
  proc.Dir = sc.dir;
  // One run lasts seconds; a core that dies is reported, not restarted over and over.
  proc.MinRestartDelay = std::chrono::minutes(10);
  proc.MaxRestartDelay = std::chrono::minutes(10);
  proc.TermGrace = opts.CoreTermGrace;
  if (Error e = proc.Start())
    return fail(fault::kStepCore, "latency.core_start", s.XrayBin, e).withHint("hint.install_xray");
  // The last inbound opens last, or at least not before the core reads its file.
  int lastPort = cfg.Inbounds.back().Port;
  const std::string addr = "127.0.0.1:" + std::to_string(lastPort);
  const auto deadline = Clock::now() + opts.CoreWait;
  Error lastErr;
  for (;;) {
    // Checked before each dial, so a core that crashes fails at once with its last 15 lines
    // instead of waiting out CoreWait.
    if (proc.Exits() > 0)
      return fail(fault::kStepCore, "latency.core_exited")
          .from(fault::kSourceXray)
          .withLines(proc.RecentOutput(15))
          .withHint("hint.latency_core_lines");
    // Each dial may take up to 1 s, then 20 ms pass before the next; with CoreWait 10000 the error
    // reads "10000ms".
    auto c = diag::DialTCP(addr, std::chrono::seconds(1));
    if (c) break;
    lastErr = c.error();
    if (Clock::now() >= deadline) {
      auto e =
          fail(fault::kStepCore, "latency.core_not_listening", lastPort, base::Sprintf("%dms", opts.CoreWait.count()))
              .from(fault::kSourceXray)
              .withHint("hint.core_no_port");
      // The last dial error becomes the detail only when the core printed nothing.
      auto lines = proc.RecentOutput(15);
      if (lines.empty())
        e.withDetail(lastErr.Message());
      else
        e.withLines(lines);
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tm.CoreStartMS = msSince(t1);
  return Error();
}

}  // namespace

base::Result<LatencyReport> LatencyTest::Run(const LatencyRequest& req) {
  const config::Data& d = req.Data;
  LatencyReport rep;
  // A requested probe is trimmed; an empty one falls back to ProbeFor.
  rep.Probe = req.Probe.empty() ? ProbeFor(d) : base::Trim(req.Probe);
  std::vector<std::string> endpoints;
  // One entry per profile, in profile order; endpoints stays parallel to it, so index k means the
  // same server everywhere.
  rep.Servers = std::vector<ServerLatency>();
  for (const auto& p : d.Profiles) {
    ServerLatency sl;
    sl.ID = p.ID;
    sl.Name = p.Label();
    sl.Endpoint = p.Endpoint();
    rep.Servers.push_back(std::move(sl));
    endpoints.push_back(p.Endpoint());
  }

  // Running and the progress report change together, so a reader never sees a run
  // under way without its progress.
  {
    base::MutexLock l(mu_);
    // A second run while one is under way fails at once with latency.busy.
    if (running_) return fail(fault::kStepCore, "latency.busy").withHint("hint.latency_wait").Err();
    running_ = true;
    progress_ = rep;
  }
  // Clears progress and running_ on every way out, including the probe parse failure below.
  struct release {
    LatencyTest& t;
    ~release() {
      base::MutexLock l(t.mu_);
      t.progress_.reset();
      t.running_ = false;
    }
  } done{*this};

  auto target = ParseProbe(rep.Probe);
  if (!target)
    return fail(fault::kStepConfig, "latency.probe", rep.Probe, target.error()).withHint("hint.latency_probe").Err();
  rep.TakenAt = opts_.Now();
  {
    base::MutexLock l(mu_);
    progress_->TakenAt = rep.TakenAt;
  }
  const auto t0 = Clock::now();

  // The bare connects run while the core starts; the core opens nothing outward
  // until the delays are taken, so the two do not disturb each other.
  std::vector<TCPResult> tcp;
  {
    // The task writes only tcp and Timings.TCPMS, while startScratchCore writes the other timing
    // fields; both are read only after the join.
    std::jthread tcpTask([&] {
      const auto ts = Clock::now();
      // The router's own connections go through the tunnel when proxy_router is on;
      // the mark keeps these out of it, so they time the server and not the core.
      const std::int64_t mark = d.Settings.ProxyRouter ? d.Settings.MarkValue() : 0;
      tcp = MeasureTCP(endpoints, opts_.Concurrency, opts_.TCPLimit, mark, nullptr,
                       [this](std::size_t i, const TCPResult& r) {
                         note(i, [&r](ServerLatency& sl) {
                           sl.TCPMS = r.MS;
                           sl.TCPOK = r.OK;
                           sl.TCPError = r.Error;
                         });
                       });
      rep.Timings.TCPMS = msSince(ts);
    });
    scratch sc;
    std::vector<int> ports;
    std::vector<std::string> errors;
    Error coreErr = startScratchCore(d, opts_, sc, ports, errors, rep.Timings);
    tcpTask.join();
    // A core failure gives every server the same delay error and sets DelayFailure; the TCP
    // results are still kept.
    if (coreErr) {
      rep.DelayFailure = FailureOf(coreErr);
      for (std::size_t k = 0; k < rep.Servers.size(); ++k) {
        rep.Servers[k].DelayError = coreErr.Message();
        note(k, [&](ServerLatency& sl) { sl.DelayError = coreErr.Message(); });
      }
    } else {
      const auto tm = Clock::now();
      // Each task writes only rep.Servers[k], then mirrors it into progress_ under mu_.
      forEachBounded(rep.Servers.size(), opts_.Concurrency, [&](std::size_t k) {
        ServerLatency& sl = rep.Servers[k];
        // DelayConfig's reason when there is one; otherwise the fallback text.
        if (k >= ports.size() || ports[k] == 0) {
          sl.DelayError = k < errors.size() ? errors[k] : std::string("no port for this server");
        } else {
          const auto ts = Clock::now();
          Error e = ProbeThrough("127.0.0.1:" + std::to_string(ports[k]), *target, opts_.DelayLimit);
          if (e) {
            sl.DelayError = e.Message();
          } else {
            sl.DelayMS = std::max<std::int64_t>(1, msSince(ts));
            sl.DelayOK = true;
          }
        }
        note(k, [&sl](ServerLatency& p) {
          p.DelayMS = sl.DelayMS;
          p.DelayOK = sl.DelayOK;
          p.DelayError = sl.DelayError;
        });
      });
      rep.Timings.MeasureMS = msSince(tm);
    }
    const auto tc = Clock::now();
    // Cleanup runs before the report is stored, so a finished run has already stopped its core and
    // removed its directory.
    sc.clear();
    rep.Timings.CleanupMS = msSince(tc);
  }
  // note() filled only progress_; the TCP results reach rep only here, after the join.
  for (std::size_t k = 0; k < tcp.size() && k < rep.Servers.size(); ++k) {
    rep.Servers[k].TCPMS = tcp[k].MS;
    rep.Servers[k].TCPOK = tcp[k].OK;
    rep.Servers[k].TCPError = tcp[k].Error;
  }
  rep.Timings.TotalMS = msSince(t0);
  // last_ is set and progress_ cleared under one lock, so a reader sees either the progress or the
  // finished report. l is destroyed before done, so release can take mu_ again without
  // deadlocking.
  base::MutexLock l(mu_);
  last_ = rep;
  progress_.reset();
  return rep;
}

}  // namespace dorv::engine
