// The configuration document and its records: fields, JSON forms, defaults,
// normalisation, derived values and id making.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace dorv::config {

using base::List;

using base::TextEnum;

struct Mode : TextEnum<Mode> {
  using TextEnum::TextEnum;
  static constexpr const char* Redirect = "redirect";
  static constexpr const char* Mixed = "mixed";
  static constexpr const char* Tun = "tun";
  bool Valid() const;
  bool CapturesTCPViaRedirect() const;
  bool CarriesUDP() const;
  bool MarksForTun() const;
  bool NeedsTunProcess() const;
  bool TunRouted() const;
  std::string Describe() const;
};

struct TargetKind : TextEnum<TargetKind> {
  using TextEnum::TextEnum;
  static constexpr const char* Profile = "profile";
  static constexpr const char* Group = "group";
};

struct Strategy : TextEnum<Strategy> {
  using TextEnum::TextEnum;
  static constexpr const char* LeastPing = "leastPing";
  static constexpr const char* LeastLoad = "leastLoad";
  static constexpr const char* Balance = "balance";
  static constexpr const char* Random = "random";
  static constexpr const char* RoundRobin = "roundRobin";
  bool Valid() const;
  bool HealthAware() const;
  bool Spreads() const;
  std::string Describe() const;
};

struct RuleAction : TextEnum<RuleAction> {
  using TextEnum::TextEnum;
  static constexpr const char* Direct = "direct";
  static constexpr const char* Proxy = "proxy";
  static constexpr const char* Block = "block";
  bool Valid() const;
};

struct DNSMode : TextEnum<DNSMode> {
  using TextEnum::TextEnum;
  static constexpr const char* Redirect = "redirect";
  static constexpr const char* Off = "off";
};

// What the capture rules do with one LAN device's traffic.
struct DevicePolicy : TextEnum<DevicePolicy> {
  using TextEnum::TextEnum;
  static constexpr const char* Direct = "direct";    // never captured
  static constexpr const char* Proxy = "proxy";      // always captured
  static constexpr const char* Default = "default";  // as every other device
  bool Valid() const;
};

struct Proto : TextEnum<Proto> {
  using TextEnum::TextEnum;
  static constexpr const char* VLESS = "vless";
  static constexpr const char* VMess = "vmess";
  static constexpr const char* Trojan = "trojan";
  static constexpr const char* Shadowsocks = "shadowsocks";
};

// One LAN device with a capture policy of its own, found by its MAC address or its
// IPv4 address.
struct Device {
  std::string ID;
  std::string Name;
  std::string Address;
  DevicePolicy Policy;

  std::string Label() const;
  base::Error Validate() const;  // validate.cc

  bool operator==(const Device&) const = default;
  static const base::JsonTable<Device>& Table();
};

struct Settings {
  bool Enabled = false;
  config::Mode Mode;
  std::string Active;
  TargetKind ActiveKind;
  int SocksPort = 0;
  int HTTPPort = 0;
  int TProxPort = 0;
  int DNSPort = 0;
  int APIPort = 0;
  int StatsPort = 0;
  std::string DNS;
  config::DNSMode DNSMode;
  std::string LogLevel;
  bool AllowLAN = false;
  bool AutoConnect = false;
  bool IPv6 = false;
  bool ProxyRouter = false;
  bool BlockQUIC = false;
  std::string XrayBin;
  std::string HevBin;
  std::string RunDir;
  std::string TunName;
  std::string TunAddr;
  std::string TunMask;
  int TunMTU = 0;
  std::string FwMark;
  int RouteTable = 0;
  std::string LANDevice;
  std::string WANDevice;
  bool UpdateCheck = false;
  std::string UpdateRepo;
  int PortalPort = 0;
  std::string PortalPassword;
  List<std::string> BypassIP;
  List<std::string> BypassMAC;
  // "direct": only devices set to proxy are captured; "proxy" or empty: every LAN
  // device but those set to direct. Written only when set.
  std::string DeviceDefault;
  List<Device> Devices;  // written only when there are any

  // Puts usable values in place of unusable ones (see the field notes in model.cc).
  void Normalize();
  // The base firewall mark (480 unless FwMark reads as a positive 32-bit integer).
  std::int32_t MarkValue() const;
  std::string MarkHex() const;
  std::int32_t MarkTun() const;
  std::string MarkTunHex() const;

