/*
 * Integration tests for the control API server. A fixture saves a one-profile configuration to a
 * file store in a temporary directory and starts a Server on a loopback port. The server uses a
 * FakeEngine and a log ring and is served from a background thread, so each test makes real HTTP
 * calls and checks status codes, exact JSON bodies and key order. The engine fake records targets,
 * disconnects and reapplies, and returns errors a test sets on it. Optional endpoints are attached
 * through srv->Extra() and srv->Diag(), and a separate test runs fetch-cert from many clients at
 * once to show the store loses no update.
 */
#include "control/api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/filestore.h"
#include "control/apitest.h"
#include "control/latency.h"
#include "control/monitor.h"
#include "diag/fixtures.h"
#include "platform/platform.h"
#include "support/net.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"
#include "update/service.h"

namespace dorv::control {
namespace {

using namespace std::chrono_literals;
using base::Json;

class API : public ::testing::Test {
 protected:
  // Save must succeed first, because the handlers read the file; Listen runs before the serving
  // thread so Port() is known before the first call.
  void SetUp() override {
    store = std::make_unique<config::FileStore>(dir / "config.json");
    config::Data d = config::DefaultData();
    // Status and connect answers echo this flag back, so tests check auto_connect against it.
    d.Settings.AutoConnect = true;
    config::Profile p;
    p.ID = "p1";
    p.Name = "first";
    p.Proto = config::Proto(config::Proto::VLESS);
    p.Address = "127.0.0.1";
    p.Port = 1;
    p.UUID = "0b5a8c1e-2a4e-4a6e-9d3c-1f2e3d4c5b6a";
    d.Profiles = {p};
    ASSERT_FALSE(store->Save(d));
    log = fault::NewLogRing(100, fault::SyslogOptions{{}, {}, 100ms});
    engine = std::make_shared<FakeEngine>();
    srv = std::make_unique<Server>(engine, *store, log, 0);
    ASSERT_FALSE(srv->Listen());
    serving = std::jthread([this] { (void)srv->Serve(); });
  }
  // Serve runs until Shutdown, so the join has to come after it.
  void TearDown() override {
    (void)srv->Shutdown(2s);
    serving.join();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "", bool withBody = false) {
    return callAPI(srv->Port(), method, path, body, withBody);
  }

  // Loads the file directly, bypassing the API; a failed load is recorded as a failure and yields
  // empty Data, so later expectations fail instead of crashing.
  config::Data stored() {
    auto d = store->Load();
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : config::Data{};
  }
  // The document as the API serves it, used as the starting point for edits sent back with PUT.
  std::string currentDocument() { return call("GET", "/api/config").body; }

  test::TempDir dir;
  std::unique_ptr<config::FileStore> store;
  std::shared_ptr<fault::LogRing> log;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<Server> srv;
  std::jthread serving;
};

// The status body is the engine's map in its own key order, with auto_connect from the stored file
// and the update fields appended last. Strings are written without HTML escaping, and a backslash
// sequence stays literal.
TEST_F(API, StatusIsTheEnginesCompletedByTheAPI) {
  engine->status["profile_name"] = "<b>&amp;</b>";
  engine->status["device"] = "\\u003c";  // a backslash and "u003c": stays escaped
  // The pair from updateMark becomes update_available and update_version.
  srv->Extra().updateMark = [] { return std::pair<bool, std::string>{true, "v9.9.9"}; };
  auto a = call("GET", "/api/status");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.json["auto_connect"], true);
  EXPECT_EQ(a.json["update_available"], true);
  EXPECT_EQ(a.json["update_version"], "v9.9.9");
  // HTML characters are written as they are, and the engine's key order is kept.
  EXPECT_TRUE(base::Contains(a.body, R"("profile_name":"<b>&amp;</b>")")) << a.body;
  EXPECT_TRUE(base::Contains(a.body, R"("device":"\\u003c")")) << a.body;
  EXPECT_EQ(a.json["device"], "\\u003c");
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"connected":false,"mode":"mixed",)")) << a.body;
  EXPECT_TRUE(base::Contains(a.body, R"("auto_connect":true,)")) << a.body;
  EXPECT_TRUE(base::HasSuffix(a.body, "\"update_available\":true,\"update_version\":\"v9.9.9\"}\n")) << a.body;

  // What status keeps from the stored configuration follows a save through the API
  // and an edit from outside at once.
  ASSERT_EQ(call("PUT", "/api/settings", R"({"auto_connect":false})").status, 200);
  EXPECT_EQ(call("GET", "/api/status").json["auto_connect"], false);
  std::string text = test::ReadText(dir / "config.json");
  // 21 is the length of "auto_connect": false, which is swapped for true directly in the file,
  // outside the API.
  text.replace(text.find("\"auto_connect\": false"), 21, "\"auto_connect\": true");
  test::WriteText(dir / "config.json", text);
  EXPECT_EQ(call("GET", "/api/status").json["auto_connect"], true);

