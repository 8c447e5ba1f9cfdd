// The configuration resource endpoints over real HTTP, each table run against the
// JSON file store and against the UCI store through the stand-in `uci` program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "config/filestore.h"
#include "config/ucistore.h"
#include "control/apitest.h"
#include "control/passwordhash.h"
#include "support/tempdir.h"

namespace dorv::control {
namespace {

using namespace std::chrono_literals;
using base::Json;
using config::Data;

// ---- a subscription server on loopback

class SubServer {
 public:
  // Each path drives one branch of subscription fetching: /sub returns whatever Set stored last,
  // /loop redirects to itself, /missing answers 404, and /huge streams HTML instead of a server
  // list.
  SubServer() {
    srv_.Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
      // The lock is needed because Set runs on the test thread while this handler runs on the
      // server's threads.
      std::lock_guard l(mu_);
      res.set_content(body_, "text/plain");
    });
    // Redirecting to itself means a client that follows redirects never reaches a body, so the
    // fetch ends with "too many redirects".
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // 100 MB of a web page where a list of servers was expected.
    srv_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // 100 << 20 bytes (100 MiB) are declared but produced lazily. Each call writes at most
      // length bytes of a block just over 64 KiB, so the whole body never sits in memory.
      res.set_content_provider(size_t(100) << 20, "text/html", [](size_t, size_t length, httplib::DataSink& sink) {
        static const std::string block = [] {
          std::string b;
          while (b.size() < 65536) b += "<html><body>Sign in to see your servers</body></html>\n";
          return b;
        }();
        return sink.write(block.data(), std::min(length, block.size()));
      });
    });
    // Binding before listening fixes the port, so URL works as soon as the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return, so thread_, destroyed after this body runs, can join.
  ~SubServer() { srv_.stop(); }
  void Set(std::string body) {
    std::lock_guard l(mu_);
    body_ = std::move(body);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::string body_;
  int port_ = 0;
  std::jthread thread_;
};

// ---- the two stores

enum class Backend { JSON, UCI };

// Names each instantiation, so tests show up as, for example, Stores/Resources.Profiles/JSONFile.
std::string backendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::JSON ? "JSONFile" : "UCIProgram";
}

// A minimal valid VLESS profile on port 443 with a fixed UUID. sub, when given, ties the profile
// to that subscription's id.
config::Profile profile(const std::string& id, const std::string& name, const std::string& address,
                        const std::string& sub = "") {
  config::Profile p;
  p.ID = id;
  p.Name = name;
  p.Proto = config::Proto::VLESS;
  p.Address = address;
  p.Port = 443;
  p.UUID = "0b5a8c1e-2a4e-4a6e-9d3c-1f2e3d4c5b6a";
  p.Network = "tcp";
  p.Security = "none";
  p.Subscription = sub;
  return p;
}

// Three profiles (the third from subscription s1), one group, two rules, p1 selected.
Data seed() {
  Data d = config::DefaultData();
  // The selection points at p1 as a profile; the delete rows check that it is cleared.
  d.Settings.Active = "p1";
  d.Settings.ActiveKind = config::TargetKind::Profile;
  d.Profiles = {profile("p1", "first", "10.0.0.1"), profile("p2", "second", "10.0.0.2"),
                profile("p3", "third", "10.0.0.3", "s1")};
  config::Group g;
  g.ID = "g1";
  g.Name = "all";
  g.Members = {"p1", "p2", "p3"};
  g.Normalize();
  d.Groups = {g};
  config::Rule r1, r2;
  r1.ID = "r1";
  r1.Name = "local";
  r1.Enabled = true;
  r1.Action = config::RuleAction::Direct;
  r1.Domains = {"domain:lan"};
  r2.ID = "r2";
  r2.Name = "office";
  r2.Enabled = true;
  r2.Action = config::RuleAction::Proxy;
  r2.IPs = {"10.8.0.0/16"};
  d.Rules = {r1, r2};
  config::Subscription s;
  s.ID = "s1";
  s.Name = "provider";
  // Nothing in these tests serves this URL, so refreshing s1 answers 502 in the Subscriptions
  // table.
  s.URL = "http://127.0.0.1:9/none";
  // Count 1 matches the one profile, p3, that carries s1.
  s.Count = 1;
  d.Subscriptions = {s};
  return d;
}

// Parameterised by Backend. Each TEST_P saves the same seed into either a FileStore on a JSON file
// or a Store over the uci program, serves the API on it, and runs its table. bytes() reads the
// file behind the chosen store, so every refusal can be checked to have written nothing.
class Resources : public ::testing::TestWithParam<Backend> {
 public:
  void SetUp() override {
    if (GetParam() == Backend::JSON) {
      file = dir / "config.json";
      store = std::make_unique<config::FileStore>(file);
    } else {
      ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
      ::setenv("UCI_STANDIN_SAVEDIR", shared.path().c_str(), 1);
      // DORV_TEST_BIN, when set, names the directory that holds the uci program; otherwise a path
      // relative to the working directory is used.
      const char* bin = std::getenv("DORV_TEST_BIN");
      config::UCI uci(std::string(bin ? bin : "tests/support") + "/uci/uci", dir.path());
      uci.SetStagingRoot(stage.path());
      // For UCI, the bytes compared by run live in the package file named dorv inside dir.
      file = dir / "dorv";
      store = std::make_unique<config::Store>(std::move(uci));
    }
    // Save returns an error value, and false means the seed was written.
    ASSERT_FALSE(store->Save(seed()));
    api = std::make_unique<ServedAPI>(*store);
    engine = api->engine;
    log = api->log;
    // The options are set before Start. No geo assets are reported, so geosite rules are refused.
    // A fixed clock makes the subscription's Updated time exact. The fetch limit is 10 s.
    auto& o = api->srv->Res().Options();
    o.assetsAvailable = [] { return false; };
    o.now = [] { return std::string("2026-12-15T10:00:00Z"); };
    o.fetchLimit = 10s;
    api->Start();
  }
  void TearDown() override {
    // The API is reset before the environment variables are removed.
    api.reset();
    ::unsetenv("UCI_STANDIN_DIR");
    ::unsetenv("UCI_STANDIN_SAVEDIR");
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api->call(method, path, body);
  }
  // Loads through the store rather than the file, so checks see records the way the API does. A
  // failed load is reported and yields empty Data, so later checks fail on values instead of
  // crashing.
  Data stored() {
    auto d = store->Load();
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? *d : Data{};
  }
  std::string bytes() { return test::ReadText(file); }

