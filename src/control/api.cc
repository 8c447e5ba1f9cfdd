/*
 * Serves the local control API over HTTP on 127.0.0.1. The file sets the JSON conventions that
 * every handler shares: keys are sorted, errors are written as {"error": text}, and a
 * reconnect_required flag is added while the engine's configuration differs from the running
 * connection. Server routes each request to a member handler, a Resources or device route, or an
 * extension slot. Handlers load the document from the store on each request and write changes back
 * through Save or Update. A caller constructs the Server, then either calls ListenAndServe or
 * calls Listen and then Serve. Shutdown stops the resources before the HTTP server.
 */
#include "control/api.h"

#include <algorithm>
#include <sstream>

#include "base/strfmt.h"
#include "base/text.h"
#include "control/apidevices.h"
#include "diag/conn.h"

namespace dorv::control {

// ---- conventions

void writeJSONText(Response& res, int status, std::string text) {
  // The writer escapes "<", ">" and "&" as \u003c, \u003e and \u0026; the API
  // writes them as they are. Escapes are read in pairs from the left, so an escaped
  // backslash followed by "u003c" is left alone.
  std::string out;
  out.reserve(text.size() + 1);
  // Walking the text: a lone backslash at the very end is copied as it is.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    std::string_view esc = std::string_view(text).substr(i, 6);
    if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") {
      out += esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&';
      i += 5;
      continue;
    }
    out += c;
    out += text[++i];
  }
  // The trailing newline is the extra byte reserved above.
  out += '\n';
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.Write(status, std::move(out));
}

void writeJSON(Response& res, int status, const base::Json& value) {
  writeJSONText(res, status, base::DumpJSON(value));
}

void writeError(Response& res, int status, std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = std::string(text);
  writeJSON(res, status, j);
}

void writeError(Response& res, int status, const base::Error& err) {
  writeError(res, status, err ? err.Message() : std::string());
}

// The stable sort keeps the given order among equal keys, so when a key appears twice, the later
// value overwrites the earlier one.
base::Json object(std::vector<std::pair<std::string, base::Json>> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Json j = base::Json::object();
  for (auto& [k, v] : members) j[k] = std::move(v);
  return j;
}

