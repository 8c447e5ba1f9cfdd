/*
 * Tests the local web portal. Sessions issues and expires login tokens against an injectable
 * clock. The helpers classify client addresses, normalise paths and read cookies. The Portal
 * fixture runs Server on a loopback port over a FileStore, a control::Server whose routes fill a
 * router, and a FakeEngine. The tests then drive first-time setup, login, logout and password
 * change, check that every other path needs a session, that /api/ requests pass through to the
 * router, that cross-site posts are refused and that static files are served only from inside the
 * www directory. FakeEngine counts calls, so a test can show that a refused request never reached
 * the API.
 */
#include "portal/portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/http_client.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "config/filestore.h"
#include "control/api.h"
#include "control/passwordhash.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace dorv::portal {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

// ---- sessions

struct FakeClock {
  // Starts at a fixed point 50 years past the clock's epoch, so stepping time forward or back
  // stays clear of it.
  Clock::time_point t = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  // The lambda captures this, so the FakeClock must outlive the Sessions that use it.
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(Sessions, TokensAreRandomURLSafeAndValidUntilIdleForTwelveHours) {
  FakeClock clock;
  Sessions s(clock.fn());
  auto a = s.create();
  auto b = s.create();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  // 43 characters from the URL-safe base64 alphabet, the unpadded length of 32 bytes.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(s.valid(""));
  // Tokens are compared whole: a shorter or longer string is not valid.
  EXPECT_FALSE(s.valid(a->substr(0, 42)));
  EXPECT_FALSE(s.valid(*a + "x"));

  // Used within 12 hours of its last use, a session lives on indefinitely.
  for (int i = 0; i < 5; ++i) {
    // Five steps of 11 hours: each check falls within 12 hours of the last use and renews it.
    clock.t += 11h;
    EXPECT_TRUE(s.valid(*a)) << i;
  }
  // b was never used again: 55 hours idle. Exactly 12 hours idle is already too long.
  EXPECT_FALSE(s.valid(*b));
  // a is now exactly 12 hours idle, so expiry takes effect at 12 hours, not after them.
  clock.t += 12h;
  EXPECT_FALSE(s.valid(*a));
  EXPECT_EQ(s.size(), 2u);  // expired entries wait for the next create
  // create purges both expired entries before adding its own, which leaves one.
  ASSERT_TRUE(s.create().ok());
  EXPECT_EQ(s.size(), 1u);

  auto c = s.create();
  // drop ends a single session; dropAll ends every session.
  s.drop(*c);
  EXPECT_FALSE(s.valid(*c));
  s.dropAll();
  EXPECT_EQ(s.size(), 0u);
}

TEST(Sessions, TheSixtyFifthPushesOutTheOneClosestToExpiry) {
  FakeClock clock;
  Sessions s(clock.fn());
  std::vector<std::string> tokens;
  // Creating tokens a minute apart gives each a different last use.
  for (int i = 0; i < 64; ++i) {
    tokens.push_back(*s.create());
    clock.t += 1min;
  }
  // The first one was used last, so the second is now the closest to expiry.
  ASSERT_TRUE(s.valid(tokens[0]));
  // The 65th session evicts the least recently used one, tokens[1], so the count stays at 64.
  auto extra = s.create();
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(s.size(), 64u);
  EXPECT_TRUE(s.valid(tokens[0]));
  EXPECT_FALSE(s.valid(tokens[1]));
  for (int i = 2; i < 64; ++i) EXPECT_TRUE(s.valid(tokens[i])) << i;
  EXPECT_TRUE(s.valid(*extra));
}

// ---- helpers

TEST(PortalHelpers, LocalAddressesCleanPathsAndCookies) {
  struct {
    const char* addr;
    bool local;
  } addrs[] = {
      {"127.0.0.1", true},       {"127.8.9.10:5555", true}, {"10.1.2.3", true},           {"172.16.0.1", true},
      {"172.31.255.255", true},  {"192.168.1.20", true},    {"169.254.7.7", true},        {"[::1]:8080", true},
      {"fd12:3456::1", true},    {"fe80::1", true},         {"::ffff:192.168.1.2", true}, {"172.32.0.1", false},
      {"203.0.113.5", false},    {"8.8.8.8:53", false},     {"2001:db8::1", false},       {"", false},
      {"not-an-address", false}, {"192.168.1.300", false},
  };
  for (const auto& c : addrs) EXPECT_EQ(localRequest(c.addr), c.local) << c.addr;

  // Results are always rooted. "." and repeated slashes are removed, and ".." above the root stays
  // at the root, so "/../../etc/passwd" becomes "/etc/passwd".
  struct {
    const char* in;
    const char* out;
  } paths[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"a/./b/", "/a/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/../../b", "/b"},
      {"//a//b/..", "/a"},
      {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& c : paths) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;

  // The cookie name must match exactly: "xdorv_session" is passed over. Surrounding quotes are
  // stripped, and a missing cookie gives "".
  EXPECT_EQ(cookieValue("a=1; dorv_session=tok; b=2", "dorv_session"), "tok");
  EXPECT_EQ(cookieValue("xdorv_session=1;dorv_session=\"q\"", "dorv_session"), "q");
  EXPECT_EQ(cookieValue("a=1", "dorv_session"), "");
}

TEST(PortalPages, SelfContainedAndSmall) {
  // All three built-in pages together must stay under 120 KiB.
  std::size_t total = LoginPage().size() + SetupPage().size() + AppPage().size();
  EXPECT_LT(total, 120u * 1024) << total;
  for (std::string_view page : {LoginPage(), SetupPage(), AppPage()}) {
    std::string lower = base::ToLower(page);
    EXPECT_TRUE(base::HasPrefix(lower, "<!doctype html>"));
    // Nothing is loaded from anywhere: no outside script, style, font, image or frame.
    for (const char* ref : {"<script src", "<link", "@import", "url(", "<iframe", "<img src=\"http", "srcset"})
      EXPECT_FALSE(base::Contains(lower, ref)) << ref;
  }
}

// ---- the server over HTTP on loopback

class FakeEngine : public control::EngineView {
 public:
  // Atomic because handlers call the engine on the server's threads while the test reads the
  // count.
  std::atomic<int> calls{0};
  Json Status() override {
    ++calls;
    return Json::parse(R"({"connected":false,"mode":"redirect","uptime_seconds":0,"core_running":false,
        "stats":{"uplink":0,"downlink":0,"uplink_rate":0,"downlink_rate":0}})");
  }
  Json Env() override {
    ++calls;
    return Json::object();
  }
  // Not counted; only the calls that would act on the engine are.
  bool ConfigChanged() override { return false; }
  base::Error Connect(const std::string&) override {
    ++calls;
    return base::Error();
  }
  base::Error Disconnect() override {
    ++calls;
    return base::Error();
  }
  base::Error ReapplyFirewall() override {
    ++calls;
    return base::Error();
  }
};

