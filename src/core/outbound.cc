/*
 * Turns one config::Profile into the core's outbound record. buildProxyOutbound validates the
 * profile, writes the protocol's server settings with the address from serverAddress, then takes
 * transport and security from buildStream and adds a mux block. buildStream picks the network,
 * applies the firewall mark and calls applySecurity before filling in the one transport section
 * for that network. Each feature a core may have dropped is checked against the Capabilities
 * passed in, and a profile needing a missing one is refused with an error.
 */
#include "core/outbound.h"

#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::core {

using base::Errorf;

namespace {

// A header type names a header unless it is blank or "none" (any case).
bool namesHeader(const std::string& t) {
  // Trimmed before lowercasing, so " None " counts as no header, the same as "".
  std::string v = base::ToLower(base::TrimView(t));
  return !v.empty() && v != "none";
}

// Returns the first non-empty string in argument order, else a reference to a static empty string;
// every pointer must be non-null, and the result refers into the caller's strings.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> vs) {
  static const std::string empty;
  for (const auto* v : vs)
    if (!v->empty()) return *v;
  return empty;
}

// An empty path becomes "/" for ws, h2, xhttp, httpupgrade and the tcp HTTP header.
std::string orSlash(const std::string& path) {
  return path.empty() ? "/" : path;
}

base::Error applySecurity(const config::Profile& p, const Capabilities& caps, StreamSettings& s) {
  if (p.Security == "tls") {
    s.Security = "tls";
    TLSSettings t;
    t.ServerName = firstNonEmpty({&p.SNI, &p.Host, &p.Address});
    t.Fingerprint = p.Fingerprint;
    t.ALPN = p.ALPNList();
    // The pin's format is checked first in the TLS branch, so a malformed pin fails even on a core
    // that supports pinning.
    if (!p.PinnedCertValid())
      return Errorf(
          "pinned_cert on this profile is not a SHA-256 digest: %q. It must be 64 hex characters (the AA:BB: form "
          "openssl prints is fine). Run `dorv fetch-cert %s` to fill it in from the server itself",
          p.PinnedCert, p.ID);
    // A valid pin takes precedence: when one is present, AllowInsecure is neither checked against
    // the core nor written.
    if (std::string pin = p.PinnedCertHex(); !pin.empty()) {
      if (!caps.PinnedCert)
        return Errorf(
            "this profile pins a certificate, which core %s does not support (pinnedPeerCertSha256 is unknown to "
            "it). Upgrade the core, or clear pinned_cert and set allow_insecure instead",
            caps.Version);
      t.PinnedPeerCertSha256 = pin;
    } else if (p.AllowInsecure) {
      if (!caps.AllowInsecure)
        return Errorf(
            "this profile sets allowInsecure, which core %s has removed. Pin the server's certificate instead: run "
            "`dorv fetch-cert %s` on this device, which records the certificate the server presents and turns "
            "allowInsecure off",
            caps.Version, p.ID);
      t.AllowInsecure = true;
    }
    s.TLSSettings = std::move(t);
  } else if (p.Security == "reality") {
    s.Security = "reality";
    RealitySettings r;
    // Unlike TLS, the server address is not a fallback here.
    r.ServerName = firstNonEmpty({&p.SNI, &p.Host});
    r.Fingerprint = p.Fingerprint.empty() ? "chrome" : p.Fingerprint;
    r.PublicKey = p.PublicKey;
    r.ShortID = p.ShortID;
    r.SpiderX = p.SpiderX;
    s.RealitySettings = std::move(r);
  } else {
    // Any other value, including empty, means no security.
    s.Security = "none";
  }
  return {};
}

}  // namespace

// An IP literal or a missing resolver keeps the profile's address; a host name the resolver
// answers with "" is also written as given.
std::string serverAddress(const config::Profile& p, const Resolver& resolve) {
  if (!resolve || base::IPAddr::Parse(p.Address)) return p.Address;
  std::string answer = resolve(p.Address);
  return answer.empty() ? p.Address : answer;
}

