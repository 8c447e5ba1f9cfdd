// The daemon's in-memory log: a fixed ring of recent lines from the daemon and its
// child programs, a short journal of failures in which back-to-back repeats are
// counted instead of stored again, and the most recent failure. Warnings and errors
// also go to the system log.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/ring.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "fault/syslog.h"

namespace dorv::fault {

// The constants below are the values the daemon produces; any other text is carried
// through unchanged.
struct Level : base::TextEnum<Level> {
  using TextEnum::TextEnum;
  // debug 0, info 1, warning 2, error 3, anything else 1.
  int Rank() const;
  bool AtLeast(const Level& other) const { return Rank() >= other.Rank(); }
};
struct Source : base::TextEnum<Source> {
  using TextEnum::TextEnum;
};
struct Step : base::TextEnum<Step> {
  using TextEnum::TextEnum;
};

inline const Level kDebug{"debug"}, kInfo{"info"}, kWarning{"warning"}, kError{"error"};
inline const Source kSourceDorv{"dorv"}, kSourceXray{"xray"}, kSourceTunnel{"tunnel"};
inline const Step kStepConfig{"config"}, kStepCore{"core"}, kStepTunnel{"tunnel"}, kStepFirewall{"firewall"},
    kStepDNS{"dns"}, kStepTeardown{"teardown"}, kStepDetect{"detect"};

// One log line.
struct LogEntry {
  std::string Time;  // RFC 3339, local offset; empty marks an unused slot
  fault::Level Level;
  fault::Source Source;
  fault::Step Step;
  std::string Message;
  static const base::JsonTable<LogEntry>& Table();
};

// One failure in the journal.
struct ErrorEntry {
  std::string Time;  // when it last happened
  fault::Source Source;
  fault::Step Step;
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string Code;
  base::List<std::string> Args;
  std::string HintCode;
  base::List<std::string> HintArgs;
  int Repeats = 0;  // how many more times it happened right after the first
  static const base::JsonTable<ErrorEntry>& Table();
};

// One failure as LogRing::Fail files it: where it happened, the error, the failing
// program's own words and what the user can do. Written with designated initializers,
// leaving out what does not apply:
//   ring.Fail({.Source = kSourceXray, .Step = kStepCore, .Err = err, .Detail = lines});
struct Failure {
  fault::Source Source = kSourceDorv;
  fault::Step Step{};
  base::Error Err{};
  std::string Detail{};  // trailing line ends are dropped
  std::string Hint{};
  std::string Code{};  // the failure's code and its arguments
  std::vector<std::string> Args{};
  std::string HintCode{};  // the hint's code and its arguments
  std::vector<std::string> HintArgs{};
};

// The most recent failure, as the status and log answers show it.
struct LastError {
  std::string Time;
  fault::Step Step;
  std::string Message;
  std::string Hint;
  std::string Code;
  base::List<std::string> Args;
  std::string HintCode;
  base::List<std::string> HintArgs;
  static const base::JsonTable<LastError>& Table();
};

// The level filter of the API and the client: trimmed, case-folded; "warn" and
// "information" are accepted spellings. Unrecognised text gives (info, false).
std::pair<Level, bool> ParseLevel(std::string_view text);

// The level of one line of a child program, from its own tags or its wording.
Level classify(std::string_view line);

class LogRing;

// Lines written through a StepLog carry its step.
class StepLog {
 public:
  StepLog(LogRing* ring, fault::Step step) : ring_(ring), step_(std::move(step)) {}
  template <class... A>
  void Infof(std::string_view format, const A&... args);
  template <class... A>
  void Warnf(std::string_view format, const A&... args);

 private:
  LogRing* ring_;
  fault::Step step_;
};

// The daemon's log. It is the base::Logger that start-up writes to.
//
// Threads: every call may come from any thread. mu_, a reader-writer lock, guards
// the line ring, the failure journal and the last failure; it is held only to copy
// a line or an entry in or out. The system-log write and the echo happen after it
// is let go, so Log, Fail and the other writers may block on the system-log socket
// (for at most its time-out) but never while holding the lock; the readers block
// only on the lock.
class LogRing : public base::Logger {
 public:
  // Use NewLogRing; the sink may be null (no system log).
  LogRing(int n, std::unique_ptr<syslogSink> sink);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // One line at info or warning, source dorv, no step.
  void Info(const std::string& message) override;
  void Warn(const std::string& message) override;
  // The format is expanded only when there are arguments, so a "%" in a plain text stays.
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0)
      Log(kInfo, kSourceDorv, {}, format);
    else
      Log(kInfo, kSourceDorv, {}, base::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0)
      Log(kWarning, kSourceDorv, {}, format);
    else
      Log(kWarning, kSourceDorv, {}, base::Sprintf(format, args...));
  }
  fault::StepLog Step(fault::Step step) { return fault::StepLog(this, std::move(step)); }

  // Stores one line at any level, source and step.
  void Log(const fault::Level& level, const fault::Source& source, const fault::Step& step, std::string_view message);

  // Records one failure: journal (merging back-to-back repeats), last failure, and
  // the error, detail and hint lines. An empty error is ignored.
  void Fail(Failure f);

  // One output line of a child program; blank lines are dropped.
  void AddProcessLine(const fault::Source& source, std::string_view line);

  // Oldest first. Empty filters mean no filter; limit > 0 keeps the newest `limit`.
  std::vector<LogEntry> Entries(const fault::Level& level = {}, const fault::Source& source = {},
                                const fault::Step& step = {}, int limit = 0) const;
  std::vector<ErrorEntry> Errors(int limit = 0) const;
  std::optional<fault::LastError> LastError() const;
  void ClearLastError();
  // Empties the journal and forgets the last failure; returns how many failures it held.
  int ClearErrors();
  // ClearErrors, then empties the log; returns how many lines it held.
  int Clear();
  // Closes the system-log connection; the ring stays usable.
  void Close() override;

  // Also writes each line to fd (the daemon passes standard error when it is a
  // terminal); -1 turns it off.
  void SetEcho(int fd) { echo_.store(fd, std::memory_order_relaxed); }

  // The ring's length, fixed when it is made.
  int Size() const NO_THREAD_SAFETY_ANALYSIS { return static_cast<int>(lines_.Capacity()); }
  static constexpr int kJournalSize = 100;

 private:
  void emit(const fault::Level& level, const fault::Source& source, const fault::Step& step, std::string message)
      EXCLUDES(mu_);
  int fileError(const ErrorEntry& e) EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  base::Ring<LogEntry> lines_ GUARDED_BY(mu_);
  base::Ring<ErrorEntry> journal_ GUARDED_BY(mu_);
  std::optional<fault::LastError> last_ GUARDED_BY(mu_);
  std::unique_ptr<syslogSink> sink_;  // set once; has a lock of its own
  std::atomic<int> echo_{-1};
};

// A ring of n lines (n < 1 gives 500) whose sink connects to the system log at once.
std::shared_ptr<LogRing> NewLogRing(int n);
// The same with the system-log client's socket paths and clock given; an empty path
// list gives a ring without a system log.
std::shared_ptr<LogRing> NewLogRing(int n, SyslogOptions opts);

template <class... A>
void StepLog::Infof(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0)
    ring_->Log(kInfo, kSourceDorv, step_, format);
  else
    ring_->Log(kInfo, kSourceDorv, step_, base::Sprintf(format, args...));
}

template <class... A>
void StepLog::Warnf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0)
    ring_->Log(kWarning, kSourceDorv, step_, format);
  else
    ring_->Log(kWarning, kSourceDorv, step_, base::Sprintf(format, args...));
}

}  // namespace dorv::fault
