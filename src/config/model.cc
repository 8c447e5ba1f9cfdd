/*
 * Defines the configuration document's records: settings with devices, profiles, groups, rules and
 * subscriptions. It also defines their enumerations, the default values, and the JSON tables that
 * map each field to its key. The tables drive both encoding and decoding, and their field order is
 * the order of keys in the file. Normalize fills empty or zero fields with defaults and replaces
 * unknown enumeration values after a document is read. Small helpers derive the firewall mark,
 * endpoints, labels, ALPN lists, pinned certificate hex and subscription headers from the stored
 * strings.
 */
#include "config/model.h"

#include <limits>

#include "base/build_info.h"
#include "base/crypto.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::config {

using base::Omit;

// ---- enumerations ----

bool Mode::Valid() const {
  // The only three modes; Normalize replaces any other value with Mixed.
  return value == Redirect || value == Mixed || value == Tun;
}
bool Mode::CapturesTCPViaRedirect() const {
  return value == Redirect || value == Mixed;
}
bool Mode::CarriesUDP() const {
  // This is true for every value except Redirect, including values that Valid rejects.
  return value != Redirect;
}
bool Mode::MarksForTun() const {
  return value == Mixed || value == Tun;
}
bool Mode::NeedsTunProcess() const {
  return value == Mixed || value == Tun;
}
bool Mode::TunRouted() const {
  return value == Tun;
}
std::string Mode::Describe() const {
  if (value == Redirect) return "TCP via NAT redirect, UDP not proxied";
  if (value == Mixed) return "TCP via NAT redirect, UDP through the TUN device";
  if (value == Tun) return "everything through a TUN device";
  // An unrecognised mode is described by its own text.
  return value;
}

bool Strategy::Valid() const {
  // Balance is both HealthAware and Spreads; Random and RoundRobin spread without health checks,
  // and LeastPing and LeastLoad are health-aware without spreading.
  return value == LeastPing || value == LeastLoad || value == Balance || value == Random || value == RoundRobin;
}
bool Strategy::HealthAware() const {
  return value == LeastPing || value == LeastLoad || value == Balance;
}
bool Strategy::Spreads() const {
  return value == Balance || value == Random || value == RoundRobin;
}
std::string Strategy::Describe() const {
  if (value == Random) return "spread connections at random, no failover";
  if (value == Balance) return "share the load across every server that is answering";
  if (value == LeastLoad) return "use the server with the steadiest latency";
  if (value == LeastPing) return "use the fastest responding server, drop ones that stop answering";
  if (value == RoundRobin) return "cycle through members in order, no failover";
  return value;
}

bool RuleAction::Valid() const {
  return value == Direct || value == Proxy || value == Block;
}

// ---- settings ----

Settings DefaultSettings() {
  // Fields not set here, such as Active, LANDevice, BypassIP or Devices, keep the values from
  // Settings' own initialisers.
  Settings s;
  s.Enabled = false;
  s.Mode = Mode::Mixed;
  s.SocksPort = 10808;
  s.HTTPPort = 10809;
  s.TProxPort = 12345;
  s.DNSPort = 15353;
  s.APIPort = 8787;
  s.StatsPort = 10085;
  s.DNS = "1.1.1.1";
  s.DNSMode = DNSMode::Redirect;
  s.LogLevel = "warning";
  s.AllowLAN = true;
  s.AutoConnect = true;
  s.IPv6 = false;
  s.ProxyRouter = false;
  s.BlockQUIC = true;
  s.XrayBin = "xray";
  s.HevBin = "hev-socks5-tunnel";
  s.RunDir = "/var/run/dorv";
  s.TunName = "dorv0";
  s.TunAddr = "198.18.0.1";
  s.TunMask = "255.255.0.0";
  s.TunMTU = 8500;
  // 0x1e0 is 480, the same value MarkValue falls back to when the stored mark cannot be used.
  s.FwMark = "0x1e0";
  s.RouteTable = 180;
  s.UpdateCheck = true;
  s.UpdateRepo = build::kReleaseRepo;
  return s;
}

std::string DefaultProbeURL() {
  return std::string("https://") + build::kHealthHost + "/generate_204";
}

