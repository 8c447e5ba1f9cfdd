/*
 * Converts between the uci package and the settings document, and serializes access to it through
 * Store. Each record type has an option table that pairs a uci option name with a field of the
 * record's JSON table; readOpts and writeOpts walk that table in both directions, and
 * PackageWarnings uses the same names to report options it does not know. Store holds mu_ around
 * every load and save, and a save first gives positional ids real ones. handled_ carries the byte
 * count of the last read or write to base::ReleaseAfter.
 */
#include "config/ucistore.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "base/mem.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/ucistore_internal.h"

namespace dorv::config {

using namespace internal;  // the value readers

// ---- value readers ----

namespace internal {

// Trims and lowercases first, so " Yes " reads as true; empty or any other word, such as "maybe",
// returns def.
bool toBool(std::string_view text, bool def) {
  std::string v = base::ToLower(base::TrimView(text));
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled") return false;
  return def;
}

// Empty text returns def without parsing; unparsable text or a value outside int, such as
// "3000000000", also returns def.
int toInt(std::string_view text, int def) {
  if (text.empty()) return def;
  long long v = 0;
  if (!base::ParseInt(base::TrimView(text), v) || v < INT_MIN || v > INT_MAX) return def;
  return static_cast<int>(v);
}

}  // namespace internal

// ---- option tables ----
//
// Each UCI option maps onto a field of the record's JSON table, which supplies the
// field's kind and its reader and writer; the UCI side only adds the option name,
// when it is written and what an empty text reads as.

namespace {

// Always writes the field even when it is empty; WhenSet leaves it out then. List fields ignore
// this and are left out whenever empty.
enum class Write { Always, WhenSet };

struct OptSpec {
  const char* uci;
  const char* key;  // the field's JSON key
  Write write;
  const char* emptyGives = nullptr;  // text fields: the value of a missing or empty option
};

// Chosen by resolve from the field's typeName, not from the spec.
enum class Kind { Text, Bool, Int, List };

// A spec joined to the JSON field that reads and writes it, and the kind derived from that field.
template <class R>
struct Opt {
  OptSpec spec;
  const typename base::JsonTable<R>::Field* field;
  Kind kind;
};

// typeName "bool" gives Bool, "int" gives Int, a "[]" prefix gives List, anything else Text; a key
// missing from the table aborts the process.
template <class R>
std::vector<Opt<R>> resolve(std::initializer_list<OptSpec> specs) {
  std::vector<Opt<R>> out;
  for (const auto& s : specs) {
    const auto* f = R::Table().Find(s.key);
    if (!f) std::abort();  // a table entry without a field is a programming error
    Kind k = f->typeName == "bool"                ? Kind::Bool
             : f->typeName == "int"               ? Kind::Int
             : base::HasPrefix(f->typeName, "[]") ? Kind::List
                                                  : Kind::Text;
    out.push_back(Opt<R>{s, f, k});
  }
  return out;
}

// The options of the "main" section; built once on first call through the function-local static.
const std::vector<Opt<Settings>>& settingsOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  // active, lan_device and wan_device replace the default even when empty; their
  // defaults are empty, so reading them like the others gives the same.
  static const auto t = resolve<Settings>({
      {"enabled", "enabled", A},
      {"mode", "mode", A},
      {"active", "active", A},
      {"active_kind", "active_kind", A},
      {"socks_port", "socks_port", A},
      {"http_port", "http_port", A},
      {"tproxy_port", "tproxy_port", A},
      {"dns_port", "dns_port", A},
      {"api_port", "api_port", A},
      {"stats_port", "stats_port", A},
      {"dns", "dns", A},
      {"dns_mode", "dns_mode", A},
      {"proxy_router", "proxy_router", A},
      {"block_quic", "block_quic", A},
      {"log_level", "log_level", A},
      {"allow_lan", "allow_lan", A},
      {"auto_connect", "auto_connect", A},
      {"update_check", "update_check", A},
      {"update_repo", "update_repo", A},
      {"ipv6", "ipv6", A},
      {"xray_bin", "xray_bin", A},
      {"hev_bin", "hev_bin", A},
      {"run_dir", "run_dir", A},
      {"tun_name", "tun_name", A},
      {"tun_addr", "tun_addr", A},
      {"tun_mask", "tun_mask", A},
      {"tun_mtu", "tun_mtu", A},
      {"fwmark", "fwmark", A},
      {"route_table", "route_table", A},
      {"lan_device", "lan_device", S},
      {"wan_device", "wan_device", S},
      {"bypass_ip", "bypass_ip", S},
      {"bypass_mac", "bypass_mac", S},
      {"device_default", "device_default", S},
  });
  return t;
}

// Several uci names differ from their JSON keys (net, fp, pbk, sid, spx, sub); an empty proto, net
// or security reads as "vless", "tcp" or "none".
const std::vector<Opt<Profile>>& profileOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  static const auto t = resolve<Profile>({
      {"name", "name", S},
      {"proto", "proto", S, "vless"},
      {"address", "address", S},
      {"port", "port", A},
      {"uuid", "uuid", S},
      {"password", "password", S},
      {"method", "method", S},
      {"alter_id", "alter_id", S},
      {"encryption", "encryption", S},
      {"flow", "flow", S},
      {"net", "network", S, "tcp"},
      {"security", "security", S, "none"},
      {"sni", "sni", S},
      {"alpn", "alpn", S},
      {"fp", "fingerprint", S},
      {"pbk", "public_key", S},
      {"sid", "short_id", S},
      {"spx", "spider_x", S},
      {"allow_insecure", "allow_insecure", S},
      {"pinned_cert", "pinned_cert", S},
      {"pin_auto", "pin_auto", S},
      {"path", "path", S},
      {"host", "host", S},
      {"service_name", "service_name", S},
      {"header_type", "header_type", S},
      {"seed", "seed", S},
      {"quic_security", "quic_security", S},
      {"quic_key", "quic_key", S},
      {"mux", "mux", S},
      {"sub", "subscription", S},
      {"remark", "remark", S},
  });
  return t;
}