// Rebuilds objects with their keys inserted in sorted order, recursing through arrays and nested
// objects; scalars are returned unchanged.
base::Json sortedKeys(const base::Json& v) {
  if (v.is_array()) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(sortedKeys(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  base::Json o = base::Json::object();
  for (const auto& k : keys) o[k] = sortedKeys(v.at(k));
  return o;
}

namespace {
// The first JSON value of a text; what follows it is not looked at.
base::Result<base::Json> firstValue(const std::string& text) {
  try {
    // A parse that is not strict stops after the first value, as a stream read
    // does, without reading the text one character at a time.
    base::Json j;
    // allow_exceptions is true, so a syntax error arrives as parse_error in the handler below
    // instead of as a discarded value.
    nlohmann::detail::json_sax_dom_parser<base::Json> sax(j, true);
    base::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    return j;
  } catch (const base::Json::parse_error& e) {
    std::string what = e.what();
    // Drops the library's bracketed exception id, so the message reads like a plain parse error. A
    // position past the end, as with an empty or cut-off body, becomes "unexpected end of JSON
    // input".
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    if (e.byte > text.size()) what = "unexpected end of JSON input";
    return base::Error::New(what);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}
}  // namespace

// The body is read up to limit bytes. Read, parse and conversion errors all come back wrapped as
// "invalid request body", and only the first JSON value is handed to into.
base::Error decodeJSON(Request& req, const std::function<base::Error(const base::Json&)>& into, std::size_t limit) {
  auto body = req.ReadBody(limit);
  if (!body) return base::Errorf("invalid request body: %w", body.error());
  auto j = firstValue(*body);
  if (!j) return base::Errorf("invalid request body: %w", j.error());
  if (base::Error e = into(*j)) return base::Errorf("invalid request body: %w", e);
  return base::Error();
}

// While the configuration has changed, an object answer gains reconnect_required and has its keys
// sorted again. Any other answer is wrapped as {"reconnect_required": true, "result": answer}.
base::Json pending(EngineView& engine, base::Json answer) {
  if (!engine.ConfigChanged()) return answer;
  if (answer.is_object()) {
    answer["reconnect_required"] = true;
    return sortedKeys(answer);
  }
  return object({{"reconnect_required", true}, {"result", std::move(answer)}});
}

// Only 1 to 1e9 is accepted, which fits in int; "", "0", "-5" and "abc" all give the fallback.
int positiveOr(std::string_view text, int fallback) {
  long long n = 0;
  if (!base::ParseInt(text, n) || n < 1 || n > 1'000'000'000) return fallback;
  return static_cast<int>(n);
}

// ---- server

HttpLimits Server::Limits() {
  // Only the header read time is set, to 10 seconds; every other limit keeps its HttpLimits
  // default.
  HttpLimits l;
  l.readHeader = std::chrono::seconds(10);
  return l;
}

Server::Server(std::shared_ptr<EngineView> engine, config::Backend& store, std::shared_ptr<fault::LogRing> log,
               int port)
    : engine_(std::move(engine)),
      store_(store),
      log_(std::move(log)),
      resources_(std::make_unique<Resources>(*engine_, store_, *log_)),
      router_(std::make_shared<Router>()) {
  // The diagnostics go through these function members instead of direct calls, so a handler's
  // certificate fetch, self-test and clock can be replaced without changing the handlers.
  diag_.fetchCert = [](std::string_view address, int port, std::string_view sni, std::chrono::milliseconds limit) {
    return diag::Fetch(address, port, sni, limit);
  };
  diag_.selfTest = [](const diag::Request& r) { return diag::Run(r); };
  diag_.now = [] { return std::time(nullptr); };
  // Routes are registered before the HTTP server exists. The router is shared with the server's
  // handler, so it outlives any request the server is still running.
  routes(*router_);
  http_ = std::make_unique<HttpServer>(
      "127.0.0.1", port, [router = router_](Request& q, Response& s) { router->Serve(q, s); }, Limits());
}

Server::~Server() = default;

base::Error Server::ListenAndServe() {
  return http_->ListenAndServe();
}
base::Error Server::Listen() {
  return http_->Listen();
}
base::Error Server::Serve() {
  return http_->Serve();
}
base::Error Server::Shutdown(std::chrono::milliseconds deadline) {
  // The resources stop first, then the HTTP server gets the deadline for requests in flight.
  resources_->Stop();
  return http_->Shutdown(deadline);
}
int Server::Port() const {
  return http_->Port();
}

void Server::routes(Router& r) {
  using M = void (Server::*)(Request&, Response&);
  auto on = [this, &r](const char* method, const char* path, M m) {
    r.Handle(method, path, [this, m](Request& q, Response& s) { (this->*m)(q, s); });
  };
  // Handlers that live with their own subsystems; filled in by the daemon.
  auto ext = [this, &r](const char* method, const char* path, Handler Extensions::*slot) {
    r.Handle(method, path, [this, slot, path](Request& q, Response& s) {
      const Handler& h = extra_.*slot;
      if (!h) return writeError(s, 501, base::Sprintf("%s is not available in this build", path));
      h(q, s);
    });
  };
  on("GET", "/api/status", &Server::getStatus);
  on("GET", "/api/env", &Server::getEnv);
  on("GET", "/api/config", &Server::getConfig);
  on("PUT", "/api/config", &Server::putConfig);
  resources_->routes(r);  // settings, profiles, rules, groups, subscriptions
  DeviceRoutes(r, *engine_, store_);
  on("GET", "/api/profiles/{id}/ping", &Server::pingProfile);
  on("POST", "/api/profiles/{id}/fetch-cert", &Server::fetchCert);
  on("POST", "/api/connect", &Server::connect);
  on("POST", "/api/disconnect", &Server::disconnect);
  on("POST", "/api/firewall/reapply", &Server::reapplyFirewall);
  ext("GET", "/api/update", &Extensions::getUpdate);
  ext("POST", "/api/update/check", &Extensions::checkUpdate);
  ext("POST", "/api/update/install", &Extensions::installUpdate);
  ext("GET", "/api/traffic", &Extensions::getTraffic);
  ext("GET", "/api/connections", &Extensions::getConnections);
  ext("POST", "/api/connections/accounting", &Extensions::enableAccounting);
  on("GET", "/api/logs", &Server::getLogs);
  on("GET", "/api/logs/errors", &Server::getLogErrors);
  on("DELETE", "/api/logs/error", &Server::clearLastError);
  on("DELETE", "/api/logs/errors", &Server::clearErrors);
  on("DELETE", "/api/logs", &Server::clearLog);
  on("POST", "/api/selftest", &Server::selfTest);
  ext("GET", "/api/latency", &Extensions::getLatency);
  ext("POST", "/api/latency", &Extensions::runLatency);
}

// ---- status, environment, configuration

bool Server::storedAutoConnect() {
  // An empty stamp skips the cache and always loads. A failed load answers false without touching
  // the cache. The lock is not held during Load.
  std::string stamp = store_.Stamp();  // before the load: a change after it shows next time
  if (!stamp.empty()) {
    base::MutexLock l(autoMu_);
    if (stamp == autoStamp_) return autoConnect_;
  }
  auto d = store_.Load();
  if (!d) return false;
  base::MutexLock l(autoMu_);
  autoConnect_ = d->Settings.AutoConnect;
  autoStamp_ = stamp;
  return autoConnect_;
}

base::Json Server::completedStatus() {
  base::Json st = engine_->Status();
  st["auto_connect"] = storedAutoConnect();
  // A background subscription refresh changed what the connection was made from.
  if (std::uint64_t mark = resources_->ReconnectMark()) {
    if (engine_->ConfigChanged())
      st["reconnect_required"] = true;
    else
      resources_->ClearReconnectMark(mark);
  }
  if (extra_.updateMark) {
    auto [available, version] = extra_.updateMark();
    if (available) st["update_available"] = true;
    if (!version.empty()) st["update_version"] = version;
  }
  return st;
}

void Server::getStatus(Request&, Response& res) {
  writeJSON(res, 200, completedStatus());
}

void Server::getEnv(Request&, Response& res) {
  writeJSON(res, 200, engine_->Env());
}

void Server::getConfig(Request&, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  writeJSON(res, 200, *d);
}

// The body is parsed against the current document. Problems give 400, with the first one as
// "error" and all of them under "problems". With check=1, the parsed document is returned and
// nothing is saved. After a save, the document is loaded again, so the answer shows what the store
// holds.
void Server::putConfig(Request& req, Response& res) {
  auto body = req.ReadBody(kDocumentLimit);
  if (!body) return writeError(res, 400, base::Errorf("could not read the document: %w", body.error()));
  auto cur = store_.Load();
  if (!cur) return writeError(res, 500, cur.error());
  ParsedConfig parsed = parseConfig(*body, *cur);
  if (!parsed.problems.empty()) {
    base::Json list = base::Json::array();
    for (const auto& p : parsed.problems) list.push_back(p);
    return writeJSON(res, 400, object({{"error", parsed.problems.front()}, {"problems", list}, {"saved", false}}));
  }
  if (req.Query("check") == "1")
    return writeJSON(
        res, 200, object({{"config", base::ToJSON(parsed.doc)}, {"problems", base::Json::array()}, {"saved", false}}));
  if (base::Error e = store_.Save(parsed.doc))
    return writeError(res, 500, base::Errorf("the document was valid but could not be written: %w", e));
  auto again = store_.Load();
  if (!again) return writeError(res, 500, again.error());
  writeJSON(res, 200, object({{"config", base::ToJSON(*again)}, {"problems", base::Json::array()}, {"saved", true}}));
}

// ---- connection

namespace {
struct connectRequest {
  std::string ID, ProfileID, GroupID;
  static const base::JsonTable<connectRequest>& Table() {
    static const base::JsonTable<connectRequest> t = base::JsonTable<connectRequest>("connectRequest")
                                                         .Add("id", &connectRequest::ID)
                                                         .Add("profile_id", &connectRequest::ProfileID)
                                                         .Add("group_id", &connectRequest::GroupID);
    return t;
  }
  // The first non-empty of id, profile_id and group_id wins; all three empty gives "", which
  // Connect receives as it is.
  std::string target() const { return !ID.empty() ? ID : !ProfileID.empty() ? ProfileID : GroupID; }
};
}  // namespace

void Server::connect(Request& req, Response& res) {
  connectRequest cr;
  (void)decodeJSON(req, cr);  // no body, or a broken one, is the stored selection
  // A refused connect is answered as 400.
  if (base::Error e = engine_->Connect(cr.target())) return writeError(res, 400, e);
  writeJSON(res, 200, completedStatus());
}

void Server::disconnect(Request&, Response& res) {
  if (base::Error e = engine_->Disconnect()) return writeError(res, 500, e);
  writeJSON(res, 200, completedStatus());
}

void Server::reapplyFirewall(Request&, Response& res) {
  if (base::Error e = engine_->ReapplyFirewall()) return writeError(res, 500, e);
  writeJSON(res, 200, object({{"ok", true}}));
}

// ---- logs

namespace {
// "" and "all" mean no filter.
std::string filterOf(const std::string& v) {
  return v == "all" ? std::string() : v;
}

base::Json lastErrorJSON(const fault::LogRing& log) {
  auto last = log.LastError();
  return last ? base::ToJSON(*last) : base::Json(nullptr);
}

template <class R>
base::Json listJSON(const std::vector<R>& v) {
  base::Json a = base::Json::array();
  for (const auto& e : v) a.push_back(base::ToJSON(e));
  return a;
}
}  // namespace

void Server::getLogs(Request& req, Response& res) {
  // The default is 200 entries. When no level is given, level stays default-constructed, and the
  // source and step filters use "" for "all".
  int limit = positiveOr(req.Query("limit"), 200);
  std::string levelText = filterOf(req.Query("level"));
  fault::Level level;
  if (!levelText.empty()) {
    auto [lv, ok] = fault::ParseLevel(levelText);
    if (!ok)
      return writeError(res, 400, base::Sprintf("unknown log level %q: use debug, info, warning or error", levelText));
    level = lv;
  }
  auto entries = log_->Entries(level, fault::Source(filterOf(req.Query("source"))),
                               fault::Step(filterOf(req.Query("step"))), limit);
  writeJSON(res, 200, object({{"entries", listJSON(entries)}, {"last_error", lastErrorJSON(*log_)}}));
}

void Server::getLogErrors(Request& req, Response& res) {
  // The default is 50 errors.
  int limit = positiveOr(req.Query("limit"), 50);
  writeJSON(res, 200, object({{"errors", listJSON(log_->Errors(limit))}, {"last_error", lastErrorJSON(*log_)}}));
}

void Server::clearLastError(Request&, Response& res) {
  log_->ClearLastError();
  writeJSON(res, 200, object({{"cleared", true}}));
}

void Server::clearErrors(Request&, Response& res) {
  writeJSON(res, 200, object({{"cleared", log_->ClearErrors()}}));
}

void Server::clearLog(Request&, Response& res) {
  writeJSON(res, 200, object({{"cleared", log_->Clear()}}));
}

// ---- diagnostics

std::optional<config::Profile> Server::findProfile(Request& req, Response& res, config::Data* data) {
  // On a failed load or an unknown id, this writes the 500 or 404 answer itself and returns
  // nullopt, so callers only return. The id must match exactly, and the first match is used. When
  // data is given, it receives a copy of the whole document.
  auto d = store_.Load();
  if (!d) {
    writeError(res, 500, d.error());
    return std::nullopt;
  }
  std::string id = req.PathValue("id");
  for (const auto& p : d->Profiles) {
    if (p.ID != id) continue;
    if (data) *data = *d;
    return p;
  }
  writeError(res, 404, base::Sprintf("profile %q not found", id));
  return std::nullopt;
}

void Server::pingProfile(Request& req, Response& res) {
  auto p = findProfile(req, res);
  if (!p) return;
  // The time covers only the TCP dial. A failure is still answered with 200 and ok false, because
  // an unreachable server is a result here, not a request error.
  auto start = std::chrono::steady_clock::now();
  auto c = diag::DialTCP(p->Endpoint(), diag_.pingLimit);
  if (!c) return writeJSON(res, 200, object({{"error", c.error().Message()}, {"ok", false}}));
  c->Close();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  writeJSON(res, 200, object({{"ms", static_cast<std::int64_t>(ms)}, {"ok", true}}));
}

void Server::fetchCert(Request& req, Response& res) {
  auto p = findProfile(req, res);
  if (!p) return;
  std::string id = req.PathValue("id");
  if (p->Security != "tls")
    return writeError(
        res, 400,
        base::Sprintf("profile %s uses security %q; certificate pinning applies to tls only", p->Label(), p->Security));
  auto found = diag_.fetchCert(p->Address, p->Port, p->SNI, diag_.certLimit);
  if (!found) return writeError(res, 502, found.error());
  diag::Nature nature = found->Describe(diag_.now());
  // The pin only counts as different when one is already stored. With no stored pin, or the same
  // pin, the fetched chain is saved without asking for replace=1.
  bool differs = !p->PinnedCert.empty() && p->PinnedCert != found->Pin;
  if (differs && req.Query("replace") != "1") {
    std::string text =
        "this profile already pins a different certificate. Look at the issuer and the dates below, then repeat with "
        "replace=1 (`dorv fetch-cert " +
        id + " -replace`) to trust this one instead";
    return writeJSON(res, 409,
                     object({{"current_pin", p->PinnedCert},
                             {"error", text},
                             {"found", base::ToJSON(*found)},
                             {"nature", base::ToJSON(nature)},
                             {"needs_replace", true},
                             {"replaced", false}}));
  }
  std::string pin = found->Pin;
  // The profile is looked up by id again inside Update, because the document may have changed
  // since findProfile loaded it. Pinning also turns AllowInsecure off. The profile missing by now
  // is reported as 500.
  auto saved = store_.Update([&](config::Data& d) {
    for (auto& q : d.Profiles) {
      if (q.ID != id) continue;
      q.PinnedCert = pin;
      q.AllowInsecure = false;
      return base::Error();
    }
    return base::Errorf("profile %q disappeared", id);
  });
  if (!saved) return writeError(res, 500, saved.error());
  log_->Infof("pinned the certificate chain of %s (%s, sni %s)", p->Label(), found->Endpoint, found->SNI);
  if (!nature.Note.empty()) log_->Warnf("%s: %s", p->Label(), nature.Note);
  base::Json r = base::ToJSON(*found);
  // Only the listed fields of the fetched result are returned, together with the nature and
  // whether a different pin was replaced.
  writeJSON(res, 200,
            object({{"chain", r["chain"]},
                    {"endpoint", r["endpoint"]},
                    {"name_match", r["name_match"]},
                    {"nature", base::ToJSON(nature)},
                    {"pin", r["pin"]},
                    {"replaced", differs},
                    {"sni", r["sni"]},
                    {"trusted", r["trusted"]}}));
}

void Server::selfTest(Request& req, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  base::Json st = engine_->Status();
  bool connected = st.value("connected", false);
  std::string target = st.value("profile_id", std::string());
  diag::Request r;
  // The SOCKS port comes from the stored settings; the router path is tested only while connected.
  r.SOCKSAddr = base::Sprintf("127.0.0.1:%d", d->Settings.SocksPort);
  r.Target = base::Trim(req.Query("target"));
  r.Rounds = positiveOr(req.Query("rounds"), 10);
  r.ViaRouter = d->Settings.ProxyRouter && connected;
  r.Mark = d->Settings.MarkValue();
  // When connected, the server is the active profile's endpoint. If the active id is a group, it
  // is the endpoint of the first member that exists as a profile. Only the first group with that
  // id is looked at, and with no match, r.Server stays unset.
  if (connected && !target.empty()) {
    auto profileWith = [&d](const std::string& id) -> const config::Profile* {
      for (const auto& p : d->Profiles)
        if (p.ID == id) return &p;
      return nullptr;
    };
    if (const auto* p = profileWith(target)) {
      r.Server = p->Endpoint();
    } else {
      for (const auto& g : d->Groups) {
        if (g.ID != target) continue;
        for (const auto& m : g.Members) {
          if (const auto* mp = profileWith(m)) {
            r.Server = mp->Endpoint();
            break;
          }
        }
        break;
      }
    }
  }
  // The self-test result is always answered with 200, whatever it found.
  writeJSON(res, 200, diag_.selfTest(r));
}

}  // namespace dorv::control
