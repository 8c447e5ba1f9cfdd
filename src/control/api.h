// The daemon's local HTTP JSON API: the server on 127.0.0.1, its route table, the
// answer conventions every endpoint follows, and the status, environment,
// configuration, operation and diagnostics endpoints.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "config/backend.h"
#include "control/apiresources.h"
#include "control/http.h"
#include "diag/certpin.h"
#include "diag/selftest.h"
#include "fault/log.h"

namespace dorv::update {
class Service;
}

namespace dorv::control {

// What the API asks of the connection engine. The daemon hands in the real engine
// (app/); tests hand in a stand-in. Documents come as JSON objects in the engine's
// own key order.
class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual base::Json Status() = 0;
  virtual base::Json Env() = 0;
  virtual bool ConfigChanged() = 0;
  virtual base::Error Connect(const std::string& target) = 0;
  virtual base::Error Disconnect() = 0;
  virtual base::Error ReapplyFirewall() = 0;
};

// The diagnostics the endpoints run, replaceable so tests can point them at their
// own servers and trust roots.
struct Diagnostics {
  std::chrono::milliseconds pingLimit{5000};
  std::chrono::milliseconds certLimit{10000};
  std::function<base::Result<diag::Result>(std::string_view address, int port, std::string_view sni,
                                           std::chrono::milliseconds limit)>
      fetchCert;                                               // default: diag::Fetch with the system's roots
  std::function<diag::Report(const diag::Request&)> selfTest;  // default: diag::Run
  std::function<std::time_t()> now;                            // default: the system clock
};

// The endpoints whose handlers live with their own subsystems (traffic history,
// connection table, update service). The daemon fills them in; one left empty
// answers 501.
struct Extensions {
  Handler getTraffic, getConnections, enableAccounting;
  Handler getUpdate, checkUpdate, installUpdate;
  Handler runLatency, getLatency;  // the latency of every server (control/latency.h)
  // The update state's mark for the status document: (available, version).
  std::function<std::pair<bool, std::string>()> updateMark;
};

// Fills the update endpoints and the status mark from the update service.
void AttachUpdates(Extensions& x, std::shared_ptr<update::Service> svc);

// ---- answer and request conventions, shared by every API handler ----

inline constexpr std::size_t kBodyLimit = 1 << 20;       // ordinary request bodies
inline constexpr std::size_t kDocumentLimit = 2u << 20;  // PUT /api/config

// Content-Type "application/json; charset=utf-8", the status, compact JSON and a
// newline; "<", ">" and "&" are written as they are.
void writeJSON(Response& res, int status, const base::Json& value);
// Sends JSON text made by base::JsonWriter, with its HTML escapes undone.
void writeJSONText(Response& res, int status, std::string text);
template <base::jsondetail::Record R>
void writeJSON(Response& res, int status, const R& record) {
  writeJSONText(res, status, base::EncodeJSON(record));
}
// {"error": text}
void writeError(Response& res, int status, const base::Error& err);
void writeError(Response& res, int status, std::string_view text);

// An object built on the spot: its keys come out sorted.
base::Json object(std::vector<std::pair<std::string, base::Json>> members);
// The same value with the keys of every object in sorted order.
base::Json sortedKeys(const base::Json& v);

// Reads at most 1 MiB of the body (or `limit` bytes) and decodes the first JSON
// value in it onto the record, ignoring keys the record lacks. Errors read
// "invalid request body: %w".
base::Error decodeJSON(Request& req, const std::function<base::Error(const base::Json&)>& into,
                       std::size_t limit = kBodyLimit);
template <base::jsondetail::Record R>
base::Error decodeJSON(Request& req, R& dst) {
  return decodeJSON(req, [&dst](const base::Json& j) { return R::Table().Decode(j, dst, base::DecodeMode::Lenient); });
}

// The reconnect marker: when the engine reports that the running connection no
// longer matches the stored configuration, an object answer gains
// "reconnect_required": true (keys then sorted), any other answer is wrapped as
// {"reconnect_required": true, "result": answer}.
base::Json pending(EngineView& engine, base::Json answer);

// The whole-document check of PUT /api/config: the problems in order (none: the
// document is accepted as returned).
struct ParsedConfig {
  std::vector<std::string> problems;
  config::Data doc;
};
ParsedConfig parseConfig(std::string_view body, const config::Data& current);
// One line for a decoding error: "line %d, column %d: ..." where a position is known.
std::string jsonProblem(std::string_view doc, const base::Error& err);

// A whole number of at least 1, else the fallback.
int positiveOr(std::string_view text, int fallback);

// ---- the server ----

class Server {
 public:
  // The server for 127.0.0.1:port with the route table on its own router.
  Server(std::shared_ptr<EngineView> engine, config::Backend& store, std::shared_ptr<fault::LogRing> log, int port);
  ~Server();

  // Listens and serves until Shutdown; a stop by Shutdown returns no error, any
  // other failure (the port in use) is returned.
  base::Error ListenAndServe();
  base::Error Listen();
  base::Error Serve();
  // Stops accepting and lets requests in progress finish until the deadline.
  base::Error Shutdown(std::chrono::milliseconds deadline);
  int Port() const;

  // Registers every route on the router (the API's own, and the portal's).
  void routes(Router& r);

  Diagnostics& Diag() { return diag_; }
  Resources& Res() { return *resources_; }
  Extensions& Extra() { return extra_; }

  // The read-header limit and the rest, as the server applies them.
  static HttpLimits Limits();

 private:
  void getStatus(Request& req, Response& res);
  void getEnv(Request& req, Response& res);
  void getConfig(Request& req, Response& res);
  void putConfig(Request& req, Response& res);
  void connect(Request& req, Response& res);
  void disconnect(Request& req, Response& res);
  void reapplyFirewall(Request& req, Response& res);
  void getLogs(Request& req, Response& res);
  void getLogErrors(Request& req, Response& res);
  void clearLastError(Request& req, Response& res);
  void clearErrors(Request& req, Response& res);
  void clearLog(Request& req, Response& res);
  void pingProfile(Request& req, Response& res);
  void fetchCert(Request& req, Response& res);
  void selfTest(Request& req, Response& res);

  // The engine's status completed with the stored auto_connect and the update mark.
  base::Json completedStatus();
  bool storedAutoConnect();
  // Loads and finds a profile; answers 500 or 404 itself when it cannot.
  std::optional<config::Profile> findProfile(Request& req, Response& res, config::Data* data = nullptr);

  std::shared_ptr<EngineView> engine_;
  config::Backend& store_;
  std::shared_ptr<fault::LogRing> log_;
  // The stored auto_connect as of the store's stamp autoStamp_ (empty: none kept), so
  // a status answer reads the configuration only after it changed.
  base::Mutex autoMu_;
  bool autoConnect_ GUARDED_BY(autoMu_) = false;
  std::string autoStamp_ GUARDED_BY(autoMu_);
  Diagnostics diag_;
  Extensions extra_;
  std::unique_ptr<Resources> resources_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace dorv::control