void Settings::Normalize() {
  // The defaults are rebuilt on each call; they are the source for every replacement below.
  const Settings d = DefaultSettings();
  if (!Mode.Valid()) Mode = Mode::Mixed;
  // Any kind other than Group, including an empty one, becomes Profile.
  if (ActiveKind != TargetKind::Group) ActiveKind = TargetKind::Profile;
  auto port = [](int& v, int def) {
    // Only zero is replaced; negative or out-of-range numbers are kept as they are.
    if (v == 0) v = def;
  };
  port(SocksPort, d.SocksPort);
  port(HTTPPort, d.HTTPPort);
  port(TProxPort, d.TProxPort);
  port(DNSPort, d.DNSPort);
  port(APIPort, d.APIPort);
  port(StatsPort, d.StatsPort);
  auto text = [](std::string& v, const std::string& def) {
    // Only an empty string is replaced; whitespace-only text is kept.
    if (v.empty()) v = def;
  };
  text(DNS, d.DNS);
  // Any DNS mode other than Off and Redirect becomes Redirect.
  if (DNSMode != DNSMode::Off && DNSMode != DNSMode::Redirect) DNSMode = DNSMode::Redirect;
  text(LogLevel, d.LogLevel);
  text(XrayBin, d.XrayBin);
  text(HevBin, d.HevBin);
  text(RunDir, d.RunDir);
  text(TunName, d.TunName);
  text(TunAddr, d.TunAddr);
  text(TunMask, d.TunMask);
  // The MTU and the route table reuse the zero-to-default rule of the ports.
  port(TunMTU, d.TunMTU);
  text(FwMark, d.FwMark);
  port(RouteTable, d.RouteTable);
  // A device stored without a policy is handled like every other device.
  for (auto& dev : Devices)
    if (dev.Policy.empty()) dev.Policy = DevicePolicy::Default;
}

// Parses an optional sign, then digits in base 16, 8 or 2 after a "0x", "0o" or "0b" prefix
// (either case), or in base 10 otherwise. A leading "0" followed by another digit means octal, so
// "0755" gives 493 and "09" fails. For example, "0x1e0" reads the digits 1, 14 and 0 and gives
// 480.
bool parseInt32Prefixed(std::string_view s, std::int32_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing with 0x20 lowercases a letter, so "0X" is read the same as "0x".
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    prefixed = p == 'x' || p == 'o' || p == 'b';
  }
  std::string_view digits = prefixed ? s.substr(2) : s;
  // An underscore must sit between digits (a base prefix counts as a digit).
  char saw = prefixed ? '0' : '^';
  std::int64_t v = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Letters map to 10 through 35 and anything else to 99, so every character outside the base
    // fails the next check.
    int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return false;
    v = v * base + d;
    // The check runs at each step to keep the value far from int64 overflow. The bound is one
    // above the int32 maximum, so "-2147483648" still parses.
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return false;
    saw = '0';
    any = true;
  }
  // Input with no digits, such as "", "-" or "0x", fails, and so does input ending in an
  // underscore.
  if (!any || saw == '_') return false;
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

std::int32_t Settings::MarkValue() const {
  std::int32_t v = 0;
  // The mark is trimmed and must be positive; zero, a negative value or unparsable text all give
  // 480.
  if (parseInt32Prefixed(base::TrimView(FwMark), v) && v > 0) return v;
  return 480;
}

static std::string hexMark(std::int32_t v) {
  // The hex is lowercase with no padding, so 480 gives "0x1e0".
  return base::Sprintf("0x%x", static_cast<std::int64_t>(v));
}
std::string Settings::MarkHex() const {
  return hexMark(MarkValue());
}
std::int32_t Settings::MarkTun() const {
  // The TUN mark sits two above the base mark: 480 gives 482, written as "0x1e2".
  return MarkValue() + 2;
}
std::string Settings::MarkTunHex() const {
  return hexMark(MarkTun());
}

