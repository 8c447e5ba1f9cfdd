#include "links/subscription.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/strfmt.h"
#include "base/text.h"
#include "links/links.h"
#include "links/parse_internal.h"

namespace dorv::links {

using base::Error;
using config::Profile;
using internal::decodeBase64;

namespace {

bool isLinkStart(std::string_view line) {
  return base::HasPrefix(line, "vless://") || base::HasPrefix(line, "vmess://") || base::HasPrefix(line, "trojan://") ||
         base::HasPrefix(line, "ss://");
}

// A line that starts with a URL scheme and "://": a link, ours or another kind.
bool isAnyLink(std::string_view line) {
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (line.empty() || !alpha(line[0])) return false;
  while (i < line.size() &&
         (alpha(line[i]) || (line[i] >= '0' && line[i] <= '9') || line[i] == '+' || line[i] == '-' || line[i] == '.'))
    ++i;
  return line.substr(i, 3) == "://";
}

bool hasLinkLine(std::string_view body) {
  bool found = false;
  size_t start = 0;
  while (!found && start <= body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    found = isAnyLink(base::TrimView(body.substr(start, nl - start)));
    start = nl + 1;
  }
  return found;
}

base::Result<std::string> decodeBase64Body(std::string_view body) {
  std::string packed;
  packed.reserve(body.size());
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') packed += c;
  return decodeBase64(packed);
}

// The fields that say two profiles are the same server.
struct MatchKey {
  std::string_view proto, address, uuid, password, path, sni;
  int port = 0;
  explicit MatchKey(const Profile& p)
      : proto(p.Proto.value),
        address(p.Address),
        uuid(p.UUID),
        password(p.Password),
        path(p.Path),
        sni(p.SNI),
        port(p.Port) {}
  bool operator==(const MatchKey&) const = default;
};

struct MatchKeyHash {
  size_t operator()(const MatchKey& k) const {
    std::hash<std::string_view> h;
    size_t v = std::hash<int>()(k.port);
    for (std::string_view s : {k.proto, k.address, k.uuid, k.password, k.path, k.sni})
      v ^= h(s) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
    return v;
  }
};

// Old profiles with one key, chained in document order through `nextSame`; `head`
// is the first one not yet matched.
struct Chain {
  size_t head, tail;
};
constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

bool looksLikeLinkList(std::string_view body) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = base::TrimView(body.substr(start, nl - start));
    if (!line.empty()) return isLinkStart(line);
    start = nl + 1;
  }
  return false;
}

Error Decode(std::string_view body, Result& out) {
  out = Result{};
  std::string_view trimmed = base::TrimView(body);
  if (trimmed.empty()) return Error::New("subscription body is empty");
  std::string decoded;
  std::string_view text = body;
  if (!looksLikeLinkList(trimmed)) {
    // Base64, or else a list that opens with a line of its own (a title, a
    // comment, a link of a kind we do not read): its lines are read one by one.
    auto d = decodeBase64Body(trimmed);
    if (d) {
      decoded = std::move(*d);
      text = decoded;
    } else if (!hasLinkLine(trimmed)) {
      return base::Errorf("body is neither a link list nor base64: %w", d.error());
    }
  }
  // Only the first few error messages are kept; a body of junk lines must not
  // turn into one stored message per line.
  int errors = 0, leftOut = 0;
  // A slot per line at most, so the list is not moved while it grows.
  out.Profiles.reserve(
      std::min<size_t>(kMaxSubscriptionProfiles, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1));
  ForEachLinkLine(text, [&](std::string_view line) {
    if (out.Profiles.size() >= kMaxSubscriptionProfiles) {
      ++leftOut;
      return;
    }
    base::Result<Profile> r = Parse(line);
    if (r) {
      out.Profiles.push_back(std::move(*r));
      return;
    }
    if (static_cast<size_t>(errors) < kMaxWarnings) out.Warnings.push_back(r.error().Message());
    ++errors;
  });
  out.Skipped = errors + leftOut;
  if (static_cast<size_t>(errors) > kMaxWarnings)
    out.Warnings.push_back(base::Sprintf("... and %d more", errors - static_cast<int>(kMaxWarnings)));
  if (leftOut > 0)
    out.Warnings.push_back(base::Sprintf("only the first %d servers were read; %d more lines were left out",
                                         kMaxSubscriptionProfiles, leftOut));
  if (out.Profiles.empty()) return Error::New("no usable servers in subscription");
  return Error();
}

