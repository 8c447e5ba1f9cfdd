/*
 * Turns the router's settings, a single profile or a group of member profiles, the user rules, the
 * bypass list and the system resolvers into a core configuration record, and encodes that record
 * as JSON. Build checks its inputs, then fills in the inbounds, the outbounds, the DNS section and
 * the routing. For a group it also adds a balancer over the "proxy-N" outbounds and, for some
 * strategies, an observatory that probes them. The enc overloads walk the record tree through Obj,
 * which writes keys in a fixed order and leaves out empty optional values. ToJSON and Render are
 * the public ways in, and the helpers in namespace internal choose resolvers, DNS targets and
 * reserved ranges.
 */
#include "core/builder.h"

#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "core/builder_internal.h"
#include "core/outbound.h"

namespace dorv::core {

using namespace internal;  // the pieces of Build below

using base::Json;

namespace {

// Writes one record's keys in order; the optional ones only when not empty.
class Obj {
 public:
  // Reserving eight slots covers most records here without reallocating; records with more keys,
  // such as KCP or stream settings, simply grow the vector.
  Obj() { fields_.reserve(8); }
  // Writes the key even when the value is empty, zero or false. Sniffing uses it this way, so
  // "enabled": false still appears.
  Obj& always(const char* k, Json v) {
    put(k, std::move(v));
    return *this;
  }
  Obj& text(const char* k, const std::string& v) {
    if (!v.empty()) put(k, v);
    return *this;
  }
  // A zero is treated as unset, so num can never write a 0. For example, a HeartbeatPeriod of 0
  // leaves heartbeatPeriod out entirely; fields where 0 must appear use always.
  Obj& num(const char* k, long long v) {
    if (v != 0) put(k, v);
    return *this;
  }
  Obj& flag(const char* k, bool v) {
    if (v) put(k, true);
    return *this;
  }
  Obj& list(const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) put(k, v);
    return *this;
  }
  // Only null and an empty object are dropped. An empty array or any other value is still written.
  Obj& free(const char* k, const FreeForm& v) {
    if (!v.is_null() && !(v.is_object() && v.empty())) put(k, Json(v));  // std::map order: bytes
    return *this;
  }
  // An absent optional drops the key. A present but empty record is still written, so a
  // TCPSettings without a header becomes "tcpSettings": {}.
  template <class T>
  Obj& rec(const char* k, const std::optional<T>& v) {
    if (v) put(k, enc(*v));
    return *this;
  }
  // Keys come out in the order they were put. No duplicate check is made, so callers must put each
  // key at most once.
  Json done() {
    Json j = Json::object();
    auto& obj = j.get_ref<Json::object_t&>();
    // Each key is put once, in order: append without the ordered map's search.
    for (auto& [k, v] : fields_)
      static_cast<std::vector<Json::object_t::value_type>&>(obj).emplace_back(k, std::move(v));
    return j;
  }

 private:
  // Only the pointer to the key is stored. Every caller passes a string literal, which outlives
  // the Obj.
  void put(const char* k, Json v) { fields_.emplace_back(k, std::move(v)); }
  std::vector<std::pair<const char*, Json>> fields_;
};

}  // namespace

// The encoders live in this namespace (static) so that Obj::rec finds them by
// argument-dependent lookup.

static Json enc(const Header& h) {
  // The type is always written, and the request only when it holds something.
  return Obj().always("type", h.Type).free("request", h.Request).done();
}

static Json enc(const TLSSettings& t) {
  return Obj()
      .text("serverName", t.ServerName)
      .flag("allowInsecure", t.AllowInsecure)
      .text("fingerprint", t.Fingerprint)
      .list("alpn", t.ALPN)
      .text("pinnedPeerCertSha256", t.PinnedPeerCertSha256)
      .done();
}