const base::JsonTable<Settings>& Settings::Table() {
  using S = Settings;
  // Keys without Omit::Empty are always written, even when their value is zero, false or empty.
  static const base::JsonTable<S> t = base::JsonTable<S>("Settings")
                                          .Add("enabled", &S::Enabled)
                                          .Add("mode", &S::Mode)
                                          .Add("active", &S::Active)
                                          .Add("active_kind", &S::ActiveKind)
                                          .Add("socks_port", &S::SocksPort)
                                          .Add("http_port", &S::HTTPPort)
                                          .Add("tproxy_port", &S::TProxPort)
                                          .Add("dns_port", &S::DNSPort)
                                          .Add("api_port", &S::APIPort)
                                          .Add("stats_port", &S::StatsPort)
                                          .Add("dns", &S::DNS)
                                          .Add("dns_mode", &S::DNSMode)
                                          .Add("log_level", &S::LogLevel)
                                          .Add("allow_lan", &S::AllowLAN)
                                          .Add("auto_connect", &S::AutoConnect)
                                          .Add("ipv6", &S::IPv6)
                                          .Add("proxy_router", &S::ProxyRouter)
                                          .Add("block_quic", &S::BlockQUIC)
                                          .Add("xray_bin", &S::XrayBin)
                                          .Add("hev_bin", &S::HevBin)
                                          .Add("run_dir", &S::RunDir)
                                          .Add("tun_name", &S::TunName)
                                          .Add("tun_addr", &S::TunAddr)
                                          .Add("tun_mask", &S::TunMask)
                                          .Add("tun_mtu", &S::TunMTU)
                                          .Add("fwmark", &S::FwMark)
                                          .Add("route_table", &S::RouteTable)
                                          .Add("lan_device", &S::LANDevice)
                                          .Add("wan_device", &S::WANDevice)
                                          .Add("update_check", &S::UpdateCheck)
                                          .Add("update_repo", &S::UpdateRepo)
                                          .Add("portal_port", &S::PortalPort, Omit::Empty)
                                          .Add("portal_password", &S::PortalPassword, Omit::Empty)
                                          .Add("bypass_ip", &S::BypassIP)
                                          .Add("bypass_mac", &S::BypassMAC)
                                          .Add("device_default", &S::DeviceDefault, Omit::Empty)
                                          .Add("devices", &S::Devices, Omit::Empty);
  // The table is built once, on first use, and shared by every later call.
  return t;
}

// ---- devices ----

bool DevicePolicy::Valid() const {
  return value == Direct || value == Proxy || value == Default;
}

std::string Device::Label() const {
  // A device without a name is labelled by its address.
  return Name.empty() ? Address : Name;
}

const base::JsonTable<Device>& Device::Table() {
  using D = Device;
  static const base::JsonTable<D> t = base::JsonTable<D>("Device")
                                          .Add("id", &D::ID)
                                          .Add("name", &D::Name, Omit::Empty)
                                          .Add("address", &D::Address)
                                          .Add("policy", &D::Policy);
  return t;
}

// ---- profiles ----

std::string Profile::Endpoint() const {
  // Any colon marks an IPv6 literal, which is bracketed. For example, address "2001:db8::1" with
  // port 443 gives "[2001:db8::1]:443".
  std::string host = Address.find(':') != std::string::npos ? "[" + Address + "]" : Address;
  return host + ":" + std::to_string(Port);
}

std::string Profile::Label() const {
  return Name.empty() ? Endpoint() : Name;
}

static bool isIPLiteral(const std::string& s);

// SNI takes precedence over Address. An IP literal or an empty name yields "", because there is no
// host name to check a certificate against.
std::string Profile::VerifiableName() const {
  const std::string& n = SNI.empty() ? Address : SNI;
  if (n.empty() || isIPLiteral(n)) return "";
  return n;
}

bool Profile::CanAutoPin() const {
  // Automatic pinning is offered only for TLS profiles with pin_auto set and no name to verify.
  return PinAuto && Security == "tls" && VerifiableName().empty();
}

std::vector<std::string> Profile::ALPNList() const {
  auto all = splitList(ALPN);
  // "h3" is kept only when the network is empty or "quic". For example, ALPN "h2, h3" on network
  // "ws" gives just "h2".
  if (Network.empty() || Network == "quic") return all;
  std::vector<std::string> out;
  for (auto& a : all)
    if (a != "h3") out.push_back(std::move(a));
  return out;
}

