#include "control/apiresources.h"

#include <algorithm>
#include <unordered_set>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "config/uci.h"
#include "control/api.h"
#include "control/apidevices.h"
#include "control/passwordhash.h"
#include "core/probe.h"
#include "links/links.h"
#include "links/subscription.h"

namespace dorv::control {

using base::Error;
using base::Errorf;
using base::Json;
using config::Data;

namespace {

// ---- change steps

// Returned by a change step that found nothing to change: the store is not written.
const Error& errUnchanged() {
  static const Error e = Error::New("nothing to change");
  return e;
}

// What a change step decided beyond success: a refusal with its own status, or
// that there was nothing to change.
struct Step {
  int status = 0;
  Error refusal;
  bool unchanged = false;

  Error refuse(int s, Error e) {
    status = s;
    refusal = e;
    return e;
  }
  Error keep() {
    unchanged = true;
    return errUnchanged();
  }
};

using ChangeFn = std::function<Error(Data&, Step&)>;

// Runs a change step in the store's Update. True when it went through or had nothing
// to change (`saved` then gets the stored document, when given and written). False
// when it failed; the failure is answered here, with the step's own status or with
// storeStatus for a failure of the store.
bool apply(config::Backend& store, Response& res, int storeStatus, const ChangeFn& change, Data* saved = nullptr) {
  Step step;
  auto r = store.Update([&](Data& d) { return change(d, step); });
  if (r) {
    if (saved) *saved = std::move(*r);
    return true;
  }
  if (step.unchanged && base::Is(r.error(), errUnchanged())) return true;
  if (step.refusal && step.refusal.Same(r.error())) {
    writeError(res, step.status, step.refusal);
    return false;
  }
  writeError(res, storeStatus, r.error());
  return false;
}

// ---- ids

// New ids in the form config::NewID makes (the prefix and 8 hex digits), with the
// random bytes fetched in batches: an import makes thousands at once.
class RandomIDs {
 public:
  std::string Make(std::string_view prefix) {
    if (pool_.size() - at_ < 4) {
      pool_ = base::RandomBytes(4 * 256);
      at_ = 0;
      if (pool_.size() < 4) return config::NewID(prefix);
    }
    std::string id(prefix);
    id += base::HexEncode(std::string_view(pool_).substr(at_, 4));
    at_ += 4;
    return id;
  }

 private:
  std::string pool_;
  size_t at_ = 0;
};

// Makes ids no record of the document holds yet.
class IDMaker {
 public:
  explicit IDMaker(const Data& d) {
    auto add = [this](const auto& list) {
      for (const auto& r : list) used_.insert(r.ID);
    };
    add(d.Profiles);
    add(d.Groups);
    add(d.Rules);
    add(d.Subscriptions);
  }
  std::string Make(std::string_view prefix) {
    std::string id = random_.Make(prefix);
    for (int tries = 0; tries < 16 && used_.count(id); ++tries) id = random_.Make(prefix);
    used_.insert(id);
    return id;
  }

 private:
  std::unordered_set<std::string> used_;
  RandomIDs random_;
};

template <class R>
R* findID(base::List<R>& list, const std::string& id) {
  for (auto& r : list)
    if (r.ID == id) return &r;
  return nullptr;
}

template <class R>
bool hasID(const base::List<R>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&id](const R& r) { return r.ID == id; });
}

// Removes every record with that id; true when one was there.
template <class R>
bool eraseID(base::List<R>& list, const std::string& id) {
  auto n = list.size();
  std::erase_if(list, [&id](const R& r) { return r.ID == id; });
  return list.size() != n;
}

// An id the client chose (rules sent as a whole list keep theirs) must be one every
// store can hold and every path can name: letters, digits, "_" and "-", at most 64.
constexpr size_t kMaxIDLength = 64;
bool plainID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool hasControl(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// ---- answers

template <class R>
void writeRecord(base::JsonWriter& w, const R& r) {
  R::Table().Write(w, r);
}

// A list as JSON text; an absent list is null or [] as the endpoint wants.
template <class R>
std::string listText(const base::List<R>& list, bool nullWhenAbsent) {
  base::JsonWriter w;
  if (list.IsNull() && nullWhenAbsent) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : list) writeRecord(w, r);
    w.EndArray();
  }
  return std::move(w.Text());
}

template <class R>
Json listJSON(const std::vector<R>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(base::ToJSON(r));
  return a;
}

Json deleted(const std::string& id) {
  return object({{"deleted", id}});
}

