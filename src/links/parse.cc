// The share-link readers. URLs, percent escapes, query pairs and host:port are read
// with base/url.h; a link's host, IPv6 zone included, may escape only non-ASCII bytes
// and "%" itself, and a failure is the bare reason behind the link's own prefix.
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "links/links.h"
#include "links/parse_internal.h"

namespace dorv::links {

using base::Error;
using base::Errorf;
using base::Json;
using namespace internal;  // the pieces below, shared with the subscription decoder

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A decimal port from 1 to 65535.
bool portNumber(std::string_view s, int& port) {
  long long v = 0;
  if (!base::ParseInt(s, v) || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// "1" or any case of "true", as apps write their on/off flags.
bool isTrue(std::string_view s) {
  return s == "1" || base::EqualFold(s, "true");
}

// Query pairs; "&amp;" between them (a link copied out of a web page) reads as "&".
Query queryOf(std::string_view raw) {
  if (raw.find("&amp;") == std::string_view::npos) return Query::Parse(raw);
  std::string plain;
  plain.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    plain += raw[i];
    if (raw.compare(i, 5, "&amp;") == 0) i += 4;
  }
  return Query::Parse(plain);
}

// The first name of a host list ("a.example,b.example"); a single name as it is.
std::string firstHost(std::string_view h) {
  auto comma = h.find(',');
  if (comma == std::string_view::npos) return std::string(h);
  return std::string(base::TrimView(h.substr(0, comma)));
}

// The Host value of a JSON object of request headers, read as a stream: nothing
// nested is built, however deep.
struct HeadersSax {
  int depth = 0;
  bool atHost = false;
  std::optional<std::string> host;
  bool value() {
    atHost = false;
    return depth > 0;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string& s) {
    if (depth == 1 && atHost && !host) host = std::move(s);
    return value();
  }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    atHost = false;
    ++depth;
    return true;
  }
  bool key(std::string& k) {
    atHost = depth == 1 && base::EqualFold(k, "host");
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    atHost = false;
    ++depth;
    return depth > 1;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// An "obfsParam" may hold the request headers as JSON ({"Host":"cdn.example"}); its
// Host value is the host. Anything else is taken as written.
std::string obfsHost(std::string obfs) {
  if (base::TrimView(obfs).substr(0, 1) != "{") return obfs;
  HeadersSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(obfs, &sax);
  } catch (const std::exception&) {
  }
  return ok && sax.host ? std::move(*sax.host) : obfs;
}

// "host:port" or "[ipv6]:port" of a server.
Error serverAddress(std::string_view addr, std::string& host, int& port) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return hp.error();
  if (hp->first.empty()) return Error::New("missing host");
  if (!portNumber(hp->second, port)) return Errorf("invalid port %q", hp->second);
  host = std::move(hp->first);
  return Error();
}

// The address at the end of a base64 body may be followed by a query of its own
// ("host:port?prefix=..."), not ours to read, with one optional "/" before it.
std::string_view withoutQuery(std::string_view addr) {
  addr = addr.substr(0, addr.find('?'));
  if (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  return addr;
}

// Text that holds no "{" can be no JSON object; with an "@" it is the Shadowrocket
// credentials form.
bool credentialsForm(std::string_view decoded) {
  return decoded.find('{') == std::string_view::npos && decoded.find('@') != std::string_view::npos;
}

// ---- readers ----

struct Common {
  base::URL url;
  std::string name;
  std::string host;
  int port = 0;
  Query query;
};

// Name after "#", the rest read as a URL; host and port checked later by the caller.
base::Result<Common> readCommon(std::string_view link) {
  Common c;
  auto hash = link.find('#');
  if (hash != std::string_view::npos) {
    c.name = decodeFragment(link.substr(hash + 1));
    link = link.substr(0, hash);
  }
  auto u = base::ParseURL(link, base::URLOptions{.BareErrors = true, .StrictZone = true});
  if (!u) return u.error();
  c.url = std::move(*u);
  c.query = queryOf(c.url.RawQuery);
  return c;
}

base::Result<Profile> readBase64Form(config::Proto proto, std::string_view rest);

base::Result<Profile> readVLESS(std::string_view link) {
  std::string_view rest = link.substr(8);
  if (std::string_view auth = rest.substr(0, rest.find_first_of("?#")); auth.find('@') == std::string_view::npos) {
    // No user part: the base64 form, or else a link without a uuid.
    auto raw = decodeBase64(auth);
    if (raw && credentialsForm(*raw)) return readBase64Form(config::Proto::VLESS, rest);
  }
  auto c = readCommon(link);
  if (!c) return Errorf("vless: %w", c.error());
  if (!c->url.HasUser || c->url.Username.empty()) return Error::New("vless: missing uuid");
  if (Error e = hostPort(c->url, c->host, c->port)) return Errorf("vless: %w", e);
  Profile p;
  p.Proto = config::Proto::VLESS;
  p.Name = std::move(c->name);
  p.Address = std::move(c->host);
  p.Port = c->port;
  p.UUID = std::move(c->url.Username);
  std::string enc = c->query.Get("encryption");
  p.Encryption = enc.empty() ? "none" : enc;
  p.Flow = c->query.Get("flow");
  applyTransport(p, c->query);
  return p;
}

base::Result<Profile> readTrojan(std::string_view link) {
  auto c = readCommon(link);
  if (!c) return Errorf("trojan: %w", c.error());
  if (!c->url.HasUser || c->url.Username.empty()) return Error::New("trojan: missing password");
  if (Error e = hostPort(c->url, c->host, c->port, 443)) return Errorf("trojan: %w", e);
  Profile p;
  p.Proto = config::Proto::Trojan;
  p.Name = std::move(c->name);
  p.Address = std::move(c->host);
  p.Port = c->port;
  p.Password = std::move(c->url.Username);
  if (c->url.HasPassword && !c->url.Password.empty()) p.Password += ":" + c->url.Password;
  // A "ws" flag with "wspath" is another way of writing type=ws and path.
  const Query* q = &c->query;
  Query ws;
  if (q->Get("type").empty() && isTrue(q->Get("ws"))) {
    ws = queryOf(c->url.RawQuery + "&type=ws&path=" + base::QueryEscape(q->Get("wspath")));
    q = &ws;
  }
  applyTransport(p, *q);
  // TLS unless the link says otherwise; "security=none" turns it off.
  if (c->query.Get("security").empty()) p.Security = "tls";
  return p;
}

base::Result<Profile> readVMessURL(std::string_view link) {
  auto c = readCommon(link);
  if (!c) return Errorf("vmess: %w", c.error());
  if (Error e = hostPort(c->url, c->host, c->port)) return Errorf("vmess: %w", e);
  Profile p;
  p.Proto = config::Proto::VMess;
  p.Name = std::move(c->name);
  p.Address = std::move(c->host);
  p.Port = c->port;
  if (c->url.HasUser) p.UUID = std::move(c->url.Username);
  std::string enc = c->query.Get("encryption");
  p.Encryption = enc.empty() ? "auto" : enc;
  applyTransport(p, c->query);
  return p;
}

// The keys of the JSON form that are read; all others are skipped unread.
enum VKey {
  kPs,
  kAdd,
  kPort,
  kId,
  kAid,
  kScy,
  kNet,
  kType,
  kHost,
  kPath,
  kTls,
  kSni,
  kAlpn,
  kFp,
  kAllowInsecure,
  kInsecure,
  kSeed,
  kKeys
};

int vmessKey(std::string_view k) {
  static constexpr std::array<std::string_view, kKeys> names = {
      "ps",   "add", "port", "id",   "aid", "scy",           "net",      "type", "host",
      "path", "tls", "sni",  "alpn", "fp",  "allowInsecure", "insecure", "seed"};
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == k) return static_cast<int>(i);
  return -1;
}

// Streams the JSON object and keeps only the top-level values of the known keys.
// Nested values are never built (only their kind is noted), so a deeply nested or
// very wide document costs no more memory than its nesting bits.
struct VMessSax {
  std::array<Json, kKeys> vals;  // null: absent
  int depth = 0;
  int cur = -1;
  std::string err;