  // One request of a table and what it must give.
  struct Row {
    std::string method, path, body;
    int status;
    // A 4xx answer: the exact error text ("..." at the end: its beginning). Else
    // the keys and values the answer must hold (lists element by element).
    std::string want;
    // Runs after the generic checks, with the fixture and the answer, for facts the want text
    // cannot express.
    std::function<void(Resources&, const Answer&)> check = nullptr;
    bool connectionChanged = false;  // the engine reports the running connection out of date
    bool writesNothing = false;      // a success that leaves the stored bytes as they were
  };

  // Runs the rows in order. "$new" in a path, body or wanted answer stands for the
  // id of the last record created. A failed request must leave the stored
  // configuration byte for byte as it was.
  void run(const std::vector<Row>& rows) {
    // The id of the last record a 201 answer created; it stays empty until one is.
    std::string created;
    auto subst = [&created](std::string s) {
      // Replaces every occurrence, so a row may name the new id several times, as in its path and
      // its wanted answer.
      for (size_t at; (at = s.find("$new")) != std::string::npos;) s.replace(at, 4, created);
      return s;
    };
    for (const auto& r : rows) {
      std::string path = subst(r.path);
      // The 10000-character id is cut to 100 characters in the trace.
      SCOPED_TRACE(r.method + " " + (path.size() > 100 ? path.substr(0, 100) + "..." : path) + " " + subst(r.body));
      std::string before = bytes();
      // The fake engine's changed flag is set for this one request only, so reconnect_required can
      // appear only in rows that ask for it.
      engine->changed = r.connectionChanged;
      Answer a = call(r.method, path, subst(r.body));
      engine->changed = false;
      // ASSERT stops the table at the first wrong status, because later rows depend on what
      // earlier ones stored.
      ASSERT_EQ(a.status, r.status) << a.body;
      if (r.status >= 400 || r.writesNothing) {
        EXPECT_EQ(bytes(), before) << "the request changed the stored configuration";
      }
      if (r.status >= 400) {
        if (!r.want.empty()) {
          ASSERT_TRUE(a.json.is_object()) << a.body;
          std::string got = a.json.value("error", std::string());
          // A trailing "..." turns the wanted text into a prefix. For example, "invalid request
          // body: ..." matches whatever message the parser adds after the colon.
          if (base::HasSuffix(r.want, "..."))
            EXPECT_TRUE(base::HasPrefix(got, r.want.substr(0, r.want.size() - 3))) << got;
          else
            EXPECT_EQ(got, r.want);
        }
      } else if (!r.want.empty()) {
        Json want = Json::parse(subst(r.want));
        EXPECT_TRUE(holds(a.json, want)) << "answer: " << a.body << "wanted: " << want.dump();
      }
      // Only 201 answers that carry an id update created, so $new keeps naming the last record
      // made across later rows.
      if (r.status == 201 && a.json.is_object() && a.json.contains("id")) created = a.json["id"].get<std::string>();
      if (r.check) r.check(*this, a);
    }
  }

  // True when every key of `want` is in `got` with a value it holds.
  static bool holds(const Json& got, const Json& want) {
    // Objects are matched on want's keys only, and extra keys in got are allowed. So
    // {"name":"new"} holds for a full profile.
    if (want.is_object()) {
      if (!got.is_object()) return false;
      for (auto it = want.begin(); it != want.end(); ++it)
        if (!got.contains(it.key()) || !holds(got[it.key()], it.value())) return false;
      return true;
    }
    if (want.is_array()) {
      // Arrays must have equal length and match element by element, so a wanted list fixes both
      // the count and the order.
      if (!got.is_array() || got.size() != want.size()) return false;
      for (size_t i = 0; i < want.size(); ++i)
        if (!holds(got[i], want[i])) return false;
      return true;
    }
    return got == want;
  }

  // dir holds the store's file. shared and stage go to the uci program, through
  // UCI_STANDIN_SAVEDIR and SetStagingRoot.
  test::TempDir dir, shared, stage;
  std::string file;
  std::unique_ptr<config::Backend> store;
  std::unique_ptr<ServedAPI> api;
  // Shared with the API. Rows set changed, status and connectErr, and read targets to see what the
  // API asked the engine to connect.
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<fault::LogRing> log;
};

const std::string kUUID = "0b5a8c1e-2a4e-4a6e-9d3c-1f2e3d4c5b6a";
// The JSON members of a valid VLESS profile, without braces, ready to splice into request bodies.
const std::string kVless = R"("proto":"vless","address":"10.0.0.9","port":443,"uuid":")" + kUUID + "\"";
// In a path, the full 10000 characters get 414, while 7000 of them still pass the target limit
// (the DELETE row gets 200).
const std::string kLongID(10000, 'x');

