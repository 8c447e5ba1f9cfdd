/*
 * Keeps recent log lines and an error journal in two rings under one readers-writer lock, plus the
 * last error. emit is the single path for a line. It time-stamps the line, stores it, passes
 * warnings and errors to an optional syslog sink, and echoes to a descriptor when one is set. Fail
 * files an error in the journal, and the returned occurrence count decides whether the error is
 * logged in full, as a count, or not at all. Entries and Errors copy matches out oldest first.
 */
#include "fault/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/ring.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace dorv::fault {
namespace {

std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Oldest first; with a limit above 0 only the newest `limit` matches, found by walking
// back from the newest so that a small limit does not copy the whole ring.
template <class T, class Match>
std::vector<T> collect(const base::Ring<T>& ring, int limit, Match match) {
  std::vector<T> out;
  if (limit <= 0) {
    ring.ForEach([&](const T& e) {
      if (match(e)) out.push_back(e);
    });
    return out;
  }
  ring.ForEachNewestFirst([&](const T& e) {
    if (match(e)) out.push_back(e);
    // Returning false ends the walk. With a limit of 3 on 500 lines, the walk stops at the third
    // match back from the newest.
    return out.size() < static_cast<size_t>(limit);
  });
  // The matches were gathered newest first, so they are reversed to oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// The line's time stamp; formatting is paid once a second per writing task.
std::string stamp() {
  // Starting at -1 makes the first call on each thread format the time.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = base::FormatRFC3339(now);
    last = now;
  }
  return text;
}

}  // namespace

int Level::Rank() const {
  if (value == "debug") return 0;
  if (value == "info") return 1;
  if (value == "warning") return 2;
  if (value == "error") return 3;
  // An unknown or empty value ranks as info.
  return 1;
}

const base::JsonTable<LogEntry>& LogEntry::Table() {
  static const auto* t = [] {
    // The table is never deleted, so it stays valid even during static destruction.
    auto* t = new base::JsonTable<LogEntry>("LogEntry");
    t->Add("time", &LogEntry::Time)
        .Add("level", &LogEntry::Level)
        .Add("source", &LogEntry::Source)
        .Add("step", &LogEntry::Step, base::Omit::Empty)
        .Add("message", &LogEntry::Message);
    return t;
  }();
  return *t;
}

const base::JsonTable<ErrorEntry>& ErrorEntry::Table() {
  static const auto* t = [] {
    using base::Omit;
    auto* t = new base::JsonTable<ErrorEntry>("ErrorEntry");
    t->Add("time", &ErrorEntry::Time)
        .Add("source", &ErrorEntry::Source)
        .Add("step", &ErrorEntry::Step, Omit::Empty)
        .Add("message", &ErrorEntry::Message)
        .Add("detail", &ErrorEntry::Detail, Omit::Empty)
        .Add("hint", &ErrorEntry::Hint, Omit::Empty)
        .Add("code", &ErrorEntry::Code, Omit::Empty)
        .Add("args", &ErrorEntry::Args, Omit::Empty)
        .Add("hint_code", &ErrorEntry::HintCode, Omit::Empty)
        .Add("hint_args", &ErrorEntry::HintArgs, Omit::Empty)
        .Add("repeats", &ErrorEntry::Repeats, Omit::Empty);
    return t;
  }();
  return *t;
}

const base::JsonTable<LastError>& LastError::Table() {
  static const auto* t = [] {
    using base::Omit;
    auto* t = new base::JsonTable<LastError>("LastError");
    t->Add("time", &LastError::Time)
        .Add("step", &LastError::Step, Omit::Empty)
        .Add("message", &LastError::Message)
        .Add("hint", &LastError::Hint, Omit::Empty)
        .Add("code", &LastError::Code, Omit::Empty)
        .Add("args", &LastError::Args, Omit::Empty)
        .Add("hint_code", &LastError::HintCode, Omit::Empty)
        .Add("hint_args", &LastError::HintArgs, Omit::Empty);
    return t;
  }();
  return *t;
}

