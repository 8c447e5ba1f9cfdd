// Checks of what the user entered: each record check stops at its first problem;
// the document check collects every problem it finds.
#include "config/validate.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "config/model.h"

namespace dorv::config {

using base::Error;
using base::Errorf;

namespace {

// Linear search with exact, case-sensitive comparison: "TLS" or " tls" is not in kSecurities, so
// callers trim first where spaces are allowed. The size is a template parameter so that any
// std::array of string_view works, including DNSTransports from validate.h.
template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Contains "", so a profile that leaves the network unset passes the check at the network step.
constexpr std::array<std::string_view, 12> kNetworks = {"",     "tcp",  "kcp",  "mkcp",  "ws",        "h2",
                                                        "http", "grpc", "quic", "xhttp", "splithttp", "httpupgrade"};
// Both "" and "none" pass; "reality" also needs a public key, and automatic pin acceptance needs
// exactly "tls".
constexpr std::array<std::string_view, 4> kSecurities = {"", "none", "tls", "reality"};
// The text before the first ":" of a domain entry has to be one of these, compared exactly.
constexpr std::array<std::string_view, 6> kDomainPrefixes = {"domain", "full", "keyword", "regexp", "geosite", "ext"};
constexpr std::array<std::string_view, 4> kProtocols = {"http", "tls", "quic", "bittorrent"};
// Both orders of the pair pass, but only without spaces: "tcp, udp" is rejected.
constexpr std::array<std::string_view, 5> kRuleNetworks = {"", "tcp", "udp", "tcp,udp", "udp,tcp"};

// An id of only blanks counts as missing, so Data::Check reports such a record and skips its other
// checks.
bool emptyID(const std::string& id) {
  return base::TrimView(id).empty();
}

// The cast to unsigned char keeps bytes of 0x80 and above, such as UTF-8, from reading as negative
// and counting as control characters. Tab and newline do count.
bool hasControl(std::string_view v) {
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Every stored text of a record is checked for control characters: they mean
// nothing in a name, an address or a key, and the uci program refuses them, so a
// single one (an imported "%01" is enough) would make every later save fail.
template <class R>
Error controlCharacters(const R& r) {
  // Each field is encoded through the record's JSON table. Only string values are looked at, and
  // arrays are checked element by element, so numbers, booleans and objects pass. The first
  // offending field in table order is reported, with its text quoted.
  for (const auto& f : R::Table().Fields()) {
    base::Json v = f.encode(r);
    auto check = [&](const base::Json& t) -> Error {
      if (t.is_string() && hasControl(t.template get_ref<const std::string&>()))
        return Errorf("%s %q holds a control character, which cannot be stored; remove it", f.key,
                      t.template get_ref<const std::string&>());
      return {};
    };
    if (v.is_array()) {
      for (const auto& t : v)
        if (Error e = check(t)) return e;
    } else if (Error e = check(v)) {
      return e;
    }
  }
  return {};
}

}  // namespace

Error CheckDNS(std::string_view dns) {
  std::string_view v = base::TrimView(dns);
  if (v.empty() || v == "system" || v == "localhost") return {};
  if (std::size_t sep = v.find("://"); sep != std::string_view::npos) {
    std::string_view transport = v.substr(0, sep);
    if (!oneOf(transport, DNSTransports)) {
      // Copied into strings only so base::Join can list them, in the order DNSTransports gives.
      std::vector<std::string> names(DNSTransports.begin(), DNSTransports.end());
      return Errorf("%q is not a DNS transport this core speaks; use one of %s", transport, base::Join(names, ", "));
    }
    std::string_view rest = v.substr(sep + 3);
    if (base::TrimView(rest.substr(0, rest.find('/'))).empty()) return Errorf("%q names a transport but no server", v);
    return {};
  }
  if (v.find_first_of(" \t/?#") != std::string_view::npos) return Errorf("%q is not a DNS server address", v);
  return {};
}

// Stops at the first problem, in this order: address, port, the credential the protocol needs,
// network, security, the reality key, automatic pin acceptance, then control characters. A
// protocol outside the four listed is refused before the network is looked at.
Error Profile::Validate() const {
  if (Address.empty()) return Error::New("address is empty");
  if (Port < 1 || Port > 65535) return Errorf("invalid port %d", Port);
  if (Proto == Proto::VLESS) {
    if (UUID.empty()) return Error::New("vless profile needs a uuid");
  } else if (Proto == Proto::VMess) {
    if (UUID.empty()) return Error::New("vmess profile needs a uuid");
  } else if (Proto == Proto::Trojan) {
    if (Password.empty()) return Error::New("trojan profile needs a password");
  } else if (Proto == Proto::Shadowsocks) {
    if (Password.empty()) return Error::New("shadowsocks profile needs a password");
    if (Method.empty()) return Error::New("shadowsocks profile needs a method");
  } else {
    return Errorf("unsupported protocol %q", Proto.str());
  }
  if (!oneOf(Network, kNetworks)) return Errorf("unsupported network %q", Network);
  if (!oneOf(Security, kSecurities)) return Errorf("unsupported security %q", Security);
  if (Security == "reality" && PublicKey.empty()) return Error::New("reality needs a public key");
  // Automatic acceptance of a changed certificate is allowed only for tls, and only when
  // VerifiableName gives an empty name.
  if (PinAuto) {
    if (Security != "tls") return Error::New("accepting a changed certificate automatically only applies to tls");
    if (std::string name = VerifiableName(); !name.empty())
      return Errorf(
          "this profile verifies %s, so a changed certificate can be checked properly and does not need to be "
          "accepted blindly. Clear the pin instead and let the certificate be verified the ordinary way",
          name);
  }
  return controlCharacters(*this);
}

namespace {

// A header name is an HTTP token: letters, digits and a few marks, nothing else.
bool headerToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Header values are not quoted in messages: they may carry a provider's token.
Error Subscription::Validate() const {
  // The range is inclusive on both ends, and 0 is the manual-only setting, so only negative values
  // or values above kMaxRefreshHours fail.
  if (RefreshHours < 0 || RefreshHours > kMaxRefreshHours)
    return Errorf("refresh_hours is %d; give a number of hours from 1 to %d, or 0 to refresh only by hand",
                  RefreshHours, kMaxRefreshHours);
  if (hasControl(UserAgent)) return Error::New("user_agent holds a control character, which cannot be sent; remove it");
  for (const auto& h : Headers) {
    std::string name, value;
    // The error text leaves out the header value on purpose. The name is printed unquoted in the
    // control-character message only after it has passed headerToken.
    if (!splitHeader(h, name, value) || !headerToken(name))
      return Error::New(
          "every header has to read Name: value, with a name of letters, digits and - only (the value is not shown "
          "here, as it may hold a token)");
    if (hasControl(value)) return Errorf("header %s holds a control character, which cannot be sent; remove it", name);
  }
  return controlCharacters(*this);
}

// Only a non-empty member list is required here. Whether the members exist as servers is checked
// by Data::Check, which sees the whole document.
Error Group::Validate() const {
  if (Members.empty()) return Error::New("group has no members");
  if (!Strategy.Valid()) return Errorf("unknown strategy %q", Strategy.str());
  if (Error e = ValidateProbeURL()) return e;
  return controlCharacters(*this);
}

Error Group::ValidateProbeURL() const {
  if (ProbeURL.empty()) return {};
  auto u = base::ParseURL(ProbeURL);
  if (!u.ok()) return Errorf("health check address %q is not a URL: %w", ProbeURL, u.error());
  std::string scheme = base::ToLower(u->Scheme);
  if (scheme != "http" && scheme != "https")
    return Errorf("health check address %q has to start with http:// or https://", ProbeURL);
  // A port alone ("https://:443/") names no host either.
  if (u->Hostname().empty()) return Errorf("health check address %q names no host", ProbeURL);
  return {};
}

// The entry is trimmed first. Anything with "://", "/" or a space is refused outright. Text before
// the first ":" must be a known prefix: "geosite:cn" passes, "full:" has no value, and
// "example.com:443" fails with prefix "example.com". An IPv6 address such as "::1" fails here with
// the empty prefix. A bare IPv4 address is sent to the addresses field.
Error validateDomainMatcher(std::string_view entry) {
  std::string_view e = base::TrimView(entry);
  if (e.empty()) return Error::New("empty domain entry");
  if (e.find("://") != std::string_view::npos || e.find_first_of("/ ") != std::string_view::npos)
    return Errorf("%q is not a domain; enter just the host name, without a scheme or a path", e);
  if (std::size_t colon = e.find(':'); colon != std::string_view::npos) {
    std::string_view prefix = e.substr(0, colon);
    if (!oneOf(prefix, kDomainPrefixes))
      return Errorf("unknown domain prefix %q in %q; use domain:, full:, keyword:, regexp: or geosite:", prefix, e);
    if (base::TrimView(e.substr(colon + 1)).empty()) return Errorf("%q has a prefix but no value", e);
    return {};
  }
  if (base::IPAddr::Parse(e)) return Errorf("%q is an address, not a domain; put it in the addresses field instead", e);
  return {};
}

Error validateIPMatcher(std::string_view entry) {
  std::string_view e = base::TrimView(entry);
  if (e.empty()) return Error::New("empty address entry");
  if (base::HasPrefix(e, "geoip:")) {
    if (base::TrimView(e.substr(6)).empty()) return Errorf("%q has no list name", e);
    return {};
  }
  if (e.find('/') != std::string_view::npos) {
    auto n = base::IPNet::Parse(e);
    if (!n.ok()) return Errorf("%q is not a valid network: %w", e, n.error());
    return {};
  }
  if (!base::IPAddr::Parse(e))
    return Errorf("%q is not an address or network; a domain belongs in the domains field", e);
  return {};
}

// The text is trimmed before parsing, but the message quotes it as given.
Error validatePortNumber(std::string_view text) {
  long long n = 0;
  if (!base::ParseInt(base::TrimView(text), n)) return Errorf("%q is not a port number", text);
  if (n < 1 || n > 65535) return Errorf("port %d is out of range", n);
  return {};
}

// An empty spec means no port condition. "80, 443,1000-2000" splits into three pieces, each
// trimmed. "80,,443" has an empty entry, and "2000-1000" runs backwards. Only the first "-"
// splits, so "1-2-3" fails because "2-3" is not a number, and "-5" fails on its empty low end.
Error validatePortSpec(std::string_view spec) {
  std::string_view s = base::TrimView(spec);
  if (s.empty()) return {};
  for (const auto& raw : base::Split(s, ",")) {
    std::string_view piece = base::TrimView(raw);
    if (piece.empty()) return Errorf("empty entry in %q", s);
    std::size_t dash = piece.find('-');
    std::string_view lo = piece.substr(0, dash);
    if (Error e = validatePortNumber(lo)) return e;
    if (dash == std::string_view::npos) continue;
    std::string_view hi = piece.substr(dash + 1);
    if (Error e = validatePortNumber(hi)) return e;
    // Parsed again only to compare the two ends, since validatePortNumber returns just an error;
    // both parses already succeeded above.
    long long a = 0, b = 0;
    base::ParseInt(base::TrimView(lo), a);
    base::ParseInt(base::TrimView(hi), b);
    if (b < a) return Errorf("range %q runs backwards", piece);
  }
  return {};
}

// assetsAvailable says whether the geo data files are installed; without them, any geosite/geoip
// entry is refused. The action is checked before Label is built. Each entry's error is wrapped
// with the rule's label, and the first failure ends the check.
Error Rule::Validate(bool assetsAvailable) const {
  if (!Action.Valid()) return Errorf("unknown action %q; use one of: %s", Action.str(), "direct, proxy, block");
  const std::string label = Label();
  if (!HasMatcher())
    return Errorf("rule %q matches nothing; give it a domain, an address, a client, a port or a protocol", label);
  if (NeedsGeoData() && !assetsAvailable)
    return Errorf(
        "rule %q uses a geosite/geoip list, but the geo data files are not installed; install xray-geodata or use "
        "plain domains and addresses",
        label);
  for (const auto& d : Domains)
    if (Error e = validateDomainMatcher(d)) return Errorf("rule %q: %w", label, e);
  for (const auto& ip : IPs)
    if (Error e = validateIPMatcher(ip)) return Errorf("rule %q: %w", label, e);
  for (const auto& src : Sources)
    if (Error e = validateIPMatcher(src)) return Errorf("rule %q: source: %w", label, e);
  if (Error e = validatePortSpec(Port)) return Errorf("rule %q: port: %w", label, e);
  if (Error e = validatePortSpec(SourcePort)) return Errorf("rule %q: source port: %w", label, e);
  for (const auto& p : Protocols)
    if (!oneOf(p, kProtocols))
      return Errorf("rule %q: unknown protocol %q; use http, tls, quic or bittorrent", label, p);
  // "" passes here too, as does either order of "tcp,udp".
  if (!oneOf(Network, kRuleNetworks))
    return Errorf("rule %q: network must be tcp, udp or tcp,udp, got %q", label, Network);
  if (Error e = controlCharacters(*this)) return Errorf("rule %q: %w", label, e);
  return {};
}

// The address is trimmed and must be a MAC or an IPv4 address; IPv6 is refused. The first message
// names the device by Name, or by ID when Name is empty; the later ones use Label.
Error Device::Validate() const {
  std::string_view addr = base::TrimView(Address);
  if (addr.empty())
    return Errorf(
        "device %q has no address; give its MAC address (like 02:00:5e:10:00:01) or its IPv4 address (like "
        "192.168.1.20)",
        Name.empty() ? ID : Name);
  if (!base::ParseMAC(addr) && !base::IPAddr::ParseV4(addr))
    return Errorf(
        "the device address %q is not a MAC address (like 02:00:5e:10:00:01) or an IPv4 address (like 192.168.1.20)",
        Address);
  if (!Policy.Valid())
    return Errorf("device %q: unknown policy %q; use one of: %s", Label(), Policy.str(), "direct, proxy, default");
  if (Error e = controlCharacters(*this)) return Errorf("device %q: %w", Label(), e);
  return {};
}

namespace {

// The problems of a devices list in order: each device's own, then every address
// or id that an earlier device already has.
std::vector<std::string> deviceProblems(const std::vector<Device>& devices) {
  std::vector<std::string> problems;
  std::map<std::string, std::size_t> addrs;  // canonical address -> number of the first device with it
  std::set<std::string> ids;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    if (Error e = d.Validate()) {
      problems.push_back(e.Message());
      continue;
    }
    std::string_view a = base::TrimView(d.Address);
    std::string key = base::ParseMAC(a).value_or(std::string(a));
    if (auto [it, added] = addrs.emplace(key, i + 1); !added)
      problems.push_back(
          base::Sprintf("devices %d and %d both name %s; a device can have only one policy", it->second, i + 1, key));
    if (!emptyID(d.ID) && !ids.insert(d.ID).second)
      problems.push_back(base::Sprintf("two devices share the id %q", d.ID));
  }
  return problems;
}

}  // namespace

// Returns only the first problem; Data::Check reports them all.
Error CheckDevices(const std::vector<Device>& devices) {
  auto problems = deviceProblems(devices);
  if (problems.empty()) return {};
  return Error::New(problems.front());
}

// Collects every problem rather than stopping, in this order: servers, groups, rules,
// subscriptions, settings, the active selection, then devices.
std::vector<std::string> Data::Check() const {
  std::vector<std::string> problems;

  // Keeps the latest number for each id, so three servers all with id "a" are reported as 1 and 2,
  // then 2 and 3. Invalid servers with an id stay in the map, so groups and the active selection
  // can still find them.
  std::map<std::string, std::size_t> profileIDs;  // id -> number of the latest profile with it
  for (std::size_t i = 0; i < Profiles.size(); ++i) {
    const Profile& p = Profiles[i];
    const std::size_t n = i + 1;
    if (emptyID(p.ID)) {
      problems.push_back(base::Sprintf(
          "server %d (%s) has no id; every server needs one, and it is what groups and the active selection refer to",
          n, p.Label()));
      continue;
    }
    if (auto it = profileIDs.find(p.ID); it != profileIDs.end())
      problems.push_back(base::Sprintf(
          "servers %d and %d share the id %q; ids have to be unique or a group cannot say which one it means",
          it->second, n, p.ID));
    profileIDs[p.ID] = n;
    if (Error e = p.Validate()) problems.push_back(base::Sprintf("server %q: %v", p.Label(), e));
  }

  std::set<std::string> groupIDs;
  for (std::size_t i = 0; i < Groups.size(); ++i) {
    const Group& g = Groups[i];
    const std::string label = g.Label();
    if (emptyID(g.ID)) {
      problems.push_back(base::Sprintf("group %d (%s) has no id", i + 1, label));
      continue;
    }
    if (!groupIDs.insert(g.ID).second) problems.push_back(base::Sprintf("two groups share the id %q", g.ID));
    if (profileIDs.count(g.ID))
      problems.push_back(base::Sprintf(
          "group %q uses the same id as a server; the two share one namespace, because connecting takes an id and "
          "has to know which it was given",
          g.ID));
    if (Error e = g.Validate()) problems.push_back(base::Sprintf("group %q: %v", label, e));
    std::vector<std::string> missing;
    // Missing ids are sorted before they are listed; an id that appears twice in Members is listed
    // twice.
    for (const auto& m : g.Members)
      if (!profileIDs.count(m)) missing.push_back(m);
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      problems.push_back(base::Sprintf("group %q lists %d member(s) that are not in this file: %s", label,
                                       missing.size(), base::Join(missing, ", ")));
    }
  }