// ---- settings

// The derived key length of a stored password hash (0 when it is not one).
size_t hashKeyBytes(std::string_view hash) {
  auto parts = base::Split(hash, "$");
  if (parts.size() != 4) return 0;
  auto key = base::Base64Decode(parts[3], base::B64::RawStd);
  return key ? key->size() : 0;
}

std::string settingsText(const config::Settings& s) {
  return base::EncodeJSON(s);
}

// ---- groups

Error validateGroup(const Data& d, config::Group& g) {
  if (!g.Strategy.empty() && !g.Strategy.Valid())
    return Errorf("unknown strategy %q; use one of: %s", g.Strategy.str(),
                  "leastPing, leastLoad, balance, random, roundRobin");
  if (Error e = g.ValidateProbeURL()) return e;
  if (g.Strategy.empty()) g.Strategy = config::Strategy::LeastPing;
  if (g.ProbeURL.empty()) g.ProbeURL = config::DefaultProbeURL();
  if (g.ProbeInterval.empty()) g.ProbeInterval = "60s";
  if (g.Members.empty()) return Error::New("a group needs at least one member");
  std::unordered_set<std::string_view> seen;
  for (const auto& m : g.Members) {
    if (!hasID(d.Profiles, m)) return Errorf("no profile with id %q", m);
    if (!seen.insert(m).second) return Errorf("profile %q is listed twice", m);
  }
  // What is left of the record check: text the stores cannot hold.
  return g.Validate();
}

// Removes group members for which `gone` is true.
template <class F>
void pruneMembers(Data& d, F gone) {
  for (auto& g : d.Groups) std::erase_if(g.Members, gone);
}

// Removes member ids that no longer name a profile.
void pruneMembers(Data& d) {
  std::unordered_set<std::string_view> ids;
  for (const auto& p : d.Profiles) ids.insert(p.ID);
  pruneMembers(d, [&ids](const std::string& m) { return !ids.count(m); });
}

// Clears the active selection when it names neither a profile nor a group.
void dropDanglingActive(config::Settings& s, const Data& d) {
  if (s.Active.empty() || hasID(d.Profiles, s.Active) || hasID(d.Groups, s.Active)) return;
  s.Active.clear();
}

// ---- rules

void defaultAction(config::Rule& r) {
  if (r.Action.empty()) r.Action = config::RuleAction::Direct;
}

struct moveRequest {
  std::optional<int> Index;
  static const base::JsonTable<moveRequest>& Table() {
    static const base::JsonTable<moveRequest> t =
        base::JsonTable<moveRequest>("moveRequest").Add("index", &moveRequest::Index);
    return t;
  }
};

// ---- profiles

struct importRequest {
  std::string URI;
  std::string SubscriptionID;
  static const base::JsonTable<importRequest>& Table() {
    static const base::JsonTable<importRequest> t = base::JsonTable<importRequest>("importRequest")
                                                        .Add("uri", &importRequest::URI)
                                                        .Add("subscription_id", &importRequest::SubscriptionID);
    return t;
  }
};

// The body of an import: a list of links as large as a subscription body, in JSON.
constexpr std::size_t kImportLimit = links::kMaxSubscriptionBody + (1 << 20);

Error checkProfile(const config::Profile& p) {
  if (Error e = p.Validate()) return Errorf("server %q: %v", p.Label(), e);
  return Error();
}

// ---- subscriptions

// Adds one failure to a fetch's warnings, keeping their form: the first five
// messages, then "... and %d more", then any note that follows.
void addWarning(links::Result& r, std::string text) {
  auto& w = r.Warnings;
  size_t msgs = 0;
  while (msgs < w.size() && !base::HasPrefix(w[msgs], "... and ") && !base::HasPrefix(w[msgs], "only the first "))
    ++msgs;
  if (msgs < links::kMaxWarnings) {
    w.insert(w.begin() + static_cast<long>(msgs), std::move(text));
    return;
  }
  long long more = 0;
  if (msgs < w.size() && base::HasPrefix(w[msgs], "... and ")) {
    auto fields = base::Fields(w[msgs]);
    if (fields.size() >= 3) base::ParseInt(fields[2], more);
    w[msgs] = base::Sprintf("... and %d more", more + 1);
    return;
  }
  w.insert(w.begin() + static_cast<long>(msgs), "... and 1 more");
}

