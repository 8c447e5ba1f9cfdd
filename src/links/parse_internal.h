// Pieces of the share-link readers, shared with the subscription decoder and named
// here for their own tests. Not part of the module's interface: code outside
// src/links and its tests does not include this header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "config/model.h"

namespace dorv::links::internal {

using config::Profile;

// Query pairs in their order of appearance; Get gives a key's first value.
using Query = base::Query;

// Transport and security settings from a link's query.
void applyTransport(Profile& p, const Query& q);
// Transport names to the ones the core uses ("websocket" -> "ws", "gun" -> "grpc", ...).
std::string normalizeNetwork(std::string_view s);
// A link's name: percent escapes decoded ("+" stays); the raw text when that fails
// or gives invalid UTF-8.
std::string decodeFragment(std::string_view s);
// Standard or URL-safe base64, with or without padding, line breaks ignored; unused
// bits at the end may be set.
base::Result<std::string> decodeBase64(std::string_view s);
// A JSON number, or a text holding one, as an int; absent/null and "" give 0.
base::Result<int> anyToInt(const base::Json& v);

// The host (without IPv6 brackets) and port of a link read as a URL; a link without
// a port gets `defaultPort` when that is set.
base::Error hostPort(const base::URL& u, std::string& host, int& port, int defaultPort = 0);

}  // namespace dorv::links::internal