std::pair<Level, bool> ParseLevel(std::string_view text) {
  // Matching ignores case and surrounding space. Unrecognised text gives info with false, so
  // callers can tell it was a fallback.
  std::string t = base::ToLower(base::TrimView(text));
  if (t == "debug") return {kDebug, true};
  if (t == "info" || t == "information") return {kInfo, true};
  if (t == "warn" || t == "warning") return {kWarning, true};
  if (t == "err" || t == "error") return {kError, true};
  return {kInfo, false};
}

Level classify(std::string_view line) {
  std::string l = base::ToLower(line);
  auto has = [&](std::string_view p) { return l.find(p) != std::string::npos; };
  // Bracketed tags are checked before keywords. "[info] dial failed" is therefore info despite
  // "failed".
  if (has("[error]") || has("[fatal]")) return kError;
  if (has("[warning]") || has("[warn]")) return kWarning;
  if (has("[info]")) return kInfo;
  if (has("[debug]")) return kDebug;
  if (has("failed") || has("error:") || has("cannot ") || has("refused")) return kError;
  return kInfo;
}

LogRing::LogRing(int n, std::unique_ptr<syslogSink> sink)
    : lines_(static_cast<size_t>(n < 1 ? 500 : n)), journal_(kJournalSize), sink_(std::move(sink)) {}

std::shared_ptr<LogRing> NewLogRing(int n) {
  return NewLogRing(n, SyslogOptions{});
}

std::shared_ptr<LogRing> NewLogRing(int n, SyslogOptions opts) {
  std::unique_ptr<syslogSink> sink;
  if (!opts.paths.empty()) {
    // A sink is made only when syslog paths are given, and it connects at once.
    sink = std::make_unique<syslogSink>("dorv", std::move(opts));
    sink->Connect();
  }
  return std::make_shared<LogRing>(n, std::move(sink));
}

void LogRing::emit(const fault::Level& level, const fault::Source& source, const fault::Step& step,
                   std::string message) {
  std::string now = stamp();
  // echo_ is read once, so building the line and writing it use the same descriptor.
  int echo = echo_.load(std::memory_order_relaxed);
  std::string echoLine;
  if (echo >= 0) {
    echoLine = now + " " + level.value + " " + source.value;
    if (!step.empty()) echoLine += "/" + step.value;
    echoLine += ": " + message + "\n";
  }
  // Only warnings and errors go to syslog, without the time stamp and with the level passed
  // separately.
  bool toSyslog = sink_ && level.AtLeast(kWarning);
  std::string syslogText;
  if (toSyslog) {
    syslogText = source.value;
    if (!step.empty()) syslogText += "/" + step.value;
    syslogText += ": " + message;
  }
  {
    base::WriterLock lk(mu_);
    LogEntry& e = lines_.Push();  // the ring has at least one slot
    e.Time = std::move(now);
    e.Level = level;
    e.Source = source;
    e.Step = step;
    e.Message = std::move(message);
  }
  // Syslog and echo writes happen after the lock is released, so slow output never holds up
  // readers. The echo write's result is ignored.
  if (toSyslog) sink_->Write(level.value, syslogText);
  if (echo >= 0) (void)!::write(echo, echoLine.data(), echoLine.size());
}

void LogRing::Log(const fault::Level& level, const fault::Source& source, const fault::Step& step,
                  std::string_view message) {
  emit(level, source, step, std::string(message));
}

void LogRing::Info(const std::string& message) {
  emit(kInfo, kSourceDorv, {}, message);
}
void LogRing::Warn(const std::string& message) {
  emit(kWarning, kSourceDorv, {}, message);
}

void LogRing::AddProcessLine(const fault::Source& source, std::string_view line) {
  std::string_view t = base::TrimView(line);
  // Blank or whitespace-only lines are dropped; the level is guessed from the text.
  if (t.empty()) return;
  emit(classify(t), source, {}, std::string(t));
}

