// URL reading: the generic URI syntax as web clients and share links use it
// (scheme, authority with user information, host and port, path, query, fragment),
// percent-decoding, query pairs and host:port splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dorv::base {

struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // "scheme:opaque" forms without "//"
  bool HasUser = false;  // an "@" gave user information
  std::string Username;  // percent-decoded
  std::string Password;  // percent-decoded
  bool HasPassword = false;
  std::string Host;      // host or host:port, IPv6 literals keep their brackets
  std::string Path;      // percent-decoded
  std::string RawQuery;  // as written, without "?"
  std::string Fragment;  // percent-decoded, without "#"

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits after the host, or "".
  std::string Port() const;
};

// Parses an absolute or relative URL. Failures name the text and what is wrong with
// it: control characters, a missing scheme before ":", a bad percent escape, bad user
// information, a bad character in the host, a non-numeric port, or a colon in the
// first path segment of a relative reference.
Result<URL> ParseURL(std::string_view raw);

// Variations of the reading for callers with their own rules.
struct URLOptions {
  // The failure is the bare reason ("invalid URL escape \"%zz\""), without the
  // "parse %q: " around it, for callers that name the text themselves.
  bool BareErrors = false;
  // An IPv6 zone ("[fe80::1%25eth0]") is held to the host's escaping: only "%25"
  // and escapes of non-ASCII bytes.
  bool StrictZone = false;
};
Result<URL> ParseURL(std::string_view raw, const URLOptions& opts);

// One query pair as written order keeps it.
using QueryPair = std::pair<std::string, std::string>;

// Query pairs from "a=1&b=2": each pair split at its first "=", percent escapes
// decoded and "+" read as a space. Malformed pairs (bad escapes, ";") are skipped.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // The first value of a key, or "" when the key is missing.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<QueryPair>& Pairs() const { return pairs_; }

 private:
  std::vector<QueryPair> pairs_;
};

// Percent-decoding of a query component ("+" becomes a space).
Result<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a path segment ("+" stays).
Result<std::string> PathUnescape(std::string_view s);
// Percent-encoding of a query component (space becomes "+").
std::string QueryEscape(std::string_view s);
// Percent-encoding of a path segment.
std::string PathEscape(std::string_view s);

// Splits "host:port" or "[ipv6]:port"; the port text is not checked further.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// True for "" or ":" followed by decimal digits only (the port part after a host).
bool ValidOptionalPort(std::string_view p);
// Joins host and port, bracketing a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace dorv::base