// The pin is trimmed and lowercased, and colons and spaces are removed. The result must be exactly
// 64 hex digits (32 bytes), so "AB:CD:…" written as 32 colon-separated pairs qualifies; anything
// else gives "".
std::string Profile::PinnedCertHex() const {
  std::string out;
  for (char c : base::ToLower(base::TrimView(PinnedCert)))
    if (c != ':' && c != ' ') out += c;
  if (out.size() != 64) return "";
  for (char c : out)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return out;
}

bool Profile::PinnedCertValid() const {
  // An empty pin is valid because it means no pin; a non-empty pin must reduce to 64 hex digits.
  return base::TrimView(PinnedCert).empty() || !PinnedCertHex().empty();
}

const base::JsonTable<Profile>& Profile::Table() {
  using P = Profile;
  static const base::JsonTable<P> t = base::JsonTable<P>("Profile")
                                          .Add("id", &P::ID)
                                          .Add("name", &P::Name)
                                          .Add("proto", &P::Proto)
                                          .Add("address", &P::Address)
                                          .Add("port", &P::Port)
                                          .Add("uuid", &P::UUID, Omit::Empty)
                                          .Add("password", &P::Password, Omit::Empty)
                                          .Add("method", &P::Method, Omit::Empty)
                                          .Add("alter_id", &P::AlterID, Omit::Empty)
                                          .Add("encryption", &P::Encryption, Omit::Empty)
                                          .Add("flow", &P::Flow, Omit::Empty)
                                          .Add("network", &P::Network)
                                          .Add("security", &P::Security)
                                          .Add("sni", &P::SNI, Omit::Empty)
                                          .Add("alpn", &P::ALPN, Omit::Empty)
                                          .Add("fingerprint", &P::Fingerprint, Omit::Empty)
                                          .Add("public_key", &P::PublicKey, Omit::Empty)
                                          .Add("short_id", &P::ShortID, Omit::Empty)
                                          .Add("spider_x", &P::SpiderX, Omit::Empty)
                                          .Add("allow_insecure", &P::AllowInsecure, Omit::Empty)
                                          .Add("pin_auto", &P::PinAuto, Omit::Empty)
                                          .Add("pinned_cert", &P::PinnedCert, Omit::Empty)
                                          .Add("path", &P::Path, Omit::Empty)
                                          .Add("host", &P::Host, Omit::Empty)
                                          .Add("service_name", &P::ServiceName, Omit::Empty)
                                          .Add("header_type", &P::HeaderType, Omit::Empty)
                                          .Add("seed", &P::Seed, Omit::Empty)
                                          .Add("quic_security", &P::QUICSec, Omit::Empty)
                                          .Add("quic_key", &P::QUICKey, Omit::Empty)
                                          .Add("mux", &P::Mux, Omit::Empty)
                                          .Add("subscription", &P::Subscription, Omit::Empty)
                                          .Add("remark", &P::Remark, Omit::Empty);
  return t;
}

// ---- groups, rules, subscriptions ----

std::string Group::Label() const {
  // A group without a name is labelled by its ID.
  return Name.empty() ? ID : Name;
}

void Group::Normalize() {
  // An unknown strategy becomes LeastPing; an empty probe URL and an empty interval get their
  // defaults.
  if (!Strategy.Valid()) Strategy = Strategy::LeastPing;
  if (ProbeURL.empty()) ProbeURL = DefaultProbeURL();
  if (ProbeInterval.empty()) ProbeInterval = "60s";
}

const base::JsonTable<Group>& Group::Table() {
  using G = Group;
  static const base::JsonTable<G> t = base::JsonTable<G>("Group")
                                          .Add("id", &G::ID)
                                          .Add("name", &G::Name)
                                          .Add("strategy", &G::Strategy)
                                          .Add("members", &G::Members)
                                          .Add("probe_url", &G::ProbeURL, Omit::Empty)
                                          .Add("probe_interval", &G::ProbeInterval, Omit::Empty);
  return t;
}

std::string Rule::Label() const {
  // The label falls back in order: name, first domain, first IP, then ID.
  if (!Name.empty()) return Name;
  if (!Domains.empty()) return Domains.front();
  if (!IPs.empty()) return IPs.front();
  return ID;
}

