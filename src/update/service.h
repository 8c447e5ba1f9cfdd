// The update service that the engine carries: the state of the last check, the
// background watcher (first check two minutes after start, then once a day) and the
// installation, which downloads and verifies a release and hands it to an installer
// that runs on its own, outliving the daemon it replaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/thread_annotations.h"
#include "config/backend.h"
#include "fault/log.h"
#include "update/context.h"
#include "update/release.h"
#include "update/signed.h"

namespace dorv::update {

inline constexpr const char* kUpdateLog = "/tmp/dorv-update.log";
inline constexpr const char* kInstallerName = "dorv-install-armv7";
inline constexpr std::chrono::milliseconds kFirstCheck{120 * 1000};
inline constexpr std::chrono::milliseconds kCheckEvery{24 * 3600 * 1000};
inline constexpr std::chrono::milliseconds kCheckLimit{30 * 1000};
inline constexpr std::chrono::milliseconds kInstallLimit{15 * 60 * 1000};

// The update state as reported.
struct UpdateInfo {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Installable = false;
  std::string Notes;
  std::string URL;
  std::string AssetName;
  std::int64_t Size = 0;
  std::string CheckedAt;
  std::string CheckError;
  std::string ErrorCode;
  base::List<std::string> ErrorArgs;
  bool Installing = false;
  std::string LogPath;
  static const base::JsonTable<UpdateInfo>& Table();
};

// The build's signed release source: its trusted key and base address, when both are
// there and the key is valid.
std::optional<Source> BuildSignedSource();

// Waits for d; false when stop was raised first (at once, whatever is left of d).
using WaitFunc = std::function<bool(std::stop_token, std::chrono::milliseconds)>;
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

struct ServiceOptions {
  config::Backend* backend = nullptr;
  fault::LogRing* ring = nullptr;
  std::string prefix;  // the platform's install prefix ("" on plain Linux)
  std::function<std::optional<Source>()> signedSource = BuildSignedSource;
  std::string apiBase = ReleaseAPIBase();
  std::string defaultRepo;  // "" means the build's
  std::string logPath = kUpdateLog;
  base::Runner* runner = nullptr;  // for tar; nullptr: the default runner
  WaitFunc wait = SleepFor;        // the watcher's waits
};

// Threads: any thread may call. mu_ guards the last check's result and the
// installing flag and is never held across network traffic; threadsMu_ guards the
// watcher and the installer reapers. CheckUpdate and InstallUpdate block on the
// network (bounded by their contexts); the destructor joins the watcher.
class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();  // ends the watcher at once
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  UpdateInfo Update() const;
  // Checks now; the result is stored and returned as Update() gives it.
  UpdateInfo CheckUpdate(const Context& ctx);
  // Starts the background watcher, which ends when stop (the engine's stop signal)
  // or also (the daemon's) is raised, or the service goes. A second call does nothing.
  void WatchUpdates(std::stop_token stop, std::stop_token also = {});
  // Downloads, verifies and starts the installer; an error when that failed or an
  // installation is already running.
  base::Error InstallUpdate();
  const std::string& LogPath() const { return opts_.logPath; }

 private:
  void checkReleasePage(const Context& ctx, UpdateInfo& info);
  void checkSigned(const Context& ctx, const Source& src, UpdateInfo& info);
  std::string repository();
  base::Error installFromReleasePage(const Context& ctx);
  base::Error installSigned(const Context& ctx, const Source& src);
  base::Result<std::string> clearUpdateDir();
  base::Error startInstaller(const std::string& command, const std::string& dir, const std::string& version);
  void watch(std::stop_token stop);
  void info(const std::string& msg);

  ServiceOptions opts_;
  mutable base::Mutex mu_;
  UpdateInfo state_ GUARDED_BY(mu_);
  bool installing_ GUARDED_BY(mu_) = false;
  std::stop_source stop_;
  base::Mutex threadsMu_;
  std::list<std::jthread> reapers_ GUARDED_BY(threadsMu_);  // one per started installer
  std::jthread watcher_ GUARDED_BY(threadsMu_);
};

// The text in single quotes for sh.
std::string ShellQuote(std::string_view s);

// Starts program with args in a session of its own, working directory dir, standard
// input, output and error on /dev/null, every signal at its default and none blocked.
base::Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir);

}  // namespace dorv::update