TEST_P(Resources, Profiles) {
  auto ids = [](const Data& d) {
    std::vector<std::string> out;
    for (const auto& p : d.Profiles) out.push_back(p.ID);
    return out;
  };
  run({
      {"GET", "/api/profiles", "", 200, R"([{"id":"p1"},{"id":"p2"},{"id":"p3"}])"},
      // The id sent is replaced by a new one; the profile goes to the end.
      {"POST", "/api/profiles", R"({"id":"p1","name":"new",)" + kVless + "}", 201, R"({"name":"new"})",
       [](Resources& t, const Answer& a) {
         // The id sent, p1, is ignored. The new id is 9 characters starting with p, and the
         // profile is stored last.
         std::string id = a.json["id"];
         EXPECT_TRUE(id.size() == 9 && id[0] == 'p') << id;
         EXPECT_EQ(t.stored().Profiles.back().ID, id);
       }},
      {"GET", "/api/profiles", "", 200, R"([{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"$new","name":"new"}])"},
      // Replaced in place, the id taken from the path.
      {"PUT", "/api/profiles/p2", R"({"id":"zz","name":"second, renamed","proto":"trojan","address":"10.0.0.2",
       "port":8443,"password":"pw"})",
       200, R"({"id":"p2","name":"second, renamed","proto":"trojan","port":8443})",
       [&ids](Resources& t, const Answer& a) {
         // The trojan change is stored, but the engine did not report the connection out of date,
         // so the answer carries no reconnect flag.
         EXPECT_FALSE(a.json.contains("reconnect_required"));
         Data d = t.stored();
         EXPECT_EQ(ids(d)[1], "p2");
         // PUT replaces the record rather than merging: the trojan password is stored and the old
         // UUID is gone.
         EXPECT_EQ(d.Profiles[1].Password, "pw");
         EXPECT_EQ(d.Profiles[1].UUID, "");
       }},
      {"PUT", "/api/profiles/p2", R"({"name":"again",)" + kVless + "}", 200,
       R"({"id":"p2","name":"again","reconnect_required":true})", nullptr, true},
      // Deleting the selected profile: gone from the group, the selection cleared,
      // its kind left as it was.
      {"DELETE", "/api/profiles/p1", "", 200, R"({"deleted":"p1"})",
       [](Resources& t, const Answer&) {
         // p1 leaves the group with the others kept in order, and the selection empties.
         Data d = t.stored();
         EXPECT_EQ(d.Groups[0].Members, (base::List<std::string>{"p2", "p3"}));
         EXPECT_EQ(d.Settings.Active, "");
         EXPECT_EQ(d.Settings.ActiveKind, "profile");
       }},
      {"DELETE", "/api/profiles/p2", "", 200, R"({"deleted":"p2","reconnect_required":true})", nullptr, true},
      // An id that does not exist is no error, and nothing is written.
      {"DELETE", "/api/profiles/nope", "", 200, R"({"deleted":"nope"})",
       [](Resources& t, const Answer&) { EXPECT_EQ(t.stored().Profiles.size(), 2u); }, false, true},

      // Refusals.
      {"POST", "/api/profiles", "{\"name\":", 400, "invalid request body: ..."},
      {"POST", "/api/profiles", R"({"port":"443"})", 400, "invalid request body: ..."},
      {"POST", "/api/profiles", "[1]", 400, "invalid request body: ..."},
      {"POST", "/api/profiles", R"({"proto":"vless","port":443})", 400, "address is empty"},
      {"POST", "/api/profiles", R"({"proto":"vless","address":"h","port":70000,"uuid":"u"})", 400,
       "invalid port 70000"},
      {"POST", "/api/profiles", R"({"proto":"vless","address":"h","port":1})", 400, "vless profile needs a uuid"},
      {"POST", "/api/profiles", R"({"proto":"vless","address":"h","port":1,"uuid":"u","name":"a\u0001b"})", 400,
       "name \"a\\x01b\" holds a control character, which cannot be stored; remove it"},
      {"PUT", "/api/profiles/nope", "{" + kVless + "}", 404, "profile \"nope\" not found"},
      {"PUT", "/api/profiles/p3", R"({"proto":"vless"})", 400, "address is empty"},
      {"PUT", "/api/profiles/a%2Fb", "{" + kVless + "}", 404, "profile \"a/b\" not found"},
      {"PUT", "/api/profiles/a%20b", "{" + kVless + "}", 404, "profile \"a b\" not found"},
      {"PUT", "/api/profiles/..", "{" + kVless + "}", 404, ""},
      {"PUT", "/api/profiles/" + kLongID, "{" + kVless + "}", 414, ""},
      {"DELETE", "/api/profiles/" + kLongID.substr(0, 7000), "", 200, ""},
      {"GET", "/api/profiles/", "", 404, ""},
  });
}

TEST_P(Resources, Import) {
  // Two good links frame a link without a uuid, a comment and a blank line: 2 are imported, 1 is
  // skipped, and the comment and blank line are not counted.
  const std::string good1 = "vless://" + kUUID + "@10.1.0.1:443?security=tls&sni=a.example#A";
  const std::string good2 = "trojan://secret@10.1.0.2:443#B";
  std::string many;
  // Lines for i = 0 to 10000 make 10001 servers, one more than a single import takes.
  for (int i = 0; i <= 10000; ++i) many += "ss://YTpi@10.0.0.1:" + std::to_string(1 + i) + "#n\n";
  // subscription_id is always sent, and empty when none is given.
  auto body = [](const std::string& text, const std::string& sub = "") {
    return Json{{"uri", text}, {"subscription_id", sub}}.dump();
  };
  run({
      {"POST", "/api/profiles/import", body(good1 + "\nvless://@broken:1\n# a comment\n\n" + good2, "s1"), 201,
       R"({"imported":2,"skipped":1,"profiles":[{"name":"A","subscription":"s1"},{"name":"B","subscription":"s1"}]})",
       [](Resources& t, const Answer& a) {
         // Imports are appended after the three seeded profiles, at indexes 3 and 4, each with its
         // own new id.
         Data d = t.stored();
         ASSERT_EQ(d.Profiles.size(), 5u);
         EXPECT_EQ(d.Profiles[3].ID, a.json["profiles"][0]["id"]);
         EXPECT_EQ(d.Profiles[4].Name, "B");
         EXPECT_NE(d.Profiles[3].ID, d.Profiles[4].ID);
       }},
      // A link that reads but is no usable server is skipped like a broken one.
      {"POST", "/api/profiles/import", body("trojan://pw@10.1.0.3:443?type=ws&path=%2Fa%01b#ctl\n" + good2), 201,
       R"({"imported":1,"skipped":1})"},
      {"POST", "/api/profiles/import", body("vless://@broken:1\nvmess://!!\n"), 400, "vless: missing uuid"},
      {"POST", "/api/profiles/import", body("trojan://pw@h.example:0#zero"), 400, "..."},
      {"POST", "/api/profiles/import", body(" \n# nothing\n"), 400, "no share links found"},
      {"POST", "/api/profiles/import", R"({"uri":7})", 400, "invalid request body: ..."},
      // A pasted list may be as large as a subscription body, with as many servers.
      {"POST", "/api/profiles/import", body(many), 400,
       "the text holds more than 10000 servers, more than one import takes; import it in parts"},
      {"POST", "/api/profiles/import", body(std::string(6 << 20, 'x')), 400,
       "invalid request body: http: request body too large"},
  });
}