  bool topScalar(const char* kind) {
    err = base::Sprintf("expected a JSON object, got %s", kind);
    return false;
  }
  bool put(Json v) {
    if (depth == 1 && cur >= 0) vals[static_cast<size_t>(cur)] = std::move(v);
    return true;
  }
  bool null() { return depth == 0 ? true : put(nullptr); }
  bool boolean(bool b) { return depth == 0 ? topScalar("bool") : put(b); }
  bool number_integer(Json::number_integer_t v) { return depth == 0 ? topScalar("number") : put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return depth == 0 ? topScalar("number") : put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return depth == 0 ? topScalar("number") : put(v); }
  bool string(std::string& s) { return depth == 0 ? topScalar("string") : put(std::move(s)); }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth == 1 && cur >= 0) vals[static_cast<size_t>(cur)] = Json::object();
    ++depth;
    return true;
  }
  bool key(std::string& k) {
    if (depth == 1) cur = vmessKey(k);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0) return topScalar("array");
    if (depth == 1 && cur >= 0) vals[static_cast<size_t>(cur)] = Json::array();
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...; last read: '...'": the
    // last-read part can repeat a long stretch of the input, so it is left out.
    if (auto p = what.find("] "); p != std::string::npos && what[0] == '[') what.erase(0, p + 2);
    if (auto p = what.find("; last read:"); p != std::string::npos) what.erase(p);
    err = what;
    return false;
  }
};