// A server that parses but would not pass the profile check is left out like a line
// that does not parse.
void dropInvalid(links::Result& r) {
  std::erase_if(r.Profiles, [&r](const config::Profile& p) {
    Error e = checkProfile(p);
    if (!e) return false;
    ++r.Skipped;
    addWarning(r, e.Message());
    return true;
  });
}

Error checkSubscription(const config::Subscription& s) {
  if (base::TrimView(s.URL).empty()) return Error::New("url is required");
  const char* msg = "%s %q holds a control character, which cannot be stored; remove it";
  if (hasControl(s.Name)) return Errorf(msg, "name", s.Name);
  if (hasControl(s.URL)) return Errorf(msg, "url", s.URL);
  std::string url = base::Trim(s.URL);
  auto u = base::ParseURL(url);
  if (!u) return Errorf("url %q is not an address: %w", url, u.error());
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty())
    return Errorf("url %q has to start with http:// or https:// and name a server", url);
  return Error();
}

}  // namespace

struct Resources::Fetched {
  links::Result result;
};

Resources::Resources(EngineView& engine, config::Backend& store, fault::LogRing& log)
    : engine_(engine), store_(store), log_(log) {
  opts_.assetsAvailable = [] { return core::AssetsAvailable(); };
  opts_.now = [] { return base::NowRFC3339(); };
}

void Resources::routes(Router& r) {
  using M = void (Resources::*)(Request&, Response&);
  auto on = [this, &r](const char* method, const char* path, M m) {
    r.Handle(method, path, [this, m](Request& q, Response& s) { (this->*m)(q, s); });
  };
  on("PUT", "/api/settings", &Resources::putSettings);
  on("GET", "/api/profiles", &Resources::listProfiles);
  on("POST", "/api/profiles", &Resources::createProfile);
  on("POST", "/api/profiles/import", &Resources::importProfiles);
  on("PUT", "/api/profiles/{id}", &Resources::updateProfile);
  on("DELETE", "/api/profiles/{id}", &Resources::deleteProfile);
  on("GET", "/api/rules", &Resources::listRules);
  on("POST", "/api/rules", &Resources::createRule);
  on("PUT", "/api/rules/{id}", &Resources::updateRule);
  on("DELETE", "/api/rules/{id}", &Resources::deleteRule);
  on("PUT", "/api/rules", &Resources::replaceRules);
  on("POST", "/api/rules/{id}/move", &Resources::moveRule);
  on("GET", "/api/groups", &Resources::listGroups);
  on("POST", "/api/groups", &Resources::createGroup);
  on("PUT", "/api/groups/{id}", &Resources::updateGroup);
  on("DELETE", "/api/groups/{id}", &Resources::deleteGroup);
  on("GET", "/api/subscriptions", &Resources::listSubscriptions);
  on("POST", "/api/subscriptions", &Resources::createSubscription);
  on("POST", "/api/subscriptions/{id}/refresh", &Resources::refreshSubscription);
  on("PUT", "/api/subscriptions/{id}", &Resources::updateSubscription);
  on("DELETE", "/api/subscriptions/{id}", &Resources::deleteSubscription);
}

// ---- settings

void Resources::putSettings(Request& req, Response& res) {
  Json body;
  if (Error e = decodeJSON(req, [&body](const Json& j) {
        body = j;
        return Error();
      }))
    return writeError(res, 400, e);
  config::Settings old, stored;
  bool changed = false;
  if (!apply(store_, res, 400, [&](Data& d, Step& step) {
        old = d.Settings;
        config::Settings s = d.Settings;
        if (Error e = config::Settings::Table().Decode(body, s, base::DecodeMode::Lenient))
          return step.refuse(400, Errorf("invalid request body: %w", e));
        s.Active = old.Active;
        s.ActiveKind = old.ActiveKind;
        s.Enabled = old.Enabled;
        s.Normalize();
        if (!s.PortalPassword.empty()) {
          if (!Hashed(s.PortalPassword))
            return step.refuse(
                400, Error::New("portal_password holds a hash, not a password, and this is not one — storing the "
                                "password itself would leave it readable on this device. Use `dorv "
                                "portal-password` to set it"));
          if (size_t n = hashKeyBytes(s.PortalPassword); n < kMinPasswordKeyBytes)
            return step.refuse(
                400, Errorf("portal_password is a hash with a key of only %d bytes, too short to resist guessing "
                            "(a hash made here has %d); use `dorv portal-password` to set the password again",
                            n, kKeyBytes));
        }
        if (Error e = config::CheckDNS(s.DNS)) return step.refuse(400, e);
        if (Error e = PrepareDevices(s)) return step.refuse(400, e);
        stored = s;
        if (settingsText(s) == settingsText(old)) return step.keep();
        d.Settings = std::move(s);
        changed = true;
        return Error();
      }))
    return;
  // These three never need a reconnect.
  config::Settings before = old;
  before.AutoConnect = stored.AutoConnect;
  before.PortalPort = stored.PortalPort;
  before.PortalPassword = stored.PortalPassword;
  std::vector<std::pair<std::string, Json>> answer = {{"settings", base::ToJSON(stored)}};
  if (!changed || settingsText(before) == settingsText(stored)) {
    answer.emplace_back("reconnected", false);
    answer.emplace_back("unchanged", true);
    return writeJSON(res, 200, object(std::move(answer)));
  }
  Json st = engine_.Status();
  if (st.is_object() && st.value("connected", false)) {
    if (Error e = engine_.Connect("")) {
      answer.emplace_back("reconnected", false);
      answer.emplace_back("error", base::Sprintf("settings saved, but reconnecting with them failed: %v", e));
    } else {
      answer.emplace_back("reconnected", true);
    }
  }
  writeJSON(res, 200, object(std::move(answer)));
}

