/*
 * Serves the device's web portal. Server answers its own /portal endpoints (sign-in, sign-out,
 * status, first password, password change) through own_. Once a session cookie checks out, it
 * passes /api/ requests to the control router and serves other paths from dir_ or a built-in page.
 * Sessions live in a shared Sessions object. The password hash is read from the config store on
 * each use, so a password set elsewhere takes effect at once.
 */
#include "portal/portal.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "control/passwordhash.h"

namespace dorv::portal {

using control::Request;
using control::Response;

namespace {

constexpr const char* kShortPassword =
    "a password of at least 8 characters, please: it is the only thing between the local network and full control "
    "of this device's traffic";

// The built-in pages allow nothing from outside the portal: no other address, no
// framing by another site.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void writeJSON(Response& res, int status, const base::Json& value) {
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.Write(status, base::DumpJSON(value) + "\n");
}

void writeJSONError(Response& res, int status, std::string_view text) {
  writeJSON(res, status, base::Json{{"error", std::string(text)}});
}

void ok(Response& res) {
  writeJSON(res, 200, base::Json{{"ok", true}});
}

void writePage(Response& res, int status, std::string_view page) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(status, std::string(page));
}

// The body as a URL-encoded form, at most kFormLimit bytes.
base::Result<base::Query> readForm(Request& req) {
  // Every pair is checked before Query::Parse reads the body: a ';' in a pair, or a name or value
  // that does not unescape, fails the whole form. Empty pairs, as in "a=1&&b=2", are skipped, and
  // a pair without '=' is checked as a bare name.
  auto body = req.ReadBody(kFormLimit);
  if (!body) return body.error();
  for (const auto& pair : base::Split(*body, "&")) {
    if (pair.empty()) continue;
    if (base::Contains(pair, ";")) return base::Error::New("invalid semicolon separator in query");
    auto eq = pair.find('=');
    if (!base::QueryUnescape(pair.substr(0, eq))) return base::Error::New("invalid escape in form");
    if (eq != std::string::npos && !base::QueryUnescape(pair.substr(eq + 1)))
      return base::Error::New("invalid escape in form");
  }
  return base::Query::Parse(*body);
}

// Characters, not bytes; a byte that starts no valid sequence counts as one.
std::size_t runeCount(std::string_view s) {
  // std::max keeps the loop moving when DecodeRune reports no length, so each bad byte counts as
  // one character; "é" counts once though it takes two bytes.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    i += std::max<std::size_t>(1, base::DecodeRune(s, i, r));
  }
  return n;
}

// A Max-Age of 43200 seconds is twelve hours. HttpOnly hides the token from page scripts, and
// SameSite=Lax keeps browsers from sending it with cross-site POSTs.
std::string sessionCookie(const std::string& token) {
  return std::string(kCookie) + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The file under dir that a cleaned path names, or "" when it names no regular file
// there (a symbolic link that leads out of dir names nothing).
std::string fileIn(const std::string& dir, const std::string& clean) {
  // A clean path of "/" names dir itself. A NUL byte would cut the path short at c_str. Both sides
  // are resolved before they are compared, so a symbolic link inside dir that points outside
  // fails. The trailing "/" keeps "/srv/www2/x" from passing for a root of "/srv/www".
  if (clean == "/" || base::Contains(clean, std::string_view("\0", 1))) return "";
  std::string root = realPath(dir);
  std::string full = realPath(dir + clean);
  if (root.empty() || full.empty()) return "";
  if (root != "/" && !base::HasPrefix(full, root + "/")) return "";
  return regularFile(full) ? full : "";
}

std::string contentType(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Matched on the lowercased path in table order, so "APP.JS" is served as JavaScript; anything
  // unmatched is application/octet-stream.
  std::string lower = base::ToLower(path);
  for (const auto& [ext, type] : types)
    if (base::HasSuffix(lower, ext)) return type;
  return "application/octet-stream";
}

}  // namespace

// ---- helpers

std::string cookieValue(std::string_view header, std::string_view name) {
  // Takes the first pair whose trimmed name matches exactly and strips one pair of surrounding
  // quotes: "a=1; s=\"x\"" with name "s" gives "x". A missing cookie and an empty value both give
  // "".
  for (const auto& part : base::Split(header, ";")) {
    std::string_view p = base::TrimView(part);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || p.substr(0, eq) != name) continue;
    std::string_view v = p.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

bool isPageRequest(const Request& req) {
  if (base::HasPrefix(req.Path(), "/api/")) return false;
  std::string accept = req.Header("Accept");
  return accept.empty() || base::Contains(accept, "text/html");
}

// RemoteAddr may come with or without a port; without one, the whole text is parsed. An IPv4
// address carried in IPv6 (::ffff:a.b.c.d) is rebuilt from its last four bytes so the IPv4 ranges
// can match it. Loopback, private, link-local and unique-local ranges count; unparsable text does
// not.
bool localRequest(std::string_view remote) {
  std::string host(remote);
  if (auto hp = base::SplitHostPort(remote); hp.ok()) host = hp->first;
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return false;
  if (ip->Is4In6()) {
    const auto& b = ip->Bytes();
    ip = base::IPAddr::V4(b[12], b[13], b[14], b[15]);
  }
  static const char* const nets[] = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                     "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10"};
  for (const char* n : nets)
    if (base::IPNet::Parse(n)->Contains(*ip)) return true;
  return false;
}