struct Answer {
  int status = 0;
  std::string body;
  Json json;
  base::HttpResponse raw;
  std::string header(const char* name) const { return raw.Header(name); }
  // The session token this answer set, "" when none.
  std::string token() const {
    std::string c = header("Set-Cookie");
    if (!base::HasPrefix(c, "dorv_session=")) return "";
    // 13 is the length of "dorv_session=". The value runs up to the first ';'; with none, the
    // length passed to substr is huge and the rest of the header is taken.
    return c.substr(13, c.find(';') - 13);
  }
};

class Portal : public ::testing::Test {
 protected:
  // Saves the defaults so the store has a file, wires the API routes into a router and starts the
  // portal on port 0 in a jthread. It then polls for up to 500 × 5 ms = 2.5 s until the chosen
  // port is known.
  void SetUp() override {
    store = std::make_unique<config::FileStore>(dir / "config.json");
    ASSERT_FALSE(store->Save(config::DefaultData()));
    log = fault::NewLogRing(100);
    engine = std::make_shared<FakeEngine>();
    api = std::make_unique<control::Server>(engine, *store, log, 0);
    auto router = std::make_shared<control::Router>();
    api->routes(*router);
    sessions = std::make_shared<Sessions>();
    fs::create_directories(www);
    srv = std::make_unique<Server>(router, www, *store, sessions);
    // The serving error is kept so TearDown can check it after the join.
    serving = std::jthread([this] { serveErr = srv->ListenAndServe("127.0.0.1:0"); });
    for (int i = 0; i < 500 && srv->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(srv->Port(), 0);
  }
  // Shutdown must make ListenAndServe return without error within its 2 s grace, or the join would
  // hang.
  void TearDown() override {
    srv->Shutdown(2s);
    serving.join();
    EXPECT_FALSE(serveErr) << serveErr.Message();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpClient c(base::HttpOptions{30s, -1, 0, false, ""});
    base::HttpRequest r;
    r.method = method;
    r.url = base::Sprintf("http://127.0.0.1:%d%s", srv->Port(), path);
    r.body = body;
    r.headers = std::move(headers);
    bool typed = false;
    for (const auto& [k, v] : r.headers) typed = typed || k == "Content-Type";
    // A body without a given type is sent as a form, the type the portal's own routes read.
    if (!body.empty() && !typed) r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto got = c.Do(r);
    Answer a;
    if (!got) {
      ADD_FAILURE() << method << " " << path << ": " << got.error().Message();
      return a;
    }
    a.raw = *got;
    a.status = got->status;
    a.body = got->body;
    // Every JSON answer ends in "}\n". The no-store check covers the portal's own answers and the
    // 401 from its guard, not answers the API makes under /api/.
    if (base::HasPrefix(got->Header("Content-Type"), "application/json")) {
      EXPECT_TRUE(base::HasSuffix(a.body, "}\n")) << a.body;
      if (!base::HasPrefix(path, "/api/") || a.status == 401) {
        EXPECT_EQ(got->Header("Cache-Control"), "no-store");  // the portal's own answers
      }
      a.json = Json::parse(a.body, nullptr, false);
    }
    return a;
  }
  // Sends the request with the given session token as its cookie.
  Answer as(const std::string& token, const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", "dorv_session=" + token);
    return call(method, path, body, std::move(headers));
  }
  // Writes a hash straight into the store, skipping the setup route and its local-network check.
  void setPassword(const std::string& pw) {
    auto h = control::HashPassword(pw);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(store
                    ->Update([&](config::Data& d) {
                      d.Settings.PortalPassword = *h;
                      return base::Error();
                    })
                    .ok());
  }
  std::string signIn(const std::string& pw = "correct horse") {
    Answer a = call("POST", "/portal/login", "password=" + base::QueryEscape(pw));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.token();
  }

  // Declared first so that www, which is built from it, is initialised after it and the directory
  // is removed only after the server is gone.
  test::TempDir dir;
  std::string www = dir / "www";
  std::unique_ptr<config::FileStore> store;
  std::shared_ptr<fault::LogRing> log;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<control::Server> api;
  std::shared_ptr<Sessions> sessions;
  std::unique_ptr<Server> srv;
  std::jthread serving;
  base::Error serveErr;
};

TEST_F(Portal, GuardAnswersPagesToBrowsersAndJSONToScripts) {
  const std::vector<std::pair<std::string, std::string>> html = {{"Accept", "text/html,application/xhtml+xml"}};
  // No password yet: browsers get the setup page.
  Answer a = call("GET", "/", "", html);
  // Before any password exists, a browser gets the setup page with a 401 status. The CSP forbids
  // framing it.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, SetupPage());
  EXPECT_NE(a.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);

  setPassword("correct horse");
  struct {
    const char* method;
    const char* path;
    const char* accept;  // nullptr: no Accept header at all
    bool page;
  } cases[] = {
      {"GET", "/", "text/html", true},
      {"GET", "/servers/42", nullptr, true},  // no Accept header counts as a page
      {"GET", "/app.js", "", true},
      {"GET", "/app.js", "*/*", false},
      {"GET", "/api/status", "text/html", false},  // never a page under /api/
      {"POST", "/api/connect", nullptr, false},
      {"GET", "/api", "application/json", false},
  };
  for (const auto& c : cases) {
    // Built by hand so the Accept header can be left out entirely or sent empty.
    std::string req = base::Sprintf("%s %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    c.method, c.path, c.accept ? base::Sprintf("Accept: %s\r\n", c.accept) : "");
    auto r = test::RawRequest(srv->Port(), req);
    EXPECT_EQ(r.status, 401) << c.path;
    if (c.page) {
      EXPECT_EQ(r.body, LoginPage()) << c.path;
    } else {
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << c.path;
      EXPECT_EQ(r.body, "{\"error\":\"not signed in\"}\n") << c.path;
    }
  }
  // None of these reached the API.
  EXPECT_EQ(engine->calls, 0);
}

TEST_F(Portal, SetupSetsTheFirstPasswordOnce) {
  // whoami answers without a session and shows that no password is set yet.
  Answer w = call("GET", "/portal/whoami");
  EXPECT_EQ(w.json, Json::parse(R"({"configured":false,"signed_in":false})"));
  // Login needs a password to exist.
  EXPECT_EQ(call("POST", "/portal/login", "password=whatever").json["error"],
            "no portal password is set on this device");

  // Seven characters in eight bytes: the length rule counts characters.
  Answer shortPw = call("POST", "/portal/setup", "password=%C5%9Fifre12");  // "şifre12": 7 characters, 8 bytes
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.json["error"],
            "a password of at least 8 characters, please: it is the only thing between the local network and full "
            "control of this device's traffic");
  // A refused setup sets no cookie.
  EXPECT_EQ(shortPw.token(), "");

  // Setting the first password also signs in, so the answer carries a session cookie.
  Answer set = call("POST", "/portal/setup", "password=%C5%9Fifre123");  // 8 characters, untrimmed
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"ok\":true}\n");
  std::string cookie = set.header("Set-Cookie");
  ASSERT_EQ(set.token().size(), 43u) << cookie;
  // Max-Age 43200 seconds is 12 hours, the same as the session's idle limit.
  EXPECT_EQ(cookie, "dorv_session=" + set.token() + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  std::string stored = store->Load()->Settings.PortalPassword;
  // The store keeps a hash, which CheckPassword verifies against the original text.
  EXPECT_TRUE(control::Hashed(stored)) << stored;
  EXPECT_TRUE(control::CheckPassword(stored, "şifre123"));

  EXPECT_EQ(as(set.token(), "GET", "/portal/whoami").json, Json::parse(R"({"configured":true,"signed_in":true})"));
  // A second setup is refused with 409 even without a session, and the stored password stays as it
  // was.
  Answer again = call("POST", "/portal/setup", "password=another-password");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["error"],
            "this device already has a password. Change it from the interface, or run `dorv portal-password` on the "
            "device");
  EXPECT_TRUE(control::CheckPassword(store->Load()->Settings.PortalPassword, "şifre123"));
}