static Json enc(const RealitySettings& r) {
  return Obj()
      .text("serverName", r.ServerName)
      .text("fingerprint", r.Fingerprint)
      .always("publicKey", r.PublicKey)
      .text("shortId", r.ShortID)
      .text("spiderX", r.SpiderX)
      .done();
}

static Json enc(const TCPSettings& t) {
  return Obj().rec("header", t.Header).done();
}

// The headers object is added only when the map has entries, so an empty map leaves the key out
// rather than writing {}.
static Json enc(const WSSettings& w) {
  Obj o;
  o.text("path", w.Path).text("host", w.Host);
  if (!w.Headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : w.Headers) h[k] = v;
    o.always("headers", std::move(h));
  }
  return o.num("heartbeatPeriod", w.HeartbeatPeriod).done();
}

static Json enc(const GRPCSettings& g) {
  return Obj().text("serviceName", g.ServiceName).flag("multiMode", g.MultiMode).text("authority", g.Authority).done();
}

static Json enc(const HTTPSettings& h) {
  return Obj().text("path", h.Path).list("host", h.Host).done();
}

static Json enc(const KCPSettings& k) {
  return Obj()
      .num("mtu", k.MTU)
      .num("tti", k.TTI)
      .num("uplinkCapacity", k.UplinkCapacity)
      .num("downlinkCapacity", k.DownlinkCapacity)
      .flag("congestion", k.Congestion)
      .num("readBufferSize", k.ReadBufferSize)
      .num("writeBufferSize", k.WriteBufferSize)
      .rec("header", k.Header)
      .text("seed", k.Seed)
      .done();
}

static Json enc(const QUICSettings& q) {
  return Obj().text("security", q.Security).text("key", q.Key).rec("header", q.Header).done();
}

static Json enc(const XHTTPSettings& x) {
  return Obj().text("path", x.Path).text("host", x.Host).text("mode", x.Mode).done();
}

static Json enc(const HTTPUpgradeSettings& h) {
  return Obj().text("path", h.Path).text("host", h.Host).done();
}

// tcpFastOpen is written whenever it is set, false included. That differs from flag, which cannot
// express an explicit false.
static Json enc(const Sockopt& s) {
  Obj o;
  o.num("mark", s.Mark);
  if (s.TCPFastOpen) o.always("tcpFastOpen", *s.TCPFastOpen);
  return o.text("domainStrategy", s.DomainStrategy).done();
}

// Each transport sub-record appears only when the optional is set, so the caller decides which
// transport sections are present.
static Json enc(const StreamSettings& s) {
  return Obj()
      .text("network", s.Network)
      .text("security", s.Security)
      .rec("tlsSettings", s.TLSSettings)
      .rec("realitySettings", s.RealitySettings)
      .rec("tcpSettings", s.TCPSettings)
      .rec("wsSettings", s.WSSettings)
      .rec("grpcSettings", s.GRPCSettings)
      .rec("httpSettings", s.HTTPSettings)
      .rec("kcpSettings", s.KCPSettings)
      .rec("quicSettings", s.QUICSettings)
      .rec("xhttpSettings", s.XHTTPSettings)
      .rec("httpupgradeSettings", s.HTTPUpgradeSettings)
      .rec("sockopt", s.Sockopt)
      .done();
}

static Json enc(const LogConfig& l) {
  return Obj().always("loglevel", l.LogLevel).text("access", l.Access).text("error", l.Error).done();
}

static Json enc(const APIConfig& a) {
  return Obj().always("tag", a.Tag).always("services", a.Services).done();
}

static Json enc(const SystemPolicy& s) {
  return Obj()
      .always("statsOutboundUplink", s.StatsOutboundUplink)
      .always("statsOutboundDownlink", s.StatsOutboundDownlink)
      .done();
}

static Json enc(const LevelPolicy& l) {
  return Obj().num("connIdle", l.ConnIdle).done();
}