TEST_P(Resources, Rules) {
  // A rule with only a domain, reused for both POST and the whole-list PUT.
  const std::string lan = R"({"name":"lan","domains":["domain:home.arpa"]})";
  // The second identical move of r2 to index 1 finds it already there: 200, no reconnect, and
  // nothing written.
  run({
      {"GET", "/api/rules", "", 200, R"([{"id":"r1","name":"local"},{"id":"r2","name":"office"}])"},
      // A body without an action or `enabled` makes a disabled "direct" rule.
      {"POST", "/api/rules", lan, 201, R"({"name":"lan","action":"direct","enabled":false})"},
      {"PUT", "/api/rules/$new", R"({"name":"lan2","action":"block","ips":["10.1.0.0/16"],"enabled":true})", 200,
       R"({"id":"$new","name":"lan2","action":"block","enabled":true,"reconnect_required":true})", nullptr, true},
      {"POST", "/api/rules/$new/move", R"({"index":0})", 200, R"([{"id":"$new"},{"id":"r1"},{"id":"r2"}])"},
      {"POST", "/api/rules/r2/move", R"({"index":1})", 200,
       R"({"reconnect_required":true,"result":[{"id":"$new"},{"id":"r2"},{"id":"r1"}]})", nullptr, true},
      {"POST", "/api/rules/r2/move", R"({"index":1})", 200, R"([{"id":"$new"},{"id":"r2"},{"id":"r1"}])", nullptr,
       false, true},
      {"POST", "/api/rules/r1/move", R"({"index":3})", 400,
       "cannot move rule \"r1\" to index 3: there are 3 rules, at 0 to 2"},
      {"POST", "/api/rules/r1/move", R"({"index":-1})", 400, "cannot move rule \"r1\" to index -1: ..."},
      {"POST", "/api/rules/r1/move", "{}", 400, "index is required: the rule's new place in match order, 0 first"},
      {"POST", "/api/rules/zz/move", R"({"index":0})", 404, "no rule with id \"zz\""},
      // The whole list: order as sent, kept ids kept, new ones made.
      {"PUT", "/api/rules", R"([{"id":"r1","name":"local","domains":["domain:lan"],"enabled":true},)" + lan + "]", 200,
       R"({"reconnect_required":true,"result":[{"id":"r1","action":"direct"},{"name":"lan"}]})",
       [](Resources& t, const Answer& a) {
         // The rule sent without an id gets a new one starting with r, and the answer reports the
         // id that was stored.
         Data d = t.stored();
         ASSERT_EQ(d.Rules.size(), 2u);
         EXPECT_EQ(d.Rules[1].ID, a.json["result"][1]["id"]);
         EXPECT_EQ(d.Rules[1].ID.substr(0, 1), "r");
       },
       true},
      {"DELETE", "/api/rules/r1", "", 200, R"({"deleted":"r1"})"},
      {"DELETE", "/api/rules/r1", "", 200, R"({"deleted":"r1"})", nullptr, false, true},
      {"GET", "/api/rules", "", 200, R"([{"name":"lan"}])"},

      // Refusals.
      {"POST", "/api/rules", R"({"name":"empty"})", 400,
       "rule \"empty\" matches nothing; give it a domain, an address, a client, a port or a protocol"},
      {"POST", "/api/rules", R"({"name":"x","action":"drop","domains":["a.example"]})", 400,
       "unknown action \"drop\"; use one of: direct, proxy, block"},
      {"POST", "/api/rules", R"({"name":"cn","domains":["geosite:cn"]})", 400,
       "rule \"cn\" uses a geosite/geoip list, but the geo data files are not installed; install xray-geodata or use "
       "plain domains and addresses"},
      {"POST", "/api/rules", R"({"name":"p","port":"80-70"})", 400, "rule \"p\": port: range \"80-70\" runs backwards"},
      {"PUT", "/api/rules/nope", lan, 404, "no rule with id \"nope\""},
      {"PUT", "/api/rules", R"([)" + lan + R"(,{"name":"bad"}])", 400,
       "rule \"bad\" matches nothing; give it a domain, an address, a client, a port or a protocol"},
      {"PUT", "/api/rules", R"([{"id":"r9","domains":["a.example"]},{"id":"r9","domains":["b.example"]}])", 400,
       "two rules share the id \"r9\""},
      {"PUT", "/api/rules", R"([{"id":"../r1","domains":["a.example"]}])", 400,
       "rule id \"../r1\" cannot be used: an id is up to 64 letters, digits, _ or -"},
      {"PUT", "/api/rules", R"([{"id":"a b","domains":["a.example"]}])", 400, "rule id \"a b\" cannot be used: ..."},
      {"PUT", "/api/rules", R"([{"id":"a%2Fb","domains":["a.example"]}])", 400,
       "rule id \"a%2Fb\" cannot be used: ..."},
      {"PUT", "/api/rules", R"([{"id":")" + kLongID + R"(","domains":["a.example"]}])", 400,
       "rule id \"" + kLongID.substr(0, 80) + "...\" cannot be used: ..."},
      {"PUT", "/api/rules", R"({"id":"r1"})", 400, "invalid request body: ..."},
  });
}