base::Result<StreamSettings> buildStream(const config::Profile& p, int mark, const Capabilities& caps) {
  // Aliases are folded below: mkcp to kcp, http to h2, splithttp to xhttp; an unknown network
  // falls through to plain tcp.
  const std::string n = p.Network.empty() ? "tcp" : p.Network;
  StreamSettings s;
  s.Network = n;
  if (mark != 0) s.Sockopt = Sockopt{.Mark = mark};
  // Security is applied before the transport, so its errors are reported first.
  if (base::Error e = applySecurity(p, caps, s)) return e;

  if (n == "ws") {
    WSSettings w;
    w.Path = orSlash(p.Path);
    if (!p.Host.empty()) {
      w.Host = p.Host;
      w.Headers["Host"] = p.Host;
    }
    if (caps.WSHeartbeat) w.HeartbeatPeriod = 30;
    s.WSSettings = std::move(w);
  } else if (n == "kcp" || n == "mkcp") {
    s.Network = "kcp";
    KCPSettings k{.MTU = 1350,
                  .TTI = 50,
                  .UplinkCapacity = 12,
                  .DownlinkCapacity = 100,
                  .Congestion = false,
                  .ReadBufferSize = 2,
                  .WriteBufferSize = 2};
    // Header and seed share one capability check: header type "none" with an empty seed needs
    // neither and passes on any core.
    if (namesHeader(p.HeaderType) || !p.Seed.empty()) {
      if (!caps.KCPHeaderSeed)
        return Errorf(
            "this profile uses the mKCP header/seed options, which core %s has removed; ask the server operator for "
            "a current link",
            caps.Version);
      if (namesHeader(p.HeaderType)) k.Header = Header{.Type = p.HeaderType};
      k.Seed = p.Seed;
    }
    s.KCPSettings = std::move(k);
  } else if (n == "quic") {
    if (!caps.QUICTransport)
      return Errorf(
          "this profile uses the QUIC transport, which core %s has removed in favour of XHTTP; ask the server "
          "operator for a current link",
          caps.Version);
    QUICSettings q;
    q.Security = p.QUICSec.empty() ? "none" : p.QUICSec;
    q.Key = p.QUICKey;
    if (namesHeader(p.HeaderType)) q.Header = Header{.Type = p.HeaderType};
    s.QUICSettings = std::move(q);
  } else if (n == "grpc") {
    // HeaderType doubles as the gRPC mode: "multi" in any case turns MultiMode on.
    s.GRPCSettings = GRPCSettings{.ServiceName = p.ServiceName, .MultiMode = base::EqualFold(p.HeaderType, "multi")};
  } else if (n == "h2" || n == "http") {
    s.Network = "h2";
    if (!caps.H2Transport)
      return Errorf(
          "this profile uses the HTTP/2 transport, which core %s has removed in favour of XHTTP; ask the server "
          "operator for a current link",
          caps.Version);
    HTTPSettings h;
    h.Path = orSlash(p.Path);
    // A host list such as "a.com,b.com" becomes two entries.
    if (!p.Host.empty()) h.Host = base::Split(p.Host, ",");
    s.HTTPSettings = std::move(h);
  } else if (n == "xhttp" || n == "splithttp") {
    s.Network = "xhttp";
    s.XHTTPSettings = XHTTPSettings{.Path = orSlash(p.Path), .Host = p.Host, .Mode = "auto"};
  } else if (n == "httpupgrade") {
    s.HTTPUpgradeSettings = HTTPUpgradeSettings{.Path = orSlash(p.Path), .Host = p.Host};
  } else {
    s.Network = "tcp";
    // Only an "http" header type, in any case, adds the request header; otherwise TCPSettings
    // stays unset.
    if (base::EqualFold(p.HeaderType, "http")) {
      FreeForm req = {{"version", "1.1"}, {"method", "GET"}, {"path", FreeForm::array({orSlash(p.Path)})}};
      if (!p.Host.empty()) req["headers"] = {{"Host", base::Split(p.Host, ",")}};
      s.TCPSettings = TCPSettings{.Header = Header{.Type = "http", .Request = std::move(req)}};
    }
  }
  return s;
}

base::Result<Outbound> buildProxyOutbound(const config::Profile& p, const std::string& tag, int mark,
                                          const Capabilities& caps, const Resolver& resolve) {
  // Validation comes first, so an invalid profile never reaches the resolver.
  if (base::Error e = p.Validate()) return e;
  Outbound o;
  o.Tag = tag;
  o.Protocol = p.Proto.str();
  const std::string addr = serverAddress(p, resolve);
  if (p.Proto == config::Proto::VLESS) {
    FreeForm user = {{"id", p.UUID}, {"encryption", p.Encryption.empty() ? "none" : p.Encryption}};
    if (!p.Flow.empty()) user["flow"] = p.Flow;
    o.Settings = {
        {"vnext", FreeForm::array({{{"address", addr}, {"port", p.Port}, {"users", FreeForm::array({user})}}})}};
  } else if (p.Proto == config::Proto::VMess) {
    FreeForm user = {
        {"id", p.UUID}, {"alterId", p.AlterID}, {"security", p.Encryption.empty() ? "auto" : p.Encryption}};
    o.Settings = {
        {"vnext", FreeForm::array({{{"address", addr}, {"port", p.Port}, {"users", FreeForm::array({user})}}})}};
  } else if (p.Proto == config::Proto::Trojan) {
    o.Settings = {{"servers", FreeForm::array({{{"address", addr}, {"port", p.Port}, {"password", p.Password}}})}};
  } else if (p.Proto == config::Proto::Shadowsocks) {
    o.Settings = {
        {"servers",
         FreeForm::array(
             {{{"address", addr}, {"port", p.Port}, {"method", p.Method}, {"password", p.Password}, {"uot", true}}})}};
  } else {
    return Errorf("unsupported protocol %q", p.Proto.str());
  }
  auto stream = buildStream(p, mark, caps);
  if (!stream.ok()) return stream.error();
  o.StreamSettings = std::move(*stream);
  // Mux is always enabled; the profile's Mux flag only picks Concurrency, 8 when on and -1 when
  // off.
  o.Mux = MuxConfig{.Enabled = true, .Concurrency = p.Mux ? 8 : -1, .XUDPConcurrency = 16, .XUDPProxyUDP443 = "allow"};
  return o;
}

}  // namespace dorv::core