// The uci list "member" fills the JSON field "members".
const std::vector<Opt<Group>>& groupOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  static const auto t = resolve<Group>({
      {"name", "name", A},
      {"strategy", "strategy", A},
      {"probe_url", "probe_url", A},
      {"probe_interval", "probe_interval", A},
      {"member", "members", S},
  });
  return t;
}

// An empty action reads as "direct"; the uci names are singular while their JSON keys are plural.
const std::vector<Opt<Rule>>& ruleOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  static const auto t = resolve<Rule>({
      {"name", "name", A},
      {"enabled", "enabled", A},
      {"action", "action", A, "direct"},
      {"port", "port", S},
      {"source_port", "source_port", S},
      {"network", "network", S},
      {"domain", "domains", S},
      {"ip", "ips", S},
      {"source", "sources", S},
      {"protocol", "protocols", S},
  });
  return t;
}

const std::vector<Opt<Subscription>>& subscriptionOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  static const auto t = resolve<Subscription>({
      {"name", "name", A},
      {"url", "url", A},
      {"updated", "updated", S},
      {"count", "count", A},
      {"refresh_hours", "refresh_hours", S},
      {"user_agent", "user_agent", S},
      {"header", "headers", S},
  });
  return t;
}

// An empty policy reads as "default".
const std::vector<Opt<Device>>& deviceOpts() {
  constexpr Write A = Write::Always, S = Write::WhenSet;
  static const auto t = resolve<Device>({
      {"name", "name", S},
      {"address", "address", A},
      {"policy", "policy", A, "default"},
  });
  return t;
}

// A hand edit ("uci set dorv.r1.domain=example.com") can turn a list into an
// option and the other way round, so both read either way: a list field takes an
// option as a list of one value, and a single-valued field takes the last value
// of a list (PackageWarnings tells the user).
template <class R>
void readOpts(const std::vector<Opt<R>>& opts, const Section& s, R& r) {
  // An option missing from the section leaves the field as it was, so callers must preset defaults
  // first; decode errors are ignored in lenient mode.
  for (const auto& o : opts) {
    auto list = s.Lists.find(o.spec.uci);
    if (o.kind == Kind::List) {
      base::Json a = base::Json::array();
      // A list wins over an option of the same name; an option alone becomes a one-element array;
      // with neither, the field stays as it was.
      if (list != s.Lists.end()) {
        for (const auto& v : list->second) a.push_back(v);
      } else if (const std::string& one = s.Get(o.spec.uci); !one.empty()) {
        a.push_back(one);
      } else {
        continue;
      }
      (void)o.field->decode(a, r, base::DecodeMode::Lenient, "");
      continue;
    }
    // The option's text when it exists, or when there is no list or an empty one; otherwise the
    // list's last value, so list fp = ["a","b"] with no option gives "b".
    const std::string& text = s.Options.count(o.spec.uci) || list == s.Lists.end() || list->second.empty()
                                  ? s.Get(o.spec.uci)
                                  : list->second.back();
    switch (o.kind) {
      case Kind::Bool:
        if (!text.empty()) {
          // The current value is toBool's default, so unreadable text such as "maybe" leaves the
          // field unchanged.
          bool cur = o.field->encode(r).template get<bool>();
          (void)o.field->decode(base::Json(toBool(text, cur)), r, base::DecodeMode::Lenient, "");
        }
        break;
      case Kind::Int:
        if (!text.empty()) {
          // As with Bool: text such as "abc" keeps the current number.
          int cur = o.field->encode(r).template get<int>();
          (void)o.field->decode(base::Json(toInt(text, cur)), r, base::DecodeMode::Lenient, "");
        }
        break;
      default:
        // Empty text takes emptyGives where the spec has one; otherwise the field keeps its value.
        if (!text.empty())
          (void)o.field->decode(base::Json(text), r, base::DecodeMode::Lenient, "");
        else if (o.spec.emptyGives)
          (void)o.field->decode(base::Json(o.spec.emptyGives), r, base::DecodeMode::Lenient, "");
        break;
    }
  }
}

