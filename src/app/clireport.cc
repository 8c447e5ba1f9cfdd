/*
 * Runs the client's report commands: log lines, the failure journal, clearing a count, the
 * self-test and certificate pinning. Each command turns its arguments into a query, sends one
 * request through Client::fetchRaw and returns that request's error unchanged. With --json the
 * body is written as received; otherwise it is decoded onto a record through the record's
 * JsonTable and formatted as text on standard output. Timestamps are shown in local time through
 * shortTime and longTime, and wrapWords folds long notes.
 */
#include "app/clireport.h"

#include <ctime>
#include <optional>

#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/certpin.h"
#include "diag/selftest.h"
#include "fault/log.h"

namespace dorv::app {
namespace {

// The answers as the reports read them.
struct logsAnswer {
  base::List<fault::LogEntry> Entries;
  std::optional<fault::LastError> Last;
  static const base::JsonTable<logsAnswer>& Table() {
    // Maps the keys "entries" and "last_error" onto the fields; built once on first use and shared
    // by every later decode.
    static const base::JsonTable<logsAnswer> t = base::JsonTable<logsAnswer>("logsAnswer")
                                                     .Add("entries", &logsAnswer::Entries)
                                                     .Add("last_error", &logsAnswer::Last);
    return t;
  }
};

struct errorsAnswer {
  base::List<fault::ErrorEntry> Errors;
  static const base::JsonTable<errorsAnswer>& Table() {
    static const base::JsonTable<errorsAnswer> t =
        base::JsonTable<errorsAnswer>("errorsAnswer").Add("errors", &errorsAnswer::Errors);
    return t;
  }
};

struct clearedAnswer {
  long long Cleared = 0;
  static const base::JsonTable<clearedAnswer>& Table() {
    static const base::JsonTable<clearedAnswer> t =
        base::JsonTable<clearedAnswer>("clearedAnswer").Add("cleared", &clearedAnswer::Cleared);
    return t;
  }
};

// Read from both a success answer and a 409 conflict: the success path uses the top-level pin,
// endpoint and trust fields, the conflict path CurrentPin and Found.
struct certResult {
  std::string Pin, Endpoint, SNI;
  bool Trusted = false, NameMatch = false, Replaced = false;
  base::List<diag::CertInfo> Chain;
  std::string CurrentPin;
  diag::Result Found;
  diag::Nature Nature;
  static const base::JsonTable<certResult>& Table() {
    using C = certResult;
    static const base::JsonTable<C> t = base::JsonTable<C>("certResult")
                                            .Add("pin", &C::Pin)
                                            .Add("endpoint", &C::Endpoint)
                                            .Add("sni", &C::SNI)
                                            .Add("trusted", &C::Trusted)
                                            .Add("name_match", &C::NameMatch)
                                            .Add("replaced", &C::Replaced)
                                            .Add("chain", &C::Chain)
                                            .Add("current_pin", &C::CurrentPin)
                                            .Add("found", &C::Found)
                                            .Add("nature", &C::Nature);
    return t;
  }
};

// Decodes an answer onto a record; the error is the decoder's message.
template <class R>
base::Error decodeOnto(const std::string& body, R& r) {
  auto j = decodeAnswer(body);
  if (!j) return j.error();
  return R::Table().Decode(*j, r, base::DecodeMode::Lenient);
}

std::string upper(std::string s) {
  // Only ASCII letters change; other bytes pass through.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string origin(const fault::Source& src, const fault::Step& step) {
  // "source/step", or the source alone when the step is empty.
  return step.value.empty() ? src.value : src.value + "/" + step.value;
}

std::string localTime(const std::string& t, const char* format) {
  std::time_t secs;
  // Any failure, in parsing, in conversion or a result over 64 bytes where strftime returns 0,
  // falls back to the timestamp as received.
  if (!base::ParseRFC3339(t, secs)) return t;
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return t;
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return t;
  return buf;
}

bool isLevelName(const std::string& a) {
  return a == "debug" || a == "info" || a == "warning" || a == "error";
}

}  // namespace

std::string shortTime(const std::string& t) {
  return localTime(t, "%H:%M:%S");
}

std::string longTime(const std::string& t) {
  return localTime(t, "%Y-%m-%d %H:%M:%S");
}

std::string wrapWords(std::string_view text, int width) {
  std::vector<std::string> words = base::Fields(text);
  // Greedy fill where run is the current line's length with its spaces: at width 10, "aaaa bbbb
  // cc" gives "aaaa bbbb" (9), then "cc" on a new line since 12 exceeds 10. A word longer than the
  // width is never split.
  if (words.empty()) return "";
  std::string out = words[0];
  long long run = static_cast<long long>(words[0].size());
  for (size_t i = 1; i < words.size(); ++i) {
    long long n = static_cast<long long>(words[i].size());
    run += n + 1;
    if (run > width) {
      out += "\n" + words[i];
      run = n;
    } else {
      out += " " + words[i];
    }
  }
  return out;
}

// ---- log lines

base::Error runLogs(const Client& c, const std::vector<std::string>& args) {
  bool raw = false;
  std::string count = "200";
  std::optional<std::string> level, source, step;
  for (const auto& a : args) {
    if (a == "--json") {
      raw = true;
    } else if (a == "-f" || a == "--follow") {
      return base::Error::New(
          "following is not supported; use `logread -f` for the system log, which carries every warning and error");
    } else if (auto eq = a.find('='); eq != std::string::npos) {
      std::string key = a.substr(0, eq), value = a.substr(eq + 1);
      long long n;
      if (key == "level")
        level = value;
      else if (key == "source")
        source = value;
      else if (key == "step")
        step = value;
      else if (key == "limit" && base::ParseInt(value, n))
        count = value;
      else if (key == "limit")
        return base::Errorf("expected a line count, a level, or key=value, got %q", a);
      else
        return base::Errorf("unknown filter %q; use level, source or step", key);
    } else if (long long n; base::ParseInt(a, n)) {
      count = a;
    } else if (isLevelName(a)) {
      level = a;
    } else {
      return base::Errorf("expected a line count, a level, or key=value, got %q", a);
    }
  }
  bool levelGiven = level.has_value();
  // The level is always sent; without one the query asks for info, which is why the note about
  // hidden debug lines is printed only then.
  std::vector<std::pair<std::string, std::string>> q{{"limit", count}, {"level", levelGiven ? *level : "info"}};
  if (source) q.emplace_back("source", *source);
  if (step) q.emplace_back("step", *step);
  Fetched f = c.fetchRaw("GET", "/api/logs" + buildQuery(q));
  if (f.err) return f.err;
  if (raw) {
    writeRaw(c.io(), f.body);
    return base::Error();
  }
  logsAnswer ans;
  if (base::Error e = decodeOnto(f.body, ans)) return e;
  std::string out;
  if (ans.Entries.empty()) out += "no matching log entries\n";
  for (const auto& e : ans.Entries)
    out += base::Sprintf("%s %-7s %-14s %s\n", shortTime(e.Time), upper(e.Level.value), origin(e.Source, e.Step),
                         e.Message);
  if (!levelGiven) out += "\n(debug lines are not shown; `dorv logs debug` includes them)\n";
  if (ans.Last) {
    const auto& l = *ans.Last;
    // Reads as "step: message (hint)  [time]", with the step part dropped when empty.
    std::string d = l.Step.value.empty() ? l.Message : l.Step.value + ": " + l.Message;
    if (!l.Hint.empty()) d += " (" + l.Hint + ")";
    d += "  [" + shortTime(l.Time) + "]";
    out += base::Sprintf("\nlast failure: %s\n", d);
  }
  c.io().Out(out);
  return base::Error();
}

// ---- failure journal

base::Error runLogErrors(const Client& c, const std::vector<std::string>& args) {
  bool raw = false;
  std::string count = "50";
  for (const auto& a : args) {
    long long n;
    if (a == "--json")
      raw = true;
    else if (base::ParseInt(a, n))
      count = a;
    else
      return base::Errorf("expected a count, got %q", a);
  }
  Fetched f = c.fetchRaw("GET", "/api/logs/errors" + buildQuery({{"limit", count}}));
  if (f.err) return f.err;
  if (raw) {
    writeRaw(c.io(), f.body);
    return base::Error();
  }
  errorsAnswer ans;
  if (base::Error e = decodeOnto(f.body, ans)) return e;
  std::string out;
  if (ans.Errors.empty()) out = "no errors recorded since the daemon started\n";
  for (size_t i = 0; i < ans.Errors.size(); ++i) {
    // Entries are separated by a blank line; detail lines are indented four spaces and blank ones
    // dropped.
    const auto& e = ans.Errors[i];
    if (i > 0) out += "\n";
    out += base::Sprintf("%s  [%s]  %s\n", longTime(e.Time), origin(e.Source, e.Step), e.Message);
    for (const auto& line : base::Split(e.Detail, "\n"))
      if (!base::TrimView(line).empty()) out += base::Sprintf("    %s\n", line);
    if (!e.Hint.empty()) out += base::Sprintf("  -> %s\n", e.Hint);
  }
  c.io().Out(out);
  return base::Error();
}

// format receives the cleared count as its only argument.
base::Error runClearCount(const Client& c, const std::string& path, std::string_view format) {
  Fetched f = c.fetchRaw("DELETE", path);
  if (f.err) return f.err;
  clearedAnswer ans;
  if (base::Error e = decodeOnto(f.body, ans)) return e;
  c.io().Out(base::Sprintf(format, ans.Cleared));
  return base::Error();
}

// ---- self-test

base::Error runSelfTest(const Client& c, const std::vector<std::string>& args) {
  bool raw = false;
  std::vector<std::pair<std::string, std::string>> q;
  // Any argument containing ":" is a target and any integer a round count.
  for (const auto& a : args) {
    long long n;
    if (a == "--json")
      raw = true;
    else if (base::Contains(a, ":"))
      q.emplace_back("target", a);
    else if (base::ParseInt(a, n))
      q.emplace_back("rounds", a);
    else
      return base::Errorf("expected a round count or a host:port target, got %q", a);
  }
  // A later argument of the same kind replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> last;
  // Walking backwards keeps the last value of each key: "3 h:1 5" sends rounds=5 and target=h:1.
  // buildQuery sorts the keys, so the reversed order does not reach the request.
  for (auto it = q.rbegin(); it != q.rend(); ++it) {
    bool seen = false;
    for (const auto& l : last) seen = seen || l.first == it->first;
    if (!seen) last.push_back(*it);
  }
  Fetched f = c.fetchRaw("POST", "/api/selftest" + buildQuery(last));
  if (f.err) return f.err;
  if (raw) {
    writeRaw(c.io(), f.body);
    return base::Error();
  }
  diag::Report r;
  if (base::Error e = decodeOnto(f.body, r)) return e;
  std::string out = base::Sprintf("target %s\n\n", r.Target);
  out += base::Sprintf("%-10s %10s %10s %10s  %s\n", "", "median", "min", "max", "");
  auto row = [&out](const char* label, const diag::Stat& s) {
    std::string note = s.Failures > 0 ? base::Sprintf("%d/%d failed: %s", s.Failures, s.Attempts, s.Error) : "";
    out += base::Sprintf("%-10s %7.1f ms %7.1f ms %7.1f ms  %s\n", label, s.Median, s.Min, s.Max, note);
  };
  // The server and direct rows appear only when the report carries them; the tunnel row always
  // does.
  if (r.Server) row("server", *r.Server);
  if (r.Direct) row("direct", *r.Direct);
  row("tunnel", r.Tunnel);
  out += base::Sprintf("\n%s\n", r.Verdict);
  c.io().Out(out);
  return base::Error();
}

// ---- certificate pin

namespace {
std::string chainText(const std::vector<diag::CertInfo>& chain, const std::string& pin) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    const auto& ci = chain[i];
    // The first certificate is labelled leaf and each later one ca, padded to the same width so
    // the subjects line up.
    out += base::Sprintf("  %s  %s\n", i == 0 ? "leaf" : "ca  ", ci.Subject);
    out += base::Sprintf("        issued by %s\n", ci.Issuer);
    out += base::Sprintf("        valid %s \xE2\x86\x92 %s\n", ci.NotBefore, ci.NotAfter);
    out += base::Sprintf("        sha256 %s\n", ci.SHA256);
  }
  if (!pin.empty()) out += base::Sprintf("  pin   %s\n", pin);
  return out;
}