// Levels is written as an object keyed by level name, and only when at least one level exists.
static Json enc(const PolicyConfig& p) {
  Obj o;
  o.rec("system", p.System);
  if (!p.Levels.empty()) {
    Json levels = Json::object();
    for (const auto& [k, v] : p.Levels) levels[k] = enc(v);
    o.always("levels", std::move(levels));
  }
  return o.done();
}

static Json enc(const DNSServer& s) {
  return Obj()
      .always("address", s.Address)
      .num("port", s.Port)
      .list("domains", s.Domains)
      .flag("skipFallback", s.SkipFallback)
      .done();
}

// servers is always written, even when empty. Each entry is either a plain address string or a
// full server record with domains.
static Json enc(const DNSConfig& d) {
  Obj o;
  if (!d.Hosts.empty()) {
    Json hosts = Json::object();
    for (const auto& [k, v] : d.Hosts) hosts[k] = v;
    o.always("hosts", std::move(hosts));
  }
  Json servers = Json::array();
  for (const auto& s : d.Servers) {
    if (auto* text = std::get_if<std::string>(&s))
      servers.push_back(*text);
    else
      servers.push_back(enc(std::get<DNSServer>(s)));
  }
  return o.always("servers", std::move(servers))
      .text("queryStrategy", d.QueryStrategy)
      .flag("disableCache", d.DisableCache)
      .text("tag", d.Tag)
      .done();
}

static Json enc(const Observatory& o) {
  return Obj()
      .always("subjectSelector", o.SubjectSelector)
      .always("probeURL", o.ProbeURL)
      .always("probeInterval", o.ProbeInterval)
      .done();
}

static Json enc(const PingConfig& p) {
  return Obj()
      .always("destination", p.Destination)
      .always("interval", p.Interval)
      .always("timeout", p.Timeout)
      .always("sampling", p.Sampling)
      .done();
}

static Json enc(const BurstObservatory& b) {
  return Obj().always("subjectSelector", b.SubjectSelector).always("pingConfig", enc(b.PingConfig)).done();
}

static Json enc(const Sniffing& s) {
  return Obj().always("enabled", s.Enabled).list("destOverride", s.DestOverride).flag("routeOnly", s.RouteOnly).done();
}

static Json enc(const Inbound& i) {
  return Obj()
      .always("tag", i.Tag)
      .text("listen", i.Listen)
      .always("port", i.Port)
      .always("protocol", i.Protocol)
      .free("settings", i.Settings)
      .rec("streamSettings", i.StreamSettings)
      .rec("sniffing", i.Sniffing)
      .done();
}

static Json enc(const MuxConfig& m) {
  return Obj()
      .always("enabled", m.Enabled)
      .always("concurrency", m.Concurrency)
      .num("xudpConcurrency", m.XUDPConcurrency)
      .text("xudpProxyUDP443", m.XUDPProxyUDP443)
      .done();
}

static Json enc(const Outbound& o) {
  return Obj()
      .always("tag", o.Tag)
      .always("protocol", o.Protocol)
      .free("settings", o.Settings)
      .rec("streamSettings", o.StreamSettings)
      .rec("mux", o.Mux)
      .done();
}

static Json enc(const Rule& r) {
  return Obj()
      .always("type", r.Type)
      .list("inboundTag", r.InboundTag)
      .text("outboundTag", r.OutboundTag)
      .text("balancerTag", r.BalancerTag)
      .list("ip", r.IP)
      .list("domain", r.Domain)
      .list("source", r.Source)
      .text("port", r.Port)
      .text("sourcePort", r.SourcePort)
      .text("network", r.Network)
      .list("protocol", r.Protocol)
      .done();
}

static Json enc(const StrategySettings& s) {
  return Obj().always("expected", s.Expected).done();
}

static Json enc(const BalancerStrategy& s) {
  return Obj().always("type", s.Type).rec("settings", s.Settings).done();
}