// The client's address comes from the socket; a request from a public address is
// built by hand here, as no public address can reach a loopback test.
TEST_F(Portal, SetupOnlyFromTheLocalNetwork) {
  // The handler is called directly so the remote address can be set. The public address is refused
  // and stores nothing, which is why the private one that follows can still succeed.
  for (const char* addr : {"203.0.113.5", "192.168.1.9"}) {
    control::RequestHead raw;
    raw.method = "POST";
    raw.target = "/portal/setup";
    raw.remoteAddr = addr;
    raw.body = "password=long-enough";
    control::Request req(std::move(raw));
    control::Response res;
    srv->Handler(req, res);
    if (std::string(addr) == "203.0.113.5") {
      EXPECT_EQ(res.Status(), 403);
      EXPECT_EQ(res.Body(), "{\"error\":\"a password can only be set from the local network\"}\n");
      EXPECT_EQ(store->Load()->Settings.PortalPassword, "");
    } else {
      EXPECT_EQ(res.Status(), 200) << res.Body();
    }
  }
}

TEST_F(Portal, LoginLogoutAndWrongPasswordsWait) {
  setPassword("correct horse");
  auto start = std::chrono::steady_clock::now();
  Answer wrong = call("POST", "/portal/login", "password=incorrect+horse");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json["error"], "wrong password");
  EXPECT_EQ(wrong.token(), "");
  // A wrong password is answered only after at least a second.
  EXPECT_GE(took, 1s);

  std::string tok = signIn();
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(as(tok, "GET", "/api/status").status, 200);

  Answer out = as(tok, "POST", "/portal/logout");
  EXPECT_EQ(out.status, 200);
  // Logout clears the cookie with Max-Age=0 and also ends the session on the server, so the old
  // token stops working.
  EXPECT_EQ(out.header("Set-Cookie"), "dorv_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(as(tok, "GET", "/api/status").status, 401);
  EXPECT_EQ(as(tok, "GET", "/portal/whoami").json["signed_in"], false);
  // Logging out without a session is fine too.
  EXPECT_EQ(call("POST", "/portal/logout").status, 200);
}