  // An unreadable configuration is no error here: auto_connect reads false.
  test::WriteText(dir / "config.json", "{broken");
  // A broken file still gives 200 here, unlike /api/config below, which answers 500.
  a = call("GET", "/api/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["auto_connect"], false);

  a = call("GET", "/api/env");
  EXPECT_EQ(a.status, 200);
  // The engine's env map is served as it is.
  EXPECT_EQ(a.json, engine->env);
}

// The document starts with the settings section, and a load failure answers 500 with a message
// that names the file.
TEST_F(API, GetConfig) {
  auto a = call("GET", "/api/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["profiles"][0]["id"], "p1");
  EXPECT_EQ(a.json["settings"]["socks_port"], 10808);
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"settings":{)"));
  test::WriteText(dir / "config.json", "{broken");
  a = call("GET", "/api/config");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(base::Contains(a.json["error"].get<std::string>(), "config.json")) << a.body;
}

// check=1 is a dry run: it returns the normalised document with saved false and an empty problem
// list, and the file bytes are compared to prove nothing was written. On a real save, enabled and
// active_kind keep their stored values, active is taken from the request, and the engine is not
// notified.
TEST_F(API, PutConfigChecksAndReplaces) {
  std::string doc = currentDocument();
  Json j = Json::parse(doc);

  // check=1: the normalised document comes back and nothing is written.
  Json changed = j;
  changed["settings"]["mode"] = "tun";
  changed["settings"]["dns"] = "";  // normalised to the default
  std::string before = test::ReadText(dir / "config.json");
  auto a = call("PUT", "/api/config?check=1", changed.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["saved"], false);
  EXPECT_EQ(a.json["problems"], Json::array());
  EXPECT_EQ(a.json["config"]["settings"]["mode"], "tun");
  EXPECT_EQ(a.json["config"]["settings"]["dns"], "1.1.1.1");
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"config":{"settings":)")) << a.body;
  // The file bytes before and after are compared, so even a rewrite with the same content would
  // show here.
  EXPECT_EQ(test::ReadText(dir / "config.json"), before);

  // Any other check value saves; enabled and active_kind stay as stored, active does not.
  changed["settings"]["enabled"] = true;
  changed["settings"]["active_kind"] = "group";
  changed["settings"]["active"] = "p1";
  // Only the exact value 1 means a dry run; "true" saves.
  a = call("PUT", "/api/config?check=true", changed.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["saved"], true);
  config::Data d = stored();
  EXPECT_EQ(d.Settings.Mode.value, "tun");
  EXPECT_EQ(d.Settings.Active, "p1");
  EXPECT_FALSE(d.Settings.Enabled);
  EXPECT_EQ(d.Settings.ActiveKind.value, "profile");
  // The response equals what a fresh GET serves, so it shows the stored form, not the request.
  EXPECT_EQ(a.json["config"], Json::parse(currentDocument()));
  EXPECT_EQ(engine->targets.size(), 0u);  // the engine is not told
}

// Every rejection answers 400 with saved false, a non-empty problem list and error equal to its
// first entry, matched by prefix. Missing sections, unknown nested fields, type errors with line,
// column and JSON path, syntax errors, cut-off input and Data.Check problems are all covered. The
// final api_port check shows that no case wrote the file.
TEST_F(API, PutConfigProblems) {
  Json j = Json::parse(currentDocument());
  Json extraDeep = j;
  extraDeep["profiles"][0]["bogus"] = 1;
  Json partial = Json::object();
  partial["settings"] = j["settings"];
  partial["profiles"] = j["profiles"];
  Json invalid = j;
  invalid["profiles"].push_back(j["profiles"][0]);  // two servers with one id
  struct Case {
    std::string name, body, problem;
  } cases[] = {
      {"blank", " \n\t ", "the document is empty"},
      {"sections", partial.dump(),
       "the document has no groups, rules, subscriptions. A whole configuration is expected here, and a missing "
       "section would delete everything in it — if you meant that, send it as an empty list. Load the current "
       "configuration first and edit that."},
      {"unknown key", extraDeep.dump(), R"(json: unknown field "bogus")"},
      {"wrong type",
       "{\n  \"settings\": {\"mode\": \"mixed\", \"api_port\": \"80\"},\n  \"profiles\": [], \"groups\": [], "
       "\"rules\": [], \"subscriptions\": []}",
       R"(line 2, column 49: "settings.api_port" should be int, but a string was given)"},
      {"wrong type in a list",
       R"({"settings": {}, "profiles": [{"id": "a"}, {"id": "b", "port": true}], "groups": [], "rules": [], "subscriptions": []})",
       R"(line 1, column 68: "profiles[1].port" should be int, but a bool was given)"},
      {"not an object", "  [1, 2]  ", R"(line 1, column 7: "" should be object, but a array was given)"},
      {"syntax", "{\n\"settings\": {,}", "line 2, column 15: syntax error"},
      {"cut short", R"({"settings": {"mode": )", "unexpected end of JSON input"},
      {"invalid", invalid.dump(), "servers 1 and 2 share the id \"p1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("PUT", "/api/config", c.body, true);
    EXPECT_EQ(a.status, 400);
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(a.json["saved"], false);
    ASSERT_TRUE(a.json["problems"].is_array());
    ASSERT_FALSE(a.json["problems"].empty());
    std::string first = a.json["problems"][0];
    EXPECT_EQ(a.json["error"], first);
    EXPECT_TRUE(base::HasPrefix(first, c.problem)) << first;
  }
  EXPECT_EQ(stored().Settings.APIPort, 8787);
}

// The config endpoint reads and checks a 1.5 MB document but refuses 3 MB with the reader's
// message.
TEST_F(API, BodyLimits) {
  // PUT /api/config takes documents up to 2 MiB; a 1.5 MB one is read and checked.
  Json j = Json::parse(currentDocument());
  j["profiles"][0]["remark"] = std::string(1'500'000, 'r');
  auto a = call("PUT", "/api/config?check=1", j.dump());
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  j["profiles"][0]["remark"] = std::string(3'000'000, 'r');
  a = call("PUT", "/api/config", j.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "could not read the document: http: request body too large");

  // Every other body is read up to 1 MiB.
  Router r;
  // A test route decodes a Profile with the shared decodeJSON helper, to test its limit and
  // lenience away from the config endpoint.
  r.Handle("POST", "/p", [](Request& q, Response& s) {
    config::Profile p;
    if (base::Error e = decodeJSON(q, p)) return writeError(s, 400, e);
    writeJSON(s, 200, p);
  });
  auto router = std::make_shared<Router>(std::move(r));
  HttpServer h("127.0.0.1", 0, [router](Request& q, Response& s) { router->Serve(q, s); });
  ASSERT_FALSE(h.Listen());
  std::jthread t([&h] { (void)h.Serve(); });
  Json p = Json::object();
  p["name"] = std::string(1'500'000, 'n');
  // A raw request with an exact Content-Length, so the whole body reaches the server's limit.
  auto big =
      test::RawRequest(h.Port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(p.dump().size()) +
                                     "\r\n\r\n" + p.dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"invalid request body: http: request body too large\"}\n");
  // Keys the record lacks are ignored; what follows the first value is not read as JSON.
  std::string small = R"({"name":"x","port":5,"nonsense":[1]} trailing)";
  auto ok = test::RawRequest(
      h.Port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small);
  EXPECT_EQ(ok.status, 200);
  // Fields left out come back at their defaults, and id is encoded first.
  EXPECT_TRUE(base::HasPrefix(ok.body, R"({"id":"","name":"x",)")) << ok.body;
  std::string wrong = R"({"port":"five"})";
  auto bad = test::RawRequest(
      h.Port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(wrong.size()) + "\r\n\r\n" + wrong);
  EXPECT_EQ(bad.status, 400);
  // A type mismatch is reported with the decoder's message under the "invalid request body"
  // prefix.
  EXPECT_TRUE(base::HasPrefix(bad.body, R"({"error":"invalid request body: json: cannot unmarshal string)"))
      << bad.body;
  (void)h.Shutdown(1s);
}

// With no change reported by the engine, the value passes through untouched. Once changed is set,
// an object gains reconnect_required and is re-encoded with sorted keys, while a list or a scalar
// is wrapped under result.
TEST_F(API, PendingMarksAnswersWhenTheConnectionIsStale) {
  FakeEngine e;
  Json obj = Json::parse(R"({"zeta":1,"id":"r1","action":"direct"})");
  Json list = Json::parse(R"([{"id":"r1"}])");
  EXPECT_EQ(pending(e, obj).dump(), obj.dump());  // unchanged, keys as they were
  EXPECT_EQ(pending(e, list).dump(), list.dump());
  e.changed = true;
  EXPECT_EQ(pending(e, obj).dump(), R"({"action":"direct","id":"r1","reconnect_required":true,"zeta":1})");
  EXPECT_EQ(pending(e, list).dump(), R"({"reconnect_required":true,"result":[{"id":"r1"}]})");
  EXPECT_EQ(pending(e, Json("x")).dump(), R"({"reconnect_required":true,"result":"x"})");
}

// profile_id or id wins over group_id, and an empty body connects with an empty target. A syntax
// error drops the whole body, while a type error keeps the fields decoded before it, as the g2
// case shows.
TEST_F(API, ConnectDisconnectReapply) {
  struct Case {
    std::string body;
    std::string target;
  } cases[] = {
      {"", ""},
      {R"({"group_id":"g1"})", "g1"},
      {R"({"profile_id":"p1","group_id":"g1"})", "p1"},
      {R"({"id":"a","group_id":"g1"})", "a"},
      {R"({"id":"a", broken)", ""},
      {R"({"group_id":"g2","id":5})", "g2"},  // the fields read before the error count
  };
  for (const auto& c : cases) {
    // Cleared per case so each case sees exactly one connect call.
    engine->targets.clear();
    auto a = call("POST", "/api/connect", c.body, true);
    EXPECT_EQ(a.status, 200) << c.body;
    ASSERT_EQ(engine->targets.size(), 1u);
    EXPECT_EQ(engine->targets[0], c.target) << c.body;
    EXPECT_EQ(a.json["auto_connect"], true);
    EXPECT_EQ(a.json["mode"], "mixed");
  }
  // A connect error from the engine becomes 400, with the message JSON-escaped; disconnect and
  // reapply errors below become 500.
  engine->connectErr = base::Error::New("no profile or group has the id \"zz\"");
  auto a = call("POST", "/api/connect", R"({"id":"zz"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"no profile or group has the id \\\"zz\\\"\"}\n");

  a = call("POST", "/api/disconnect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["connected"], false);
  EXPECT_EQ(engine->disconnects, 1);
  engine->disconnectErr = base::Error::New("fw revert failed");
  a = call("POST", "/api/disconnect");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["error"], "fw revert failed");

  a = call("POST", "/api/firewall/reapply");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  engine->reapplyErr = base::Error::New("not connected");
  a = call("POST", "/api/firewall/reapply");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["error"], "not connected");
  // The failing reapply still reached the engine, so both calls are counted.
  EXPECT_EQ(engine->reapplies, 2);
}

// level is a minimum severity and all means no filter for any field. limit keeps the newest
// entries, and a negative value is ignored. Errors recorded with Fail go to a separate list whose
// newest entry is last_error; limit=0 there returns them all.
TEST_F(API, LogsWithFiltersAndClears) {
  log->Info("one");
  log->Warn("two");
  log->Log(fault::kError, fault::kSourceXray, fault::kStepCore, "three");
  log->Log(fault::kInfo, fault::kSourceDorv, fault::kStepFirewall, "four");
  // Collects each entry's message in the order returned.
  auto messages = [](const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["message"]);
    return out;
  };
  using V = std::vector<std::string>;
  auto a = call("GET", "/api/logs?level=all&source=all&step=all");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(messages(a.json["entries"]), (V{"one", "two", "three", "four"}));
  EXPECT_TRUE(a.json["last_error"].is_null());
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"entries":[)"));
  EXPECT_EQ(messages(call("GET", "/api/logs?level=warning").json["entries"]), (V{"two", "three"}));
  EXPECT_EQ(messages(call("GET", "/api/logs?source=xray").json["entries"]), (V{"three"}));
  EXPECT_EQ(messages(call("GET", "/api/logs?step=firewall").json["entries"]), (V{"four"}));
  EXPECT_EQ(messages(call("GET", "/api/logs?limit=2").json["entries"]), (V{"three", "four"}));
  EXPECT_EQ(call("GET", "/api/logs?limit=-3").json["entries"].size(), 4u);
  a = call("GET", "/api/logs?level=loud");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "unknown log level \"loud\": use debug, info, warning or error");

  log->Fail({.Step = fault::kStepCore, .Err = base::Error::New("core died")});
  log->Fail({.Step = fault::kStepFirewall, .Err = base::Error::New("nft failed")});
  a = call("GET", "/api/logs/errors?limit=1");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(a.json["errors"].size(), 1u);
  EXPECT_EQ(a.json["errors"][0]["message"], "nft failed");
  EXPECT_EQ(a.json["last_error"]["message"], "nft failed");
  EXPECT_EQ(call("GET", "/api/logs/errors?limit=0").json["errors"].size(), 2u);

  // Clearing the last error leaves the error list intact, as the count of 2 below shows.
  a = call("DELETE", "/api/logs/error");
  EXPECT_EQ(a.body, "{\"cleared\":true}\n");
  EXPECT_TRUE(call("GET", "/api/logs").json["last_error"].is_null());
  EXPECT_EQ(call("DELETE", "/api/logs/errors").body, "{\"cleared\":2}\n");
  EXPECT_EQ(call("GET", "/api/logs/errors").json["errors"], Json::array());
  // Counted before the DELETE, whose answer reports how many lines it removed.
  size_t lines = log->Entries().size();
  a = call("DELETE", "/api/logs");
  EXPECT_EQ(a.json["cleared"], lines);
  EXPECT_EQ(call("GET", "/api/logs").json["entries"], Json::array());
}

// Ping dials the profile's address and port. A listening server gives ok with an integer ms, a
// closed port gives ok false with the dial error (still 200), and an unknown id gives 404.
TEST_F(API, PingProfile) {
  // The accepted connection is ignored; getting as far as accept is enough.
  diagtest::LoopbackServer listening([](int) {});
  ASSERT_FALSE(store
                   ->Update([&](config::Data& d) {
                     config::Profile q = d.Profiles[0];
                     q.ID = "p2";
                     q.Port = listening.port();
                     d.Profiles.push_back(q);
                     d.Profiles[0].Port = test::FreePort();  // nothing listens there
                     return base::Error();
                   })
                   .error());
  auto a = call("GET", "/api/profiles/p2/ping");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["ok"], true);
  EXPECT_TRUE(a.json["ms"].is_number_integer());
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"ms":)"));
  a = call("GET", "/api/profiles/p1/ping");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["ok"], false);
  EXPECT_TRUE(base::Contains(a.json["error"].get<std::string>(), "refused")) << a.body;
  a = call("GET", "/api/profiles/nope/ping");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["error"], "profile \"nope\" not found");
}