template <class R>
void writeOpts(const std::vector<Opt<R>>& opts, const R& r, Section& s) {
  // Options are appended in table order: bools as "1" or "0", ints in decimal, text as is, and
  // each list element by its own AddList.
  for (const auto& o : opts) {
    bool empty = o.field->isEmpty(r);
    if (o.kind == Kind::List) {
      if (empty) continue;
      for (const auto& v : o.field->encode(r)) s.AddList(o.spec.uci, v.template get<std::string>());
      continue;
    }
    if (empty && o.spec.write == Write::WhenSet) continue;
    base::Json v = o.field->encode(r);
    switch (o.kind) {
      case Kind::Bool:
        s.Set(o.spec.uci, v.template get<bool>() ? "1" : "0");
        break;
      case Kind::Int:
        s.Set(o.spec.uci, std::to_string(v.template get<long long>()));
        break;
      default:
        s.Set(o.spec.uci, v.template get<std::string>());
        break;
    }
  }
}

// The option names of a section type, and which of them hold a single value.
struct Known {
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> single;
  size_t count(std::string_view n) const { return names.count(n); }
};

template <class R>
Known namesOf(const std::vector<Opt<R>>& opts) {
  Known out;
  for (const auto& o : opts) {
    out.names.insert(o.spec.uci);
    if (o.kind != Kind::List) out.single.insert(o.spec.uci);
  }
  return out;
}

// "dorv" is the settings section's type; any other unlisted type gives nullptr, which
// PackageWarnings reports.
const Known* knownNames(std::string_view type) {
  static const auto dorv = namesOf(settingsOpts());
  static const auto profile = namesOf(profileOpts());
  static const auto group = namesOf(groupOpts());
  static const auto rule = namesOf(ruleOpts());
  static const auto subscription = namesOf(subscriptionOpts());
  static const auto device = namesOf(deviceOpts());
  if (type == "dorv") return &dorv;
  if (type == "profile") return &profile;
  if (type == "group") return &group;
  if (type == "rule") return &rule;
  if (type == "subscription") return &subscription;
  if (type == "device") return &device;
  return nullptr;
}

// Names people write by mistake, and the option they most likely meant.
const char* suggestionFor(std::string_view name) {
  static const std::pair<const char*, const char*> table[] = {
      {"network", "net"},
      {"transport", "net"},
      {"type", "net"},
      {"fingerprint", "fp"},
      {"public_key", "pbk"},
      {"publickey", "pbk"},
      {"short_id", "sid"},
      {"shortid", "sid"},
      {"spider_x", "spx"},
      {"insecure", "allow_insecure"},
      {"skip_cert", "allow_insecure"},
      {"pin", "pinned_cert"},
      {"pinned", "pinned_cert"},
      {"cert", "pinned_cert"},
      {"server", "address"},
      {"host_port", "port"},
      {"members", "member"},
      {"domains", "domain"},
      {"ips", "ip"},
      {"sources", "source"},
      {"protocols", "protocol"},
      {"src", "source"},
      {"lan", "lan_device"},
      {"wan", "wan_device"},
      {"mark", "fwmark"},
      {"table", "route_table"},
      {"loglevel", "log_level"},
      {"log", "log_level"},
      {"xray", "xray_bin"},
      {"hev", "hev_bin"},
      {"bypass", "bypass_ip"},
      {"bypass_ips", "bypass_ip"},
      {"bypass_macs", "bypass_mac"},
      {"probe", "probe_url"},
      {"probeinterval", "probe_interval"},
      {"auto", "auto_connect"},
      {"autoconnect", "auto_connect"},
      {"proxy_the_router", "proxy_router"},
      {"action", "policy"},
  };
  for (const auto& [from, to] : table)
    if (name == from) return to;
  return nullptr;
}

}  // namespace

