/*
 * Maps each method name to a closure that turns a JSON argument object into one request to the
 * daemon's HTTP API through Client::fetchRaw. makeMethods builds the table, and rpcMethods keeps
 * it in a function-local static that every call shares. The helpers plain, withBody and onID build
 * the common closure shapes. The other closures read their arguments through text, count,
 * replaceFlag and toFloat, which treat a value of the wrong kind as missing. rpcCall finds the
 * method, reads standard input as its arguments, runs it and prints the daemon's object, an array
 * wrapped under "result", or an errorLine.
 */
#include "app/rpc.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strfmt.h"
#include "base/text.h"
#include "control/api.h"

namespace dorv::app {
namespace {

using base::Json;

// Builds a Fetched that carries only an error, so a failed argument check reaches rpcCall the same
// way a failed request does, without contacting the daemon.
Fetched failed(std::string text) {
  Fetched f;
  f.err = base::Error::New(std::move(text));
  return f;
}

// A text argument, or "" when it is missing or not a text.
std::string text(const Json& args, const char* key) {
  // A number is not converted: {"level": 5} reads as "".
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count cut to a whole number towards zero, or the fallback below 1.
long long count(const Json& args, const char* key, long long fallback) {
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  // toFloat also accepts numeric strings, so "12.9" gives 12, while "-3" and "0.5" (truncated to
  // 0) fall to the fallback.
  double d = std::trunc(toFloat(*it));
  if (!(d >= 1)) return fallback;
  // Caps the value so the cast stays inside long long; 1e20 gives 10^15.
  if (d > 1e15) return 1'000'000'000'000'000;
  return static_cast<long long>(d);
}

// Reads "replace" loosely: true, any nonzero number, or exactly "1", "true" or "yes". Anything
// else, such as "TRUE" or an array, is false.
bool replaceFlag(const Json& args) {
  auto it = args.find("replace");
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

using Call = std::function<Fetched(const Client&, const Json&)>;

// Ignores the arguments. Only the two pointers are captured, so they must outlive the table, as
// the string literals passed here do.
Call plain(const char* method, const char* path) {
  return [method, path](const Client& c, const Json&) { return c.fetchRaw(method, path); };
}

// A method whose body is one argument; a missing argument sends no body at all.
Call withBody(const char* method, const char* path, const char* key) {
  // The argument's value is sent as it is, whatever its JSON kind, null included. &*it points into
  // args, which outlives the fetchRaw call.
  return [method, path, key](const Client& c, const Json& args) {
    auto it = args.find(key);
    if (it == args.end()) return c.fetchRaw(method, path);
    return c.fetchRaw(method, path, &*it);
  };
}

// A method on one resource: "id is required" before any request.
Call onID(const char* method, const char* prefix, const char* suffix, const char* bodyKey = nullptr) {
  return [method, prefix, suffix, bodyKey](const Client& c, const Json& args) {
    auto it = args.find("id");
    // The id must be a non-empty string; {"id": 7} fails here too.
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return failed("id is required");
    // For example, "/api/profiles/" + the escaped id + "/ping". Any query in the suffix follows
    // the id segment.
    std::string path = std::string(prefix) + pathSegment(it->get<std::string>()) + suffix;
    // Without a body key, any other arguments are dropped.
    if (!bodyKey) return c.fetchRaw(method, path);
    auto b = args.find(bodyKey);
    if (b == args.end()) return c.fetchRaw(method, path);
    return c.fetchRaw(method, path, &*b);
  };
}

// Each signature is JSON text that rpcListText parses later; the kind of each sample value ("str",
// 0, {}, [], false) tells a caller what to send.
std::vector<rpcMethod> makeMethods() {
  std::vector<rpcMethod> m;
  auto add = [&m](const char* name, const char* sig, Call call) { m.push_back({name, sig, std::move(call)}); };
  add("status", "{}", plain("GET", "/api/status"));
  add("env", "{}", plain("GET", "/api/env"));
  add("config", "{}", plain("GET", "/api/config"));
  // "check" counts only as a JSON true; unlike "replace", the string "true" leaves it off.
  add("put_config", R"({"config": {}, "check": false})", [](const Client& c, const Json& args) {
    auto ck = args.find("check");
    std::string path =
        std::string("/api/config") + (ck != args.end() && ck->is_boolean() && ck->get<bool>() ? "?check=1" : "");
    auto it = args.find("config");
    if (it == args.end()) return c.fetchRaw("PUT", path);
    return c.fetchRaw("PUT", path, &*it);
  });
  // The limit falls back to 200 when it is missing or below 1, and empty filters are left out. For
  // example, {"limit": "20", "level": "warn"} gives limit=20 and level=warn.
  add("logs", R"({"limit": 0, "level": "str", "source": "str", "step": "str"})", [](const Client& c, const Json& args) {
    std::vector<std::pair<std::string, std::string>> q{{"limit", std::to_string(count(args, "limit", 200))}};
    for (const char* k : {"level", "source", "step"})
      if (std::string v = text(args, k); !v.empty()) q.emplace_back(k, v);
    return c.fetchRaw("GET", "/api/logs" + buildQuery(q));
  });
  // The limit falls back to 50.
  add("errors", R"({"limit": 0})", [](const Client& c, const Json& args) {
    return c.fetchRaw("GET", "/api/logs/errors" + buildQuery({{"limit", std::to_string(count(args, "limit", 50))}}));
  });
  add("clear_error", "{}", plain("DELETE", "/api/logs/error"));
  add("clear_errors", "{}", plain("DELETE", "/api/logs/errors"));
  add("clear_log", "{}", plain("DELETE", "/api/logs"));
  add("update", "{}", plain("GET", "/api/update"));
  add("update_check", "{}", plain("POST", "/api/update/check"));
  add("update_install", "{}", plain("POST", "/api/update/install"));
  add("selftest", R"({"rounds": 0, "target": "str"})", [](const Client& c, const Json& args) {
    std::vector<std::pair<std::string, std::string>> q;
    // A fallback of 0 works as "not given" here, because count otherwise returns at least 1.
    if (long long r = count(args, "rounds", 0); r > 0) q.emplace_back("rounds", std::to_string(r));
    if (std::string t = text(args, "target"); !t.empty()) q.emplace_back("target", t);
    return c.fetchRaw("POST", "/api/selftest" + buildQuery(q));
  });
  // A body is always sent: a missing id goes as "", and no local check is made, unlike onID.
  add("connect", R"({"id": "str"})", [](const Client& c, const Json& args) {
    Json body = {{"id", text(args, "id")}};
    return c.fetchRaw("POST", "/api/connect", &body);
  });
  add("disconnect", "{}", plain("POST", "/api/disconnect"));
  add("reapply_fw", "{}", plain("POST", "/api/firewall/reapply"));
  add("import", R"({"uri": "str", "subscription_id": "str"})", [](const Client& c, const Json& args) {
    // Both keys are always present, holding "" when the argument is missing.
    Json body = {{"subscription_id", text(args, "subscription_id")}, {"uri", text(args, "uri")}};
    return c.fetchRaw("POST", "/api/profiles/import", &body);
  });
  add("add_profile", R"({"profile": {}})", withBody("POST", "/api/profiles", "profile"));
  add("update_profile", R"({"id": "str", "profile": {}})", onID("PUT", "/api/profiles/", "", "profile"));
  add("delete_profile", R"({"id": "str"})", onID("DELETE", "/api/profiles/", ""));
  add("fetch_cert", R"({"id": "str", "replace": "bool"})", [](const Client& c, const Json& args) {
    // The suffix is chosen before onID builds the path, so the query comes after the id:
    // /api/profiles/<id>/fetch-cert?replace=1.
    const char* suffix = replaceFlag(args) ? "/fetch-cert?replace=1" : "/fetch-cert";
    Fetched f = onID("POST", "/api/profiles/", suffix)(c, args);
    // A pin conflict is an answer the caller shows and asks about.
    if (f.status == 409 && !base::TrimView(f.body).empty()) f.err = base::Error();
    return f;
  });
  add("ping", R"({"id": "str"})", onID("GET", "/api/profiles/", "/ping"));
  add("ping_all", R"({"probe": "str"})", [](const Client& c, const Json& args) {
    std::vector<std::pair<std::string, std::string>> q;
    if (std::string p = text(args, "probe"); !p.empty()) q.emplace_back("probe", p);
    return c.fetchRaw("POST", "/api/latency" + buildQuery(q));
  });
  add("groups", "{}", plain("GET", "/api/groups"));
  add("add_group", R"({"group": {}})", withBody("POST", "/api/groups", "group"));
  add("update_group", R"({"id": "str", "group": {}})", onID("PUT", "/api/groups/", "", "group"));
  add("delete_group", R"({"id": "str"})", onID("DELETE", "/api/groups/", ""));
  add("rules", "{}", plain("GET", "/api/rules"));
  add("add_rule", R"({"rule": {}})", withBody("POST", "/api/rules", "rule"));
  add("update_rule", R"({"id": "str", "rule": {}})", onID("PUT", "/api/rules/", "", "rule"));
  add("delete_rule", R"({"id": "str"})", onID("DELETE", "/api/rules/", ""));
  add("replace_rules", R"({"rules": []})", withBody("PUT", "/api/rules", "rules"));
  add("traffic", "{}", plain("GET", "/api/traffic"));
  // The limit falls back to 100.
  add("connections", R"({"limit": 0})", [](const Client& c, const Json& args) {
    return c.fetchRaw("GET", "/api/connections" + buildQuery({{"limit", std::to_string(count(args, "limit", 100))}}));
  });
  add("enable_accounting", "{}", plain("POST", "/api/connections/accounting"));
  add("settings", R"({"settings": {}})", withBody("PUT", "/api/settings", "settings"));
  add("sub_add", R"({"url": "str", "name": "str"})", [](const Client& c, const Json& args) {
    // Both keys are always sent, holding "" when missing.
    Json body = {{"name", text(args, "name")}, {"url", text(args, "url")}};
    return c.fetchRaw("POST", "/api/subscriptions", &body);
  });
  add("sub_refresh", R"({"id": "str"})", onID("POST", "/api/subscriptions/", "/refresh"));
  add("sub_del", R"({"id": "str"})", onID("DELETE", "/api/subscriptions/", ""));
  return m;
}

}  // namespace

// Numbers pass through unchanged. A string is trimmed and must parse completely with strtod, so "
// 3.5 " gives 3.5. "12abc", "", "inf", "nan" and every other JSON kind give 0.
double toFloat(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  std::string s = base::Trim(v.get<std::string>());
  if (s.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

const std::vector<rpcMethod>& rpcMethods() {
  // Built on the first call and shared from then on.
  static const std::vector<rpcMethod> methods = makeMethods();
  return methods;
}

std::string rpcListText() {
  Json all = Json::object();
  // Each signature is parsed and dereferenced without a check, so every signature in makeMethods
  // must be valid JSON.
  for (const auto& m : rpcMethods()) all[m.Name] = *base::ParseJSON(m.Signature);
  return base::DumpJSON(control::sortedKeys(all)) + "\n";
}

void rpcList(const Console& io) {
  io.Out(rpcListText());
}

base::Error rpcCall(const Client& c, std::string_view method) {
  const rpcMethod* found = nullptr;
  for (const auto& m : rpcMethods())
    if (m.Name == method) found = &m;
  if (!found) return base::Errorf("unknown method %q", method);
  Json args = Json::object();
  // Empty or whitespace-only input leaves args as an empty object.
  if (auto in = c.io().ReadAll(); in && !base::TrimView(*in).empty()) {
    // Input that is not a JSON object calls the method without arguments.
    auto j = base::ParseJSON(*in);
    if (j && j->is_object()) args = std::move(*j);
  }
  Fetched f = found->Call(c, args);
  // Local, daemon and transport errors are printed as an errorLine, and the command itself still
  // succeeds.
  if (f.err) {
    c.io().Out(errorLine(f.err.Message()));
    return base::Error();
  }
  // The caller reads one JSON document, whatever reached this side.
  if (auto j = base::ParseJSON(f.body); !j) {
    c.io().Out(errorLine(base::Errorf("the daemon's answer is not JSON: %w", j.error()).Message()));
    return base::Error();
  }
  // Only an answer starting with "[" is wrapped. For example, "[1,2]\r\n" is printed as
  // {"result":[1,2]}, since the trailing line ends are cut first so the wrapper stays on one line.
  if (base::HasPrefix(f.body, "[")) {
    std::string_view body = f.body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    c.io().Out("{\"result\":" + std::string(body) + "}\n");
    return base::Error();
  }
  // An object answer is printed byte for byte, with whatever line end it carried.
  c.io().Out(f.body);
  return base::Error();
}

}  // namespace dorv::app