bool Rule::HasMatcher() const {
  // Enabled and Action do not count; a rule needs at least one non-empty matching field.
  return !Domains.empty() || !IPs.empty() || !Sources.empty() || !Protocols.empty() || !Port.empty() ||
         !SourcePort.empty() || !Network.empty();
}

bool Rule::NeedsGeoData() const {
  // Only the "geosite:" prefix on domains and the "geoip:" prefix on IPs count as needing geo
  // data.
  for (const auto& d : Domains)
    if (base::HasPrefix(d, "geosite:")) return true;
  for (const auto& i : IPs)
    if (base::HasPrefix(i, "geoip:")) return true;
  return false;
}

const base::JsonTable<Rule>& Rule::Table() {
  using R = Rule;
  static const base::JsonTable<R> t = base::JsonTable<R>("Rule")
                                          .Add("id", &R::ID)
                                          .Add("name", &R::Name)
                                          .Add("enabled", &R::Enabled)
                                          .Add("action", &R::Action)
                                          .Add("domains", &R::Domains, Omit::Empty)
                                          .Add("ips", &R::IPs, Omit::Empty)
                                          .Add("sources", &R::Sources, Omit::Empty)
                                          .Add("port", &R::Port, Omit::Empty)
                                          .Add("source_port", &R::SourcePort, Omit::Empty)
                                          .Add("protocols", &R::Protocols, Omit::Empty)
                                          .Add("network", &R::Network, Omit::Empty);
  return t;
}

bool splitHeader(std::string_view entry, std::string& name, std::string& value) {
  // The entry is split at the first colon, so "Authorization: Bearer a:b" gives the value "Bearer
  // a:b". An empty value is allowed, but an empty name is not.
  std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  name = base::Trim(entry.substr(0, colon));
  value = base::Trim(entry.substr(colon + 1));
  return !name.empty();
}

std::vector<std::pair<std::string, std::string>> Subscription::HeaderPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : Headers) {
    std::string name, value;
    // Entries without a colon, or with an empty name, are dropped silently.
    if (splitHeader(h, name, value)) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

const base::JsonTable<Subscription>& Subscription::Table() {
  using S = Subscription;
  static const base::JsonTable<S> t = base::JsonTable<S>("Subscription")
                                          .Add("id", &S::ID)
                                          .Add("name", &S::Name)
                                          .Add("url", &S::URL)
                                          .Add("updated", &S::Updated, Omit::Empty)
                                          .Add("count", &S::Count)
                                          .Add("refresh_hours", &S::RefreshHours, Omit::Empty)
                                          .Add("user_agent", &S::UserAgent, Omit::Empty)
                                          .Add("headers", &S::Headers, Omit::Empty);
  return t;
}

// ---- the document ----

void Data::Normalize() {
  // Only settings and groups are normalised; profiles, rules and subscriptions are kept as read.
  Settings.Normalize();
  for (auto& g : Groups) g.Normalize();
}

Data DefaultData() {
  Data d;
  d.Settings = DefaultSettings();
  // Normalize runs on the defaults too, so groups and devices follow the same rules as a loaded
  // document.
  d.Normalize();
  return d;
}

const base::JsonTable<Data>& Data::Table() {
  using D = Data;
  static const base::JsonTable<D> t = base::JsonTable<D>("Data")
                                          .Add("settings", &D::Settings)
                                          .Add("profiles", &D::Profiles)
                                          .Add("groups", &D::Groups)
                                          .Add("rules", &D::Rules)
                                          .Add("subscriptions", &D::Subscriptions)
                                          .Add("warnings", &D::Warnings, Omit::Empty);
  return t;
}

// ---- helpers ----

std::string NewID(std::string_view prefix) {
  // Four random bytes give eight hex digits after the prefix. When fewer than four bytes come
  // back, the suffix is "00000000".
  std::string b = base::RandomBytes(4);
  return std::string(prefix) + (b.size() == 4 ? base::HexEncode(b) : "00000000");
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  // Items are trimmed and empty ones dropped, so " a, ,b " gives "a" and "b".
  for (const auto& p : base::Split(text, ",")) {
    std::string t = base::Trim(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

static bool isIPLiteral(const std::string& s) {
  // A string counts as an IP literal exactly when base::IPAddr::Parse accepts it.
  return base::IPAddr::Parse(s).has_value();
}

}  // namespace dorv::config