static Json enc(const Balancer& b) {
  return Obj()
      .always("tag", b.Tag)
      .always("selector", b.Selector)
      .rec("strategy", b.Strategy)
      .text("fallbackTag", b.FallbackTag)
      .done();
}

static Json enc(const RoutingConfig& r) {
  Obj o;
  o.text("domainStrategy", r.DomainStrategy);
  if (!r.Balancers.empty()) {
    Json b = Json::array();
    for (const auto& x : r.Balancers) b.push_back(enc(x));
    o.always("balancers", std::move(b));
  }
  Json rules = Json::array();
  for (const auto& x : r.Rules) rules.push_back(enc(x));
  return o.always("rules", std::move(rules)).done();
}

// Keys come out as log, api, stats, policy, dns, observatory, burstObservatory, inbounds,
// outbounds, routing. stats is an empty object, written only when Stats is true.
static Json enc(const Config& c) {
  Obj o;
  o.rec("log", c.Log).rec("api", c.API);
  if (c.Stats) o.always("stats", Json::object());
  o.rec("policy", c.Policy)
      .rec("dns", c.DNS)
      .rec("observatory", c.Observatory)
      .rec("burstObservatory", c.BurstObservatory);
  Json in = Json::array(), out = Json::array();
  for (const auto& i : c.Inbounds) in.push_back(enc(i));
  for (const auto& x : c.Outbounds) out.push_back(enc(x));
  return o.always("inbounds", std::move(in)).always("outbounds", std::move(out)).rec("routing", c.Routing).done();
}

namespace {

// Used as the resolver whenever no usable local resolver is known.
const std::string kDefaultDNS = "1.1.1.1";

// Trims each entry and drops those that are blank after trimming.
std::vector<std::string> trimmedNonBlank(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in)
    if (std::string t = base::Trim(e); !t.empty()) out.push_back(std::move(t));
  return out;
}

// Rule domains for the core: plain names become "domain:" matchers.
std::vector<std::string> coreDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) {
    std::string t = base::Trim(d);
    if (t.empty()) continue;
    out.push_back(t.find(':') == std::string::npos ? "domain:" + t : t);
  }
  return out;
}

// Sniffing is needed only if some enabled rule matches on a non-blank domain or protocol. Disabled
// rules never turn it on.
bool sniffingFor(const std::vector<config::Rule>& rules) {
  for (const auto& r : rules) {
    if (!r.Enabled) continue;
    for (const auto& d : r.Domains)
      if (!base::TrimView(d).empty()) return true;
    for (const auto& p : r.Protocols)
      if (!base::TrimView(p).empty()) return true;
  }
  return false;
}

// Returns nothing when no rule needs it, so the inbounds then carry no sniffing key at all.
// RouteOnly simply follows whether DNS handling is on.
std::optional<Sniffing> sniffing(bool needed, bool dnsOn) {
  if (!needed) return std::nullopt;
  return Sniffing{.Enabled = true, .DestOverride = {"http", "tls", "quic"}, .RouteOnly = dnsOn};
}

std::vector<std::string> directList(const std::vector<std::string>& bypass, const std::vector<std::string>& local,
                                    bool geodata) {
  std::vector<std::string> all = reservedRanges();
  if (geodata) all.push_back("geoip:private");
  all.insert(all.end(), bypass.begin(), bypass.end());
  for (const auto& r : local) all.push_back(r + "/32");
  for (auto& e : all)
    if (auto c = base::CanonicalCIDR(base::TrimView(e))) e = *c;
  return base::Dedupe(all);
}