// Drops empty and "." segments and lets ".." remove one earlier segment but never climb above the
// root: "/a/./b/../../../c" gives "/c", and "" gives "/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return "/" + base::Join(out, "/");
}

bool crossSite(const Request& req) {
  const std::string& m = req.Method();
  if (m == "GET" || m == "HEAD") return false;
  std::string origin = req.Header("Origin");
  if (!origin.empty()) {
    std::string host = base::ToLower(req.Header("Host"));
    std::string o = base::ToLower(origin);
    if (o != "http://" + host && o != "https://" + host) return true;
  }
  if (base::ToLower(req.Header("Sec-Fetch-Site")) == "cross-site") return true;
  if (base::HasPrefix(req.Path(), "/api/")) {
    std::string type = base::ToLower(base::Trim(base::Split(req.Header("Content-Type"), ";")[0]));
    if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data" || type == "text/plain")
      return true;
  }
  return false;
}

// ---- server

Server::Server(std::shared_ptr<control::Router> api, std::string dir, config::Backend& store,
               std::shared_ptr<Sessions> sessions)
    : api_(std::move(api)), dir_(std::move(dir)), store_(store), sessions_(std::move(sessions)) {
  if (!sessions_) sessions_ = std::make_shared<Sessions>();
  auto on = [this](const char* method, const char* path, void (Server::*m)(Request&, Response&)) {
    own_.Handle(method, path, [this, m](Request& q, Response& s) { (this->*m)(q, s); });
  };
  on("POST", "/portal/login", &Server::login);
  on("POST", "/portal/logout", &Server::logout);
  on("GET", "/portal/whoami", &Server::whoami);
  on("POST", "/portal/setup", &Server::setup);
  on("POST", "/portal/password", &Server::changePassword);
}

// Stops serving before the members are destroyed, since the HTTP server's handler calls back into
// this object.
Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
}

control::HttpLimits Server::Limits() {
  control::HttpLimits l;
  l.readHeader = std::chrono::seconds(10);
  l.read = std::chrono::seconds(30);
  l.write = std::chrono::seconds(120);
  l.idle = std::chrono::seconds(120);
  return l;
}

// An empty host binds all IPv4 addresses. If Shutdown came first, stopped_ is set and this returns
// without serving and without an error. The server is copied out so serving runs outside mu_,
// where Shutdown and Port can still take the lock.
base::Error Server::ListenAndServe(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Errorf("listen tcp %s: %w", addr, hp.error());
  long long port = 0;
  if (!base::ParseInt(hp->second, port) || port < 0 || port > 65535)
    return base::Errorf("listen tcp %s: invalid port %q", addr, hp->second);
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  std::shared_ptr<control::HttpServer> http;
  {
    base::MutexLock l(mu_);
    if (stopped_) return base::Error();
    http_ = std::make_shared<control::HttpServer>(
        host, static_cast<int>(port), [this](Request& q, Response& s) { Handler(q, s); }, Limits());
    http = http_;
  }
  return http->ListenAndServe();
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  std::shared_ptr<control::HttpServer> http;
  {
    base::MutexLock l(mu_);
    // Set first so that a later ListenAndServe does nothing. The server's own Shutdown then runs
    // outside mu_, and its error is dropped.
    stopped_ = true;
    http = http_;
  }
  if (http) (void)http->Shutdown(deadline);
}

int Server::Port() const {
  base::MutexLock l(mu_);
  return http_ ? http_->Port() : 0;
}

// Portal endpoints, including a known path asked with another method, get the cross-site check;
// only /portal/password also needs a session. Every other path needs a session first. A page
// request without one gets the setup page while no hash is stored and the login page after, both
// with 401.
void Server::Handler(Request& req, Response& res) {
  auto own = own_.Find(req.Method(), req.Path());
  if (own.handler || !own.allowed.empty()) {
    if (crossSite(req)) return writeJSONError(res, 403, "this request came from another site and was refused");
    bool guarded = req.Path() == "/portal/password";
    if (guarded && !authorised(req)) return writeJSONError(res, 401, "not signed in");
    return own_.Serve(req, res);
  }
  if (!authorised(req)) {
    if (isPageRequest(req)) return writePage(res, 401, storedHash().empty() ? SetupPage() : LoginPage());
    return writeJSONError(res, 401, "not signed in");
  }
  if (crossSite(req)) return writeJSONError(res, 403, "this request came from another site and was refused");
  if (base::HasPrefix(req.Path(), "/api/")) return api_->Serve(req, res);
  serveStatic(req, res);
}