// Fetching over TLS with the profile's SNI stores the leaf hash as the pin and clears
// AllowInsecure, and fetching the same certificate again replaces nothing. A different stored pin
// answers 409 with both pins unless replace=1 is given. Reality profiles get 400, unknown ids 404,
// and a server that speaks no TLS gives 502.
TEST_F(API, FetchCertPinsAndAsksBeforeReplacing) {
  auto leaf = diagtest::MakeCert(diagtest::CertSpec("pinned.test").DNS({"pinned.test"}));
  diagtest::TLSServer tls({leaf});
  std::string pin = diag::LeafHash(leaf.DER());
  ASSERT_FALSE(store
                   ->Update([&](config::Data& d) {
                     auto& p = d.Profiles[0];
                     p.Port = tls.port();
                     p.Security = "tls";
                     p.SNI = "pinned.test";
                     // Set so the test can see fetch-cert turn it off once a pin is stored.
                     p.AllowInsecure = true;
                     config::Profile r = p;
                     r.ID = "p2";
                     r.Name = "real";
                     // A second profile with reality security, to check the refusal.
                     r.Security = "reality";
                     d.Profiles.push_back(r);
                     return base::Error();
                   })
                   .error());
  auto a = call("POST", "/api/profiles/p1/fetch-cert");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["pin"], pin);
  EXPECT_EQ(a.json["replaced"], false);
  EXPECT_EQ(a.json["sni"], "pinned.test");
  EXPECT_EQ(a.json["endpoint"], tls.addr());
  EXPECT_TRUE(a.json["nature"]["self_signed"].get<bool>()) << a.body;
  EXPECT_TRUE(base::HasPrefix(a.body, R"({"chain":[)"));
  EXPECT_EQ(stored().Profiles[0].PinnedCert, pin);
  EXPECT_FALSE(stored().Profiles[0].AllowInsecure);
  EXPECT_EQ(log->Entries().back().Level.value, "warning");  // the self-signed note
  EXPECT_EQ(tls.lastServerName(), "pinned.test");

  // The same certificate again: no conflict, nothing replaced.
  a = call("POST", "/api/profiles/p1/fetch-cert");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["replaced"], false);

  // A different stored pin: 409 and nothing stored, unless replace=1.
  std::string other(64, 'a');
  // The comma operator assigns the pin and then yields the empty Error that Update expects.
  ASSERT_FALSE(store->Update([&](config::Data& d) { return d.Profiles[0].PinnedCert = other, base::Error(); }).error());
  // replace=true does not count as consent; only replace=1 below does.
  a = call("POST", "/api/profiles/p1/fetch-cert?replace=true");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["current_pin"], other);
  EXPECT_EQ(a.json["needs_replace"], true);
  EXPECT_EQ(a.json["replaced"], false);
  EXPECT_EQ(a.json["found"]["pin"], pin);
  EXPECT_EQ(a.json["error"],
            "this profile already pins a different certificate. Look at the issuer and the dates below, then repeat "
            "with replace=1 (`dorv fetch-cert p1 -replace`) to trust this one instead");
  EXPECT_EQ(stored().Profiles[0].PinnedCert, other);
  a = call("POST", "/api/profiles/p1/fetch-cert?replace=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["replaced"], true);
  EXPECT_EQ(stored().Profiles[0].PinnedCert, pin);

  a = call("POST", "/api/profiles/p2/fetch-cert");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "profile real uses security \"reality\"; certificate pinning applies to tls only");
  a = call("POST", "/api/profiles/none/fetch-cert");
  EXPECT_EQ(a.status, 404);

  // A server that does not speak TLS: 502 with the fetch's error.
  diagtest::LoopbackServer mute([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  ASSERT_FALSE(store->Update([&](config::Data& d) { return d.Profiles[0].Port = mute.port(), base::Error(); }).error());
  a = call("POST", "/api/profiles/p1/fetch-cert");
  EXPECT_EQ(a.status, 502);
  EXPECT_FALSE(a.json["error"].get<std::string>().empty());
}

// The handler builds a diag::Request from the query and the settings. The target is trimmed after
// URL decoding, rounds falls back to 10 when it is not a number, and SOCKSAddr uses the stored
// port on loopback. The fwmark hex string becomes a number. ViaRouter follows the connection
// state, and Server is the connected profile's endpoint or, for a group, that of its first member
// that still exists.
TEST_F(API, SelfTestRequest) {
  std::vector<diag::Request> seen;
  // Replaces the real diagnosis so the built request can be recorded and checked.
  srv->Diag().selfTest = [&seen](const diag::Request& r) {
    seen.push_back(r);
    diag::Report rep;
    rep.Target = r.Target.empty() ? "1.1.1.1:443" : r.Target;
    rep.Rounds = r.Rounds;
    return rep;
  };
  ASSERT_FALSE(store
                   ->Update([&](config::Data& d) {
                     d.Settings.SocksPort = 20808;
                     // ProxyRouter is on, yet ViaRouter stays false below while nothing is
                     // connected.
                     d.Settings.ProxyRouter = true;
                     d.Settings.FwMark = "0x100";
                     config::Profile q = d.Profiles[0];
                     q.ID = "p2";
                     q.Address = "127.0.0.2";
                     q.Port = 443;
                     d.Profiles.push_back(q);
                     config::Group g;
                     g.ID = "g1";
                     // gone has no profile, so the group resolves to p2, not p1.
                     g.Members = {"gone", "p2", "p1"};
                     d.Groups = {g};
                     return base::Error();
                   })
                   .error());
  auto a = call("POST", "/api/selftest?target=%20127.0.0.1:9%20&rounds=3");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["target"], "127.0.0.1:9");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].SOCKSAddr, "127.0.0.1:20808");
  EXPECT_EQ(seen[0].Target, "127.0.0.1:9");
  EXPECT_EQ(seen[0].Rounds, 3);
  EXPECT_FALSE(seen[0].ViaRouter);  // not connected
  EXPECT_EQ(seen[0].Mark, 0x100);
  EXPECT_EQ(seen[0].Server, "");

  // Connected to a group: the first member that still exists is measured.
  engine->status["connected"] = true;
  engine->status["profile_id"] = "g1";
  call("POST", "/api/selftest?rounds=zero");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Rounds, 10);
  EXPECT_TRUE(seen[1].ViaRouter);
  EXPECT_EQ(seen[1].Server, "127.0.0.2:443");
  engine->status["profile_id"] = "p1";
  call("POST", "/api/selftest");
  EXPECT_EQ(seen[2].Server, "127.0.0.1:1");
}