DNSConfig dnsSection(const config::Settings& s, const std::vector<std::string>& local,
                     const std::vector<config::Rule>& rules) {
  DNSConfig d;
  const std::string dns = base::Trim(s.DNS);
  const std::string host = resolverHost(dns);
  const auto* known = host.empty() ? nullptr : knownResolver(host);
  if (known) d.Hosts[host] = *known;

  if (!host.empty() && !known) {
    if (local.empty())
      d.Servers.push_back(DNSServer{.Address = kDefaultDNS, .Domains = {"full:" + host}, .SkipFallback = true});
    for (const auto& r : local)
      d.Servers.push_back(DNSServer{.Address = r, .Domains = {"full:" + host}, .SkipFallback = true});
  }

  // Names that rules send direct are resolved by the local resolvers, so they get
  // the answers the direct path will see.
  std::vector<std::string> directDomains;
  // Only enabled Direct rules that match on destination alone qualify. A rule limited by source or
  // source port is skipped, because a DNS server record here carries only domains.
  for (const auto& r : rules) {
    if (!r.Enabled || r.Action != config::RuleAction::Direct || !r.Sources.empty() ||
        !base::TrimView(r.SourcePort).empty())
      continue;
    auto ds = coreDomains(r.Domains);
    directDomains.insert(directDomains.end(), ds.begin(), ds.end());
  }
  // Each local resolver gets one server entry holding the whole deduplicated list. With no local
  // resolvers these names get no dedicated server.
  directDomains = base::Dedupe(directDomains);
  if (!directDomains.empty())
    for (const auto& r : local) d.Servers.push_back(DNSServer{.Address = r, .Domains = directDomains});

  if (dns.empty() || dns == "system") {
    if (local.empty()) d.Servers.push_back("tcp://" + kDefaultDNS);
    for (const auto& r : local) d.Servers.push_back(r);
  } else if (dns.find("://") == std::string::npos && dns != "localhost") {
    d.Servers.push_back("tcp://" + dns);
  } else {
    d.Servers.push_back(dns);
  }
  // IPv6 answers are asked for only when the settings enable IPv6.
  d.QueryStrategy = s.IPv6 ? "UseIP" : "UseIPv4";
  return d;
}

// Block and Direct map to fixed outbound tags. Otherwise a group sends traffic to the balancer and
// a single profile to "proxy".
Rule userRule(const config::Rule& r, bool group) {
  Rule out;
  out.Type = "field";
  out.Domain = coreDomains(r.Domains);
  out.IP = trimmedNonBlank(r.IPs);
  out.Source = trimmedNonBlank(r.Sources);
  out.Protocol = trimmedNonBlank(r.Protocols);
  out.Port = base::Trim(r.Port);
  out.SourcePort = base::Trim(r.SourcePort);
  out.Network = base::Trim(r.Network);
  if (r.Action == config::RuleAction::Block)
    out.OutboundTag = "block";
  else if (r.Action == config::RuleAction::Direct)
    out.OutboundTag = "direct";
  else if (group)
    out.BalancerTag = "balancer";
  else
    out.OutboundTag = "proxy";
  return out;
}

}  // namespace

// These entry points share the private encoders.
base::Json ToJSON(const Config& c) {
  return enc(c);
}
base::Json ToJSON(const Outbound& o) {
  return enc(o);
}
base::Json ToJSON(const StreamSettings& s) {
  return enc(s);
}
// Pretty-prints with an indent of two. Reserving 64 KiB first avoids repeated growth for typical
// configurations.
std::string Render(const Config& c) {
  base::JsonWriter w(2);
  w.Text().reserve(64 * 1024);
  w.Value(enc(c));
  return std::move(w.Text());
}

