/*
 * Edits one subscription from the command line. Every key=value argument is checked and collected
 * first, so a bad one fails before any request is made. Then the stored list is fetched and the
 * subscription with that id is found. The changes are applied to it in argument order, and the
 * whole object is sent back with PUT. An unknown id fails after the GET, and no PUT is sent.
 */
#include "app/clisub.h"

#include "base/strfmt.h"
#include "base/text.h"
#include "config/model.h"

namespace dorv::app {

using base::Json;

namespace {

const char* kUsage =
    "usage: dorv sub-set <sub-id> key=value...\n"
    "  keys: name, url, refresh=<hours> (0: by hand only), user_agent,\n"
    "        header='Name: value' (header='Name:' removes it, header= removes all)";

// Sets, replaces (same name, any case) or removes one header of the list.
void setHeader(Json& list, const std::string& name, const std::string& value) {
  // The list is rebuilt rather than edited in place. Every string entry whose name matches in any
  // case is dropped, and entries that are not strings or do not split are kept. An empty value, as
  // with header='Name:', leaves the header removed.
  Json out = Json::array();
  std::string lower = base::ToLower(name);
  for (const auto& h : list) {
    std::string n, v;
    if (h.is_string() && config::splitHeader(h.get<std::string>(), n, v) && base::ToLower(n) == lower) continue;
    out.push_back(h);
  }
  if (!value.empty()) out.push_back(name + ": " + value);
  list = std::move(out);
}

}  // namespace

base::Error setSubscription(const Client& c, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0].empty()) return base::Error::New(kUsage);
  const std::string& id = args[0];
  // Every argument is checked before anything is sent.
  std::vector<std::pair<std::string, std::string>> changes;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto eq = a.find('=');
    // eq == 0 rejects an empty key such as "=5"; the value may be empty.
    if (eq == std::string::npos || eq == 0) return base::Errorf("expected key=value, got %q", a);
    std::string key = a.substr(0, eq), value = a.substr(eq + 1);
    if (key == "refresh" || key == "refresh_hours") {
      long long hours = 0;
      if (!base::ParseInt(base::TrimView(value), hours) || hours < 0 || hours > config::kMaxRefreshHours)
        return base::Errorf("refresh takes a number of hours from 0 (by hand only) to %d, not %q",
                            config::kMaxRefreshHours, value);
      // Both spellings end as one key, so the later of them wins when the changes are applied in
      // order.
      key = "refresh_hours";
    } else if (key == "header") {
      std::string name, v;
      // The value is not repeated in the message: it may be a token.
      if (!base::TrimView(value).empty() && !config::splitHeader(value, name, v))
        return base::Error::New("a header is given as header='Name: value'");
    } else if (key != "name" && key != "url" && key != "user_agent") {
      return base::Errorf("unknown key %q; use name, url, refresh, user_agent or header", key);
    }
    changes.emplace_back(std::move(key), std::move(value));
  }

  Fetched f = c.fetchRaw("GET", "/api/subscriptions");
  if (f.err) return f.err;
  auto list = decodeAnswer(f.body);
  if (!list) return list.error();
  Json sub;
  if (list->is_array())
    for (const auto& s : *list)
      if (s.is_object() && s.value("id", "") == id) sub = s;
  if (!sub.is_object()) return base::Errorf("subscription %q not found", id);
  // setHeader iterates the list, so it must be an array even when the stored subscription has
  // none.
  if (!sub.contains("headers") || !sub["headers"].is_array()) sub["headers"] = Json::array();
  for (const auto& [key, value] : changes) {
    if (key == "refresh_hours") {
      long long hours = 0;
      // The value already passed the range check above, so the parse result is not checked again.
      base::ParseInt(base::TrimView(value), hours);
      sub[key] = hours;
    } else if (key == "header") {
      std::string name, v;
      // Values that are not blank were checked above, so only a blank value fails here, and it
      // clears every header.
      if (config::splitHeader(value, name, v))
        setHeader(sub["headers"], name, v);
      else
        sub["headers"] = Json::array();
    } else {
      sub[key] = value;
    }
  }
  return c.request("PUT", "/api/subscriptions/" + pathSegment(id), &sub);
}

}  // namespace dorv::app
