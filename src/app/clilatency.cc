/*
 * Turns a latency report into a text table and runs the ping-all command. runPingAll parses its
 * arguments into a probe query, posts it to the daemon, and either writes the raw answer or
 * decodes a report for latencyTable, which orders the servers through sortedByDelay and pads
 * columns by character count.
 */
#include "app/clilatency.h"

#include <algorithm>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::app {

namespace {

// The width a terminal gives the text: one column per character.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte character takes one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string padded(const std::string& s, std::size_t width) {
  std::size_t w = columns(s);
  // Never truncates: text already at or over the width comes back unchanged.
  return w >= width ? s : s + std::string(width - w, ' ');
}

int rank(const engine::ServerLatency& s) {
  // 0 when the real delay was measured, 1 when only TCP answered, 2 when neither did.
  return s.DelayOK ? 0 : s.TCPOK ? 1 : 2;
}

std::string figure(bool ok, std::int64_t ms) {
  return ok ? base::Sprintf("%d ms", ms) : "failed";
}

}  // namespace

std::vector<engine::ServerLatency> sortedByDelay(std::vector<engine::ServerLatency> servers) {
  // Stable, so servers of rank 2, which all compare equal, keep the report's order, as do servers
  // with equal times.
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) == 0) return a.DelayMS < b.DelayMS;
    if (rank(a) == 1) return a.TCPMS < b.TCPMS;
    return false;
  });
  return servers;
}

std::string latencyTable(const engine::LatencyReport& r) {
  auto rows = sortedByDelay(r.Servers);
  std::size_t nameWidth = 6;
  // At least the width of "SERVER"; names beyond 40 columns no longer widen the column and
  // overflow their own row instead.
  for (const auto& s : rows) nameWidth = std::max(nameWidth, std::min<std::size_t>(columns(s.Name), 40));
  std::string out = padded("SERVER", nameWidth) + "  " + padded("DELAY", 9) + "  " + padded("TCP", 9) + "  NOTE\n";
  int answered = 0;
  for (const auto& s : rows) {
    answered += s.DelayOK;
    // A server that is down says so through its TCP error; one that answers TCP but
    // carries nothing says so through the core's.
    std::string note = !s.TCPOK ? s.TCPError : !s.DelayOK ? s.DelayError : "";
    // With a report-wide delay failure every such server fails for that one reason, explained once
    // below the table, so the prefix is left out.
    if (s.TCPOK && !s.DelayOK && !r.DelayFailure) note = "answers TCP, but not through the core: " + note;
    std::string line = padded(s.Name, nameWidth) + "  " + padded(figure(s.DelayOK, s.DelayMS), 9) + "  " +
                       padded(figure(s.TCPOK, s.TCPMS), 9) + "  " + note;
    // Drops the padding after the last filled column, as in a row with an empty note.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  // A TotalMS of 2500 prints as 2.5 s.
  out += base::Sprintf("\nprobe %s: %d of %d servers carried data, in %.1f s\n", r.Probe, answered,
                       static_cast<int>(rows.size()), static_cast<double>(r.Timings.TotalMS) / 1000.0);
  if (r.DelayFailure) {
    out += base::Sprintf("the real delay could not be measured: %s\n", r.DelayFailure->Error);
    if (!r.DelayFailure->Detail.empty()) out += r.DelayFailure->Detail + "\n";
    if (!r.DelayFailure->Hint.empty()) out += "hint: " + r.DelayFailure->Hint + "\n";
  }
  return out;
}

base::Error runPingAll(const Console& io, const std::vector<std::string>& args) {
  // Silent servers take their whole time limit, so a long list takes a while.
  Client c(io, daemonAddr, std::chrono::minutes(10));
  return runPingAll(c, args);
}

base::Error runPingAll(const Client& c, const std::vector<std::string>& args) {
  bool raw = false;
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& a : args) {
    if (a == "--json") {
      raw = true;
    } else if (base::HasPrefix(a, "probe=")) {
      // A later probe argument replaces an earlier one.
      q = {{"probe", a.substr(6)}};
    } else if (base::HasPrefix(a, "http://") || base::HasPrefix(a, "https://")) {
      q = {{"probe", a}};
    } else {
      return base::Errorf("expected --json or a probe address (https://...), got %q", a);
    }
  }
  Fetched f = c.fetchRaw("POST", "/api/latency" + buildQuery(q));
  if (f.err) {
    engine::LatencyFailure fl;
    auto j = decodeAnswer(f.body);
    // Decode returns an error on failure, so the negation means the error answer decoded as a
    // LatencyFailure; only one carrying a hint replaces the plain error, as "error; hint".
    if (f.status >= 400 && j && !engine::LatencyFailure::Table().Decode(*j, fl, base::DecodeMode::Lenient) &&
        !fl.Hint.empty())
      return base::Errorf("%s; %s", fl.Error, fl.Hint);
    return f.err;
  }
  if (raw) {
    writeRaw(c.io(), f.body);
    return base::Error();
  }
  engine::LatencyReport r;
  auto j = decodeAnswer(f.body);
  if (!j) return j.error();
  if (base::Error e = engine::LatencyReport::Table().Decode(*j, r, base::DecodeMode::Lenient)) return e;
  c.io().Out(latencyTable(r));
  return base::Error();
}

}  // namespace dorv::app