// Text values: strings as they are, numbers in their plain form, anything else "".
std::string textOf(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_number()) return v.dump();
  return "";
}

// On/off values as apps write them in JSON: true, 1, "1" or "true".
bool jsonTrue(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v == 1;
  return v.is_string() && isTrue(v.get_ref<const std::string&>());
}

base::Result<Profile> readVMessJSON(std::string&& raw) {
  // Invalid UTF-8 inside a text becomes U+FFFD instead of failing the whole link.
  std::string text = base::ValidUTF8(raw) ? std::move(raw) : base::ToValidUTF8(raw);
  VMessSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    sax.err = e.what();
  }
  if (!ok) return Errorf("vmess: %s", sax.err.empty() ? std::string("invalid JSON") : sax.err);

  auto& v = sax.vals;
  Profile p;
  p.Proto = config::Proto::VMess;
  p.Name = textOf(v[kPs]);
  p.Address = textOf(v[kAdd]);
  auto port = anyToInt(v[kPort]);
  if (!port) return Errorf("vmess: port: %w", port.error());
  p.Port = *port;
  p.UUID = textOf(v[kId]);
  auto aid = anyToInt(v[kAid]);
  p.AlterID = aid ? *aid : 0;
  p.Encryption = textOf(v[kScy]);
  if (p.Encryption.empty()) p.Encryption = "auto";
  std::string net = textOf(v[kNet]);
  p.Network = normalizeNetwork(net.empty() ? "tcp" : net);
  p.HeaderType = textOf(v[kType]);
  p.Host = textOf(v[kHost]);
  p.Path = textOf(v[kPath]);
  std::string tls = textOf(v[kTls]);
  p.Security = base::EqualFold(tls, "tls") ? "tls" : base::EqualFold(tls, "reality") ? "reality" : "none";
  p.SNI = textOf(v[kSni]);
  if (p.SNI.empty()) p.SNI = firstHost(p.Host);
  p.ALPN = textOf(v[kAlpn]);
  p.Fingerprint = textOf(v[kFp]);
  if (jsonTrue(v[kAllowInsecure]) || jsonTrue(v[kInsecure])) p.AllowInsecure = true;
  p.Seed = textOf(v[kSeed]);
  if (p.Network == "grpc") p.ServiceName = p.Path;
  if (p.Network == "kcp" && p.Seed.empty()) p.Seed = p.Path;  // where apps keep the mKCP seed
  return p;
}