  static const base::JsonTable<Settings>& Table();
};

// The settings every load starts from.
Settings DefaultSettings();
// The default health-check address of groups.
std::string DefaultProbeURL();

struct Profile {
  std::string ID;
  std::string Name;
  config::Proto Proto;
  std::string Address;
  int Port = 0;
  std::string UUID;
  std::string Password;
  std::string Method;
  int AlterID = 0;
  std::string Encryption;
  std::string Flow;
  std::string Network;
  std::string Security;
  std::string SNI;
  std::string ALPN;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  bool AllowInsecure = false;
  bool PinAuto = false;
  std::string PinnedCert;
  std::string Path;
  std::string Host;
  std::string ServiceName;
  std::string HeaderType;
  std::string Seed;
  std::string QUICSec;
  std::string QUICKey;
  bool Mux = false;
  std::string Subscription;
  std::string Remark;

  std::string Endpoint() const;
  std::string Label() const;
  std::string VerifiableName() const;
  bool CanAutoPin() const;
  std::vector<std::string> ALPNList() const;
  std::string PinnedCertHex() const;
  bool PinnedCertValid() const;
  base::Error Validate() const;  // validate.cc

  bool operator==(const Profile&) const = default;
  static const base::JsonTable<Profile>& Table();
};

struct Group {
  std::string ID;
  std::string Name;
  config::Strategy Strategy;
  List<std::string> Members;
  std::string ProbeURL;
  std::string ProbeInterval;

  std::string Label() const;
  void Normalize();
  base::Error Validate() const;          // validate.cc
  base::Error ValidateProbeURL() const;  // validate.cc

  bool operator==(const Group&) const = default;
  static const base::JsonTable<Group>& Table();
};

struct Rule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  RuleAction Action;
  List<std::string> Domains;
  List<std::string> IPs;
  List<std::string> Sources;
  std::string Port;
  std::string SourcePort;
  List<std::string> Protocols;
  std::string Network;

  std::string Label() const;
  bool HasMatcher() const;
  bool NeedsGeoData() const;
  base::Error Validate(bool assetsAvailable) const;  // validate.cc

  bool operator==(const Rule&) const = default;
  static const base::JsonTable<Rule>& Table();
};

struct Subscription {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Updated;
  int Count = 0;
  int RefreshHours = 0;         // refreshed in the background this often; 0: by hand only
  std::string UserAgent{};      // sent instead of the daemon's own when not empty
  List<std::string> Headers{};  // further request headers, each "Name: value"; secrets, never logged

  // The refresh interval, user agent and headers (validate.cc).
  base::Error Validate() const;
  // The extra headers as (name, value) pairs; entries that are not "Name: value" are left out.
  std::vector<std::pair<std::string, std::string>> HeaderPairs() const;

  bool operator==(const Subscription&) const = default;
  static const base::JsonTable<Subscription>& Table();
};

struct Data {
  config::Settings Settings;
  List<Profile> Profiles;
  List<Group> Groups;
  List<Rule> Rules;
  List<config::Subscription> Subscriptions;
  List<std::string> Warnings;

  void Normalize();
  std::vector<std::string> Check() const;  // validate.cc

  static const base::JsonTable<Data>& Table();
};

// A new document: default settings, empty lists, normalised.
Data DefaultData();

// The devices list check (validate.cc): each device's own check, then addresses
// that name one device twice; the first problem.
base::Error CheckDevices(const std::vector<Device>& devices);

// The DNS setting check (validate.cc).
base::Error CheckDNS(std::string_view dns);

// A new id: the prefix and 8 lower-case hex digits from the random source
// ("p", "g", "r", "s" or "d"); the prefix and "00000000" when the source fails.
std::string NewID(std::string_view prefix);

// The refresh interval a subscription may carry at most: a year.
inline constexpr int kMaxRefreshHours = 8760;

// Splits a header entry "Name: value" into the name and the trimmed value; false when
// the entry has no name or no colon.
bool splitHeader(std::string_view entry, std::string& name, std::string& value);

// Splits at "," and returns the trimmed, non-empty pieces in order.
std::vector<std::string> splitList(std::string_view text);

// Reads an integer in Go's base-prefix notation ("0x", "0o", "0b", leading "0"
// octal, else decimal; "_" separators) as a signed 32-bit value.
bool parseInt32Prefixed(std::string_view s, std::int32_t& out);

}  // namespace dorv::config