TEST_F(API, SelfTestRunsForReal) {
  // The real self-test against a loopback TLS server; the SOCKS port is closed, so
  // the tunnel measurement fails inside the report, not the request.
  auto leaf = diagtest::MakeCert(diagtest::CertSpec("t.test"));
  diagtest::TLSServer tls({leaf});
  // A free port that nothing listens on becomes the SOCKS port, which is why the tunnel failures
  // count above zero.
  ASSERT_FALSE(
      store->Update([&](config::Data& d) { return d.Settings.SocksPort = test::FreePort(), base::Error(); }).error());
  auto a = call("POST", "/api/selftest?rounds=1&target=" + tls.addr());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["target"], tls.addr());
  EXPECT_EQ(a.json["direct"]["failures"], 0) << a.body;
  EXPECT_GT(a.json["tunnel"]["failures"], 0) << a.body;
}

// Malformed and oversized requests each get a fitting status without stopping the server. A wrong
// method gives 405. A trailing slash, dot segments or an encoded slash in the route give 404, and
// an encoded slash inside an id is decoded into the id. An oversized header gives 400, and so does
// a declared 10 MiB body, refused without the body being sent. Invalid UTF-8 is reported by
// position. Every response body must be valid UTF-8.
TEST_F(API, HostileRequests) {
  // 10,000 opening and closing brackets make a 20,000-character array, so the type error lands at
  // column 20001, just past its end.
  Json deep = Json::parse(std::string(10000, '[') + std::string(10000, ']'));
  std::string deepText = deep.dump();
  std::string badUTF8 = "{\"settings\": \"\xff\xfe\"}";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"wrong method", "DELETE /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed"},
      {"trailing slash", "GET /api/status/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found"},
      {"dot segments", "GET /api/logs/../status HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404"},
      {"encoded slash", "GET /api%2Fstatus HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404"},
      {"encoded slash in an id", "GET /api/profiles/..%2F..%2Fetc/ping HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       R"({"error":"profile \"../../etc\" not found"})"},
      {"huge header", "GET /api/status HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(200000, 'a') + "\r\n\r\n", 400, ""},
      {"10 MB body", "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", 400,
       R"({"error":"could not read the document: http: request body too large"})"},
      {"invalid UTF-8",
       "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(badUTF8.size()) + "\r\n\r\n" +
           badUTF8,
       400, R"({"error":"line 1, column )"},
      {"nested 10,000 deep",
       "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(deepText.size()) + "\r\n\r\n" +
           deepText,
       400, R"({"error":"line 1, column 20001: \"\" should be object, but a array was given")"},
      {"nested body to connect",
       "POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(deepText.size()) + "\r\n\r\n" +
           deepText,
       200, R"({"connected":false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::RawRequest(srv->Port(), c.request, 5s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(base::HasPrefix(r.body, c.body)) << r.body.substr(0, 300);
    EXPECT_TRUE(base::ValidUTF8(r.body));
  }
  EXPECT_EQ(call("GET", "/api/status").status, 200);  // still answering
}

// routes registers the whole API table on any router. Find returns the handler and the path
// variables, and for a method mismatch the allowed methods, with HEAD alongside GET. Extra hooks
// that are not set answer 501 and take effect as soon as they are assigned.
TEST_F(API, RoutesServeTwoRouters) {
  // The portal registers the same table on a router of its own.
  Router portal;
  srv->routes(portal);
  for (const char* path : {"/api/status", "/api/logs", "/api/config"}) {
    EXPECT_NE(portal.Find("GET", path).handler, nullptr) << path;
  }
  auto m = portal.Find("GET", "/api/profiles/p1/ping");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(m.vars, (std::vector<std::pair<std::string, std::string>>{{"id", "p1"}}));
  EXPECT_EQ(portal.Find("DELETE", "/api/status").allowed, (std::vector<std::string>{"GET", "HEAD"}));
  // Endpoints of other subsystems answer 501 until the daemon plugs them in.
  auto a = call("GET", "/api/traffic");
  EXPECT_EQ(a.status, 501);
  srv->Extra().getTraffic = [](Request&, Response& s) { writeJSON(s, 200, Json::array()); };
  EXPECT_EQ(call("GET", "/api/traffic").body, "[]\n");
}

// The connection endpoints over a connection table of the test's own: the engine's
// LAN networks filter it, the limit is taken only from 1 to 1000, and the
// accounting switch writes the sysctl and logs it.
TEST_F(API, ConnectionEndpoints) {
  // Every kernel file the endpoints read or write is placed in the temporary directory instead of
  // the system path.
  diag::ConntrackFiles files;
  files.Table = dir / "nf_conntrack";
  files.Count = dir / "count";
  files.Max = dir / "max";
  files.Acct = dir / "acct";
  files.Leases = {};
  std::string table;
  // 150 TCP flows from three LAN clients (i % 3 + 2 gives .2, .3, .4), each on its own port, plus
  // one UDP flow from outside the LAN: 151 flows in total, 150 of them LAN.
  for (int i = 0; i < 150; ++i)
    table += base::Sprintf(
        "ipv4 2 tcp 6 100 ESTABLISHED src=192.168.1.%d dst=198.51.100.7 sport=%d dport=443 "
        "src=198.51.100.7 dst=203.0.113.1 sport=443 dport=%d\n",
        i % 3 + 2, 1000 + i, 1000 + i);
  table += "ipv4 2 udp 17 20 src=10.9.9.9 dst=1.1.1.1 sport=5 dport=53\n";
  test::WriteText(files.Table, table);
  // The engine's lan_cidrs splits LAN flows from the rest; the /24 covers the three clients even
  // though host bits are set.
  engine->env["lan_cidrs"] = Json::array({"192.168.1.1/24"});
  srv->Extra().getConnections = ConnectionsEndpoint(engine, files);
  srv->Extra().enableAccounting = AccountingEndpoint(log, files);

  // The default limit is 100. Values outside 1 to 1000, or not numbers, fall back to it, and 1000
  // returns all 150 flows.
  for (auto [query, flows] : std::vector<std::pair<std::string, size_t>>{{"", 100},
                                                                         {"?limit=5", 5},
                                                                         {"?limit=5000", 100},
                                                                         {"?limit=0", 100},
                                                                         {"?limit=x", 100},
                                                                         {"?limit=1000", 150}}) {
    auto a = call("GET", "/api/connections" + query);
    ASSERT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.json["flows"].size(), flows) << query;
    EXPECT_EQ(a.json["total_flows"], 151);
    EXPECT_EQ(a.json["lan_flows"], 150);
    EXPECT_EQ(a.json["clients"].size(), 3u);
    EXPECT_FALSE(a.json["accounting"].get<bool>());
  }

  auto on = call("POST", "/api/connections/accounting");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"accounting\":true}\n");
  // Enabling writes "1\n" to the accounting file, and the next GET reads it back as true.
  EXPECT_EQ(test::ReadText(files.Acct), "1\n");
  EXPECT_TRUE(call("GET", "/api/connections").json["accounting"].get<bool>());
  auto lines = log->Entries();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Message, "connection byte accounting enabled (net.netfilter.nf_conntrack_acct=1)");

  // A path under a missing directory makes the open fail, which answers 500 with the open error
  // under a fixed prefix.
  files.Acct = dir / "no/such/acct";
  srv->Extra().enableAccounting = AccountingEndpoint(log, files);
  auto bad = call("POST", "/api/connections/accounting");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json["error"].get<std::string>().rfind("enable connection accounting: open ", 0), 0u);
}