// ---- profiles

void Resources::listProfiles(Request&, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  writeJSONText(res, 200, listText(d->Profiles, true));
}

void Resources::createProfile(Request& req, Response& res) {
  config::Profile p;
  if (Error e = decodeJSON(req, p)) return writeError(res, 400, e);
  p.ID.clear();
  if (Error e = p.Validate()) return writeError(res, 400, e);
  if (!apply(store_, res, 500, [&p](Data& d, Step&) {
        p.ID = IDMaker(d).Make("p");
        d.Profiles.push_back(p);
        return Error();
      }))
    return;
  writeJSON(res, 201, p);
}

// A pasted list of links may be as large as a subscription body, and holds as many
// servers at most.
void Resources::importProfiles(Request& req, Response& res) {
  importRequest ir;
  if (Error e = decodeJSON(
          req, [&ir](const Json& j) { return importRequest::Table().Decode(j, ir, base::DecodeMode::Lenient); },
          kImportLimit))
    return writeError(res, 400, e);
  std::vector<config::Profile> got;
  // One slot per line at most, so the list is not moved while it grows.
  got.reserve(std::min<size_t>(links::kMaxSubscriptionProfiles,
                               static_cast<size_t>(std::count(ir.URI.begin(), ir.URI.end(), '\n')) + 1));
  Error first;
  int skipped = 0;
  bool tooMany = false;
  links::ParseEach(ir.URI, [&](base::Result<config::Profile>&& r) {
    Error e = r ? Error() : r.error();
    if (r) {
      r->Subscription = ir.SubscriptionID;
      e = checkProfile(*r);
    }
    if (e) {
      if (!first) first = e;
      ++skipped;
      return;
    }
    if (got.size() >= links::kMaxSubscriptionProfiles) {
      tooMany = true;
      return;
    }
    got.push_back(std::move(*r));
  });
  if (tooMany)
    return writeError(
        res, 400,
        base::Sprintf("the text holds more than %d servers, more than one import takes; import it in parts",
                      links::kMaxSubscriptionProfiles));
  if (got.empty()) return writeError(res, 400, first ? first : Error::New("no share links found"));
  // The new servers are moved into the document (the list is large); the answer
  // shows them as stored, at the end of the saved list.
  size_t count = got.size();
  Data saved;
  if (!apply(
          store_, res, 500,
          [&got](Data& d, Step&) {
            IDMaker ids(d);
            for (auto& p : got) p.ID = ids.Make("p");
            d.Profiles.reserve(d.Profiles.size() + got.size());
            d.Profiles.insert(d.Profiles.end(), std::make_move_iterator(got.begin()),
                              std::make_move_iterator(got.end()));
            got.clear();
            return Error();
          },
          &saved))
    return;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("imported");
  w.Int(static_cast<std::int64_t>(count));
  w.Key("profiles");
  w.BeginArray();
  for (size_t i = saved.Profiles.size() - std::min(count, saved.Profiles.size()); i < saved.Profiles.size(); ++i)
    writeRecord(w, saved.Profiles[i]);
  w.EndArray();
  w.Key("skipped");
  w.Int(skipped);
  w.EndObject();
  writeJSONText(res, 201, std::move(w.Text()));
}