namespace internal {

// Built once on first use and returned by reference for the rest of the program.
const std::vector<std::string>& reservedRanges() {
  static const std::vector<std::string> r = {"0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8",
                                             "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",  "192.168.0.0/16",
                                             "198.18.0.0/15",  "224.0.0.0/4",   "240.0.0.0/4",   "255.255.255.255/32",
                                             "::1/128",        "fc00::/7",      "fe80::/10"};
  return r;
}

// Returns a pointer into a static table, which stays valid for the whole program. Unknown hosts
// give nullptr; the match is exact, with no case folding.
const std::vector<std::string>* knownResolver(const std::string& host) {
  static const std::map<std::string, std::vector<std::string>> table = [] {
    const std::vector<std::string> cloudflare = {"1.1.1.1", "1.0.0.1"};
    const std::vector<std::string> opendns = {"208.67.222.222", "208.67.220.220"};
    return std::map<std::string, std::vector<std::string>>{
        {"cloudflare-dns.com", cloudflare},
        {"one.one.one.one", cloudflare},
        {"1dot1dot1dot1.cloudflare-dns.com", cloudflare},
        {"dns.google", {"8.8.8.8", "8.8.4.4"}},
        {"dns.quad9.net", {"9.9.9.9", "149.112.112.112"}},
        {"dns10.quad9.net", {"9.9.9.10", "149.112.112.10"}},
        {"dns.adguard-dns.com", {"94.140.14.14", "94.140.15.15"}},
        {"dns.nextdns.io", {"45.90.28.0", "45.90.30.0"}},
        {"doh.opendns.com", opendns},
        {"dns.opendns.com", opendns},
    };
  }();
  auto it = table.find(host);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> localResolvers(const std::vector<std::string>& resolvers) {
  std::vector<std::string> out;
  for (const auto& r : resolvers) {
    auto a = base::IPAddr::ParseV4(base::TrimView(r));
    if (!a || a->IsLoopback()) continue;
    out.push_back(a->String());
    if (out.size() == 2) break;
  }
  return out;
}

std::string dnsTarget(const std::string& dns, const std::vector<std::string>& local) {
  std::string_view v = base::TrimView(dns);
  if (v.empty() || v == "system") return local.empty() ? kDefaultDNS : local.front();
  // Everything up to and including the scheme separator is dropped, then everything from the first
  // slash, which leaves host[:port].
  if (std::size_t sep = v.find("://"); sep != std::string_view::npos) v = v.substr(sep + 3);
  v = v.substr(0, v.find('/'));
  // The inbound and outbound forward to port 53 of T, and the core reads an address
  // with a port in it as a host name that never resolves: keep just the host.
  if (auto hp = base::SplitHostPort(v); hp.ok() && !hp->first.empty()) {
    long long port = 0;
    if (base::ParseInt(hp->second, port) && port > 0 && port <= 65535) return hp->first;
  }
  return std::string(v);
}

std::string resolverHost(const std::string& dns) {
  std::string_view v = base::TrimView(dns);
  std::string_view rest;
  for (std::string_view scheme : {"h2c://", "tls://", "https://", "quic://"})
    if (base::HasPrefix(v, scheme)) rest = v.substr(scheme.size());
  if (rest.empty()) return "";
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') {
    // A bracketed IPv6 literal needs no resolving.
    return "";
  }
  // Cuts at the first colon, so a port such as dns.example:853 is dropped before the address
  // check.
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty() || base::IPAddr::Parse(rest)) return "";
  return std::string(rest);
}

}  // namespace internal

