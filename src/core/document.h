// The proxy core's configuration document: its records and how they are written as
// JSON (fixed key order, empty values left out). Build (core/builder.h) fills them in;
// the writers live beside it in builder.cc.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace dorv::core {

// A free-form object: written with its keys (at every depth) in byte order.
// A null or empty value is left out.
using FreeForm = nlohmann::json;

struct LogConfig {
  std::string LogLevel{};  // always written
  std::string Access{};
  std::string Error{};
};

struct APIConfig {
  std::string Tag{};                    // always written
  std::vector<std::string> Services{};  // always written
};

struct SystemPolicy {
  bool StatsOutboundUplink = false;    // always written
  bool StatsOutboundDownlink = false;  // always written
};

struct LevelPolicy {
  int ConnIdle = 0;
};

struct PolicyConfig {
  std::optional<SystemPolicy> System{};
  std::map<std::string, LevelPolicy> Levels{};
};

struct DNSServer {
  std::string Address{};  // always written
  int Port = 0;
  std::vector<std::string> Domains{};
  bool SkipFallback = false;
};

struct DNSConfig {
  std::map<std::string, std::vector<std::string>> Hosts{};
  std::vector<std::variant<std::string, DNSServer>> Servers{};  // always written
  std::string QueryStrategy{};
  bool DisableCache = false;
  std::string Tag{};
};

struct Observatory {
  std::vector<std::string> SubjectSelector{};  // always written
  std::string ProbeURL{};                      // always written
  std::string ProbeInterval{};                 // always written
};

struct PingConfig {
  std::string Destination{}, Interval{}, Timeout{};  // always written
  int Sampling = 0;                                  // always written
};

struct BurstObservatory {
  std::vector<std::string> SubjectSelector{};  // always written
  core::PingConfig PingConfig{};               // always written
};

struct Sniffing {
  bool Enabled = false;  // always written
  std::vector<std::string> DestOverride{};
  bool RouteOnly = false;
};

struct Header {
  std::string Type{};  // always written
  FreeForm Request{};
};

struct TLSSettings {
  std::string ServerName{};
  bool AllowInsecure = false;
  std::string Fingerprint{};
  std::vector<std::string> ALPN{};
  std::string PinnedPeerCertSha256{};
};

struct RealitySettings {
  std::string ServerName{};
  std::string Fingerprint{};
  std::string PublicKey{};  // always written
  std::string ShortID{};
  std::string SpiderX{};
};

struct TCPSettings {
  std::optional<core::Header> Header{};
};

struct WSSettings {
  std::string Path{};
  std::string Host{};
  std::map<std::string, std::string> Headers{};
  int HeartbeatPeriod = 0;
};

struct GRPCSettings {
  std::string ServiceName{};
  bool MultiMode = false;
  std::string Authority{};
};

struct HTTPSettings {
  std::string Path{};
  std::vector<std::string> Host{};
};

struct KCPSettings {
  int MTU = 0;
  int TTI = 0;
  int UplinkCapacity = 0;
  int DownlinkCapacity = 0;
  bool Congestion = false;
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
  std::optional<core::Header> Header{};
  std::string Seed{};
};

struct QUICSettings {
  std::string Security{};
  std::string Key{};
  std::optional<core::Header> Header{};
};

struct XHTTPSettings {
  std::string Path{}, Host{}, Mode{};
};

struct HTTPUpgradeSettings {
  std::string Path{}, Host{};
};

struct Sockopt {
  int Mark = 0;
  std::optional<bool> TCPFastOpen{};  // unset, true or false
  std::string DomainStrategy{};
};

struct StreamSettings {
  std::string Network{};
  std::string Security{};
  std::optional<core::TLSSettings> TLSSettings{};
  std::optional<core::RealitySettings> RealitySettings{};
  std::optional<core::TCPSettings> TCPSettings{};
  std::optional<core::WSSettings> WSSettings{};
  std::optional<core::GRPCSettings> GRPCSettings{};
  std::optional<core::HTTPSettings> HTTPSettings{};
  std::optional<core::KCPSettings> KCPSettings{};
  std::optional<core::QUICSettings> QUICSettings{};
  std::optional<core::XHTTPSettings> XHTTPSettings{};
  std::optional<core::HTTPUpgradeSettings> HTTPUpgradeSettings{};
  std::optional<core::Sockopt> Sockopt{};
};

struct Inbound {
  std::string Tag{};  // always written
  std::string Listen{};
  int Port = 0;            // always written
  std::string Protocol{};  // always written
  FreeForm Settings{};
  std::optional<core::StreamSettings> StreamSettings{};
  std::optional<core::Sniffing> Sniffing{};
};

struct MuxConfig {
  bool Enabled = false;  // always written
  int Concurrency = 0;   // always written
  int XUDPConcurrency = 0;
  std::string XUDPProxyUDP443{};
};

struct Outbound {
  std::string Tag{};       // always written
  std::string Protocol{};  // always written
  FreeForm Settings{};
  std::optional<core::StreamSettings> StreamSettings{};
  std::optional<MuxConfig> Mux{};
};

// One routing rule of the core.
struct Rule {
  std::string Type{};  // always written
  std::vector<std::string> InboundTag{};
  std::string OutboundTag{};
  std::string BalancerTag{};
  std::vector<std::string> IP{};
  std::vector<std::string> Domain{};
  std::vector<std::string> Source{};
  std::string Port{};
  std::string SourcePort{};
  std::string Network{};
  std::vector<std::string> Protocol{};
};

struct StrategySettings {
  int Expected = 0;  // always written
};

struct BalancerStrategy {
  std::string Type{};  // always written
  std::optional<StrategySettings> Settings{};
};

struct Balancer {
  std::string Tag{};                    // always written
  std::vector<std::string> Selector{};  // always written
  std::optional<BalancerStrategy> Strategy{};
  std::string FallbackTag{};
};

struct RoutingConfig {
  std::string DomainStrategy{};
  std::vector<Balancer> Balancers{};
  std::vector<core::Rule> Rules{};  // always written
};

struct Config {
  std::optional<LogConfig> Log{};
  std::optional<APIConfig> API{};
  bool Stats = false;  // written as an empty object when set
  std::optional<PolicyConfig> Policy{};
  std::optional<DNSConfig> DNS{};
  std::optional<core::Observatory> Observatory{};
  std::optional<core::BurstObservatory> BurstObservatory{};
  std::vector<Inbound> Inbounds{};    // always written
  std::vector<Outbound> Outbounds{};  // always written
  std::optional<RoutingConfig> Routing{};
};

// The document as JSON, keys in the order above.
base::Json ToJSON(const Config& c);
base::Json ToJSON(const Outbound& o);
base::Json ToJSON(const StreamSettings& s);
// The document as the text written to xray.json: two-space indent.
std::string Render(const Config& c);

}  // namespace dorv::core