void Resources::updateProfile(Request& req, Response& res) {
  config::Profile p;
  if (Error e = decodeJSON(req, p)) return writeError(res, 400, e);
  p.ID = req.PathValue("id");
  if (Error e = p.Validate()) return writeError(res, 400, e);
  if (!apply(store_, res, 500, [&p](Data& d, Step& step) {
        config::Profile* cur = findID(d.Profiles, p.ID);
        if (!cur) return step.refuse(404, Errorf("profile %q not found", p.ID));
        *cur = p;
        return Error();
      }))
    return;
  writeJSON(res, 200, pending(engine_, base::ToJSON(p)));
}

void Resources::deleteProfile(Request& req, Response& res) {
  std::string id = req.PathValue("id");
  if (!apply(store_, res, 500, [&id](Data& d, Step& step) {
        bool changed = eraseID(d.Profiles, id);
        for (auto& g : d.Groups) changed |= std::erase(g.Members, id) > 0;
        // A group that happens to carry the id stays selected.
        if (d.Settings.Active == id && !hasID(d.Groups, id)) {
          d.Settings.Active.clear();
          changed = true;
        }
        return changed ? Error() : step.keep();
      }))
    return;
  writeJSON(res, 200, pending(engine_, deleted(id)));
}

// ---- rules

void Resources::listRules(Request&, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  writeJSONText(res, 200, listText(d->Rules, false));
}

void Resources::createRule(Request& req, Response& res) {
  config::Rule r;
  if (Error e = decodeJSON(req, r)) return writeError(res, 400, e);
  r.ID.clear();
  defaultAction(r);
  if (Error e = r.Validate(opts_.assetsAvailable())) return writeError(res, 400, e);
  if (!apply(store_, res, 500, [&r](Data& d, Step&) {
        r.ID = IDMaker(d).Make("r");
        d.Rules.push_back(r);
        return Error();
      }))
    return;
  writeJSON(res, 201, pending(engine_, base::ToJSON(r)));
}

void Resources::updateRule(Request& req, Response& res) {
  config::Rule r;
  if (Error e = decodeJSON(req, r)) return writeError(res, 400, e);
  r.ID = req.PathValue("id");
  defaultAction(r);
  if (Error e = r.Validate(opts_.assetsAvailable())) return writeError(res, 400, e);
  if (!apply(store_, res, 500, [&r](Data& d, Step& step) {
        config::Rule* cur = findID(d.Rules, r.ID);
        if (!cur) return step.refuse(404, Errorf("no rule with id %q", r.ID));
        *cur = r;
        return Error();
      }))
    return;
  writeJSON(res, 200, pending(engine_, base::ToJSON(r)));
}

void Resources::replaceRules(Request& req, Response& res) {
  base::List<config::Rule> rules;
  if (Error e = decodeJSON(req, [&rules](const Json& j) {
        return base::jsondetail::Codec<base::List<config::Rule>>::dec(j, rules, base::DecodeMode::Lenient, "");
      }))
    return writeError(res, 400, e);
  bool assets = opts_.assetsAvailable();
  for (auto& r : rules) {
    defaultAction(r);
    if (Error e = r.Validate(assets)) return writeError(res, 400, e);
  }
  if (!apply(store_, res, 500, [&rules](Data& d, Step& step) {
        // Ids the client kept must be ones the stores can hold, and unique; the
        // made-up names of rules read from anonymous uci sections come back too.
        std::unordered_set<std::string_view> seen;
        for (const auto& r : rules) {
          if (r.ID.empty()) continue;
          if (!plainID(r.ID) && !config::IsAnonName(r.ID, "rule") && !hasID(d.Rules, r.ID))
            return step.refuse(400, Errorf("rule id %q cannot be used: an id is up to %d letters, digits, _ or -",
                                           r.ID.size() > 80 ? r.ID.substr(0, 80) + "..." : r.ID, kMaxIDLength));
          if (!seen.insert(r.ID).second) return step.refuse(400, Errorf("two rules share the id %q", r.ID));
        }
        IDMaker ids(d);
        for (auto& r : rules)
          if (r.ID.empty()) r.ID = ids.Make("r");
        d.Rules = rules;
        return Error();
      }))
    return;
  writeJSON(res, 200, pending(engine_, listJSON(rules)));
}

