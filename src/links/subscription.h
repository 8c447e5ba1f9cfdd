// Subscriptions: fetching a provider's list of servers, turning the body into
// profiles, and merging a fresh list into the stored profiles.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "config/model.h"

namespace dorv::links {

inline constexpr std::chrono::milliseconds kFetchTimeout{30000};  // per request, everything included
inline constexpr int kFetchMaxRedirects = 4;
inline constexpr std::size_t kMaxSubscriptionBody = 4 << 20;  // bytes read at most
inline constexpr size_t kMaxWarnings = 5;
// Servers read from one body at most. A 4 MiB body of the shortest links would
// otherwise become some 300,000 profiles, far more memory than a router has.
inline constexpr size_t kMaxSubscriptionProfiles = 10000;

// What a body gave.
struct Result {
  std::vector<config::Profile> Profiles;  // in body order, without ids
  int Skipped = 0;                        // lines that looked like links but did not parse
  std::vector<std::string> Warnings;      // the first five errors, then "... and %d more",
                                          // then a note when lines beyond the server limit were left out
};

class Fetcher {
 public:
  Fetcher(std::string userAgent, std::chrono::milliseconds timeout);
  // Gets the address and decodes the body into `out`. As with Decode, the error
  // "no usable servers in subscription" comes with a filled `out`.
  base::Error Fetch(std::stop_token stop, std::string_view url, Result& out) const;
  const std::string& UserAgent() const { return userAgent_; }
  // Further request headers (name, value), sent after Accept; one named Accept
  // replaces the default. They may carry a provider's token: no error or log line
  // shows them.
  void SetHeaders(std::vector<std::pair<std::string, std::string>> headers) { headers_ = std::move(headers); }

 private:
  std::string userAgent_;
  std::vector<std::pair<std::string, std::string>> headers_;
  base::HttpClient client_;
};

// A fetcher with the given user agent (the API sends "dorv/1.0 (OpenWrt)").
Fetcher NewFetcher(std::string userAgent, std::chrono::milliseconds timeout = kFetchTimeout);

// Turns a body (a list of links, or the same base64-encoded) into `out`. A plain
// list may open with a title or a link of another kind; such lines count as
// skipped. When no
// profile parsed, `out` is still filled and "no usable servers in subscription"
// is returned.
base::Error Decode(std::string_view body, Result& out);

// The first non-blank line starts with one of the link schemes.
bool looksLikeLinkList(std::string_view body);

// The document's profiles with those of subscription `subID` replaced by `fresh`:
// other profiles keep their order and come first; a fresh profile equal to an old
// one in protocol, address, port, uuid, password, path and sni takes over its id
// (and its pin when it has none); the rest get ids from `newID`.
std::vector<config::Profile> MergeSubscription(const std::vector<config::Profile>& profiles,
                                               std::vector<config::Profile> fresh, std::string_view subID,
                                               const std::function<std::string()>& newID);

}  // namespace dorv::links
