/*
 * Turns one command line into requests to the daemon's local HTTP API and prints the answers.
 * RunCLI rejects arguments that are not UTF-8, then hands the command word and its arguments to
 * run, which picks a branch by the command name or one of its aliases. Most branches send a single
 * request through a Client. Settings, rules, devices and the portal password are checked and
 * assembled locally first, so a bad argument fails before anything reaches the daemon. Help is
 * printed from a table, laid out in two columns.
 */
#include "app/cli.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "app/clicore.h"
#include "app/clilatency.h"
#include "app/clireport.h"
#include "app/clisub.h"
#include "app/rpc.h"
#include "base/build_info.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/model.h"
#include "control/passwordhash.h"

namespace dorv::app {
namespace {

using base::Json;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For example
// "é" is two bytes and counts as 1. The help layout uses this to measure usage strings, and the
// password check uses it for the minimum length.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// ---- help

struct helpEntry {
  const char* usage;  // null: an empty line between groups
  // The first line shares the usage's row unless the usage stands alone or is too wide; the rest
  // go on their own indented rows.
  std::vector<const char*> lines;
  bool alone = false;  // the usage stands on a line of its own
};

// Built once on first use. Entries with a null usage are the blank lines between command groups.
const std::vector<helpEntry>& helpEntries() {
  static const std::vector<helpEntry> h = {
      {"dorv status", {"connection state, mode and traffic counters"}},
      {"dorv env", {"detected LAN/WAN devices and firewall stack"}},
      {"dorv config", {"full configuration as JSON"}},
      {"dorv list", {"configured profiles"}},
      {"dorv groups", {"configured groups"}},
      {"dorv logs [n] [level=\xE2\x80\xA6]",
       {"recent log lines, debug left out; filter by", "level, source or step, e.g. dorv logs 50 error",
        "or dorv logs debug"}},
      {"dorv errors [n]", {"failures only, with cause and suggested fix"}},
      {"dorv clear-error", {"dismiss the failure shown in status"}},
      {"dorv clear-errors", {"empty the failure journal"}},
      {"dorv clear-log", {"empty the log as well as the journal"}},
      {"dorv selftest [n] [host:port]",
       {"measure the same address directly and through", "the tunnel, and say where the latency is"}},
      {"dorv traffic", {"live throughput history"}},
      {"dorv connections [limit]", {"active flows, by LAN client"}},
      {"dorv enable-accounting", {"turn on kernel byte counters for the above"}},
      {nullptr, {}},
      {"dorv connect [id]", {"connect to a profile or a group", "(defaults to the stored selection)"}},
      {"dorv disconnect", {"disconnect and remove all rules"}},
      {"dorv reapply-fw", {"reinstall capture rules after a firewall reload"}},
      {"dorv config", {"print the whole configuration as JSON"}},
      {"dorv config check < file.json", {"say whether that document would be accepted"}},
      {"dorv config apply < file.json", {"replace the configuration with it"}},
      {"dorv update", {"ask whether a newer release exists"}},
      {"dorv update install", {"download it, verify it and install it"}},
      {nullptr, {}},
      {"dorv import <link>", {"add profiles from a share link ('-' reads stdin)"}},
      {"dorv delete <profile-id>", {"remove a profile"}},
      {"dorv fetch-cert <id> [-replace]",
       {"pin the server's certificate (replaces", "allowInsecure, which new cores removed).",
        "-replace is needed to overwrite a pin that", "is already there and no longer matches"},
       true},
      {"dorv ping <profile-id>", {"TCP reachability check of the server"}},
      {"dorv ping --all", {"TCP and real delay of every server,", "fastest first"}},
      {nullptr, {}},
      {"dorv group-add <name> <strategy> <profile-id>...",
       {"leastPing gives failover; random and", "roundRobin only spread load"},
       true},
      {"dorv group-del <group-id>", {"remove a group"}},
      {nullptr, {}},
      {"dorv rules", {"routing exceptions, in match order"}},
      {"dorv rule-add <name> <action> <matcher>...",
       {"direct keeps traffic off the VPN;", "matchers: domain= ip= src= port= proto= net="},
       true},
      {"dorv rule-del <rule-id>", {"remove a rule"}},
      {nullptr, {}},
      {"dorv devices", {"LAN devices with a policy of their own"}},
      {"dorv device-set <mac|ip> <policy> [name]",
       {"direct: never through the proxy; proxy: always;", "default: as the device_default setting says"},
       true},
      {"dorv device-del <device-id|mac|ip>", {"forget a device"}},
      {nullptr, {}},
      {"dorv sub-add <url> [name]", {"add and fetch a subscription"}},
      {"dorv sub-refresh <sub-id>", {"refetch a subscription"}},
      {"dorv sub-del <sub-id>", {"remove a subscription and its profiles"}},
      {"dorv sub-set <sub-id> key=value...",
       {"name=, url=, refresh=<hours> (0: by hand),", "user_agent=, header='Name: value'"},
       true},
      {nullptr, {}},
      {"dorv set key=value ...", {"change settings, e.g. mode=tun"}},
      {"dorv portal-password [pass]", {"set the password for the web interface"}},
  };
  return h;
}

std::string helpText() {
  // Continuation lines start at this fixed indent, after the padded usage column.
  const std::string indent(33, ' ');
  std::string out = "dorv - control the dorv daemon\n\n";
  for (const auto& e : helpEntries()) {
    if (!e.usage) {
      out += "\n";
      continue;
    }
    size_t i = 0;
    // A usage is measured in characters, not bytes. Every entry with a usage has at least one
    // line, so lines[0] is always there in the else branch. "dorv config check < file.json" (29
    // characters) shares its row, while the group-add usage is marked alone and goes on its own
    // row.
    if (e.alone || characters(e.usage) > 31) {
      out += base::Sprintf("  %s\n", e.usage);
    } else {
      out += base::Sprintf("  %-31s %s\n", e.usage, e.lines[0]);
      i = 1;
    }
    for (; i < e.lines.size(); ++i) out += indent + e.lines[i] + "\n";
  }
  return out;
}

// ---- usage texts

const char* kRuleUsage =
    "usage: dorv rule-add <name> <action> <matcher>...\n"
    "  actions:  direct (keep off the VPN), proxy (force through), block\n"
    "  matchers: domain=<name>  ip=<cidr>  src=<client>  port=<spec>\n"
    "            proto=<http|tls|quic|bittorrent>  net=<tcp|udp|tcp,udp>\n"
    "  example:  dorv rule-add 'Bank' direct domain=mybank.example domain=pay.mybank.example";

const char* kDeviceUsage =
    "usage: dorv device-set <mac|ip> <policy> [name]\n"
    "  policies: direct (never through the proxy), proxy (always), default (as device_default says)\n"
    "  example:  dorv device-set 02:00:5e:10:00:03 direct 'Living room TV'";

// Usage texts travel as ordinary errors, so RunCLI prints them as an error line and exits with
// status 1.
base::Error usage(const char* text) {
  return base::Error::New(text);
}

// The first argument as an id; empty counts as missing.
const std::string* idArg(const std::vector<std::string>& a) {
  // A present but empty first argument (for example '') counts as missing, so no request is built
  // with an empty path segment.
  return a.empty() || a[0].empty() ? nullptr : &a[0];
}

// ---- settings

struct daemonOnly {
  const char* key;
  const char* command;
};
// Keys that coerce refuses, each paired with the command that changes it instead.
constexpr daemonOnly kDaemonOnly[] = {
    {"active", "`dorv connect <id>`"},
    {"active_kind", "`dorv connect <id>`"},
    {"enabled", "`dorv connect` and `dorv disconnect`"},
};

// Edit distance, for suggesting a key that was probably meant.
size_t distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in a single row. diag holds the previous row's value at j-1 before
  // it is overwritten. For example "mdoe" against "mode" is 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string closestKey(std::string_view key) {
  std::string best;
  // Only keys strictly closer than 3 edits are suggested. When distances tie, the first field in
  // table order wins.
  size_t bestD = 3;  // at most two edits away
  for (const auto& f : config::Settings::Table().Fields()) {
    if (f.key.empty() || f.key == "-") continue;
    // Only the typed key is lowered; the field keys are compared as the table stores them.
    size_t d = distance(base::ToLower(key), f.key);
    if (d < bestD) bestD = d, best = f.key;
  }
  return best;
}

bool isPortKey(std::string_view key) {
  return base::HasSuffix(key, "_port");
}

// Turns the text after '=' into the JSON type that the settings table declares for the key, so the
// daemon receives true rather than "true".
base::Result<Json> coerce(const std::string& key, const std::string& value) {
  for (const auto& d : kDaemonOnly)
    if (key == d.key) return base::Errorf("%s is set by the daemon, not by hand; use %s", key, d.command);
  if (key == "devices") return base::Error::New("devices is a list; use `dorv device-set` and `dorv device-del`");
  if (key == "portal_password")
    return base::Error::New(
        "portal_password holds a hash, not a password; use `dorv portal-password` so the password itself is never "
        "stored");
  const auto* field = config::Settings::Table().Find(key);
  // A key of "-" or an empty key is treated as unknown even if the table holds such an entry.
  // closestKey skips those entries as well.
  if (!field || key.empty() || key == "-") {
    std::string near = closestKey(key);
    if (!near.empty())
      return base::Errorf("%q is not a setting (did you mean %s?); run `dorv config` to see them", key, near);
    return base::Errorf("%q is not a setting; run `dorv config` to see them", key);
  }
  const std::string& kind = field->typeName;
  if (kind == "bool") {
    std::string v = base::ToLower(value);
    // Comparison is case-insensitive, so "ON" and "Yes" are also accepted.
    if (v == "1" || v == "on" || v == "yes" || v == "true") return Json(true);
    if (v == "0" || v == "no" || v == "off" || v == "false") return Json(false);
    return base::Errorf("%s takes true or false, not %q", key, value);
  }
  if (kind == "int" || kind == "int64" || kind == "uint") {
    long long n = 0;
    // All three integer kinds are limited to the int range. For example "99999999999" is rejected
    // even for an int64 field.
    if (!base::ParseInt(value, n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return base::Errorf("%s takes a number, not %q", key, value);
    // A port outside the port range would be stored and only fail at the next start.
    if (isPortKey(key)) {
      bool portal = key == "portal_port";
      // portal_port accepts -1 and 0 as special values, so portal_port=0 passes. Any other key
      // ending in _port must be 1 to 65535, so 0 fails there.
      if (n > 65535 || n < (portal ? -1 : 1))
        return base::Errorf(portal ? "%s takes a port from 1 to 65535 (0: the device's default, -1: no portal), not %q"
                                   : "%s takes a port from 1 to 65535, not %q",
                            key, value);
    }
    return Json(n);
  }
  if (kind == "[]string") {
    Json list = Json::array();
    // A blank or all-space value gives an empty list, which clears the setting.
    if (base::TrimView(value).empty()) return list;
    for (const auto& part : base::Split(value, ",")) {
      std::string item = base::Trim(part);
      // An empty entry is a typing slip (",," or a trailing comma), never an address.
      if (item.empty())
        return base::Errorf("%s has an empty entry in %q; separate the entries with single commas", key, value);
      list.push_back(item);
    }
    return list;
  }
  // Every other kind is sent as the raw string, unchecked here.
  return Json(value);
}

// Settings are sent as one whole object: the current settings are fetched, the changes are merged
// in, and the result is PUT back, so keys not named keep their values. When a key is repeated the
// last one wins; for example mode=a mode=b stores b.
base::Error setSettings(const Client& c, const std::vector<std::string>& args) {
  if (args.empty()) return usage("usage: dorv set key=value [key=value ...]");
  // Every argument is checked before anything is sent.
  std::vector<std::pair<std::string, Json>> changes;
  for (const auto& a : args) {
    auto eq = a.find('=');
    if (eq == std::string::npos) return base::Errorf("expected key=value, got %q", a);
    std::string key = a.substr(0, eq);
    if (key.empty()) return base::Errorf("expected key=value, got %q", a);
    auto v = coerce(key, a.substr(eq + 1));
    if (!v) return v.error();
    changes.emplace_back(key, std::move(*v));
  }
  Fetched f = c.fetchRaw("GET", "/api/config");
  if (f.err) return f.err;
  auto doc = decodeAnswer(f.body);
  if (!doc) return doc.error();
  Json settings = Json::object();
  // If the answer has no settings object, the changes are sent on their own, starting from an
  // empty object.
  if (doc->is_object() && doc->contains("settings") && (*doc)["settings"].is_object()) settings = (*doc)["settings"];
  for (auto& [k, v] : changes) settings[k] = std::move(v);
  return c.request("PUT", "/api/settings", &settings);
}

base::Error setPortalPassword(const Client& c, const std::vector<std::string>& args) {
  std::string pass;
  if (!args.empty()) {
    // Arguments are joined with single spaces, so `dorv portal-password my long pass` sets "my
    // long pass" with or without quotes.
    pass = base::Join(args, " ");
  } else {
    c.io().Err("New portal password (it will be visible as you type): ");
    bool any = false;
    auto line = c.io().ReadLine(any);
    // any is false only when input ended before a single byte, which is different from an empty
    // line.
    if (!any) return base::Error::New("no password was given");
    // After some bytes were read, ReadLine returns what it has even on a read error, so line is
    // present in that case.
    pass = line ? *line : std::string();
    while (!pass.empty() && (pass.back() == '\r' || pass.back() == '\n')) pass.pop_back();
    if (!base::ValidUTF8(pass)) return base::Error::New("the password is not UTF-8 text");
  }
  // Trimming happens before the length check, so surrounding spaces never count toward the
  // minimum.
  pass = base::Trim(pass);
  constexpr int kMin = 8;
  if (characters(pass) < kMin)
    return base::Errorf(
        "a portal password needs at least %d characters: it is the only thing between the local network and full "
        "control of this device's traffic",
        kMin);
  // Hashing happens here, so only the hash is sent over the API.
  auto hash = control::HashPassword(pass);
  if (!hash) return hash.error();
  Json body = Json::object();
  body["portal_password"] = *hash;
  if (base::Error e = c.request("PUT", "/api/settings", &body)) return e;
  c.io().Out(
      "The portal password has been set. It is stored as a hash; nothing on this device can recover it, so a "
      "forgotten one is set again, not read.\n");
  return base::Error();
}

// ---- rules

base::Error addRule(const Client& c, const std::vector<std::string>& args) {
  // Arguments are a name, an action, then at least one matcher.
  if (args.size() < 3) return usage(kRuleUsage);
  Json body = Json::object();
  body["name"] = args[0];
  body["action"] = args[1];
  body["enabled"] = true;
  struct matcher {
    std::vector<const char*> keys;
    const char* bodyKey;
    bool list;
  };
  // Each matcher lists the spellings it accepts. List matchers append every occurrence; for
  // example domain=a domain=b gives domains ["a","b"]. For the other matchers the last one wins,
  // so port=80 port=443 sends "443".
  static const matcher kMatchers[] = {
      {{"domain"}, "domains", true},
      {{"ip"}, "ips", true},
      {{"src", "source"}, "sources", true},
      {{"proto", "protocol"}, "protocols", true},
      {{"port"}, "port", false},
      {{"sport", "source_port"}, "source_port", false},
      {{"net", "network"}, "network", false},
  };
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto eq = a.find('=');
    // An empty value such as "domain=" is rejected along with a missing '='.
    if (eq == std::string::npos || eq + 1 == a.size()) return base::Errorf("expected key=value, got %q", a);
    std::string key = a.substr(0, eq), value = a.substr(eq + 1);
    const matcher* m = nullptr;
    // No spelling appears under two matchers, so at most one entry can match.
    for (const auto& cand : kMatchers)
      for (const char* k : cand.keys)
        if (key == k) m = &cand;
    if (!m) return base::Errorf("unknown matcher %q; use domain, ip, src, port, sport, proto or net", key);
    if (m->list) {
      if (!body.contains(m->bodyKey)) body[m->bodyKey] = Json::array();
      body[m->bodyKey].push_back(value);
    } else {
      body[m->bodyKey] = value;
    }
  }
  return c.request("POST", "/api/rules", &body);
}

// ---- devices

// A device's address compared the way the daemon compares it: trimmed, lower case,
// a MAC's "-" read as ":".
std::string deviceKey(std::string_view address) {
  // For example " 02-00-5E-10-00-03" becomes "02:00:5e:10:00:03", so a MAC typed with dashes or
  // capitals finds the stored device.
  std::string v = base::ToLower(base::TrimView(address));
  std::replace(v.begin(), v.end(), '-', ':');
  return v;
}

// The stored device whose id or address is `which`; null when there is none.
base::Result<Json> findDevice(const Client& c, const std::string& which) {
  // The whole list is fetched and searched here. A miss returns a null Json, not an error, so
  // callers tell "absent" from "failed" by is_object().
  Fetched f = c.fetchRaw("GET", "/api/devices");
  if (f.err) return f.err;
  auto list = decodeAnswer(f.body);
  if (!list) return list.error();
  if (list->is_array())
    for (const auto& d : *list)
      if (d.is_object() && (d.value("id", "") == which || deviceKey(d.value("address", "")) == deviceKey(which)))
        return d;
  // An answer that is not an array is treated the same as no match.
  return Json();
}

// Changes the device with that address, or adds it.
base::Error setDevice(const Client& c, const std::vector<std::string>& a) {
  // Accepts exactly an address and a policy, with an optional name.
  if (a.size() < 2 || a.size() > 3 || a[0].empty()) return usage(kDeviceUsage);
  auto found = findDevice(c, a[0]);
  if (!found) return found.error();
  // An existing device is sent back whole with only policy and name replaced, so its other fields
  // are kept. A new device gets the address exactly as typed, not the normalised key.
  Json body = found->is_object() ? *found : Json::object();
  if (!found->is_object()) body["address"] = a[0];
  body["policy"] = a[1];
  if (a.size() == 3) body["name"] = a[2];
  if (!found->is_object()) return c.request("POST", "/api/devices", &body);
  // An update is addressed by the stored id, not by the address that was typed.
  return c.request("PUT", "/api/devices/" + pathSegment(body.value("id", "")), &body);
}

base::Error deleteDevice(const Client& c, const std::vector<std::string>& a) {
  const std::string* which = idArg(a);
  if (!which) return usage("usage: dorv device-del <device-id|mac|ip>");
  auto found = findDevice(c, *which);
  if (!found) return found.error();
  // When nothing matches, the argument itself is used as the id, and the daemon's answer decides
  // the outcome.
  std::string id = found->is_object() ? found->value("id", "") : *which;
  return c.request("DELETE", "/api/devices/" + pathSegment(id));
}

// ---- the command table

std::vector<std::string> rest(const std::vector<std::string>& args) {
  // The caller must pass a non-empty vector. RunCLI checks for emptiness before calling, and the
  // ping branch checks before its call.
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// The result of one command: an error, or the exit status of a command that ends
// on its own terms.
struct outcome {
  base::Error err;
  int status = 0;
};

// One Client per command. The first matching name wins, and several commands accept a short alias.
// Ids pass through pathSegment so that a slash or a dot in an id cannot change the request path.
outcome run(const Console& io, const std::string& cmd, const std::vector<std::string>& a) {
  Client c(io);
  auto get = [&c](const char* path) { return outcome{c.request("GET", path)}; };
  auto idPath = [](const char* prefix, const std::string& id, const char* suffix = "") {
    return std::string(prefix) + pathSegment(id) + suffix;
  };

  if (cmd == "status") return get("/api/status");
  if (cmd == "env") return get("/api/env");
  if (cmd == "config") {
    // Both check and apply read the document from standard input through putRaw; only the query
    // string differs.
    if (!a.empty() && a[0] == "check") return {c.putRaw("/api/config?check=1")};
    if (!a.empty() && a[0] == "apply") return {c.putRaw("/api/config")};
    return get("/api/config");
  }
  if (cmd == "list" || cmd == "profiles") return get("/api/profiles");
  if (cmd == "groups") return get("/api/groups");
  if (cmd == "rules") return get("/api/rules");
  if (cmd == "subscriptions" || cmd == "subs") return get("/api/subscriptions");
  if (cmd == "logs" || cmd == "log") return {runLogs(c, a)};
  if (cmd == "errors") return {runLogErrors(c, a)};
  if (cmd == "clear-error") return {c.request("DELETE", "/api/logs/error")};
  if (cmd == "clear-errors") return {runClearCount(c, "/api/logs/errors", "cleared %d failure(s)\n")};
  if (cmd == "clear-log") return {runClearCount(c, "/api/logs", "cleared %d line(s)\n")};
  if (cmd == "selftest" || cmd == "self-test") return {runSelfTest(c, a)};
  if (cmd == "traffic") return get("/api/traffic");
  if (cmd == "connections" || cmd == "conns")
    return {c.request("GET", "/api/connections" + buildQuery({{"limit", a.empty() ? "50" : a[0]}}))};
  if (cmd == "enable-accounting") return {c.request("POST", "/api/connections/accounting")};
  if (cmd == "connect") {
    Json body = Json::object();
    // An empty profile_id is sent when no id is given.
    body["profile_id"] = a.empty() ? "" : a[0];
    return {c.request("POST", "/api/connect", &body)};
  }
  if (cmd == "disconnect") return {c.request("POST", "/api/disconnect")};
  if (cmd == "reapply-fw") return {c.request("POST", "/api/firewall/reapply")};
  if (cmd == "update") {
    bool install = !a.empty() && (a[0] == "install" || a[0] == "-i");
    return {c.request("POST", install ? "/api/update/install" : "/api/update/check")};
  }
  if (cmd == "import") {
    if (a.empty()) return {usage("usage: dorv import <share-link> | dorv import -  (read from stdin)")};
    // Arguments are joined with no separator, so a link the shell split across words is put back
    // together. Only a lone "-" reads standard input.
    std::string uri = base::Join(a, "");
    if (uri == "-") {
      auto in = io.ReadAll();
      if (!in) return {in.error()};
      if (!base::ValidUTF8(*in)) return {base::Error::New("standard input is not UTF-8 text")};
      uri = *in;
    }
    Json body = Json::object();
    body["uri"] = uri;
    return {c.request("POST", "/api/profiles/import", &body)};
  }
  if (cmd == "delete" || cmd == "del") {
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv delete <profile-id>")};
    return {c.request("DELETE", idPath("/api/profiles/", *id))};
  }
  if (cmd == "fetch-cert") {
    if (!idArg(a)) return {usage("usage: dorv fetch-cert <profile-id> [-replace]")};
    return {runFetchCert(c, a)};
  }
  if (cmd == "ping") {
    // Any arguments after --all go on to runPingAll.
    if (!a.empty() && (a[0] == "--all" || a[0] == "-all")) return {runPingAll(io, rest(a))};
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv ping <profile-id>")};
    return {c.request("GET", idPath("/api/profiles/", *id, "/ping"))};
  }
  if (cmd == "group-add") {
    if (a.size() < 2)
      return {usage(
          "usage: dorv group-add <name> <strategy> <profile-id>...\n  strategies: leastPing (failover), leastLoad, "
          "random, roundRobin")};
    Json body = Json::object();
    body["name"] = a[0];
    body["strategy"] = a[1];
    body["members"] = Json::array();
    // Everything after the strategy is a member id; a group with no members is still sent.
    for (size_t i = 2; i < a.size(); ++i) body["members"].push_back(a[i]);
    return {c.request("POST", "/api/groups", &body)};
  }
  if (cmd == "group-del") {
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv group-del <group-id>")};
    return {c.request("DELETE", idPath("/api/groups/", *id))};
  }
  if (cmd == "rule-add") return {addRule(c, a)};
  if (cmd == "rule-del") {
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv rule-del <rule-id>")};
    return {c.request("DELETE", idPath("/api/rules/", *id))};
  }
  if (cmd == "devices") return get("/api/devices");
  if (cmd == "device-set") return {setDevice(c, a)};
  if (cmd == "device-del") return {deleteDevice(c, a)};
  if (cmd == "sub-add") {
    if (a.empty() || a[0].empty()) return {usage("usage: dorv sub-add <url> [name]")};
    Json body = Json::object();
    body["url"] = a[0];
    // The name is sent empty when it is not given.
    body["name"] = a.size() > 1 ? a[1] : "";
    return {c.request("POST", "/api/subscriptions", &body)};
  }
  if (cmd == "sub-refresh") {
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv sub-refresh <subscription-id>")};
    return {c.request("POST", idPath("/api/subscriptions/", *id, "/refresh"))};
  }
  if (cmd == "sub-del") {
    const std::string* id = idArg(a);
    if (!id) return {usage("usage: dorv sub-del <subscription-id>")};
    return {c.request("DELETE", idPath("/api/subscriptions/", *id))};
  }
  if (cmd == "sub-set") return {setSubscription(c, a)};
  if (cmd == "set") return {setSettings(c, a)};
  if (cmd == "portal-password") return {setPortalPassword(c, a)};
  if (cmd == "rpc") {
    if (a.empty() || a[0].empty()) return {usage("usage: dorv rpc <method>  (arguments as JSON on stdin)")};
    return {rpcCall(c, a[0])};
  }
  if (cmd == "rpc-list") {
    rpcList(io);
    return {};
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    // Help asked for explicitly goes to stderr and exits 0. Without arguments, RunCLI prints the
    // same text and returns 2.
    io.Err(helpText());
    return {};
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    io.Out(std::string(build::kVersion) + "\n");
    return {};
  }
  return {base::Errorf("unknown command %q", cmd)};
}

}  // namespace

// Exit status: 2 with no arguments, 1 on any error, otherwise the command's status. Errors are
// written to stdout as a one-line JSON object, not to stderr.
int RunCLI(const std::vector<std::string>& args) {
  Console io;
  if (args.empty()) {
    io.Err(helpText());
    return 2;
  }
  for (const auto& a : args)
    if (!base::ValidUTF8(a)) {
      io.Out(errorLine(base::Errorf("arguments must be UTF-8 text; %q is not", a).Message()));
      return 1;
    }
  outcome o = run(io, args[0], rest(args));
  if (o.err) {
    io.Out(errorLine(o.err.Message()));
    return 1;
  }
  return o.status;
}

}  // namespace dorv::app