void Resources::moveRule(Request& req, Response& res) {
  moveRequest mr;
  if (Error e = decodeJSON(req, mr)) return writeError(res, 400, e);
  if (!mr.Index) return writeError(res, 400, "index is required: the rule's new place in match order, 0 first");
  std::string id = req.PathValue("id");
  int to = *mr.Index;
  Data saved;
  if (!apply(
          store_, res, 500,
          [&](Data& d, Step& step) {
            auto it = std::find_if(d.Rules.begin(), d.Rules.end(), [&id](const config::Rule& r) { return r.ID == id; });
            if (it == d.Rules.end()) return step.refuse(404, Errorf("no rule with id %q", id));
            int n = static_cast<int>(d.Rules.size());
            if (to < 0 || to >= n)
              return step.refuse(
                  400, Errorf("cannot move rule %q to index %d: there are %d rules, at 0 to %d", id, to, n, n - 1));
            int from = static_cast<int>(it - d.Rules.begin());
            if (from == to) return step.keep();
            config::Rule r = std::move(*it);
            d.Rules.erase(it);
            d.Rules.insert(d.Rules.begin() + to, std::move(r));
            return Error();
          },
          &saved))
    return;
  if (saved.Rules.empty()) {  // nothing moved: the stored list as it is
    auto d = store_.Load();
    if (!d) return writeError(res, 500, d.error());
    saved = std::move(*d);
  }
  writeJSON(res, 200, pending(engine_, listJSON(saved.Rules)));
}

void Resources::deleteRule(Request& req, Response& res) {
  std::string id = req.PathValue("id");
  if (!apply(store_, res, 500, [&id](Data& d, Step& step) { return eraseID(d.Rules, id) ? Error() : step.keep(); }))
    return;
  writeJSON(res, 200, pending(engine_, deleted(id)));
}

// ---- groups

void Resources::listGroups(Request&, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  writeJSONText(res, 200, listText(d->Groups, false));
}

void Resources::createGroup(Request& req, Response& res) {
  config::Group g;
  if (Error e = decodeJSON(req, g)) return writeError(res, 400, e);
  if (!apply(store_, res, 500, [&g](Data& d, Step& step) {
        g.ID = IDMaker(d).Make("g");
        if (Error e = validateGroup(d, g)) return step.refuse(400, e);
        d.Groups.push_back(g);
        return Error();
      }))
    return;
  writeJSON(res, 201, pending(engine_, base::ToJSON(g)));
}

void Resources::updateGroup(Request& req, Response& res) {
  config::Group g;
  if (Error e = decodeJSON(req, g)) return writeError(res, 400, e);
  g.ID = req.PathValue("id");
  if (!apply(store_, res, 500, [&g](Data& d, Step& step) {
        if (Error e = validateGroup(d, g)) return step.refuse(400, e);
        config::Group* cur = findID(d.Groups, g.ID);
        if (!cur) return step.refuse(400, Errorf("no group with id %q", g.ID));
        *cur = g;
        return Error();
      }))
    return;
  writeJSON(res, 200, pending(engine_, base::ToJSON(g)));
}

void Resources::deleteGroup(Request& req, Response& res) {
  std::string id = req.PathValue("id");
  if (!apply(store_, res, 500, [&id](Data& d, Step& step) {
        bool changed = eraseID(d.Groups, id);
        if (d.Settings.Active == id && !hasID(d.Profiles, id)) {
          d.Settings.Active.clear();
          d.Settings.ActiveKind = config::TargetKind::Profile;
          changed = true;
        }
        return changed ? Error() : step.keep();
      }))
    return;
  writeJSON(res, 200, pending(engine_, deleted(id)));
}

// ---- subscriptions

void Resources::listSubscriptions(Request&, Response& res) {
  auto d = store_.Load();
  if (!d) return writeError(res, 500, d.error());
  writeJSONText(res, 200, subscriptionsText(d->Subscriptions));
}

RefreshStatus Resources::LastRefresh(const std::string& id) const {
  std::lock_guard l(statusMu_);
  auto it = status_.find(id);
  return it == status_.end() ? RefreshStatus{} : it->second;
}

void Resources::noteRefresh(const std::string& id, std::string at, std::string error) {
  std::lock_guard l(statusMu_);
  status_[id] = RefreshStatus{std::move(at), std::move(error)};
}