TEST_F(API, ListensOnLoopbackWithTheHeaderLimit) {
  // Header reading is bounded at 10 seconds, while the read and write limits are left at zero.
  EXPECT_EQ(Server::Limits().readHeader, 10s);
  EXPECT_EQ(Server::Limits().read, 0ms);
  EXPECT_EQ(Server::Limits().write, 0ms);
  // Taken port: the error the daemon reports.
  Server other(engine, *store, log, srv->Port());
  base::Error e = other.ListenAndServe();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), base::Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use", srv->Port()));
}

}  // namespace
}  // namespace dorv::control

namespace dorv::control {
namespace {

// 16 clients, each pinning its own profile 200 times through the API, every change
// a read-modify-write of the whole document in the store: none may be lost.
TEST(APIConcurrency, WritersNeverLoseAnUpdate) {
  // The store lives in memory-backed storage so 3,200 saves take no disk time.
  setenv("TMPDIR", "/dev/shm", 1);
  test::TempDir dir;
  // Unset once the directory exists, so later temporary directories go to the usual place.
  unsetenv("TMPDIR");
  config::FileStore store(dir / "config.json");
  constexpr int kClients = 16, kChanges = 200;
  ASSERT_FALSE(store
                   .Update([](config::Data& d) {
                     for (int i = 0; i < kClients; ++i) {
                       config::Profile p;
                       p.ID = base::Sprintf("p%d", i);
                       // fetch-cert accepts only tls profiles, so each one is created with tls.
                       p.Security = "tls";
                       p.Address = "127.0.0.1";
                       p.Port = 443;
                       d.Profiles.push_back(p);
                     }
                     return base::Error();
                   })
                   .error());
  auto log = fault::NewLogRing(100, fault::SyslogOptions{{}, {}, std::chrono::milliseconds(100)});
  Server srv(std::make_shared<FakeEngine>(), store, log, 0);
  // seq makes every pin distinct across all clients, so a lost update would leave an older value
  // that cannot match wanted.
  std::atomic<int> seq{0};
  std::mutex pinsMu;
  std::map<std::string, std::string> wanted;  // profile -> pin of its last change
  // The fetched pin is the profile's server name, which each change sets anew.
  srv.Diag().fetchCert = [](std::string_view, int, std::string_view sni, std::chrono::milliseconds) {
    // No network is used: the returned pin is the SNI the handler passed, so the stored pin shows
    // which SNI it read.
    diag::Result r;
    r.Pin = std::string(sni);
    return base::Result<diag::Result>(r);
  };
  ASSERT_FALSE(srv.Listen());
  std::jthread serving([&] { (void)srv.Serve(); });
  std::vector<std::jthread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      base::HttpClient http(base::HttpOptions{std::chrono::seconds(30), -1, 0, false, ""});
      std::string id = base::Sprintf("p%d", c);
      for (int k = 0; k < kChanges; ++k) {
        // Read, change (a new server name and so a new pin), write back through the API.
        std::string pin = base::Sprintf("%064d", seq.fetch_add(1));
        // The direct store update and the API call are separate steps; the handler has to load the
        // latest document, with other clients' changes, before it writes the pin.
        auto changed = store.Update([&](config::Data& d) {
          for (auto& p : d.Profiles)
            if (p.ID == id) p.SNI = pin;
          return base::Error();
        });
        base::HttpRequest r;
        r.method = "POST";
        r.url = base::Sprintf("http://127.0.0.1:%d/api/profiles/%s/fetch-cert?replace=1", srv.Port(), id);
        auto a = http.Do(r);
        // A failed step is counted and not recorded as wanted, so the final comparison expects
        // only completed changes.
        if (!changed || !a || a->status != 200) {
          ++failures;
          continue;
        }
        std::lock_guard l(pinsMu);
        // Each client writes only its own key and works in order, so the entry ends as its last
        // change.
        wanted[id] = pin;
      }
    });
  }
  // Destroying each jthread joins it, so every client is done before the store is read.
  clients.clear();  // joins
  EXPECT_EQ(failures.load(), 0);
  auto d = store.Load();
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->Profiles.size(), static_cast<size_t>(kClients));
  for (const auto& p : d->Profiles) {
    // Both fields must hold the last pin: SNI from the direct update and PinnedCert from the API.
    // An update lost in a race would leave one of them behind.
    EXPECT_EQ(p.PinnedCert, wanted[p.ID]) << p.ID;
    EXPECT_EQ(p.SNI, wanted[p.ID]) << p.ID;
  }
  (void)srv.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace dorv::control