  std::set<std::string> ruleIDs;
  for (std::size_t i = 0; i < Rules.size(); ++i) {
    const Rule& r = Rules[i];
    if (emptyID(r.ID)) {
      problems.push_back(base::Sprintf("rule %d has no id", i + 1));
      continue;
    }
    // For rules, only the id, a non-blank action and control characters are checked here;
    // Rule::Validate and its matcher checks are not called.
    if (!ruleIDs.insert(r.ID).second) problems.push_back(base::Sprintf("two rules share the id %q", r.ID));
    if (base::TrimView(r.Action.str()).empty())
      problems.push_back(base::Sprintf("rule %q has no action; it can only be one of direct, proxy or block", r.ID));
    if (Error e = controlCharacters(r)) problems.push_back(base::Sprintf("rule %q: %v", r.Label(), e));
  }

  for (const auto& s : Subscriptions)
    if (Error e = s.Validate())
      problems.push_back(base::Sprintf("subscription %q: %v", s.Name.empty() ? s.ID : s.Name, e));
  if (Error e = controlCharacters(Settings)) problems.push_back(base::Sprintf("settings: %v", e));

  // The active selection is trimmed, and a blank one is not checked. Any other value must be a
  // server id or a group id from the maps built above.
  std::string_view active = base::TrimView(Settings.Active);
  if (!active.empty()) {
    std::string a(active);
    if (!profileIDs.count(a) && !groupIDs.count(a))
      problems.push_back(base::Sprintf(
          "the active selection is %q, which is neither a server nor a group in this file; nothing would connect "
          "after a reboot",
          a));
  }
  for (auto& p : deviceProblems(Settings.Devices)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace dorv::config