// The Shadowrocket layout: base64 of "cipher:uuid@host:port" in place of the user
// and host, its settings in a query of its own ("remarks", "obfs", "obfsParam",
// "path", "tls", "peer", "alterId", ...), which is read in the terms of the usual
// query keys.
base::Result<Profile> readRocket(config::Proto proto, std::string_view decoded, std::string_view rawQuery,
                                 std::string_view fragment) {
  const char* prefix = proto == config::Proto::VLESS ? "vless: " : "vmess: ";
  decoded = base::TrimView(decoded);
  auto at = decoded.rfind('@');
  std::string_view creds = decoded.substr(0, at), cipher;
  if (auto colon = creds.find(':'); colon != std::string_view::npos) {
    cipher = creds.substr(0, colon);
    creds = creds.substr(colon + 1);
  }
  Profile p;
  p.Proto = proto;
  if (Error e = serverAddress(withoutQuery(decoded.substr(at + 1)), p.Address, p.Port))
    return Errorf("%s%w", prefix, e);
  p.UUID = creds;

  Query q = queryOf(rawQuery);
  std::string extra;
  std::string obfs = base::ToLower(q.Get("obfs"));
  if (obfs == "websocket" || obfs == "ws")
    extra += "&type=ws";
  else if (obfs == "http")  // HTTP header disguise on plain TCP
    extra += "&type=tcp&headerType=http";
  else if (obfs == "grpc" || obfs == "h2")
    extra += "&type=" + obfs;
  if (isTrue(q.Get("tls"))) extra += "&security=tls";
  if (!extra.empty()) q = queryOf(std::string(rawQuery) + extra);  // only where the link has no key of its own

  if (proto == config::Proto::VLESS) {
    if (p.UUID.empty()) return Error::New("vless: missing uuid");
    std::string enc = q.Get("encryption");
    p.Encryption = enc.empty() ? "none" : enc;
    p.Flow = q.Get("flow");
  } else {
    p.Encryption = cipher.empty() ? "auto" : std::string(cipher);
    long long aid = 0;
    if (base::ParseInt(q.Get("alterId"), aid) && aid >= 0 && aid <= 65535) p.AlterID = static_cast<int>(aid);
  }
  applyTransport(p, q);
  p.Name = decodeFragment(fragment);
  if (p.Name.empty()) p.Name = q.Get("remarks");
  return p;
}

// What follows "vmess://" or "vless://" when it is not a URL with a user part: base64
// of the JSON object (vmess only) or of the Shadowrocket credentials, then an
// optional query and "#name".
base::Result<Profile> readBase64Form(config::Proto proto, std::string_view rest) {
  std::string_view fragment, rawQuery;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto raw = decodeBase64(rest);
  if (!raw) return Errorf("vmess: %w", raw.error());
  if (proto == config::Proto::VLESS || credentialsForm(*raw)) return readRocket(proto, *raw, rawQuery, fragment);
  auto p = readVMessJSON(std::move(*raw));
  if (p && p->Name.empty()) p->Name = decodeFragment(fragment);
  return p;
}

base::Result<Profile> readVMess(std::string_view link) {
  std::string_view rest = link.substr(8);
  if (rest.find('@') == std::string_view::npos) return readBase64Form(config::Proto::VMess, rest);
  auto url = readVMessURL(link);
  if (url || rest.substr(0, rest.find_first_of("?#")).find('@') != std::string_view::npos) return url;
  // The "@" is only in the query or the name: the base64 forms, else the URL's error.
  if (auto p = readBase64Form(config::Proto::VMess, rest)) return p;
  return url;
}