TEST_P(Resources, Groups) {
  // Selects g1 as a group first, so deleting g1 later must clear both the selection and its kind.
  ASSERT_TRUE(store->Update([](Data& d) {
    d.Settings.Active = "g1";
    d.Settings.ActiveKind = config::TargetKind::Group;
    return base::Error();
  }));
  run({
      {"GET", "/api/groups", "", 200, R"([{"id":"g1","members":["p1","p2","p3"]}])"},
      {"POST", "/api/groups", R"({"id":"g1","name":"eu","members":["p2","p1"]})", 201,
       R"({"name":"eu","members":["p2","p1"],"strategy":"leastPing","probe_interval":"60s"})",
       [](Resources& t, const Answer& a) {
         // The sent id g1 is ignored and a new group is appended.
         EXPECT_NE(a.json["id"], "g1");
         EXPECT_EQ(t.stored().Groups.size(), 2u);
       }},
      {"PUT", "/api/groups/$new", R"({"name":"eu2","strategy":"random","members":["p3"]})", 200,
       R"({"id":"$new","name":"eu2","strategy":"random","members":["p3"],"reconnect_required":true})", nullptr, true},
      {"GET", "/api/groups", "", 200, R"([{"id":"g1"},{"id":"$new","name":"eu2"}])"},
      // Deleting a profile leaves a group without members rather than keeping a
      // member that names nothing.
      {"DELETE", "/api/profiles/p3", "", 200, R"({"deleted":"p3"})",
       [](Resources& t, const Answer&) {
         // The new group's only member was p3, so it is left empty rather than holding a dangling
         // id. The selection, g1, is kept.
         Data d = t.stored();
         EXPECT_EQ(d.Groups[0].Members, (base::List<std::string>{"p1", "p2"}));
         EXPECT_TRUE(d.Groups[1].Members.empty());
         EXPECT_EQ(d.Settings.Active, "g1");
       }},
      // Deleting the selected group clears the selection and its kind.
      {"DELETE", "/api/groups/g1", "", 200, R"({"deleted":"g1"})",
       [](Resources& t, const Answer&) {
         // g1 was selected, so the selection empties and its kind returns to profile.
         Data d = t.stored();
         EXPECT_EQ(d.Groups.size(), 1u);
         EXPECT_EQ(d.Settings.Active, "");
         EXPECT_EQ(d.Settings.ActiveKind, "profile");
       }},
      {"DELETE", "/api/groups/g1", "", 200, R"({"deleted":"g1"})", nullptr, false, true},

      // Refusals, in the order the checks run.
      {"POST", "/api/groups", R"({"strategy":"fastest","members":["zz"]})", 400,
       "unknown strategy \"fastest\"; use one of: leastPing, leastLoad, balance, random, roundRobin"},
      {"POST", "/api/groups", R"({"probe_url":"ftp://x/","members":[]})", 400,
       "health check address \"ftp://x/\" has to start with http:// or https://"},
      {"POST", "/api/groups", R"({"name":"none","members":[]})", 400, "a group needs at least one member"},
      {"POST", "/api/groups", R"({"members":["p1","nope","p1"]})", 400, "no profile with id \"nope\""},
      {"POST", "/api/groups", R"({"members":["p1","p2","p1"]})", 400, "profile \"p1\" is listed twice"},
      {"POST", "/api/groups", R"({"members":["p1"],"name":"a\tb"})", 400,
       "name \"a\\tb\" holds a control character, which cannot be stored; remove it"},
      {"PUT", "/api/groups/nope", R"({"members":["p1"]})", 400, "no group with id \"nope\""},
      {"PUT", "/api/groups/$new", R"({"members":["p1","p1"]})", 400, "profile \"p1\" is listed twice"},
      {"PUT", "/api/groups/a%2F..%2Fb", R"({"members":["p1"]})", 400, "no group with id \"a/../b\""},
      {"POST", "/api/groups", R"({"members":"p1"})", 400, "invalid request body: ..."},
  });
}