TEST_F(Portal, FormsOverTheLimitOrMalformedAreRefused) {
  setPassword("correct horse");
  // "password=correct+horse&pad=" is 27 bytes, so the padding brings the body to 4097, one byte
  // over the 4096 limit.
  std::string big = "password=correct+horse&pad=" + std::string(4096 - 27 + 1, 'x');
  ASSERT_EQ(big.size(), 4097u);
  for (const char* path : {"/portal/login", "/portal/setup"}) {
    Answer a = call("POST", path, big);
    if (std::string(path) == "/portal/setup") {
      EXPECT_EQ(a.status, 409);  // a password exists: that is said first
      continue;
    }
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.json["error"], "could not read the form");
  }
  big.pop_back();  // exactly 4096 bytes is allowed
  EXPECT_EQ(call("POST", "/portal/login", big).status, 200);
  // A bad percent escape makes the form unreadable: 400, not a wrong password.
  EXPECT_EQ(call("POST", "/portal/login", "password=%zz").status, 400);
  std::string tok = signIn();
  // The same form limit holds for changing the password.
  Answer change = as(tok, "POST", "/portal/password", std::string(4097, 'a'));
  EXPECT_EQ(change.status, 400);
  EXPECT_EQ(change.json["error"], "could not read the form");
}

// A cookie the server never issued is worth nothing, and signing in never adopts it.
TEST_F(Portal, SessionFixationIsRefused) {
  setPassword("correct horse");
  // Shaped like a real token, 43 URL-safe characters, but never issued.
  const std::string forged = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(as(forged, "GET", "/api/status").status, 401);
  Answer in = as(forged, "POST", "/portal/login", "password=correct+horse");
  EXPECT_EQ(in.status, 200);
  // Login issues a new token rather than adopting the cookie it was sent with, and the forged
  // value stays worthless.
  EXPECT_NE(in.token(), forged);
  EXPECT_EQ(as(forged, "GET", "/api/status").status, 401);
  EXPECT_EQ(as(in.token(), "GET", "/api/status").status, 200);
}