std::string Resources::subscriptionsText(const base::List<config::Subscription>& list) const {
  if (list.IsNull()) return listText(list, true);
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& s : list) {
    w.BeginObject();
    for (const auto& f : config::Subscription::Table().Fields()) {
      if (f.omit == base::Omit::Empty && f.isEmpty(s)) continue;
      w.Key(f.key);
      f.write(w, s);
    }
    RefreshStatus st = LastRefresh(s.ID);
    if (!st.at.empty()) {
      w.Key("last_refresh");
      w.String(st.at);
    }
    if (!st.error.empty()) {
      w.Key("last_error");
      w.String(st.error);
    }
    w.EndObject();
  }
  w.EndArray();
  return std::move(w.Text());
}

Error Resources::fetch(const config::Subscription& sub, Fetched& out, std::stop_token stop) {
  links::Fetcher f = links::NewFetcher(sub.UserAgent.empty() ? opts_.userAgent : sub.UserAgent, opts_.fetchLimit);
  f.SetHeaders(sub.HeaderPairs());
  // A shutdown cancels the fetch whichever token was handed in.
  std::stop_token own = stop_.get_token();
  std::stop_source either;
  std::stop_callback a(own, [&either] { either.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> b;
  if (stop.stop_possible()) b.emplace(stop, [&either] { either.request_stop(); });
  if (Error e = f.Fetch(either.get_token(), sub.URL, out.result)) return e;
  dropInvalid(out.result);
  if (out.result.Profiles.empty()) return Error::New("no usable servers in subscription");
  return Error();
}

namespace {

// Merges a fetch into the document: the subscription's profiles replaced (ids and
// pins of unchanged servers kept), the selection kept on the server it named,
// group members that are gone dropped, the subscription's count and time set.
void mergeFetched(Data& d, const std::string& subID, std::vector<config::Profile> fresh,
                  const std::string& activeEndpoint, const std::string& now) {
  int count = static_cast<int>(fresh.size());
  RandomIDs ids;
  d.Profiles = links::MergeSubscription(d.Profiles, std::move(fresh), subID, [&ids] { return ids.Make("p"); });
  std::string active;
  if (!activeEndpoint.empty())
    for (const auto& p : d.Profiles)
      if (p.Subscription == subID && p.Endpoint() == activeEndpoint) active = p.ID;
  pruneMembers(d);
  if (config::Subscription* s = findID(d.Subscriptions, subID)) {
    s->Count = count;
    s->Updated = now;
  }
  if (!active.empty())
    d.Settings.Active = active;
  else
    dropDanglingActive(d.Settings, d);
}

// The answer of a fetch: the count, the whole stored profile list, skipped lines
// and warnings.
std::string refreshAnswer(int count, const base::List<config::Profile>& profiles, const links::Result& r,
                          bool reconnect) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("count");
  w.Int(count);
  w.Key("profiles");
  w.BeginArray();
  for (const auto& p : profiles) writeRecord(w, p);
  w.EndArray();
  if (reconnect) {
    w.Key("reconnect_required");
    w.Bool(true);
  }
  w.Key("skipped");
  w.Int(r.Skipped);
  w.Key("warnings");
  w.BeginArray();
  for (const auto& t : r.Warnings) w.String(t);
  w.EndArray();
  w.EndObject();
  return std::move(w.Text());
}

// The endpoint of the selected profile when it belongs to the subscription: after a
// refresh the selection moves to that subscription's server at the same address. A
// selected profile of another subscription, or one entered by hand, stays selected.
std::string activeEndpointOf(const Data& d, const std::string& subID) {
  for (const auto& p : d.Profiles)
    if (p.ID == d.Settings.Active && p.Subscription == subID) return p.Endpoint();
  return "";
}

}  // namespace

base::Result<Refreshed> Resources::Refresh(const std::string& id, std::stop_token stop,
                                           const std::function<bool()>& beforeMerge) {
  // What the fetch needs is taken from a document that is let go before it: the
  // fetch brings as many servers again, and reuses that memory.
  config::Subscription sub;
  std::string endpoint;
  {
    auto d = store_.Load();
    if (!d) return d.error();
    const config::Subscription* found = nullptr;
    for (const auto& s : d->Subscriptions)
      if (s.ID == id) found = &s;
    if (!found) return Errorf("subscription %q not found", id);
    sub = *found;
    endpoint = activeEndpointOf(*d, id);
  }
  Refreshed out;
  out.name = sub.Name;
  Fetched got;
  Error failed = fetch(sub, got, stop);
  if (!failed && beforeMerge && !beforeMerge()) failed = Error::New("request canceled");
  if (failed) {
    // The servers stay as they were. A refresh cut short by a shutdown leaves no trace.
    if (!stop.stop_requested() && !stop_.stop_requested()) noteRefresh(id, opts_.now(), failed.Message());
    return failed;
  }
  out.count = static_cast<int>(got.result.Profiles.size());
  auto saved = store_.Update([&](Data& doc) {
    if (!hasID(doc.Subscriptions, id)) return Errorf("subscription %q not found", id);
    mergeFetched(doc, id, std::move(got.result.Profiles), endpoint, opts_.now());
    return Error();
  });
  if (!saved) return saved.error();
  for (const auto& s : saved->Subscriptions)
    if (s.ID == id) noteRefresh(id, s.Updated, "");
  log_.Infof("subscription %s: %d servers", out.name, out.count);
  out.reconnect = engine_.ConfigChanged();
  out.answer = refreshAnswer(out.count, saved->Profiles, got.result, out.reconnect);
  return out;
}

void Resources::refreshSubscription(Request& req, Response& res) {
  auto r = Refresh(req.PathValue("id"));
  if (!r) return writeError(res, 502, r.error());
  writeJSONText(res, 200, std::move(r->answer));
}

// The subscription is fetched before anything is stored, and stored together with
// its servers in one change: a subscription whose first fetch fails leaves the
// configuration exactly as it was.
void Resources::createSubscription(Request& req, Response& res) {
  config::Subscription s;
  if (Error e = decodeJSON(req, s)) return writeError(res, 400, e);
  if (Error e = checkSubscription(s)) return writeError(res, 400, e);
  if (Error e = s.Validate()) return writeError(res, 400, e);
  s.Count = 0;
  s.Updated.clear();
  Fetched got;
  if (Error e = fetch(s, got)) return writeError(res, 502, Errorf("the subscription could not be read: %w", e));
  int count = static_cast<int>(got.result.Profiles.size());
  Data saved;
  if (!apply(
          store_, res, 500,
          [&](Data& d, Step&) {
            s.ID = IDMaker(d).Make("s");
            d.Subscriptions.push_back(s);
            mergeFetched(d, s.ID, std::move(got.result.Profiles), "", opts_.now());
            return Error();
          },
          &saved))
    return;
  for (const auto& stored : saved.Subscriptions)
    if (stored.ID == s.ID) noteRefresh(s.ID, stored.Updated, "");
  log_.Infof("subscription %s: %d servers", s.Name, count);
  writeJSONText(res, 201, refreshAnswer(count, saved.Profiles, got.result, false));
}

// Changes what the user sets (name, address, refresh interval, user agent, headers);
// the outcome of the last refresh stays as the daemon recorded it.
void Resources::updateSubscription(Request& req, Response& res) {
  config::Subscription s;
  if (Error e = decodeJSON(req, s)) return writeError(res, 400, e);
  s.ID = req.PathValue("id");
  if (Error e = checkSubscription(s)) return writeError(res, 400, e);
  if (Error e = s.Validate()) return writeError(res, 400, e);
  config::Subscription stored;
  if (!apply(store_, res, 500, [&](Data& d, Step& step) {
        config::Subscription* cur = findID(d.Subscriptions, s.ID);
        if (!cur) return step.refuse(404, Errorf("subscription %q not found", s.ID));
        cur->Name = s.Name;
        cur->URL = s.URL;
        cur->RefreshHours = s.RefreshHours;
        cur->UserAgent = s.UserAgent;
        cur->Headers = s.Headers;
        stored = *cur;
        return Error();
      }))
    return;
  writeJSON(res, 200, stored);
}

void Resources::deleteSubscription(Request& req, Response& res) {
  std::string id = req.PathValue("id");
  if (!apply(store_, res, 500, [&id](Data& d, Step& step) {
        bool changed = eraseID(d.Subscriptions, id);
        std::unordered_set<std::string> removed;
        std::erase_if(d.Profiles, [&](const config::Profile& p) {
          if (p.Subscription != id) return false;
          removed.insert(p.ID);
          return true;
        });
        if (!removed.empty()) {
          changed = true;
          pruneMembers(d, [&removed](const std::string& m) { return removed.count(m) > 0; });
        }
        std::string active = d.Settings.Active;
        dropDanglingActive(d.Settings, d);
        changed |= active != d.Settings.Active;
        return changed ? Error() : step.keep();
      }))
    return;
  {
    std::lock_guard l(statusMu_);
    status_.erase(id);
  }
  writeJSON(res, 200, pending(engine_, deleted(id)));
}

}  // namespace dorv::control