std::string noteText(const diag::Nature& n) {
  // An empty note adds nothing; otherwise a blank line, then the note wrapped at 76 columns.
  return n.Note.empty() ? "" : base::Sprintf("\n%s\n", wrapWords(n.Note, 76));
}
}  // namespace

base::Error runFetchCert(const Client& c, const std::vector<std::string>& args) {
  // args must hold at least the profile id; it is read without a check.
  const std::string& id = args[0];
  bool replace = false;
  // Any argument, the id included, spelled -replace or replace asks the daemon to overwrite an
  // existing pin.
  for (const auto& a : args) replace = replace || a == "-replace" || a == "replace";
  Fetched f = c.fetchRaw("POST", "/api/profiles/" + pathSegment(id) + "/fetch-cert" + (replace ? "?replace=1" : ""));
  certResult r;
  // Status 0 means no answer arrived; otherwise even an error body is decoded, and a failed decode
  // is ignored so the conflict branch can use whatever fields were read.
  if (f.status != 0) (void)decodeOnto(f.body, r);  // whatever could be read
  // A conflict that carries the newly found chain is shown as a comparison and returns no error,
  // since nothing changed and the text tells how to replace the pin.
  if (f.err && f.status == 409 && !r.Found.Chain.empty()) {
    std::string out = base::Sprintf(
        "This profile already pins a certificate:\n  %s\n\nThe server is now presenting a different one:\n",
        r.CurrentPin);
    out += chainText(r.Found.Chain, r.Found.Pin);
    out += noteText(r.Nature);
    out += base::Sprintf(
        "\nNothing has been changed. If the certificate above is the server's own,\nrun `dorv fetch-cert %s "
        "-replace` to trust it instead.\n",
        id);
    c.io().Out(out);
    return base::Error();
  }
  // Any other failure, a 409 without a found chain included, returns the request's error.
  if (f.err) return f.err;
  std::string out = base::Sprintf("pinned %s (sni %s)\n", r.Endpoint, r.SNI);
  out += chainText(r.Chain, r.Pin);
  if (r.Replaced) out += "\nThe previous pin has been replaced.\n";
  // Three cases: no public trust, public trust with a matching SNI, and public trust for a
  // different name.
  if (!r.Trusted)
    out +=
        "\nNo public authority vouches for this certificate. That is normal for a self-signed\nserver, but check the "
        "issuer above is what you expect: anything intercepting this\nconnection right now would have been pinned "
        "instead.\n";
  else if (r.NameMatch)
    out += "\nThe certificate is publicly trusted and matches the SNI in use.\n";
  else
    out += base::Sprintf(
        "\nThe certificate is valid and publicly trusted, but issued for a different name\nthan the SNI in use (%s). "
        "That is the usual arrangement for this kind of\nserver, and the pin makes it work.\n",
        r.SNI);
  out += noteText(r.Nature);
  out += "\nallowInsecure has been turned off for this profile. Connect again to use the pin.\n";
  c.io().Out(out);
  return base::Error();
}

}  // namespace dorv::app