TEST_P(Resources, Settings) {
  // A hash made here has a 32-byte key, so it passes the portal_password checks that refuse the
  // short one.
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash);
  // A hash of the right form whose key is 8 bytes.
  const std::string shortHash = "pbkdf2-sha256$60000$c2FsdHNhbHRzYWx0c2FsdA$c2hvcnRrZXk";
  ASSERT_TRUE(Hashed(shortHash));
  run({
      {"PUT", "/api/settings", R"({"mode":"tun","unknown_key":1})", 200, R"({"settings":{"mode":"tun"}})",
       [](Resources& t, const Answer& a) {
         EXPECT_FALSE(a.json.contains("unchanged"));
         EXPECT_FALSE(a.json.contains("reconnected"));
         Data d = t.stored();
         EXPECT_EQ(d.Settings.Mode, "tun");
         EXPECT_EQ(d.Settings.Active, "p1");
         EXPECT_EQ(t.engine->targets.size(), 0u);
       }},
      // The body cannot change the selection or whether the device is on.
      {"PUT", "/api/settings", R"({"enabled":true,"active":"p2","active_kind":"group"})", 200,
       R"({"unchanged":true,"reconnected":false,"settings":{"active":"p1","enabled":false}})", nullptr, false, true},
      {"PUT", "/api/settings", "{\"portal_password\":\"" + *hash + "\"}", 200, R"({"unchanged":true})"},
      // Refusals.
      {"PUT", "/api/settings", R"({"portal_password":"correct horse"})", 400,
       "portal_password holds a hash, not a password, and this is not one — storing the password itself would "
       "leave it readable on this device. Use `dorv portal-password` to set it"},
      {"PUT", "/api/settings", "{\"portal_password\":\"" + shortHash + "\"}", 400,
       "portal_password is a hash with a key of only 8 bytes, too short to resist guessing (a hash made here has "
       "32); use `dorv portal-password` to set the password again"},
      {"PUT", "/api/settings", R"({"dns":"ftp://9.9.9.9"})", 400,
       "\"ftp\" is not a DNS transport this core speaks; use one of udp, tcp, tls, https, quic, https+local, "
       "tcp+local, tls+local, quic+local"},
      {"PUT", "/api/settings", R"({"socks_port":"1080"})", 400, "invalid request body: ..."},
      {"PUT", "/api/settings", "[]", 400, "invalid request body: ..."},
      {"PUT", "/api/settings", "", 400, "invalid request body: ..."},
  });

  // Connected: a change that matters reconnects; one that does not, does not.
  engine->status["connected"] = true;
  // While connected, these two fields leave the engine untouched: no target is sent.
  Answer a = call("PUT", "/api/settings", R"({"portal_port":8081,"auto_connect":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["unchanged"], true) << a.body;
  EXPECT_TRUE(engine->targets.empty());
  // mode does matter: the answer is exactly reconnected plus settings, and the engine got one
  // connect with an empty target.
  a = call("PUT", "/api/settings", R"({"mode":"mixed"})");
  EXPECT_EQ(a.json, Json::parse(R"({"reconnected":true,"settings":)" + a.json["settings"].dump() + "}"));
  EXPECT_EQ(engine->targets, std::vector<std::string>{""});
  // A failed reconnect still keeps the save: 200, reconnected false, the error text in the answer,
  // and the new mode stored.
  engine->connectErr = base::Error::New("core did not start");
  a = call("PUT", "/api/settings", R"({"mode":"redirect"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["reconnected"], false);
  EXPECT_EQ(a.json["error"], "settings saved, but reconnecting with them failed: core did not start");
  EXPECT_EQ(stored().Settings.Mode, "redirect");
}

// Three servers with one broken line; the second body changes one server's address
// and another's name.
const std::string kLinkA = "vless://" + kUUID + "@10.2.0.1:443?security=tls&sni=a.example#A";
const std::string kLinkB = "trojan://pw@10.2.0.2:443#B";
const std::string kLinkC = "ss://YWVzLTI1Ni1nY206cHc@10.2.0.3:8388#C";

TEST_P(Resources, Subscriptions) {
  SubServer sub;
  // Three lines, the middle one a trojan link without a password, so the count is 2 and 1 is
  // skipped with that warning.
  sub.Set(kLinkA + "\ntrojan://@broken:1#x\n" + kLinkB + "\n");
  auto add = [](const std::string& url) { return Json{{"url", url}, {"name", "mine"}}.dump(); };
  run({
      {"POST", "/api/subscriptions", R"({"id":"s1","url":")" + sub.URL("/sub") + R"(","name":"mine"})", 201,
       R"({"count":2,"skipped":1,"warnings":["trojan: missing password"],
           "profiles":[{"id":"p1"},{"id":"p2"},{"id":"p3"},{"name":"A"},{"name":"B"}]})",
       [](Resources& t, const Answer& a) {
         // The sent id s1 is replaced. The new subscription comes second, and its profiles follow
         // the seeded three, tagged with its id.
         Data d = t.stored();
         ASSERT_EQ(d.Subscriptions.size(), 2u);
         const auto& s = d.Subscriptions[1];
         EXPECT_NE(s.ID, "s1");
         EXPECT_EQ(s.Count, 2);
         EXPECT_EQ(s.Updated, "2026-12-15T10:00:00Z");
         EXPECT_EQ(d.Profiles[3].Subscription, s.ID);
         EXPECT_EQ(a.json["profiles"][4]["subscription"], s.ID);
         EXPECT_TRUE(base::Contains(t.log->Entries().back().Message, "subscription mine: 2 servers"));
       }},
      {"GET", "/api/subscriptions", "", 200, R"([{"id":"s1"},{"name":"mine","count":2}])"},
      {"POST", "/api/subscriptions/s1/refresh", "", 502, "..."},
      {"POST", "/api/subscriptions/nope/refresh", "", 502, "subscription \"nope\" not found"},
      // Deleting a subscription takes its profiles along, out of groups and the selection.
      {"DELETE", "/api/subscriptions/s1", "", 200, R"({"deleted":"s1","reconnect_required":true})",
       [](Resources& t, const Answer&) {
         // s1 owned only p3. Deleting s1 takes the profiles from 5 to 4 and removes p3 from g1,
         // while the selection p1 is untouched.
         Data d = t.stored();
         EXPECT_EQ(d.Subscriptions.size(), 1u);
         EXPECT_EQ(d.Profiles.size(), 4u);
         EXPECT_EQ(d.Groups[0].Members, (base::List<std::string>{"p1", "p2"}));
         EXPECT_EQ(d.Settings.Active, "p1");
       },
       true},
      {"DELETE", "/api/subscriptions/s1", "", 200, R"({"deleted":"s1"})", nullptr, false, true},

      // Refusals: nothing is stored, whatever the server did.
      {"POST", "/api/subscriptions", R"({"url":"  "})", 400, "url is required"},
      {"POST", "/api/subscriptions", add("ftp://127.0.0.1/list"), 400,
       "url \"ftp://127.0.0.1/list\" has to start with http:// or https:// and name a server"},
      {"POST", "/api/subscriptions", add("file:///etc/passwd"), 400,
       "url \"file:///etc/passwd\" has to start with http:// or https:// and name a server"},
      {"POST", "/api/subscriptions", add("http:///nohost"), 400, "url \"http:///nohost\" ..."},
      {"POST", "/api/subscriptions", add(sub.URL("/loop")), 502,
       "the subscription could not be read: too many redirects"},
      {"POST", "/api/subscriptions", add(sub.URL("/missing")), 502,
       "the subscription could not be read: subscription returned HTTP 404"},
      {"POST", "/api/subscriptions", add(sub.URL("/huge")), 502,
       "the subscription could not be read: body is neither a link list nor base64: ..."},
      {"POST", "/api/subscriptions", Json{{"url", sub.URL("/sub") + "\x01"}}.dump(), 400,
       "url \"" + sub.URL("/sub") + "\\x01\" holds a control character, which cannot be stored; remove it"},
      {"POST", "/api/subscriptions", R"({"url":5})", 400, "invalid request body: ..."},
  });
  // The only line lacks a uuid, so the add fails with 502 rather than storing an empty
  // subscription.
  sub.Set("vless://@x:1\n");
  Answer a = call("POST", "/api/subscriptions", add(sub.URL("/sub")));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["error"], "the subscription could not be read: no usable servers in subscription");
}

