/*
 * Parses and escapes URLs. ParseURL cuts off the fragment, then parseInto takes the scheme, the
 * query, the opaque part or authority, and the path, in that order. parseAuthority and parseHost
 * split and check user info, host and port. Every component goes through unescape with an Enc mode
 * that decides which characters are legal, and escape uses the same shouldEscape rules. Query,
 * SplitHostPort and JoinHostPort handle query strings and host:port pairs separately.
 */
#include "base/url.h"

#include "base/strfmt.h"

namespace dorv::base {

// A lone colon counts as a valid empty port, and any non-digit after the colon fails.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Names the URL component a text belongs to, which selects the escaping rules in shouldEscape,
// escape and unescape.
enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Callers check isHex first, so any character reaching this line is an upper-case letter.
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits never need escaping, hosts and zones also allow sub-delimiters, brackets,
// colon, angle brackets and quote, and - _ . ~ are always allowed. For the reserved characters the
// mode decides: a path escapes only ?, a segment also / ; and a comma, user info escapes @ / ? :,
// a query component escapes all of them, and a fragment escapes none.
bool shouldEscape(char c, Enc mode) {
  if (isAlnum(c)) return false;
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Enc::Path:
          return c == '?';
        case Enc::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Everything else is escaped, including bytes 0x80 and up, except that fragments keep ! ( ) *.
  if (mode == Enc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Result<std::string> unescape(std::string_view s, Enc mode) {
  // Text without "%" (or "+" in a query) comes back as it is; hosts are checked below.
  if (mode != Enc::Host && mode != Enc::Zone && s.find('%') == std::string_view::npos &&
      (mode != Enc::QueryComponent || s.find('+') == std::string_view::npos))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // A % needs two hex digits after it. The error quotes up to three bytes starting at the %.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      // In a host only escapes of non-ASCII bytes (and "%25") make sense.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      // Decodes the pair into one byte: %41 gives 4<<4 | 1 = 0x41.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    // Only a query component turns + into a blank; elsewhere it stays +.
    if (c == '+') {
      out += mode == Enc::QueryComponent ? ' ' : '+';
    } else {
      // Hosts and zones reject any ASCII character that shouldEscape marks, such as a blank. Bytes
      // 0x80 and up pass through.
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode))
        return Errorf("invalid character %q in host name", s.substr(i, 1));
      out += c;
    }
    ++i;
  }
  return out;
}

// Writes one upper-case %XX per byte, so a multi-byte character becomes several escapes. A blank
// in a query component becomes +.
std::string escape(std::string_view s, Enc mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Enc::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Checks the raw user info before unescaping: only letters, digits, %, and the listed punctuation
// are allowed.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// A bracketed host is checked up to its last ], and what follows must be an optional port. With a
// %25 zone inside and strictZone false, three parts are unescaped in their own modes and joined:
// the text before the zone, the zone, and the ] with its port. Otherwise the whole host, port
// included, is unescaped in host mode, which allows : [ ].
Result<std::string> parseHost(std::string_view host, bool strictZone) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
    // An IPv6 zone ("%25" and a name) follows its own, looser escaping.
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos && !strictZone) {
      auto h1 = unescape(host.substr(0, zone), Enc::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Enc::Zone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(close), Enc::Host);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
  }
  return unescape(host, Enc::Host);
}

Error parseAuthority(std::string_view authority, URL& u, bool strictZone) {
  // The last @ ends the user info, so an earlier @ stays part of it.
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), strictZone);
  if (!host.ok()) return host.error();
  u.Host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("invalid userinfo");
  u.HasUser = true;
  // Name and password split at the first colon. HasPassword is set only when a colon is present,
  // so u: gives an empty password that still counts.
  std::size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Enc::UserPassword);
  if (!name.ok()) return name.error();
  u.Username = *name;
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Enc::UserPassword);
    if (!pass.ok()) return pass.error();
    u.Password = *pass;
    u.HasPassword = true;
  }
  return {};
}

Error parseInto(std::string_view raw, URL& u, bool strictZone) {
  // Control bytes anywhere in the URL are refused before any other step.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");

  std::string_view rest = raw;
  // A scheme is letters, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.Scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      rest = raw.substr(i + 1);
    }
    break;
  }

  // The query is cut at the first ? and kept raw, without unescaping.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, text that does not start with / is opaque and parsing stops there; e.g. s:x@y
  // gives Opaque x@y.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return {};
    }
    // "a:b/c" without a scheme would be misread later; refuse it like a bad scheme.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return Error::New("first path segment in URL cannot contain colon");
  }

  // An authority follows //, except that a scheme-less ///x is read as a path. The authority ends
  // at the next / or takes all the rest, which leaves an empty path.
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view after = rest.substr(2);
    std::size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
    if (Error e = parseAuthority(authority, u, strictZone)) return e;
  }
  auto path = unescape(rest, Enc::Path);
  if (!path.ok()) return path.error();
  u.Path = *path;
  return {};
}

}  // namespace

// Drops the brackets of an IPv6 host. Otherwise a trailing :digits is cut, so h:80 gives h and
// [::1]:80 gives ::1.
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    std::size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

// Only digits after the last colon (or after ]) count as a port. [::1] with no port, and h:x, give
// an empty text.
std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return ValidOptionalPort(h) && !h.empty() ? std::string(h.substr(1)) : "";
  }
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  return ParseURL(raw, URLOptions{});
}

Result<URL> ParseURL(std::string_view raw, const URLOptions& opts) {
  URL u;
  // The fragment is cut at the first # before anything else, so a ? or @ inside it is never
  // parsed.
  std::size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  // Unless BareErrors is set, each failure gets the prefix parse and the quoted input.
  auto fail = [&](const Error& e) { return opts.BareErrors ? e : Errorf("parse %q: %s", raw, e.Message()); };
  if (Error e = parseInto(main, u, opts.StrictZone)) return fail(e);
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Enc::Fragment);
    if (!frag.ok()) return fail(frag.error());
    u.Fragment = *frag;
  }
  return u;
}

// Splits pairs on &. Empty pairs, pairs containing ;, and pairs whose key or value fails to
// unescape are skipped without an error. A key without = gets an empty value, and duplicates are
// kept in order.
Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) continue;
    q.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

// The first match wins. A missing key and an empty value both give an empty text; Has tells them
// apart.
std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return "";
}

bool Query::Has(std::string_view key) const {
  for (const auto& p : pairs_)
    if (p.first == key) return true;
  return false;
}

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Enc::QueryComponent);
}
Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, Enc::PathSegment);
}
std::string QueryEscape(std::string_view s) {
  return escape(s, Enc::QueryComponent);
}
std::string PathEscape(std::string_view s) {
  return escape(s, Enc::PathSegment);
}

// Splits at the last colon. A bracketed host must be followed directly by :port, so [::1]:80 gives
// ::1 and 80, while an unbracketed host with another colon, as in a:b:1, fails. No [ may follow
// the opening one, and no ] may follow the closing one.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", hp, why); };
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon)
      return fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

// Any colon in the host means an IPv6 literal, which needs brackets: ::1 and 80 give [::1]:80.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

}  // namespace dorv::base