TEST_F(Portal, PasswordChangeSignsOutEveryOtherBrowser) {
  setPassword("correct horse");
  std::string mine = signIn(), other = signIn();
  // Changing the password needs a session.
  EXPECT_EQ(call("POST", "/portal/password", "current=correct+horse&password=new-password").status, 401);

  auto start = std::chrono::steady_clock::now();
  Answer wrong = as(mine, "POST", "/portal/password", "current=nope&password=new-password");
  // A wrong current password is delayed just like a failed login.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json["error"], "the current password is wrong");
  Answer shortPw = as(mine, "POST", "/portal/password", "current=correct+horse&password=short");
  EXPECT_EQ(shortPw.status, 400);

  // A successful change ends every session, the changer's included, then issues a fresh token to
  // the browser that made the change.
  Answer changed = as(mine, "POST", "/portal/password", "current=correct+horse&password=new-password");
  EXPECT_EQ(changed.status, 200) << changed.body;
  std::string fresh = changed.token();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(as(mine, "GET", "/api/status").status, 401);
  EXPECT_EQ(as(other, "GET", "/api/status").status, 401);
  EXPECT_EQ(as(fresh, "GET", "/api/status").status, 200);
  EXPECT_TRUE(control::CheckPassword(store->Load()->Settings.PortalPassword, "new-password"));
  // The old password no longer signs in.
  EXPECT_EQ(call("POST", "/portal/login", "password=correct+horse").status, 401);
  EXPECT_FALSE(signIn("new-password").empty());
}