int LogRing::fileError(const ErrorEntry& in) {
  std::string now = stamp();
  base::WriterLock lk(mu_);
  // Only the newest journal entry is compared. An identical error that follows a different one
  // starts a new entry.
  if (ErrorEntry* e = journal_.Newest();
      e && e->Source == in.Source && e->Step == in.Step && e->Message == in.Message) {
    e->Repeats++;
    e->Time = now;
    // Hint and codes stay from the first occurrence, and only a non-empty detail replaces the
    // stored one.
    if (!in.Detail.empty()) e->Detail = in.Detail;
    last_ = fault::LastError{now, in.Step, in.Message, e->Hint, e->Code, e->Args, e->HintCode, e->HintArgs};
    // The result is the total number of occurrences: a third identical failure has Repeats 2 and
    // returns 3.
    return e->Repeats + 1;
  }
  ErrorEntry e = in;
  e.Time = now;
  e.Repeats = 0;
  journal_.Push(std::move(e));
  last_ = fault::LastError{now, in.Step, in.Message, in.Hint, in.Code, in.Args, in.HintCode, in.HintArgs};
  return 1;
}

void LogRing::Fail(Failure f) {
  // A Failure without an error does nothing.
  if (!f.Err) return;
  ErrorEntry e;
  e.Source = std::move(f.Source);
  e.Step = std::move(f.Step);
  e.Message = f.Err.Message();
  e.Detail = trimTrailingNewlines(f.Detail);
  e.Hint = std::move(f.Hint);
  e.Code = std::move(f.Code);
  if (!f.Args.empty()) e.Args = std::move(f.Args);
  e.HintCode = std::move(f.HintCode);
  if (!f.HintArgs.empty()) e.HintArgs = std::move(f.HintArgs);
  int k = fileError(e);
  if (k == 1) {
    emit(kError, e.Source, e.Step, e.Message);
    if (!e.Detail.empty())
      for (auto& piece : base::Split(e.Detail, "\n")) emit(kError, e.Source, e.Step, "    " + piece);
    if (!e.Hint.empty()) emit(kWarning, e.Source, e.Step, e.Hint);
  } else if (k % 10 == 0) {
    emit(kWarning, e.Source, e.Step, base::Sprintf("%s (%d times now)", e.Message, k));
  }
}

std::vector<LogEntry> LogRing::Entries(const fault::Level& level, const fault::Source& source, const fault::Step& step,
                                       int limit) const {
  int minRank = level.Rank();
  base::ReaderLock lk(mu_);
  return collect(lines_, limit, [&](const LogEntry& e) {
    // An empty level, source or step filters nothing.
    return (level.empty() || e.Level.Rank() >= minRank) && (source.empty() || e.Source == source) &&
           (step.empty() || e.Step == step);
  });
}

std::vector<ErrorEntry> LogRing::Errors(int limit) const {
  base::ReaderLock lk(mu_);
  return collect(journal_, limit, [](const ErrorEntry&) { return true; });
}

std::optional<fault::LastError> LogRing::LastError() const {
  base::ReaderLock lk(mu_);
  return last_;
}

void LogRing::ClearLastError() {
  base::WriterLock lk(mu_);
  last_.reset();
}

// Returns how many journal entries were removed, and clears the last error too.
int LogRing::ClearErrors() {
  base::WriterLock lk(mu_);
  int n = static_cast<int>(journal_.Size());
  journal_.Clear();
  last_.reset();
  return n;
}

int LogRing::Clear() {
  ClearErrors();
  base::WriterLock lk(mu_);
  // Only the log lines removed are counted in the result, not the journal entries ClearErrors
  // dropped.
  int n = static_cast<int>(lines_.Size());
  lines_.Clear();
  return n;
}

void LogRing::Close() {
  // Only the syslog sink is closed; both rings stay usable.
  if (sink_) sink_->Close();
}

}  // namespace dorv::fault