namespace dorv::control {
namespace {

// AttachUpdates connects the update service to the API. Status gains update_available only after a
// check has run. A release with no assets makes install fail with 400, and a failed check still
// answers 200 with check_error set.
TEST_F(API, UpdateEndpoints) {
  // A release page of our own on loopback.
  Router pages;
  std::atomic<bool> up{true};
  // The up flag lets the test make this page fail later without restarting it.
  pages.Handle("GET", "/repos/{owner}/{name}/releases/latest", [&up](Request&, Response& s) {
    if (!up) return writeError(s, 500, "down");
    writeJSON(s, 200, Json::parse(R"({"tag_name":"v99.0.0","body":"notes","assets":[]})"));
  });
  auto router = std::make_shared<Router>(std::move(pages));
  HttpServer page("127.0.0.1", 0, [router](Request& q, Response& s) { router->Serve(q, s); });
  ASSERT_FALSE(page.Listen());
  std::jthread t([&page] { (void)page.Serve(); });
  // The running 1.0.0 is older than the served v99.0.0, so the check reports an update.
  platform::SetRunningVersion("1.0.0");
  update::ServiceOptions o;
  o.backend = store.get();
  o.ring = log.get();
  // The service asks the loopback page above for the latest release instead of a public one.
  o.apiBase = base::Sprintf("http://127.0.0.1:%d", page.Port());
  o.signedSource = [] { return std::optional<update::Source>(); };
  o.logPath = dir / "update.log";
  auto svc = std::make_shared<update::Service>(o);
  AttachUpdates(srv->Extra(), svc);

  auto a = call("GET", "/api/update");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.json.is_object()) << a.body;
  EXPECT_FALSE(call("GET", "/api/status").json.contains("update_available"));

