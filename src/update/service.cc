/*
 * Checks for newer releases and installs them, choosing per call between a signed source (when
 * opts_.signedSource yields one) and the public release page. CheckUpdate fills a fresh UpdateInfo
 * through checkSigned or checkReleasePage without holding mu_, then swaps it into state_ under
 * mu_. InstallUpdate claims installing_ under mu_, runs installSigned or installFromReleasePage,
 * and each of these ends in startInstaller, which spawns a detached shell and adds a reaper thread
 * under threadsMu_. The watcher thread, the reapers and InstallUpdate's context all stop through
 * the one stop_ source, which the destructor raises.
 */
#include "update/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/build_info.h"
#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fault/step.h"
#include "platform/platform.h"
#include "update/archive.h"

// The daemon's own environment, handed unchanged to the spawned installer by posix_spawnp.
extern char** environ;

namespace dorv::update {
namespace {

using base::Error;
using fault::TagArgs;
using fault::Tagf;

// Message, code and arguments of a failure, into the state.
void setFailure(UpdateInfo& info, const Error& err) {
  info.CheckError = err.Message();
  // Code and arguments are cleared first, so an untagged failure does not keep the code of an
  // earlier tagged one.
  info.ErrorCode.clear();
  info.ErrorArgs.SetNull();
  if (const auto* t = base::As<base::Tagged>(err)) {
    info.ErrorCode = t->code;
    if (!t->args.empty()) info.ErrorArgs = t->args;
  }
}

void notInstallable(UpdateInfo& info) {
  setFailure(info, Tagf("update.not_installable", TagArgs{info.Latest, kArch},
                        "%s is out, but it has no verifiable bundle for %s, so it cannot be installed from here",
                        info.Latest, kArch));
}

// A manifest failure that is NotSigned becomes update.not_signed, naming the base address; any
// other failure becomes update.unreachable, wrapping the original error with %w.
base::Result<Manifest> fetchManifest(const Context& ctx, const Source& src) {
  base::Result<Manifest> m = src.Manifest(ctx);
  if (m.ok()) return m;
  Error err = m.error();
  if (base::Is(err, NotSigned()))
    return Tagf("update.not_signed", TagArgs{src.Base}, "the release at %s is not signed by the key this device trusts",
                src.Base);
  return Tagf("update.unreachable", TagArgs{err.Message()}, "could not reach the release page: %w", err);
}

std::string tempDir() {
  // A TMPDIR that is set but empty also gives /tmp.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Error pathError(const char* format, const std::string& path, const std::error_code& ec) {
  // The error_code's message is turned into an Error so that the %w in format has an error to
  // wrap.
  return base::Errorf(format, path, Error::New(ec.message()));
}

}  // namespace

const base::JsonTable<UpdateInfo>& UpdateInfo::Table() {
  using U = UpdateInfo;
  using base::Omit;
  // Built once, on first use, through a function-local static. Fields marked Omit::Empty are left
  // out when empty; current, available, installable and installing are always written.
  static const auto t = base::JsonTable<U>("UpdateInfo")
                            .Add("current", &U::Current)
                            .Add("latest", &U::Latest, Omit::Empty)
                            .Add("available", &U::Available)
                            .Add("installable", &U::Installable)
                            .Add("notes", &U::Notes, Omit::Empty)
                            .Add("url", &U::URL, Omit::Empty)
                            .Add("asset_name", &U::AssetName, Omit::Empty)
                            .Add("size", &U::Size, Omit::Empty)
                            .Add("checked_at", &U::CheckedAt, Omit::Empty)
                            .Add("check_error", &U::CheckError, Omit::Empty)
                            .Add("error_code", &U::ErrorCode, Omit::Empty)
                            .Add("error_args", &U::ErrorArgs, Omit::Empty)
                            .Add("installing", &U::Installing)
                            .Add("log_path", &U::LogPath, Omit::Empty);
  return t;
}

std::optional<Source> BuildSignedSource() {
  base::Result<std::string> key = Trusted();
  std::string base = base::Trim(build::kReleaseBase);
  // Without a trusted key or a release base address (after trimming), there is no signed source,
  // and the caller falls back to the release page.
  if (!key.ok() || base.empty()) return std::nullopt;
  Source s;
  s.Base = base;
  s.Trust = *key;
  return s;
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends only on timeout or stop; the stop_token overload
  // wakes at once on request_stop and returns at once when stop was already raised.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen); for example it's gives
  // 'it'\''s', and "" gives ''.
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

base::Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argvText, so argvText must live until posix_spawnp has
  // returned.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // POSIX_SPAWN_SETSID gives the child its own session; the mask and default flags are needed, or
  // the two attributes set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Must come after the open of fd 1: it makes fd 2 a copy of fd 1, so standard error also goes to
  // /dev/null.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return base::ErrnoError(rc);
  return pid;
}

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {
  // Empty or null options get the build's repository, the default runner and SleepFor.
  if (opts_.defaultRepo.empty()) opts_.defaultRepo = build::kReleaseRepo;
  if (!opts_.runner) opts_.runner = &base::DefaultRunner();
  if (!opts_.wait) opts_.wait = SleepFor;
}

Service::~Service() {
  stop_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  // Destroying a jthread requests its stop and joins it; each reaper returns from its SleepFor at
  // once.
  base::MutexLock lk(threadsMu_);
  reapers_.clear();  // each ends at its next look (the installer itself lives on)
}

void Service::info(const std::string& msg) {
  if (opts_.ring) opts_.ring->Info(msg);
}

UpdateInfo Service::Update() const {
  base::MutexLock lk(mu_);
  // Current is read anew on every call; LogPath is shown only while an installation is running.
  UpdateInfo u = state_;
  u.Current = platform::RunningVersion();
  u.Installing = installing_;
  u.LogPath = installing_ ? opts_.logPath : "";
  return u;
}

std::string Service::repository() {
  if (opts_.backend) {
    base::Result<config::Data> d = opts_.backend->Load();
    if (d.ok()) {
      // A backend that fails to load, or an empty UpdateRepo setting, falls back to defaultRepo.
      std::string repo = base::Trim(d->Settings.UpdateRepo);
      if (!repo.empty()) return repo;
    }
  }
  return opts_.defaultRepo;
}

void Service::checkReleasePage(const Context& ctx, UpdateInfo& info) {
  base::Result<Release> rel = ReleasePage(opts_.apiBase).Latest(ctx, repository());
  // On failure only the error fields are set; Latest stays empty and Available false.
  if (!rel.ok()) return setFailure(info, rel.error());
  info.Latest = rel->Version;
  info.Notes = rel->Notes;
  info.URL = rel->URL;
  info.AssetName = rel->AssetName;
  info.Size = rel->Size;
  info.Available = Newer(rel->Version, info.Current);
  info.Installable = rel->Installable();
  // An available but uninstallable release is reported as a failure while the release fields stay
  // filled in.
  if (info.Available && !info.Installable) notInstallable(info);
}

void Service::checkSigned(const Context& ctx, const Source& src, UpdateInfo& info) {
  base::Result<Manifest> m = fetchManifest(ctx, src);
  if (!m.ok()) return setFailure(info, m.error());
  info.Latest = m->Version;
  info.URL = src.Base;
  info.Available = Newer(m->Version, info.Current);
  const File* bundle = m->Find(kBundleName);
  // Installable needs both the bundle and the installer in the manifest; Size and AssetName come
  // from the bundle alone.
  info.Installable = bundle && m->Find(kInstallerName);
  if (bundle) {
    info.AssetName = bundle->Name;
    info.Size = bundle->Size;
  }
  if (info.Available && !info.Installable) notInstallable(info);
}

UpdateInfo Service::CheckUpdate(const Context& ctx) {
  // A fresh state, so nothing from an earlier check carries over; mu_ is taken only to store it
  // after the network work.
  UpdateInfo fresh;
  fresh.Current = platform::RunningVersion();
  fresh.CheckedAt = base::NowRFC3339();
  if (std::optional<Source> src = opts_.signedSource ? opts_.signedSource() : std::nullopt)
    checkSigned(ctx, *src, fresh);
  else
    checkReleasePage(ctx, fresh);
  {
    base::MutexLock lk(mu_);
    state_ = fresh;
  }
  if (fresh.Available)
    info(base::Sprintf("a newer version is available: %s (running %s)", fresh.Latest, fresh.Current));
  // Update() rather than fresh, so Installing and LogPath are overlaid as for any other reader.
  return Update();
}

void Service::WatchUpdates(std::stop_token stop, std::stop_token also) {
  base::MutexLock lk(threadsMu_);
  // A joinable watcher means one was started already, so a second call does nothing.
  if (watcher_.joinable()) return;
  watcher_ = std::jthread([this, stop, also](std::stop_token own) {
    // Either stop signal or the service's end stops the watcher.
    std::stop_callback fromEngine(stop, [this] { stop_.request_stop(); });
    // Each callback forwards to the service's own stop_, so watch sees one token; raising stop or
    // also also stops stop_, the source InstallUpdate's contexts are made from.
    std::stop_callback fromDaemon(also, [this] { stop_.request_stop(); });
    std::stop_callback fromThread(own, [this] { stop_.request_stop(); });
    watch(stop_.get_token());
  });
}

void Service::watch(std::stop_token stop) {
  // The token is asked as well, so that a wait which ends early on stop without
  // saying so cannot turn the loop into a busy one.
  auto wait = [&](std::chrono::milliseconds d) { return opts_.wait(stop, d) && !stop.stop_requested(); };
  // The first check comes after kFirstCheck (two minutes), later ones every kCheckEvery; with no
  // backend, or UpdateCheck off, the loop only waits.
  if (!wait(kFirstCheck)) return;
  for (;;) {
    if (opts_.backend) {
      base::Result<config::Data> d = opts_.backend->Load();
      // A failed check is kept in the state only.
      if (d.ok() && d->Settings.UpdateCheck) CheckUpdate(Context{stop}.WithTimeout(kCheckLimit));
    }
    if (!wait(kCheckEvery)) return;
  }
}

Error Service::InstallUpdate() {
  Context ctx = Context{stop_.get_token()}.WithTimeout(kInstallLimit);
  {
    base::MutexLock lk(mu_);
    if (installing_) return base::Errorf("an update is already being installed; see %s", opts_.logPath);
    // Claimed before any network traffic, so a concurrent second call gets the error above while
    // mu_ is free during the download.
    installing_ = true;
  }
  std::optional<Source> src = opts_.signedSource ? opts_.signedSource() : std::nullopt;
  Error err = src ? installSigned(ctx, *src) : installFromReleasePage(ctx);
  if (!err) return Error();  // the installer replaces and restarts the daemon; installing stays set
  {
    base::MutexLock lk(mu_);
    installing_ = false;
    setFailure(state_, err);
  }
  // Recorded under the config step as update.failed, besides being kept in state_.
  if (opts_.ring) fault::record(*opts_.ring, fault::fail(fault::kStepConfig, "update.failed", err));
  return err;
}

Error Service::installFromReleasePage(const Context& ctx) {
  ReleasePage page(opts_.apiBase);
  // Order: latest release, newer than the running version, installable, a fresh work directory, a
  // checked download, an archive check, tar, then the package directory and install.sh.
  base::Result<Release> rel = page.Latest(ctx, repository());
  if (!rel.ok()) return rel.error();
  std::string running = platform::RunningVersion();
  if (!Newer(rel->Version, running)) return base::Errorf("%s is already the newest version", running);
  if (!rel->Installable()) return base::Errorf("release %s carries no verifiable bundle for %s", rel->Version, kArch);

  // A fixed name in a shared directory: made afresh by us, so nobody else's
  // directory or link there can receive the download.
  std::string work = base::PathJoin(tempDir(), "dorv-update");
  std::error_code ec;
  // A missing path is no error for remove_all; mkdir (not MkdirAll) then fails with EEXIST if
  // anything took the name in between.
  std::filesystem::remove_all(work, ec);
  if (ec) return pathError("clear %s: %w", work, ec);
  if (::mkdir(work.c_str(), 0700) != 0) return base::Errorf("create %s: %w", work, base::ErrnoError(errno));

  info(base::Sprintf("downloading %s (%s)", rel->Version, kBundleName));
  base::Result<std::string> bundle = page.Fetch(ctx, *rel, work);
  if (!bundle.ok()) return bundle.error();
  std::string unpacked = base::PathJoin(work, "unpacked");
  if (Error e = base::MkdirAll(unpacked, 0700)) return e;
  // Verified, but still looked into before tar writes anything.
  if (Error e = CheckArchive(*bundle)) return e;

  base::ExecRequest req;
  req.program = "tar";
  req.args = {"xzf", *bundle, "-C", unpacked};
  base::Result<base::ExecResult> res = opts_.runner->Exec(req);
  // Either the runner could not run tar or tar exited nonzero; tar's output is added only when it
  // ran.
  Error tarErr = res.ok() ? base::ExitError(*res) : res.error();
  if (tarErr)
    return base::Errorf("could not unpack the bundle: %v: %s", tarErr, res.ok() ? base::Trim(res->combined) : "");

  std::vector<std::string> names;
  // On an iteration error no names are collected, which ends in the "no package directory" error.
  for (const auto& e : std::filesystem::directory_iterator(unpacked, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::string pkg;
  for (const std::string& n : names) {
    struct stat st {};
    std::string p = base::PathJoin(unpacked, n);
    // Names are sorted, so the first directory in byte order is taken; lstat means a link to a
    // directory does not count.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      pkg = p;
      break;
    }
  }
  if (pkg.empty()) return Error::New("the bundle has no package directory in it");
  struct stat st {};
  if (::lstat(base::PathJoin(pkg, "install.sh").c_str(), &st) != 0) return Error::New("the bundle has no install.sh");
  // For example, with the default log and package path /tmp/dorv-update/unpacked/pkg the command
  // is cd '/tmp/dorv-update/unpacked/pkg' && sh install.sh >>'/tmp/dorv-update.log' 2>&1.
  return startInstaller("cd " + ShellQuote(pkg) + " && sh install.sh >>" + ShellQuote(opts_.logPath) + " 2>&1", pkg,
                        rel->Version);
}

base::Result<std::string> Service::clearUpdateDir() {
  if (opts_.prefix.empty()) {
    std::string tmpl = base::PathJoin(tempDir(), "dorv-update-XXXXXX");
    // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory with mode 0700, so
    // tmpl is then the new unique path.
    if (!::mkdtemp(tmpl.data())) return base::Errorf("create %s: %w", tmpl, base::ErrnoError(errno));
    return tmpl;
  }
  std::string dir = base::PathJoin(opts_.prefix, ".update");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return pathError("clear %s: %w", dir, ec);
  if (Error e = base::MkdirAll(dir, 0700))
    return base::Errorf("create %s: %w", dir, base::ErrnoOf(e) ? base::ErrnoError(base::ErrnoOf(e)) : e);
  return dir;
}

Error Service::installSigned(const Context& ctx, const Source& src) {
  base::Result<Manifest> m = fetchManifest(ctx, src);
  if (!m.ok()) return m.error();
  std::string running = platform::RunningVersion();
  Decision d = Decide(running, m->Version, false);
  // Only the install and upgrade decisions go on; any other decision gives its Reason, or the
  // "newest version" message when it has none.
  if (d.Action != "install" && d.Action != "upgrade")
    return d.Reason.empty() ? base::Errorf("%s is already the newest version", running) : Error::New(d.Reason);
  const File* installer = m->Find(kInstallerName);
  if (!installer)
    return Tagf("update.no_installer", TagArgs{kInstallerName},
                "this release has no %s, so it cannot be installed on this device", kInstallerName);
  const File* bundle = m->Find(kBundleName);
  if (!bundle) return Tagf("update.no_bundle", TagArgs{kArch}, "this release has no bundle for %s", kArch);

  base::Result<std::string> dir = clearUpdateDir();
  if (!dir.ok()) return dir.error();
  // Checked only when Free gives a figure; the need is both files together, e.g. a 2 MB installer
  // and a 30 MB bundle need 32 MB.
  if (std::optional<std::int64_t> free = Free(*dir)) {
    if (Error e = CheckSpace(*dir, *free, installer->Size + bundle->Size))
      return Tagf("update.no_room", TagArgs{m->Version, e.Message()}, "%s cannot be installed: %w", m->Version, e);
  }
  info(base::Sprintf("downloading %s (%s)", m->Version, kInstallerName));
  base::Result<std::string> path = src.Download(ctx, *m, kInstallerName, *dir);
  if (!path.ok()) return path.error();
  // The installer is run directly as the command, so it must be executable.
  if (::chmod(path->c_str(), 0755) != 0) return base::Errorf("make %s executable: %w", *path, base::ErrnoError(errno));
  return startInstaller(
      ShellQuote(*path) + " -base " + ShellQuote(src.Base) + " >>" + ShellQuote(opts_.logPath) + " 2>&1", *dir,
      m->Version);
}

Error Service::startInstaller(const std::string& command, const std::string& dir, const std::string& version) {
  std::string head =
      base::Sprintf("dorv update %s -> %s, %s\n", platform::RunningVersion(), version, base::NowRFC3339());
  // Replaced rather than truncated, so a link put at that name is not followed.
  if (Error e = base::WriteFileAtomic(opts_.logPath, head, 0644, ".dorv-update-"))
    if (opts_.ring) opts_.ring->Warnf("could not open the update log: %v", e);
  // trap '' sets HUP, INT and TERM to ignored, and ignored signals stay ignored across exec, so
  // the installer and its children survive the daemon being stopped.
  base::Result<pid_t> pid = SpawnDetached("sh", {"-c", "trap '' HUP INT TERM; " + command}, dir);
  if (!pid.ok()) return base::Errorf("could not start the installer: %w", pid.error());
  {
    // Collects the installer's exit so that it does not stay a zombie; gives up
    // when the service ends, as the installer outlives the daemon.
    base::MutexLock lk(threadsMu_);
    reapers_.emplace_back([p = *pid](std::stop_token st) {
      for (;;) {
        int status = 0;
        pid_t r = ::waitpid(p, &status, WNOHANG);
        // r == 0 means still running; the loop ends once the child is reaped, or on a waitpid
        // error other than EINTR, such as ECHILD.
        if (r == p || (r < 0 && errno != EINTR)) return;
        if (!SleepFor(st, std::chrono::milliseconds(500))) return;
      }
    });
  }
  info(base::Sprintf("installing %s; the service will restart. Progress: %s", version, opts_.logPath));
  return Error();
}

}  // namespace dorv::update