// One warning per unknown section type, per unrecognised option and per single-valued option given
// only as a list. Names from options and lists are merged in a set, so a name in both is checked
// once, in byte order.
std::vector<std::string> PackageWarnings(const Package& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Sections) {
    const auto* known = knownNames(s.Type);
    if (!known) {
      out.push_back(base::Sprintf("section type %q is not one dorv uses (expected one of: %s)", s.Type,
                                  "dorv, profile, group, rule, subscription"));
      continue;
    }
    std::set<std::string_view> names;
    for (const auto& [k, v] : s.Options) names.insert(k);
    for (const auto& [k, v] : s.Lists) names.insert(k);
    for (auto n : names) {
      if (known->count(n)) {
        auto l = s.Lists.find(n);
        // Mirrors readOpts: the warning appears only when there is no option and a non-empty list
        // supplies the value.
        if (known->single.count(n) && !s.Options.count(n) && l != s.Lists.end() && !l->second.empty())
          out.push_back(base::Sprintf(
              "%s %q: option %q is written as a list, but it takes one value; %q, the last of %d, was used", s.Type,
              s.Name, n, l->second.back(), l->second.size()));
        continue;
      }
      std::string w = base::Sprintf("%s %q: option %q is not recognised and was ignored", s.Type, s.Name, n);
      if (const char* sug = suggestionFor(n); sug && known->count(std::string_view(sug)))
        w += base::Sprintf(" \u2014 did you mean %q?", sug);
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Settings start from DefaultSettings and are overlaid from the first section named "main"; every
// profile, group, rule, subscription or device section then becomes a record in package order, its
// id being the section name.
Data FromPackage(const Package& p) {
  Data d;
  d.Settings = DefaultSettings();
  if (const Section* main = p.Find("main")) {
    readOpts(settingsOpts(), *main, d.Settings);
    // The older proxy_udp option asked for UDP in redirect mode, which is mixed now.
    auto udp = main->Options.find("proxy_udp");
    // Only a true proxy_udp with mode redirect changes anything: mode=redirect with proxy_udp=1
    // becomes Mixed.
    if (d.Settings.Mode == Mode::Redirect && udp != main->Options.end() && toBool(udp->second, false))
      d.Settings.Mode = Mode::Mixed;
  }
  auto warnings = PackageWarnings(p);
  if (!warnings.empty()) d.Warnings = std::move(warnings);
  for (const auto& s : p.Sections) {
    if (s.Type == "profile") {
      Profile r;
      r.ID = s.Name;
      readOpts(profileOpts(), s, r);
      d.Profiles.push_back(std::move(r));
    } else if (s.Type == "group") {
      Group r;
      r.ID = s.Name;
      readOpts(groupOpts(), s, r);
      d.Groups.push_back(std::move(r));
    } else if (s.Type == "rule") {
      Rule r;
      r.ID = s.Name;
      // Preset so a rule section without an enabled option stays enabled.
      r.Enabled = true;
      readOpts(ruleOpts(), s, r);
      d.Rules.push_back(std::move(r));
    } else if (s.Type == "subscription") {
      Subscription r;
      r.ID = s.Name;
      readOpts(subscriptionOpts(), s, r);
      d.Subscriptions.push_back(std::move(r));
    } else if (s.Type == "device") {
      Device r;
      r.ID = s.Name;
      readOpts(deviceOpts(), s, r);
      d.Settings.Devices.push_back(std::move(r));
    }
  }
  d.Normalize();
  return d;
}

// The "main" section always comes first, then each record type in the document's own order; that
// order becomes the section order the driver's reorder keeps.
Package ToPackage(const Data& d) {
  Package p;
  p.Name = kUCIPackage;
  p.Sections.reserve(1 + d.Profiles.size() + d.Groups.size() + d.Rules.size() + d.Subscriptions.size() +
                     d.Settings.Devices.size());
  auto add = [&](const char* type, const std::string& name) -> Section& {
    Section& s = p.Sections.emplace_back();
    s.Type = type;
    s.Name = name;
    return s;
  };
  writeOpts(settingsOpts(), d.Settings, add("dorv", "main"));
  for (const auto& r : d.Profiles) writeOpts(profileOpts(), r, add("profile", r.ID));
  for (const auto& r : d.Groups) writeOpts(groupOpts(), r, add("group", r.ID));
  for (const auto& r : d.Rules) writeOpts(ruleOpts(), r, add("rule", r.ID));
  for (const auto& r : d.Subscriptions) writeOpts(subscriptionOpts(), r, add("subscription", r.ID));
  for (const auto& r : d.Settings.Devices) writeOpts(deviceOpts(), r, add("device", r.ID));
  return p;
}

// ---- the store ----

base::Result<Data> Store::Load() {
  // Holds mu_ across the read; handled_ receives the file size and is passed on even when the load
  // fails.
  base::MutexLock l(mu_);
  auto d = loadLocked();
  base::ReleaseAfter(handled_);
  return d;
}

base::Error Store::Save(const Data& d) {
  // SaveDoc changes ids in what it is given, so the caller's document is left untouched here.
  Data copy = d;
  return SaveDoc(copy);
}

// The caller's document gets the ids assigned during the save.
base::Error Store::SaveDoc(Data& d) {
  base::MutexLock l(mu_);
  base::Error e = saveLocked(d);
  base::ReleaseAfter(handled_);
  return e;
}

base::Result<Data> Store::Update(const std::function<base::Error(Data&)>& change) {
  // Load, change and save under one lock, so no other Store call runs between them; an error from
  // the load or from change skips the save.
  base::MutexLock l(mu_);
  auto d = loadLocked();
  // Kept because saveLocked resets handled_; the larger of the bytes read and written is passed
  // on.
  size_t loaded = handled_;
  base::Error e = d ? change(*d) : d.error();
  if (!e) e = saveLocked(*d);
  base::ReleaseAfter(std::max(loaded, handled_));
  if (e) return e;
  return d;
}

base::Result<Data> Store::loadLocked() {
  // Reset so a load that sets no size reports 0, not the last save's count.
  handled_ = 0;
  auto p = uci_.Load(kUCIPackage, &handled_);
  if (!p) return p.error();
  return FromPackage(*p);
}

namespace {

// Records read from anonymous sections carry made-up names that are positions
// ("@profile[1]"): once an earlier section of the type is deleted, that name means
// the next section. Each such record gets a real id when the document is saved, and
// every reference to the old name (the active selection, group members, a profile's
// subscription) is rewritten in the same save, so nothing can end up pointing at
// another record.
void giveRealIDs(Data& d) {
  // Ids of all record types go into one set, so a new id is unique across types, not just within
  // its own.
  std::set<std::string, std::less<>> used;
  auto collect = [&used](const auto& list) {
    for (const auto& r : list) used.insert(r.ID);
  };
  collect(d.Profiles);
  collect(d.Groups);
  collect(d.Rules);
  collect(d.Subscriptions);
  collect(d.Settings.Devices);
  std::map<std::string, std::string, std::less<>> renamed;
  auto rename = [&](auto& list, const char* type, const char* prefix) {
    for (auto& r : list) {
      if (!IsAnonName(r.ID, type)) continue;
      std::string id = NewID(prefix);
      // A new id that collides is drawn again, up to 16 more times.
      for (int tries = 0; tries < 16 && used.count(id); ++tries) id = NewID(prefix);
      used.insert(id);
      renamed[r.ID] = id;
      r.ID = std::move(id);
    }
  };
  rename(d.Profiles, "profile", "p");
  rename(d.Groups, "group", "g");
  rename(d.Rules, "rule", "r");
  rename(d.Subscriptions, "subscription", "s");
  rename(d.Settings.Devices, "device", "d");
  // Without renamed records there is no reference to rewrite.
  if (renamed.empty()) return;
  auto rewrite = [&renamed](std::string& ref) {
    if (auto it = renamed.find(ref); it != renamed.end()) ref = it->second;
  };
  // Only these references are rewritten: the active selection, group members and each profile's
  // subscription.
  rewrite(d.Settings.Active);
  for (auto& g : d.Groups)
    for (auto& m : g.Members) rewrite(m);
  for (auto& p : d.Profiles) rewrite(p.Subscription);
}

}  // namespace

base::Error Store::saveLocked(Data& d) {
  // Renaming comes before filling empty ids so every id drawn avoids the others already taken.
  giveRealIDs(d);
  for (auto& r : d.Profiles)
    if (r.ID.empty()) r.ID = NewID("p");
  for (auto& r : d.Groups) {
    if (r.ID.empty()) r.ID = NewID("g");
    r.Normalize();
  }
  for (auto& r : d.Rules)
    if (r.ID.empty()) r.ID = NewID("r");
  for (auto& r : d.Subscriptions)
    if (r.ID.empty()) r.ID = NewID("s");
  for (auto& r : d.Settings.Devices)
    if (r.ID.empty()) r.ID = NewID("d");
  // Reset before the save; uci_.Save then sets it to the package text's size.
  handled_ = 0;
  return uci_.Save(ToPackage(d), &handled_);
}

}  // namespace dorv::config
