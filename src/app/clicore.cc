/*
 * Supplies the plumbing the client commands rely on: console input and output on raw file
 * descriptors, locating the daemon's API port, and the HTTP exchange with it. daemonPort takes the
 * port from the UCI option first, then from the platform's JSON config file, then falls back to a
 * default. Client::fetchText sends a request to that loopback address and turns a status of 400 or
 * above into an error, preferring the daemon's own JSON "error" text. request and putRaw print the
 * answer body. The smaller helpers build query strings, path segments and JSON error lines.
 */
#include "app/clicore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/clihttp.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "config/filestore.h"
#include "config/ucidriver.h"
#include "platform/platform.h"

namespace dorv::app {

// ---- console

namespace {
// Loops because write may accept only part of the buffer. A failed write or a zero return ends
// output silently instead of raising an error.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed reader: nothing more to say
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void Console::Out(std::string_view s) const {
  writeAll(out, s);
}
void Console::Err(std::string_view s) const {
  writeAll(err, s);
}

base::Result<std::string> Console::ReadAll() const {
  std::string all;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until end of input, retrying reads that a signal interrupted.
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return all;
    if (errno == EINTR) continue;
    return base::Errorf("read standard input: %s", std::strerror(errno));
  }
}

base::Result<std::string> Console::ReadLine(bool& any) const {
  std::string line;
  any = false;
  char c;
  for (;;) {
    // Reads one byte at a time so that nothing past the newline is consumed from the descriptor.
    // The trailing '\n' is dropped, but a '\r' before it is kept.
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error before any byte is reported. After some bytes it returns the partial line,
      // and any stays true.
      if (!any) return base::Errorf("read standard input: %s", std::strerror(errno));
      return line;
    }
    if (n == 0) return line;
    any = true;
    if (c == '\n') return line;
    line += c;
  }
}

// ---- finding the daemon

int daemonPort() {
  // A development run (DORV_ROOT) keeps its UCI package under its root, as the daemon does.
  std::string root = platform::RootDir();
  // A bad api_port option, such as "70000" or "abc", falls straight to the default without trying
  // the JSON config. Only an absent or empty option moves on to the file.
  config::UCI uci = config::UCI::ForRoot(root);
  std::string opt = uci.GetOption("dorv", "main", "api_port");
  if (!opt.empty()) {
    long long n = 0;
    if (!base::ParseInt(opt, n) || n < 1 || n > 65535) return kDefaultAPIPort;
    return static_cast<int>(n);
  }
  platform::Platform p = platform::Detect(root);
  if (p.ConfigPath.empty()) return kDefaultAPIPort;
  config::FileStore store(p.ConfigPath);
  auto d = store.Load();
  if (!d || d->Settings.APIPort < 1 || d->Settings.APIPort > 65535) return kDefaultAPIPort;
  return d->Settings.APIPort;
}

std::string daemonAddr() {
  return "127.0.0.1:" + std::to_string(daemonPort());
}

// ---- requests

Fetched Client::fetchText(std::string_view method, const std::string& path, const std::string* body,
                          std::chrono::milliseconds limit) const {
  // The address is asked for once per request and also kept in the result for error messages.
  std::string addr = addr_();
  LoopbackRequest req;
  req.method = std::string(method);
  req.target = path;
  if (body) {
    req.hasBody = true;
    req.body = *body;
  }
  Fetched f;
  auto ans = exchange(addr, req, limit);
  f.addr = addr;
  if (!ans) {
    f.transport = ans.error();
    f.err = base::Errorf("cannot reach dorvd on %s: %w (is the service running? /etc/init.d/dorv start)", addr,
                         ans.error());
    return f;
  }
  f.status = ans->status;
  f.body = std::move(ans->body);
  // The daemon's error text is used when its answer is a JSON object with a non-empty string
  // "error". Otherwise the message reads like "HTTP 404: not found", using the trimmed body.
  if (f.status >= 400) {
    auto j = base::ParseJSON(f.body);
    if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string() &&
        !(*j)["error"].get<std::string>().empty())
      f.err = base::Error::New((*j)["error"].get<std::string>());
    else
      f.err = base::Errorf("HTTP %d: %s", f.status, base::Trim(f.body));
  }
  return f;
}

Fetched Client::fetchRaw(std::string_view method, const std::string& path, const base::Json* body) const {
  // Both paths use the client's own time limit. JSON bodies are serialised here.
  if (!body) return fetchText(method, path, nullptr, limit_);
  std::string text = base::DumpJSON(*body);
  return fetchText(method, path, &text, limit_);
}

void writeRaw(const Console& io, std::string_view body) {
  io.Out(body);
  // Adds a newline only when the body lacks one, so output always ends on a full line.
  if (body.empty() || body.back() != '\n') io.Out("\n");
}

base::Error Client::request(std::string_view method, const std::string& path, const base::Json* body) const {
  Fetched f = fetchRaw(method, path, body);
  if (f.err) return f.err;
  writeRaw(io_, f.body);
  // A plain substring test on the body, so only the compact spelling without spaces after the
  // colon is noticed.
  if (base::Contains(f.body, "\"reconnect_required\":true"))
    io_.Err("note: saved, but not applied yet \xE2\x80\x94 run 'dorv connect' to rebuild the connection with it\n");
  return base::Error();
}

base::Error Client::putRaw(const std::string& path) const {
  auto doc = io_.ReadAll();
  if (!doc) return doc.error();
  // The document is sent exactly as read, unparsed, with a zero limit instead of limit_. Only
  // transport failures are wrapped. For an HTTP error the daemon's body is printed first, and then
  // a fixed message is returned.
  Fetched f = fetchText("PUT", path, &*doc, std::chrono::milliseconds(0));
  if (f.transport) return base::Errorf("the daemon is not answering on %s: %w", f.addr, f.transport);
  writeRaw(io_, f.body);
  if (f.status >= 400) return base::Error::New("the configuration was not saved");
  return base::Error();
}

// ---- helpers

std::string buildQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Pairs are sorted by key, and the stable sort keeps repeated keys in their given order. For
  // example {b=1, a=2} gives "?a=2&b=1". No pairs gives an empty string.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : pairs) {
    q += q.empty() ? "?" : "&";
    q += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return q;
}

std::string pathSegment(std::string_view id) {
  // These two are encoded explicitly, so an id of "." or ".." is not read as a dot segment in the
  // path.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return base::PathEscape(id);
}

base::Result<base::Json> decodeAnswer(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return j.error();
  return *j;
}

// The same {"error": ...} shape the daemon answers with, on one line.
std::string errorLine(std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  return base::DumpJSON(j) + "\n";
}

}  // namespace dorv::app