bool Server::authorised(const Request& req) {
  return sessions_->valid(cookieValue(req.Header("Cookie"), kCookie));
}

// A failed load also gives "", which callers read as no password set.
std::string Server::storedHash() {
  auto d = store_.Load();
  return d ? d->Settings.PortalPassword : std::string();
}

// Hashing comes first, so a failure there leaves the stored password untouched.
base::Error Server::savePassword(std::string_view password) {
  auto hash = control::HashPassword(password);
  if (!hash) return hash.error();
  auto saved = store_.Update([&hash](config::Data& d) {
    d.Settings.PortalPassword = *hash;
    return base::Error();
  });
  return saved ? base::Error() : saved.error();
}

// When no session can be created, no cookie is set, yet the caller still replies ok.
void Server::grant(Response& res) {
  auto token = sessions_->create();
  if (token) res.SetHeader("Set-Cookie", sessionCookie(*token));
}

void Server::login(Request& req, Response& res) {
  auto form = readForm(req);
  if (!form) return writeJSONError(res, 400, "could not read the form");
  std::string hash = storedHash();
  if (hash.empty()) return writeJSONError(res, 503, "no portal password is set on this device");
  if (control::CheckPassword(hash, form->Get("password"))) {
    grant(res);
    return ok(res);
  }
  // The pause slows down each wrong guess.
  std::this_thread::sleep_for(wrongPasswordWait);
  writeJSONError(res, 401, "wrong password");
}

void Server::logout(Request& req, Response& res) {
  std::string token = cookieValue(req.Header("Cookie"), kCookie);
  if (!token.empty()) sessions_->drop(token);
  // The cookie is cleared even when no session was found; no sign-in is needed.
  res.SetHeader("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly");
  ok(res);
}

void Server::whoami(Request& req, Response& res) {
  writeJSON(res, 200, base::Json{{"configured", !storedHash().empty()}, {"signed_in", authorised(req)}});
}

void Server::setup(Request& req, Response& res) {
  // Checked in this order: an existing password (409), then a non-local client (403), then the
  // form. A successful setup signs the caller in.
  if (!storedHash().empty())
    return writeJSONError(res, 409,
                          "this device already has a password. Change it from the interface, or run `dorv "
                          "portal-password` on the device");
  if (!localRequest(req.RemoteAddr()))
    return writeJSONError(res, 403, "a password can only be set from the local network");
  auto form = readForm(req);
  if (!form) return writeJSONError(res, 400, "could not read the form");
  std::string password = form->Get("password");
  if (runeCount(password) < 8) return writeJSONError(res, 400, kShortPassword);
  if (base::Error e = savePassword(password))
    return writeJSONError(res, 500, "the password could not be saved: " + e.Message());
  grant(res);
  ok(res);
}

void Server::changePassword(Request& req, Response& res) {
  auto form = readForm(req);
  if (!form) return writeJSONError(res, 400, "could not read the form");
  std::string hash = storedHash();
  if (hash.empty()) return writeJSONError(res, 503, "this device has no password to change");
  // The current password is required even with a valid session.
  if (!control::CheckPassword(hash, form->Get("current"))) {
    std::this_thread::sleep_for(wrongPasswordWait);
    return writeJSONError(res, 401, "the current password is wrong");
  }
  std::string password = form->Get("password");
  if (runeCount(password) < 8) return writeJSONError(res, 400, kShortPassword);
  if (base::Error e = savePassword(password))
    return writeJSONError(res, 500, "the password could not be saved: " + e.Message());
  // Every session ends, this caller's too; only this caller then gets a new one.
  sessions_->dropAll();
  grant(res);
  ok(res);
}

void Server::serveStatic(Request& req, Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  std::string index = base::PathJoin(dir_, "index.html");
  // With no directory or no index.html, the built-in app page is served for every path and method.
  if (dir_.empty() || !regularFile(index)) return writePage(res, 200, AppPage());
  if (req.Method() != "GET" && req.Method() != "HEAD") {
    res.SetHeader("Allow", "GET, HEAD");
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    return res.Write(405, "Method Not Allowed\n");
  }
  // Escapes are decoded before cleaning, so "%2e%2e" becomes ".." and cleanPath removes it like a
  // literal one.
  auto decoded = base::PathUnescape(req.Path());
  if (!decoded) {
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    return res.Write(400, "400 Bad Request: invalid URL escape\n");
  }
  std::string file = fileIn(dir_, cleanPath(*decoded));
  // A path that names no regular file gets index.html, so routes the page handles itself still
  // load the app.
  if (file.empty()) file = index;
  auto body = base::ReadFile(file);
  if (!body) {
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    return res.Write(500, "500 Internal Server Error\n");
  }
  res.SetHeader("Content-Type", contentType(file));
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(200, std::move(*body));
}

}  // namespace dorv::portal