// A second fetch where servers changed: unchanged servers keep their ids and pins,
// the selection follows its server to a new id, a member whose server is gone is
// dropped from its group.
TEST_P(Resources, RefreshKeepsIdsPinsAndTheSelection) {
  SubServer sub;
  sub.Set(kLinkA + "\n" + kLinkB + "\n" + kLinkC + "\n");
  Answer a = call("POST", "/api/subscriptions", Json{{"url", sub.URL("/sub")}, {"name", "mine"}}.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  Data d = stored();
  const std::string subID = d.Subscriptions.back().ID;
  // The three seeded profiles plus A, B and C.
  ASSERT_EQ(d.Profiles.size(), 6u);
  const std::string idA = d.Profiles[3].ID, idB = d.Profiles[4].ID, idC = d.Profiles[5].ID;
  const std::string pin = std::string(64, 'a');
  // Pins A, puts A and B in g1, and selects C, so the refresh has a pin, group members and a
  // selection to carry.
  ASSERT_TRUE(store->Update([&](Data& doc) {
    doc.Profiles[3].PinnedCert = pin;
    doc.Groups[0].Members = {"p1", idA, idB};
    doc.Settings.Active = idC;
    return base::Error();
  }));

  // A renamed, B moved to another address, C with a new password at the same place.
  sub.Set("vless://" + kUUID + "@10.2.0.1:443?security=tls&sni=a.example#A-renamed\n" + "trojan://pw@10.2.0.9:443#B\n" +
          "ss://YWVzLTI1Ni1nY206b3RoZXI@10.2.0.3:8388#C\n");
  a = call("POST", "/api/subscriptions/" + subID + "/refresh");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["count"], 3);
  EXPECT_EQ(a.json["skipped"], 0);
  EXPECT_EQ(a.json["warnings"], Json::array());
  d = stored();
  ASSERT_EQ(d.Profiles.size(), 6u);
  EXPECT_EQ(a.json["profiles"].size(), 6u);
  EXPECT_EQ(d.Profiles[0].ID, "p1");
  // A keeps its id and pin although renamed. B moved to another address, so it has a new id and
  // leaves the group. C has a new id, and the selection follows it.
  EXPECT_EQ(d.Profiles[3].ID, idA);
  EXPECT_EQ(d.Profiles[3].Name, "A-renamed");
  EXPECT_EQ(d.Profiles[3].PinnedCert, pin);
  EXPECT_NE(d.Profiles[4].ID, idB);
  EXPECT_NE(d.Profiles[5].ID, idC);
  EXPECT_EQ(d.Profiles[5].Password, "other");
  EXPECT_EQ(d.Settings.Active, d.Profiles[5].ID);
  EXPECT_EQ(d.Groups[0].Members, (base::List<std::string>{"p1", idA}));
  EXPECT_EQ(d.Subscriptions.back().Count, 3);

  // A selection outside the subscription stays where it is, even at the same address.
  ASSERT_TRUE(store->Update([&](Data& doc) {
    // p1 now shares A's address but comes from no subscription, so the refresh must leave the
    // selection on p1.
    doc.Profiles[0].Address = "10.2.0.1";
    doc.Settings.Active = "p1";
    return base::Error();
  }));
  a = call("POST", "/api/subscriptions/" + subID + "/refresh");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stored().Settings.Active, "p1");
  // A failed refresh changes nothing.
  std::string before = bytes();
  // A body that is not a server list makes the refresh fail, and the stored bytes must match those
  // taken before it.
  sub.Set("<html>maintenance</html>");
  a = call("POST", "/api/subscriptions/" + subID + "/refresh");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(bytes(), before);
}

TEST_P(Resources, Devices) {
  // Three refusals reach this same address check by different routes: POST, a whole-list PUT, and
  // devices inside settings.
  const std::string badAddr =
      "the device address \"10.0.0.0/8\" is not a MAC address (like 02:00:5e:10:00:01) or an IPv4 address (like "
      "192.168.1.20)";
  // Addresses are compared after normalising MACs: 02-00-5e-10-00-03 collides with
  // 02:00:5E:10:00:03, and the error counts devices from 1.
  run({
      {"GET", "/api/devices", "", 200, "[]"},
      // A body without a policy makes a "default" device; the id sent is replaced.
      {"POST", "/api/devices", R"({"id":"mine","name":"tv","address":"192.168.1.20"})", 201,
       R"({"name":"tv","address":"192.168.1.20","policy":"default"})",
       [](Resources&, const Answer& a) { EXPECT_NE(a.json["id"], "mine"); }},
      {"PUT", "/api/devices/$new", R"({"address":"02:00:5E:10:00:03","policy":"direct"})", 200,
       R"({"id":"$new","address":"02:00:5E:10:00:03","policy":"direct","reconnect_required":true})", nullptr, true},
      {"POST", "/api/devices", R"({"address":"192.168.1.30","policy":"proxy"})", 201, R"({"policy":"proxy"})"},
      // Refusals, each leaving the stored configuration as it was.
      {"POST", "/api/devices", R"({"address":"02-00-5e-10-00-03","policy":"proxy"})", 400,
       "devices 1 and 3 both name 02:00:5e:10:00:03; a device can have only one policy"},
      {"POST", "/api/devices", R"({"address":"10.0.0.0/8"})", 400, badAddr},
      {"POST", "/api/devices", R"({"name":"tv"})", 400,
       "device \"tv\" has no address; give its MAC address (like 02:00:5e:10:00:01) or its IPv4 address (like "
       "192.168.1.20)"},
      {"POST", "/api/devices", R"({"address":"192.168.1.40","policy":"block"})", 400,
       "device \"192.168.1.40\": unknown policy \"block\"; use one of: direct, proxy, default"},
      {"PUT", "/api/devices/$new", R"({"address":"192.168.1.20 } accept"})", 400,
       "the device address \"192.168.1.20 } accept\" is not ..."},
      {"PUT", "/api/devices/nope", R"({"address":"192.168.1.50"})", 404, "no device with id \"nope\""},
      {"PUT", "/api/devices", R"([{"id":"../d1","address":"192.168.1.50"}])", 400,
       "device id \"../d1\" cannot be used: an id is up to 64 letters, digits or _"},
      {"PUT", "/api/devices", R"([{"address":"192.168.1.50"},{"address":"10.0.0.0/8"}])", 400, badAddr},
      {"PUT", "/api/settings", R"({"device_default":"none"})", 400,
       "device_default must be direct or proxy, not \"none\""},
      {"PUT", "/api/settings", R"({"devices":[{"address":"10.0.0.0/8"}]})", 400, badAddr},
      // The whole list: order as sent, kept ids kept, new ones made.
      {"PUT", "/api/devices", R"([{"id":"$new","address":"192.168.1.30","policy":"proxy"},{"address":"192.168.1.50"}])",
       200, R"([{"id":"$new","policy":"proxy"},{"address":"192.168.1.50","policy":"default"}])",
       [](Resources& t, const Answer& a) {
         // The device sent without an id gets one starting with d, the same one the answer
         // reports.
         Data d = t.stored();
         ASSERT_EQ(d.Settings.Devices.size(), 2u);
         EXPECT_EQ(d.Settings.Devices[1].ID, a.json[1]["id"]);
         EXPECT_EQ(d.Settings.Devices[1].ID.substr(0, 1), "d");
       }},
      {"PUT", "/api/settings", R"({"device_default":"direct"})", 200, R"({"settings":{"device_default":"direct"}})"},
      {"DELETE", "/api/devices/$new", "", 200, R"({"deleted":"$new"})"},
      {"GET", "/api/devices", "", 200, R"([{"address":"192.168.1.50"}])"},
  });
  // device_default, set through settings, survives the later edits to the device list.
  Data d = stored();
  EXPECT_EQ(d.Settings.DeviceDefault, "direct");
}