  a = call("POST", "/api/update/check", "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["available"], true) << a.body;
  a = call("GET", "/api/status");
  EXPECT_EQ(a.json["update_available"], true);
  EXPECT_EQ(a.json["update_version"], call("GET", "/api/update").json["latest"]);

  // The release has no bundle for this device: the install is refused with 400.
  a = call("POST", "/api/update/install", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.json["error"].get<std::string>().empty()) << a.body;

  // A failed check still answers 200, with the failure inside.
  up = false;
  a = call("POST", "/api/update/check", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.json.value("check_error", std::string()).empty()) << a.body;
  (void)page.Shutdown(1s);
}

// The latency of every server: the report, the refusal of a second run while one is
// under way (409 with its code and hint), the last report, and a probe address that
// cannot be used. No core is installed here, so the real delay reports why.
TEST_F(API, LatencyOfEveryServer) {
  test::SilentPort silent;
  config::Data d = stored();
  d.Profiles[0].Port = silent.port();
  // A core path that does not exist, so the delay phase fails with latency.core_start.
  d.Settings.XrayBin = dir / "no-such-core";
  d.Settings.RunDir = dir / "run";
  ASSERT_FALSE(store->Save(d));
  engine::LatencyOptions o;
  o.TCPLimit = 800ms;
  // Returns empty capabilities instead of inspecting a core binary.
  o.Probe = [](const std::string&) { return core::Capabilities{}; };
  auto test = std::make_shared<engine::LatencyTest>(o);
  auto h = LatencyHandlers(*store, test);
  srv->Extra().runLatency = h.run;
  srv->Extra().getLatency = h.last;
  EXPECT_EQ(call("GET", "/api/latency").body, "{\"last\":null,\"running\":false}\n");

  Answer first;
  // The first run goes to the background; the loop waits up to 400 × 5 ms, two seconds, for it to
  // start, so the second POST meets a running test.
  std::jthread bg([&] { first = call("POST", "/api/latency?probe=https://127.0.0.1:9/x"); });
  for (int i = 0; i < 400 && !test->Running(); ++i) std::this_thread::sleep_for(5ms);
  Answer busy = call("POST", "/api/latency");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json["error"], "a latency test of every server is already running");
  EXPECT_EQ(busy.json["code"], "latency.busy");
  EXPECT_EQ(busy.json["hint_code"], "hint.latency_wait");
  Answer during = call("GET", "/api/latency");
  EXPECT_EQ(during.json["running"], true);
  // While running, the progress lists the servers, so p1 shows up before the run ends.
  EXPECT_EQ(during.json["progress"]["servers"][0]["id"], "p1") << during.body;
  bg.join();

  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> keys;
  for (auto it = first.json.begin(); it != first.json.end(); ++it) keys.push_back(it.key());
  // The report keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"taken_at", "probe", "servers", "delay_failure", "timings"}));
  EXPECT_EQ(first.json["probe"], "https://127.0.0.1:9/x");
  const Json& s = first.json["servers"][0];
  EXPECT_EQ(s["id"], "p1");
  EXPECT_EQ(s["name"], "first");
  EXPECT_EQ(s["endpoint"], base::Sprintf("127.0.0.1:%d", silent.port()));
  EXPECT_EQ(s["tcp_ok"], false);
  EXPECT_EQ(s["delay_ok"], false);
  EXPECT_EQ(first.json["delay_failure"]["code"], "latency.core_start");
  EXPECT_EQ(first.json["delay_failure"]["hint_code"], "hint.install_xray");

  Answer last = call("GET", "/api/latency");
  EXPECT_EQ(last.json["running"], false);
  // The last report equals the first response exactly, and progress disappears once nothing is
  // running.
  EXPECT_EQ(last.json["last"], first.json);
  EXPECT_FALSE(last.json.contains("progress"));

  // The probe is checked before any run starts, so a bad scheme answers 400 with its own code.
  Answer bad = call("POST", "/api/latency?probe=ftp://127.0.0.1/");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["code"], "latency.probe");
  EXPECT_EQ(bad.json["error"],
            "the probe address \"ftp://127.0.0.1/\" cannot be used: has to start with http:// or https://");
}

}  // namespace
}  // namespace dorv::control