TEST_F(Portal, APIRequestsPassThroughUnchanged) {
  setPassword("correct horse");
  std::string tok = signIn();
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  Answer st = as(tok, "GET", "/api/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.json["mode"], "redirect");
  EXPECT_EQ(as(tok, "POST", "/api/connect", "{}", json).status, 200);
  Answer missing = as(tok, "GET", "/api/no-such-thing");
  EXPECT_EQ(missing.status, 404);
  // The router's own plain-text 404 passes through unchanged.
  EXPECT_EQ(missing.body, "404 page not found\n");
  Answer method = as(tok, "DELETE", "/api/status");
  EXPECT_EQ(method.status, 405);
  // The router's 405, with its Allow header, passes through as well.
  EXPECT_EQ(method.header("Allow"), "GET, HEAD");
  // A cut-off JSON body to the config check gives the API's own 400, with saved false.
  Answer cfg = as(tok, "PUT", "/api/config?check=1", "{\"settings\":", json);
  EXPECT_EQ(cfg.status, 400);
  EXPECT_EQ(cfg.json["saved"], false);
}

// A page of another site can make the browser post a form to the portal; such a post
// never reaches the API, even when the browser sends the session cookie along.
TEST_F(Portal, CrossSiteFormPostsNeverReachTheAPI) {
  setPassword("correct horse");
  std::string tok = signIn();
  int before = engine->calls;
  std::string host = base::Sprintf("127.0.0.1:%d", srv->Port());
  // A foreign Origin, a "null" Origin, a text/plain or multipart body, and a cross-site
  // Sec-Fetch-Site are each refused with 403, despite a valid cookie.
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } attempts[] = {
      {{{"Origin", "http://evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "id=p1"},
      {{{"Origin", "null"}, {"Content-Type", "application/json"}}, "{}"},
      {{{"Content-Type", "text/plain"}}, "{}"},
      {{{"Content-Type", "multipart/form-data; boundary=x"}}, "--x--"},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}}, "{}"},
  };
  for (auto& a : attempts) {
    Answer r = as(tok, "POST", "/api/disconnect", a.body, a.headers);
    EXPECT_EQ(r.status, 403) << a.body;
  }
  // No refused post reached the engine.
  EXPECT_EQ(engine->calls, before);
  // The portal's own page posts from the same origin.
  Answer own =
      as(tok, "POST", "/api/disconnect", "{}",
         {{"Origin", "http://" + host}, {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
  // A JSON post whose Origin matches the host and which is marked same-origin passes.
  EXPECT_EQ(own.status, 200) << own.body;
  // The portal's own routes refuse other sites too.
  EXPECT_EQ(call("POST", "/portal/logout", "", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(Portal, StaticFilesStayInsideTheDirectory) {
  setPassword("correct horse");
  std::string tok = signIn();
  // Without index.html every guarded path outside /api/ is the built-in application page.
  for (const char* p : {"/", "/servers/42", "/app.js"}) {
    Answer a = as(tok, "GET", p);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, AppPage()) << p;
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }

  test::WriteText(www + "/index.html", "<!doctype html>index");
  test::WriteText(www + "/app.js", "console.log(1)");
  fs::create_directories(www + "/sub");
  test::WriteText(www + "/sub/page.css", "body{}");
  test::WriteText(dir / "secret.txt", "secret");
  // Two links lead outside www and must not be followed. The third stays inside and may be served.
  fs::create_symlink(dir / "secret.txt", www + "/leak.txt");
  fs::create_symlink(dir.path(), www + "/up");
  fs::create_symlink(www + "/app.js", www + "/alias.js");  // a link inside the directory is fine

  // A path that resolves to a file inside www is served with a type from its extension. Anything
  // else gets index.html with 200: directories, plain and percent-encoded "..", links leading out,
  // and a NUL byte.
  struct {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/sub/page.css", "body{}", "text/css; charset=utf-8"},
      {"/alias.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/sub/./../app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/servers/42", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/sub", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/../secret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/sub/../../secret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/%2e%2e/secret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/sub/..%2f..%2fsecret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/%2E%2E%2Fsecret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/leak.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/up/secret.txt", "<!doctype html>index", "text/html; charset=utf-8"},
      {"/app.js%00.html", "<!doctype html>index", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // Sent raw so the client cannot normalise the target before it reaches the server.
    std::string req = base::Sprintf(
        "GET %s HTTP/1.1\r\nHost: x\r\nCookie: dorv_session=%s\r\nConnection: close\r\n\r\n", c.target, tok);
    auto r = test::RawRequest(srv->Port(), req);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.Header("cache-control"), "no-store") << c.target;
  }
  // A malformed percent escape in the path gives 400 rather than the fallback page.
  EXPECT_EQ(as(tok, "GET", "/%zz").status, 400);
  // Static paths accept only reads; a POST gets 405.
  EXPECT_EQ(as(tok, "POST", "/app.js", "", {{"Content-Type", "application/json"}}).status, 405);
}

TEST_F(Portal, ShutdownBeforeServingEndsItAtOnce) {
  Server late(std::make_shared<control::Router>(), www, *store, sessions);
  // Shutdown before ListenAndServe makes it return at once without error and without ever binding,
  // so Port stays 0.
  late.Shutdown(0ms);
  EXPECT_FALSE(late.ListenAndServe("127.0.0.1:0"));
  EXPECT_EQ(late.Port(), 0);
  Server bad(std::make_shared<control::Router>(), www, *store, sessions);
  // An address without a port, or with a port above 65535, makes ListenAndServe return an error.
  EXPECT_TRUE(bad.ListenAndServe("127.0.0.1"));
  EXPECT_TRUE(bad.ListenAndServe("127.0.0.1:99999"));
}

}  // namespace
}  // namespace dorv::portal