// Every TEST_P runs twice, once on each store.
INSTANTIATE_TEST_SUITE_P(Stores, Resources, ::testing::Values(Backend::JSON, Backend::UCI), backendName);

// ---- beyond the shared tables

// Records read from anonymous uci sections carry positional names; the next save
// gives them real ids and moves every reference along, so deleting the first of
// three never leaves the group or the selection pointing at the wrong server.
TEST(ResourcesUCI, AnonymousSectionsGetRealIdsWithTheirReferences) {
  test::TempDir dir, shared, stage;
  ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
  ::setenv("UCI_STANDIN_SAVEDIR", shared.path().c_str(), 1);
  // Active and the group members refer to anonymous sections by position: @profile[2] is c and
  // @profile[1] is b.
  test::WriteText(dir / "dorv",
                  "config dorv 'main'\n\toption active '@profile[2]'\n\toption active_kind 'profile'\n"
                  "config profile\n\toption name 'a'\n\toption address '10.0.0.1'\n\toption port '443'\n"
                  "\toption uuid 'u'\n"
                  "config profile\n\toption name 'b'\n\toption address '10.0.0.2'\n\toption port '443'\n"
                  "\toption uuid 'u'\n"
                  "config profile\n\toption name 'c'\n\toption address '10.0.0.3'\n\toption port '443'\n"
                  "\toption uuid 'u'\n"
                  "config group 'g1'\n\toption name 'bc'\n\tlist member '@profile[1]'\n"
                  "\tlist member '@profile[2]'\n");
  const char* bin = std::getenv("DORV_TEST_BIN");
  config::UCI uci(std::string(bin ? bin : "tests/support") + "/uci/uci", dir.path());
  uci.SetStagingRoot(stage.path());
  config::Store store(std::move(uci));
  ServedAPI api(store);
  api.Start();

  // %5B and %5D are [ and ], so this deletes @profile[0], the profile named a.
  Answer a = api.call("DELETE", "/api/profiles/@profile%5B0%5D");
  EXPECT_EQ(a.status, 200) << a.body;
  auto d = store.Load();
  ASSERT_TRUE(d) << d.error().Message();
  auto nameOf = [&d](const std::string& id) {
    for (const auto& p : d->Profiles)
      if (p.ID == id) return p.Name;
    return std::string("(none: " + id + ")");
  };
  ASSERT_EQ(d->Profiles.size(), 2u);
  for (const auto& p : d->Profiles) EXPECT_FALSE(config::IsAnonName(p.ID, "profile")) << p.ID;
  // Had the references stayed positional, @profile[2] would now name nothing and @profile[1] would
  // name c. Checking names shows they moved with their servers.
  EXPECT_EQ(nameOf(d->Settings.Active), "c");
  ASSERT_EQ(d->Groups[0].Members.size(), 2u);
  EXPECT_EQ(nameOf(d->Groups[0].Members[0]), "b");
  EXPECT_EQ(nameOf(d->Groups[0].Members[1]), "c");
  // The file itself keeps no positional reference.
  EXPECT_FALSE(base::Contains(test::ReadText(dir / "dorv"), "@profile"));
  ::unsetenv("UCI_STANDIN_DIR");
  ::unsetenv("UCI_STANDIN_SAVEDIR");
}

// 1,000 share links in one request, on the JSON file and on a uci package file.
TEST(ResourcesImport, ThousandLinksInOneRequest) {
  std::string text;
  // Addresses of the form 10.(i/250).(i%250).1 keep all 1000 servers distinct; for example, i =
  // 999 gives 10.3.249.1. %%2F prints as %2F, which decodes to the / in /p999.
  for (int i = 0; i < 1000; ++i)
    text += base::Sprintf("vless://%s@10.%d.%d.1:443?security=tls&sni=s%d.example&type=ws&path=%%2Fp%d#server-%d\n",
                          kUUID, i / 250, i % 250, i, i, i);
  text += "vless://@broken:1\n";
  test::TempDir dir;
  config::FileStore json(dir / "config.json");
  config::Store uciFile(config::UCI("", dir.path()));
  // The same import runs against both stores, each freshly seeded.
  for (config::Backend* store : {static_cast<config::Backend*>(&json), static_cast<config::Backend*>(&uciFile)}) {
    ASSERT_FALSE(store->Save(seed()));
    ServedAPI api(*store);
    api.Start();
    Answer a = api.call("POST", "/api/profiles/import", Json{{"uri", text}}.dump());
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.json["imported"], 1000);
    EXPECT_EQ(a.json["skipped"], 1);
    auto d = store->Load();
    ASSERT_TRUE(d);
    // 3 seeded profiles plus 1000 imported make 1003, all with distinct ids; the broken last line
    // is skipped.
    ASSERT_EQ(d->Profiles.size(), 1003u);
    std::set<std::string> ids;
    for (const auto& p : d->Profiles) ids.insert(p.ID);
    EXPECT_EQ(ids.size(), 1003u);
    // Order is kept: the last link lands at index 1002, and the first at index 3.
    EXPECT_EQ(d->Profiles[1002].Name, "server-999");
    EXPECT_EQ(d->Profiles[1002].Path, "/p999");
    EXPECT_EQ(d->Profiles[3].SNI, "s0.example");
  }
}

}  // namespace
}  // namespace dorv::control