Fetcher::Fetcher(std::string userAgent, std::chrono::milliseconds timeout)
    : userAgent_(userAgent), client_([&] {
        base::HttpOptions o;
        o.timeout = timeout;
        o.maxRedirects = kFetchMaxRedirects;
        o.maxBody = kMaxSubscriptionBody;
        o.failOverCap = false;  // what lies beyond the cap is simply not read
        o.userAgent = std::move(userAgent);
        return o;
      }()) {}

Fetcher NewFetcher(std::string userAgent, std::chrono::milliseconds timeout) {
  return Fetcher(std::move(userAgent), timeout);
}

Error Fetcher::Fetch(std::stop_token stop, std::string_view url, Result& out) const {
  out = Result{};
  std::string addr = base::Trim(url);
  if (addr.empty()) return Error::New("subscription url is empty");
  base::HttpRequest req;
  req.url = std::move(addr);
  bool ownAccept =
      std::any_of(headers_.begin(), headers_.end(), [](const auto& h) { return base::ToLower(h.first) == "accept"; });
  if (!ownAccept) req.headers = {{"Accept", "*/*"}};
  req.headers.insert(req.headers.end(), headers_.begin(), headers_.end());
  auto resp = client_.Do(req, std::move(stop));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return base::Errorf("subscription returned HTTP %d", resp->status);
  return Decode(resp->body, out);
}

std::vector<Profile> MergeSubscription(const std::vector<Profile>& profiles, std::vector<Profile> fresh,
                                       std::string_view subID, const std::function<std::string()>& newID) {
  std::vector<Profile> out;
  out.reserve(fresh.size() + static_cast<size_t>(std::count_if(profiles.begin(), profiles.end(), [&](const Profile& p) {
                return p.Subscription != subID;
              })));
  std::unordered_map<MatchKey, Chain, MatchKeyHash> byKey;
  std::vector<size_t> nextSame(profiles.size(), kNone);
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].Subscription != subID) {
      out.push_back(profiles[i]);
      continue;
    }
    auto [it, added] = byKey.try_emplace(MatchKey(profiles[i]), Chain{i, i});
    if (!added) {
      nextSame[it->second.tail] = i;
      it->second.tail = i;
    }
  }

  // Every id of the document, so that no new id repeats one in use or one just dropped.
  std::unordered_set<std::string_view> used;
  std::vector<std::string> minted;  // owns new ids so `used` can point at them
  minted.reserve(fresh.size());
  for (Profile& p : fresh) {
    p.Subscription = std::string(subID);
    auto it = byKey.find(MatchKey(p));
    if (it != byKey.end() && it->second.head != kNone) {
      const Profile& o = profiles[it->second.head];
      it->second.head = nextSame[it->second.head];
      p.ID = o.ID;
      if (p.PinnedCert.empty()) p.PinnedCert = o.PinnedCert;
    }
    if (p.ID.empty()) {
      if (used.empty()) {
        used.reserve(profiles.size() + fresh.size());
        for (const Profile& q : profiles) used.insert(q.ID);
      }
      // A random id can repeat one already in use; a few more draws settle that.
      std::string id = newID();
      for (int tries = 0; tries < 16 && used.count(id); ++tries) id = newID();
      minted.push_back(std::move(id));
      used.insert(minted.back());
      p.ID = minted.back();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace dorv::links