base::Result<Profile> readShadowsocks(std::string_view link) {
  std::string_view rest = link.substr(5);
  Profile p;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.Name = decodeFragment(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The transport settings of the query are read as for the other links; plugin
  // parameters are not.
  std::string_view rawQuery;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // "host:port/?plugin=..." and "host:port/#name" are common: one slash before the
  // query or name is accepted.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string creds, addr;
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) {
    auto body = decodeBase64(rest);
    if (!body) return Errorf("ss: %w", body.error());
    auto at2 = body->rfind('@');
    if (at2 == std::string::npos) return Error::New("ss: malformed link");
    creds = body->substr(0, at2);
    addr = withoutQuery(std::string_view(*body).substr(at2 + 1));
  } else {
    std::string_view raw = rest.substr(0, at);
    addr = rest.substr(at + 1);
    if (auto b = decodeBase64(raw)) {
      creds = std::move(*b);
    } else if (auto q = base::QueryUnescape(raw)) {
      creds = std::move(*q);
      // Base64 with its padding percent-encoded ("...%3D").
      if (creds.find(':') == std::string::npos)
        if (auto u = base::PathUnescape(raw))
          if (auto b2 = decodeBase64(*u)) creds = std::move(*b2);
    } else {
      creds = raw;
    }
  }
  auto colon = creds.find(':');
  if (colon == std::string::npos) return Error::New("ss: malformed credentials");
  p.Method = creds.substr(0, colon);
  p.Password = creds.substr(colon + 1);

  if (Error e = serverAddress(addr, p.Address, p.Port)) return Errorf("ss: %w", e);
  p.Proto = config::Proto::Shadowsocks;
  applyTransport(p, queryOf(rawQuery));
  return p;
}

}  // namespace

// ---- exported pieces ----

const Error& ErrUnsupportedScheme() {
  static const Error e = Error::New("unsupported share link scheme");
  return e;
}

namespace internal {

Error hostPort(const base::URL& u, std::string& host, int& port, int defaultPort) {
  std::string_view h = u.Host, p;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && base::ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos && !base::IPAddr::Parse(h)) {
    // "host:123:443": a second port, not an IPv6 address written without brackets.
    return Errorf("address %s: too many colons in address", u.Host);
  }
  if (h.empty()) return Error::New("missing host");
  if (p.empty() && defaultPort > 0) {
    port = defaultPort;
    host = h;
    return Error();
  }
  if (p.empty()) return Error::New("missing port");
  if (!portNumber(p, port)) return Errorf("invalid port %q", p);
  host = h;
  return Error();
}

std::string normalizeNetwork(std::string_view s) {
  std::string t = base::ToLower(base::TrimView(s));
  if (t.empty() || t == "tcp" || t == "raw") return "tcp";
  if (t == "ws" || t == "websocket") return "ws";
  if (t == "h2" || t == "http") return "h2";
  if (t == "grpc" || t == "gun") return "grpc";
  if (t == "kcp" || t == "mkcp") return "kcp";
  if (t == "quic") return "quic";
  if (t == "xhttp" || t == "splithttp") return "xhttp";
  if (t == "httpupgrade") return "httpupgrade";
  return base::ToLower(s);
}

std::string decodeFragment(std::string_view s) {
  if (s.empty()) return "";
  auto d = base::PathUnescape(s);
  if (!d || !base::ValidUTF8(*d)) return std::string(s);
  return std::move(*d);
}

base::Result<std::string> decodeBase64(std::string_view s) {
  std::string_view t = base::TrimView(s);
  std::string clean;
  if (t.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(t.size());
    for (char c : t)
      if (c != '\r' && c != '\n') clean += c;
    t = clean;
  }
  for (base::B64 kind : {base::B64::Std, base::B64::RawStd, base::B64::URL, base::B64::RawURL})
    if (auto d = base::Base64DecodeLenient(t, kind)) return std::move(*d);
  // The last decoder's complaint: the first byte outside the URL-safe alphabet, or
  // the last byte when the length or the final bits are wrong.
  size_t bad = t.empty() ? 0 : t.size() - 1;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (!(isAlnum(c) || c == '-' || c == '_')) {
      bad = i;
      break;
    }
  }
  return Errorf("base64: illegal base64 data at input byte %d", bad);
}