// Checks run in a fixed order: settings present, profile valid, profile or group present, group
// valid and non-empty. Rule validation comes later, after the outbounds are built.
base::Result<Config> Build(BuildInput in) {
  if (!in.Settings) return base::Error::New("no settings given");
  const config::Settings& s = *in.Settings;
  // A profile is validated whenever it is given, even if a group is also present and takes
  // precedence.
  if (in.Profile)
    if (base::Error e = in.Profile->Validate()) return e;
  if (!in.Profile && !in.Group) return base::Error::New("no profile or group given");
  const bool group = in.Group.has_value();
  std::string groupName;
  if (group) {
    if (base::Error e = in.Group->Validate()) return e;
    groupName = in.Group->Label();
    // Members hold the profiles that still exist. An empty list fails here rather than producing a
    // balancer with nothing behind it.
    if (in.Members.empty())
      return base::Errorf("group %s has no usable members: every profile it referenced is gone", groupName);
  }

  const int mark = s.MarkValue();
  // When the core was never probed, every feature is assumed to be available.
  const Capabilities caps = in.Caps.Probed ? in.Caps : AllFeatures();
  const bool geodata = in.Geodata ? *in.Geodata : AssetsAvailable();
  const bool dnsOn = s.DNSMode != config::DNSMode::Off;
  const std::vector<std::string> local = localResolvers(in.Resolvers);
  const std::string target = dnsTarget(s.DNS, local);

  Config c;
  c.Log = LogConfig{.LogLevel = s.LogLevel};
  // The access log is switched off except at the info and debug levels.
  if (s.LogLevel != "info" && s.LogLevel != "debug") c.Log->Access = "none";
  c.API = APIConfig{.Tag = "api", .Services = {"StatsService", "RoutingService"}};
  c.Stats = true;
  // Levels 0 and 8 both get a connIdle of 14400.
  c.Policy = PolicyConfig{.System = SystemPolicy{true, true}, .Levels = {{"0", {14400}}, {"8", {14400}}}};

  const std::string listen = s.AllowLAN ? "0.0.0.0" : "127.0.0.1";
  const bool sniff = sniffingFor(in.Rules);
  // The API inbound listens on loopback whatever AllowLAN says.
  c.Inbounds.push_back(Inbound{.Tag = "api-in",
                               .Listen = "127.0.0.1",
                               .Port = s.StatsPort,
                               .Protocol = "dokodemo-door",
                               .Settings = {{"address", "127.0.0.1"}}});
  c.Inbounds.push_back(Inbound{.Tag = "socks-in",
                               .Listen = listen,
                               .Port = s.SocksPort,
                               .Protocol = "socks",
                               .Settings = {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}},
                               .Sniffing = sniffing(sniff, dnsOn)});
  if (s.HTTPPort > 0)
    c.Inbounds.push_back(Inbound{.Tag = "http-in",
                                 .Listen = listen,
                                 .Port = s.HTTPPort,
                                 .Protocol = "http",
                                 .Sniffing = sniffing(sniff, dnsOn)});
  // The transparent inbound is added in every mode except Tun.
  if (s.Mode != config::Mode::Tun)
    c.Inbounds.push_back(Inbound{.Tag = "transparent-in",
                                 .Listen = "0.0.0.0",
                                 .Port = s.TProxPort,
                                 .Protocol = "dokodemo-door",
                                 .Settings = {{"network", "tcp"}, {"followRedirect", true}},
                                 .Sniffing = sniffing(sniff, dnsOn)});
  // The DNS inbound, the dns-out outbound and the DNS section are all added only when DNS handling
  // is on.
  if (dnsOn) {
    c.Inbounds.push_back(Inbound{.Tag = "dns-in",
                                 .Listen = "0.0.0.0",
                                 .Port = s.DNSPort,
                                 .Protocol = "dokodemo-door",
                                 .Settings = {{"address", target}, {"port", 53}, {"network", "tcp,udp"}}});
    c.DNS = dnsSection(s, local, in.Rules);
  }

  if (group) {
    // The three extra slots are for direct, block and dns-out.
    c.Outbounds.reserve(in.Members.size() + 3);
    for (std::size_t i = 0; i < in.Members.size(); ++i) {
      const auto& m = in.Members[i];
      // The tags proxy-0, proxy-1 and so on match the balancer selector prefix "proxy-" and the
      // fallback "proxy-0". The first member that fails aborts the whole build.
      auto o = buildProxyOutbound(m, base::Sprintf("proxy-%d", i), mark, caps, in.Resolve);
      if (!o.ok()) return base::Errorf("group %s, member %s: %w", groupName, m.Label(), o.error());
      c.Outbounds.push_back(std::move(*o));
    }
  } else {
    auto o = buildProxyOutbound(*in.Profile, "proxy", mark, caps, in.Resolve);
    if (!o.ok()) return o.error();
    c.Outbounds.push_back(std::move(*o));
  }
  // Direct and dns-out carry the mark in their socket options, like the proxy outbounds, which are
  // built with the same mark.
  c.Outbounds.push_back(Outbound{.Tag = "direct",
                                 .Protocol = "freedom",
                                 .Settings = {{"domainStrategy", "UseIP"}},
                                 .StreamSettings = StreamSettings{.Sockopt = Sockopt{.Mark = mark}}});
  c.Outbounds.push_back(Outbound{.Tag = "block", .Protocol = "blackhole"});
  if (dnsOn)
    c.Outbounds.push_back(Outbound{.Tag = "dns-out",
                                   .Protocol = "dns",
                                   .Settings = {{"address", target}, {"port", 53}, {"network", "tcp"}},
                                   .StreamSettings = StreamSettings{.Sockopt = Sockopt{.Mark = mark}}});

  // User rules are checked where routing is assembled, after the server outbounds.
  std::vector<const config::Rule*> enabled;
  // Disabled rules are neither validated nor kept. The first invalid enabled rule aborts the
  // build, after the outbounds have already been built.
  for (const auto& r : in.Rules) {
    if (!r.Enabled) continue;
    if (base::Error e = r.Validate(geodata)) return e;
    enabled.push_back(&r);
  }

  RoutingConfig routing;
  routing.DomainStrategy = "AsIs";
  if (group) {
    const config::Group& g = *in.Group;
    Balancer b{.Tag = "balancer", .Selector = {"proxy-"}};
    const std::string& st = g.Strategy.str();
    // Balance expects every member and LeastLoad expects one. For example, with three members,
    // Balance gives expected 3 and LeastLoad gives expected 1. Both use the burst observatory,
    // with three samples and a 10s timeout.
    if (st == config::Strategy::Balance || st == config::Strategy::LeastLoad) {
      int expected = st == config::Strategy::Balance ? static_cast<int>(in.Members.size()) : 1;
      b.Strategy = BalancerStrategy{.Type = "leastLoad", .Settings = StrategySettings{expected}};
      b.FallbackTag = "proxy-0";
      c.BurstObservatory = BurstObservatory{
          .SubjectSelector = {"proxy-"},
          .PingConfig = {.Destination = g.ProbeURL, .Interval = g.ProbeInterval, .Timeout = "10s", .Sampling = 3}};
    } else if (st == config::Strategy::LeastPing) {
      b.Strategy = BalancerStrategy{.Type = "leastPing"};
      b.FallbackTag = "proxy-0";
      c.Observatory =
          Observatory{.SubjectSelector = {"proxy-"}, .ProbeURL = g.ProbeURL, .ProbeInterval = g.ProbeInterval};
    } else {
      // Any other strategy name is passed through as the type, with no fallback and no
      // observatory.
      b.Strategy = BalancerStrategy{.Type = st};
    }
    routing.Balancers.push_back(std::move(b));
  }
  routing.Rules.reserve(enabled.size() + 4);
  // Fixed rules come first: api, then dns, then the direct ranges. User rules follow in their
  // given order.
  routing.Rules.push_back(Rule{.Type = "field", .InboundTag = {"api-in"}, .OutboundTag = "api"});
  if (dnsOn) routing.Rules.push_back(Rule{.Type = "field", .InboundTag = {"dns-in"}, .OutboundTag = "dns-out"});
  routing.Rules.push_back(Rule{.Type = "field", .OutboundTag = "direct", .IP = directList(in.Bypass, local, geodata)});
  for (const auto* r : enabled) routing.Rules.push_back(userRule(*r, group));
  // For groups, a last rule sends all remaining TCP and UDP traffic to the balancer.
  if (group) routing.Rules.push_back(Rule{.Type = "field", .BalancerTag = "balancer", .Network = "tcp,udp"});
  c.Routing = std::move(routing);
  return c;
}

}  // namespace dorv::core