base::Result<int> anyToInt(const Json& v) {
  constexpr long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 0;
    case Json::value_t::number_integer: {
      long long n = v.get<long long>();
      if (n < lo || n > hi) return Errorf("number %s out of range", v.dump());
      return static_cast<int>(n);
    }
    case Json::value_t::number_unsigned: {
      auto n = v.get<unsigned long long>();
      if (n > static_cast<unsigned long long>(hi)) return Errorf("number %s out of range", v.dump());
      return static_cast<int>(n);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
        return Errorf("number %s out of range", v.dump());
      return static_cast<int>(d);
    }
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty()) return 0;
      long long n = 0;
      if (!base::ParseInt(s, n)) {
        bool digits = !s.empty();
        for (size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0; i < s.size(); ++i)
          if (s[i] < '0' || s[i] > '9') digits = false;
        if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) digits = false;
        return Errorf(digits ? "parsing %q: value out of range" : "parsing %q: invalid syntax", s);
      }
      if (n < lo || n > hi) return Errorf("parsing %q: value out of range", s);
      return static_cast<int>(n);
    }
    case Json::value_t::boolean:
      return Errorf("unexpected numeric type %s", "bool");
    case Json::value_t::array:
      return Errorf("unexpected numeric type %s", "array");
    case Json::value_t::object:
      return Errorf("unexpected numeric type %s", "object");
    case Json::value_t::binary:
      return Errorf("unexpected numeric type %s", "binary");
  }
  return 0;
}

void applyTransport(Profile& p, const Query& q) {
  std::string net = q.Get("type");
  p.Network = normalizeNetwork(net.empty() ? "tcp" : net);
  std::string sec = q.Get("security");
  p.Security = sec.empty() ? "none" : sec;
  std::string sni = q.Get("sni");
  if (sni.empty()) sni = q.Get("peer");
  p.SNI = sni;
  p.ALPN = q.Get("alpn");
  p.Fingerprint = q.Get("fp");
  p.PublicKey = q.Get("pbk");
  p.ShortID = q.Get("sid");
  p.SpiderX = q.Get("spx");
  p.Path = q.Get("path");
  std::string host = q.Get("host");
  if (host.empty()) host = obfsHost(q.Get("obfsParam"));
  p.Host = std::move(host);
  p.ServiceName = q.Get("serviceName");
  p.HeaderType = q.Get("headerType");
  p.Seed = q.Get("seed");
  p.QUICSec = q.Get("quicSecurity");
  p.QUICKey = q.Get("key");
  std::string ins = q.Get("allowInsecure");
  if (ins == "1" || base::EqualFold(ins, "true")) p.AllowInsecure = true;

  if (p.SNI.empty()) p.SNI = firstHost(p.Host);
  if (p.Network == "grpc") {
    if (p.ServiceName.empty() && !p.Path.empty()) p.ServiceName = p.Path[0] == '/' ? p.Path.substr(1) : p.Path;
    if (p.HeaderType.empty() && base::EqualFold(q.Get("mode"), "multi")) p.HeaderType = "multi";
  }
}

}  // namespace internal

// ---- entry points ----

base::Result<Profile> Parse(std::string_view link) {
  link = base::TrimView(link);
  if (link.empty()) return Error::New("empty link");
  base::Result<Profile> r = base::HasPrefix(link, "vless://")    ? readVLESS(link)
                            : base::HasPrefix(link, "vmess://")  ? readVMess(link)
                            : base::HasPrefix(link, "trojan://") ? readTrojan(link)
                            : base::HasPrefix(link, "ss://")     ? readShadowsocks(link)
                                                                 : Errorf("%w: %.16s", ErrUnsupportedScheme(), link);
  // Names come from whoever wrote the link: a control character ("%01" in the
  // fragment is enough) would be refused by the configuration stores, so it
  // becomes a space.
  if (r)
    for (std::string* text : {&r->Name, &r->Remark})
      for (char& c : *text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return r;
}

void ForEachLinkLine(std::string_view text, const std::function<void(std::string_view)>& each) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimView(line);
    if (!line.empty() && !base::HasPrefix(line, "#") && !base::HasPrefix(line, "//")) each(line);
    start = nl + 1;
  }
}

void ParseEach(std::string_view text, const std::function<void(base::Result<Profile>&&)>& each) {
  ForEachLinkLine(text, [&](std::string_view line) { each(Parse(line)); });
}

ParsedLinks ParseMany(std::string_view text) {
  ParsedLinks out;
  ParseEach(text, [&](base::Result<Profile>&& r) {
    if (r)
      out.profiles.push_back(std::move(*r));
    else
      out.errors.push_back(r.error());
  });
  return out;
}

}  // namespace dorv::links
