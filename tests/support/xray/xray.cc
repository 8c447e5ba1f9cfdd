// A stand-in proxy core for tests, named `xray` on the test's search path. It
// accepts the command lines the daemon uses and answers in the same forms:
//
//   xray version
//   xray run -c FILE -test        checks the file, prints "Configuration OK."
//   xray run -c FILE              opens every inbound of the file and carries traffic
//   xray api statsquery --server=ADDR [-pattern P]
//   xray api bi --server=ADDR [--timeout=N] BALANCER
//
// Inbounds: "socks" (SOCKS5 with CONNECT and UDP ASSOCIATE, no-auth or password),
// "http" (CONNECT and plain forwarding), "dokodemo-door"/"tunnel" (fixed target,
// or with "followRedirect" the original destination of a redirected connection).
// The inbound routed to the "api" outbound answers the two queries. Traffic is
// routed by the file's rules (inboundTag, ip, domain, port, network, source,
// sourcePort; balancers by selector) and counted per inbound and outbound tag.
// Outbounds that would speak a proxy protocol go straight to the destination;
// "freedom" does too, "blackhole" drops; "sockopt.mark" is set on their sockets.
//
// Behaviour the tests can ask for through the environment:
//   XRAY_STANDIN_VERSION=V        version text (default 1.8.24)
//   XRAY_STANDIN_CALLS=FILE       append each command line to FILE
//   XRAY_STANDIN_REJECT=a,b       -test and run refuse files that contain a key a
//                                 (e.g. allowInsecure), "net:X" (a transport X), or "all"
//   XRAY_STANDIN_TEST_STATUS=N    -test prints "Configuration OK." but exits with N
//   XRAY_STANDIN_NO_TEST_FLAG=1   the -test flag is unknown
//   XRAY_STANDIN_EXIT=N           run exits at once with status N
//   XRAY_STANDIN_EXIT_AFTER=S     run exits with status 1 after S seconds
//   XRAY_STANDIN_NO_LISTEN=1      run starts but never opens a port
//   XRAY_STANDIN_IGNORE_TERM=1    run ignores SIGTERM
//   XRAY_STANDIN_PROXY_FAIL=1     proxy-protocol outbounds fail to connect
//   XRAY_STANDIN_VIA_SERVER=1     proxy-protocol outbounds carry each connection through
//                                 the server their settings name ("vnext" or "servers"),
//                                 speaking SOCKS5 to it in place of the real protocol, so a
//                                 server that is down, or answers but does not speak the
//                                 protocol, fails the connection as it would in the core
//   XRAY_STANDIN_PICK=TAG         the balancer's choice (default: first by selector)
//   XRAY_STANDIN_OVERRIDE=TAG     the balancer reports an override
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

// Returns def both when the variable is unset and when it is empty, so an empty setting behaves
// like no setting.
std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// System error texts in lower case, as the core writes them.
std::string errText(int e) {
  std::string s = std::strerror(e);
  // Each byte is lowered, so for example "Connection refused" becomes "connection refused".
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string version() {
  return envOr("XRAY_STANDIN_VERSION", "1.8.24");
}

// Splits on sep and keeps empty fields. getline drops a final empty field, so one is added back
// when s ends in sep: "a,,b," gives a, "", b, "". An empty string gives no fields at all.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::string trim(const std::string& s) {
  // Blanks, tabs, CR and LF are stripped from both ends; a string of only those characters becomes
  // empty.
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// ---------------------------------------------------------------- logging

enum Level { Debug, Info, Warning, Error, None };
// Lines below this level are dropped; cmdRun sets it from the file's log.loglevel before any
// listener starts.
Level gLevel = Warning;
// Whether access lines are printed; cmdRun clears it unless the level is Info or Debug.
bool gAccess = true;
// Serialises log and access lines so lines written by connection threads do not interleave.
std::mutex gLogMu;

// Any unrecognised text, the empty string included, gives Warning.
Level parseLevel(const std::string& s) {
  if (s == "debug") return Debug;
  if (s == "info") return Info;
  if (s == "error") return Error;
  if (s == "none") return None;
  return Warning;
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Sub-second part in microseconds, printed with six digits after the seconds, e.g. 42
  // microseconds past the second shows as 12:00:01.000042.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  struct tm tm;
  // localtime_r instead of localtime because several threads stamp lines at the same time.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(us));
  return out;
}

void logLine(Level l, const std::string& msg) {
  // Levels compare in enum order, so with the Warning default Debug and Info lines are skipped and
  // Warning and Error print.
  if (l < gLevel || gLevel == None) return;
  static const char* names[] = {"Debug", "Info", "Warning", "Error"};
  std::lock_guard g(gLogMu);
  std::printf("%s [%s] %s\n", stamp().c_str(), names[l], msg.c_str());
  // Flushed on every line so output is not lost when the process later ends through _exit, which
  // skips stdio flushing.
  std::fflush(stdout);
}

void accessLine(const std::string& msg) {
  if (!gAccess) return;
  std::lock_guard g(gLogMu);
  std::printf("%s %s\n", stamp().c_str(), msg.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- addresses

struct Dest {
  std::string host;  // an IP literal or a name
  int port = 0;
  std::string str() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
  }
};

// The address is returned in host byte order so inCIDR can mask it with plain shifts.
bool parseV4(const std::string& s, uint32_t& out) {
  in_addr a;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// True for any IPv4 or IPv6 literal; a host name gives false.
bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An IPv4 CIDR or address; IPv6 entries never match (tests carry IPv4).
bool inCIDR(const std::string& ip, const std::string& cidr) {
  uint32_t a, n;
  if (!parseV4(ip, a)) return false;
  auto slash = cidr.find('/');
  int bits = 32;
  // Without a slash, substr(0, npos) below takes the whole text and bits stays 32, so the entry
  // matches exactly one address.
  if (slash != std::string::npos) bits = std::atoi(cidr.c_str() + slash + 1);
  if (!parseV4(cidr.substr(0, slash), n) || bits < 0 || bits > 32) return false;
  // Keeps the top bits: /12 gives ~((1 << 20) - 1) = 0xFFF00000. /0 and /32 are handled apart
  // because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = bits == 0 ? 0 : ~((bits == 32 ? 0u : (1u << (32 - bits)) - 1));
  return (a & mask) == (n & mask);
}

bool matchIPEntry(const std::string& ip, const std::string& entry) {
  // geoip:private expands to a fixed list of IPv4 private and reserved ranges, as no geo data file
  // is ever read.
  if (entry == "geoip:private") {
    for (const char* c : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15"})
      if (inCIDR(ip, c)) return true;
    return false;
  }
  // Any other geoip: or ext: entry would need a data file and never matches.
  if (entry.rfind("geoip:", 0) == 0 || entry.rfind("ext:", 0) == 0) return false;
  return inCIDR(ip, entry);
}

bool matchDomainEntry(const std::string& host, const std::string& entry) {
  // The rest of entry after the given prefix.
  auto after = [&](const char* p) { return entry.substr(std::strlen(p)); };
  if (entry.rfind("domain:", 0) == 0) {
    std::string d = after("domain:");
    // A domain: entry matches the name itself or any subdomain: with example.com, a.example.com
    // matches because it ends in ".example.com", but badexample.com does not.
    return host == d ||
           (host.size() > d.size() && host.compare(host.size() - d.size() - 1, std::string::npos, "." + d) == 0);
  }
  if (entry.rfind("full:", 0) == 0) return host == after("full:");
  if (entry.rfind("keyword:", 0) == 0) return host.find(after("keyword:")) != std::string::npos;
  if (entry.find(':') != std::string::npos) return false;  // geosite:, regexp:, ext:
  // A bare entry is a substring match, so "ample" matches example.com.
  return host.find(entry) != std::string::npos;
}

// "80", "1000-2000", "53,443,8000-8100"
bool matchPorts(int port, const std::string& spec) {
  for (auto part : split(spec, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    auto dash = part.find('-');
    int lo = std::atoi(part.substr(0, dash).c_str());
    // Each part is lo or lo-hi, both ends inclusive; "8000-8100" matches 8050. atoi reads text
    // without digits as 0.
    int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

// Accepts a comma-separated string, whose fields are trimmed, or an array, whose non-string
// elements are skipped; any other JSON gives an empty list.
std::vector<std::string> stringList(const Json& j) {
  std::vector<std::string> out;
  if (j.is_string()) {
    for (auto& s : split(j.get<std::string>(), ',')) out.push_back(trim(s));
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Gives "" when o is not an object, the key is absent or its value is not a string, so callers
// treat missing and wrong-typed keys alike.
std::string textOf(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// False unless the key holds the JSON literal true; the string "true" does not count.
bool boolOf(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Ports may be written as numbers or as strings; anything else gives 0, which checkConfig refuses
// for an inbound.
int portOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) return std::atoi(v.get<std::string>().c_str());
  return 0;
}

// ---------------------------------------------------------------- configuration

struct Inbound {
  // Built from one entry of the inbounds list; an empty listen makes cmdRun bind 0.0.0.0.
  std::string tag, protocol, listen;
  int port = 0;
  Json settings = Json::object();
};

struct Outbound {
  std::string tag, protocol;
  Json settings = Json::object();
  // SO_MARK value from streamSettings.sockopt.mark; 0 leaves the outbound's sockets unmarked.
  int mark = 0;
};

struct Balancer {
  std::string tag;
  // Tag prefixes: an outbound belongs to the balancer when its tag starts with any of them.
  std::vector<std::string> selector;
  // Only reported by the bi query, where empty shows as "random"; balancerPick does not read it.
  std::string strategy;
};

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Balancer> balancers;
  // Kept as raw JSON and walked in order by route for every connection and datagram.
  Json rules = Json::array();
  // Outbound tag that hands a connection to the query handler instead of sending it out.
  std::string apiTag;
  std::string apiListen;  // the newer "api.listen" form
};

// Filled by loadConfig before any listener thread starts and only read afterwards, which is why
// threads read it without a lock.
Config gConfig;

// Counters, registered once before any traffic; only the values change later.
std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> gCounters;

// Null for unregistered names, so traffic of an untagged inbound or outbound is not counted.
std::atomic<int64_t>* counter(const std::string& name) {
  auto it = gCounters.find(name);
  return it == gCounters.end() ? nullptr : it->second.get();
}

// Names have the form kind>>>tag>>>traffic>>>uplink or downlink, e.g.
// outbound>>>direct>>>traffic>>>uplink; up is the client-to-destination direction.
void addBytes(const std::string& kind, const std::string& tag, bool up, int64_t n) {
  if (tag.empty() || n <= 0) return;
  if (auto* c = counter(kind + ">>>" + tag + ">>>traffic>>>" + (up ? "uplink" : "downlink"))) *c += n;
}

// Every key of the document, at any depth.
void collectKeys(const Json& j, std::vector<std::string>& keys) {
  // Collects object keys in document order, each before its nested keys, with duplicates kept.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.push_back(it.key());
      collectKeys(it.value(), keys);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) collectKeys(e, keys);
  }
}

// Fills cfg from doc and returns the first reason to refuse the file, phrased with the core's
// module prefixes, or "" when the file is accepted. The XRAY_STANDIN_REJECT words are checked
// first, so a forced refusal wins over any other error in the file.
std::string checkConfig(const Json& doc, Config& cfg) {
  if (!doc.is_object()) return "infra/conf: the configuration is not a JSON object";
  // What the environment says this core does not know.
  std::vector<std::string> keys;
  collectKeys(doc, keys);
  for (auto word : split(envOr("XRAY_STANDIN_REJECT", ""), ',')) {
    word = trim(word);
    if (word.empty()) continue;
    if (word == "all") return "infra/conf: this core accepts nothing";
    if (word.rfind("net:", 0) == 0) {
      // net:X refuses only when some outbound's streamSettings.network is exactly X; X appearing
      // elsewhere in the file does not count.
      std::string net = word.substr(4);
      for (const auto& o : doc.value("outbounds", Json::array()))
        if (o.is_object() && textOf(o.value("streamSettings", Json::object()), "network") == net)
          return "infra/conf: unknown transport protocol: " + net;
      continue;
    }
    // A plain word refuses the file when it appears as a key at any depth; the same text as a
    // value does not match.
    for (const auto& k : keys)
      if (k == word) return "infra/conf: unknown field \"" + word + "\"";
  }

  static const char* inProtos[] = {"socks", "http", "dokodemo-door", "tunnel"};
  static const char* outProtos[] = {"freedom",     "blackhole", "dns",  "vless",    "vmess",    "trojan",
                                    "shadowsocks", "socks",     "http", "loopback", "wireguard"};
  // A generic lambda, so one membership test serves both protocol arrays.
  auto known = [](const std::string& p, const auto& list) {
    for (const char* k : list)
      if (p == k) return true;
    return false;
  };
  std::map<std::string, bool> outTags;
  Json ins = doc.value("inbounds", Json::array());
  Json outs = doc.value("outbounds", Json::array());
  if (!ins.is_array() || !outs.is_array()) return "infra/conf: inbounds and outbounds must be lists";
  for (const auto& i : ins) {
    Inbound in;
    in.tag = textOf(i, "tag");
    in.protocol = textOf(i, "protocol");
    in.listen = textOf(i, "listen");
    // A non-object entry reads as empty fields and then fails the protocol check below.
    in.port = portOf(i.is_object() ? i.value("port", Json()) : Json());
    if (i.is_object() && i.contains("settings") && i["settings"].is_object()) in.settings = i["settings"];
    if (!known(in.protocol, inProtos)) return "infra/conf: unknown inbound protocol: " + in.protocol;
    if (in.port < 1 || in.port > 65535) return "infra/conf: invalid port in inbound " + in.tag;
    // listen must be an IP literal; a host name is refused here even though listenOn could resolve
    // one.
    if (!in.listen.empty() && !isIP(in.listen)) return "infra/conf: invalid listen address: " + in.listen;
    cfg.inbounds.push_back(in);
  }
  for (const auto& o : outs) {
    Outbound out;
    out.tag = textOf(o, "tag");
    out.protocol = textOf(o, "protocol");
    if (o.is_object() && o.contains("settings") && o["settings"].is_object()) out.settings = o["settings"];
    if (!known(out.protocol, outProtos)) return "infra/conf: unknown outbound protocol: " + out.protocol;
    if (o.is_object()) {
      auto ss = o.value("streamSettings", Json::object());
      if (ss.is_object() && ss.contains("sockopt") && ss["sockopt"].is_object())
        out.mark = ss["sockopt"].value("mark", 0);
      std::string net = textOf(ss, "network");
      // An absent network passes; any name outside this list refuses the file, the same message
      // that net: in XRAY_STANDIN_REJECT gives for a listed name.
      if (!net.empty() && net != "tcp" && net != "raw" && net != "ws" && net != "grpc" && net != "h2" &&
          net != "http" && net != "kcp" && net != "mkcp" && net != "quic" && net != "xhttp" && net != "splithttp" &&
          net != "httpupgrade")
        return "infra/conf: unknown transport protocol: " + net;
    }
    // A repeated non-empty tag refuses the file; several untagged outbounds are allowed because
    // the check skips the empty tag.
    if (!out.tag.empty() && outTags.count(out.tag)) return "app/proxyman/outbound: existing tag found: " + out.tag;
    outTags[out.tag] = true;
    cfg.outbounds.push_back(out);
  }
  // With no outbounds, one untagged freedom outbound is added, so route's fallback to
  // outbounds.front() has an entry to use.
  if (cfg.outbounds.empty()) cfg.outbounds.push_back(Outbound{"", "freedom", Json::object(), 0});

  if (doc.contains("api") && doc["api"].is_object()) {
    cfg.apiTag = textOf(doc["api"], "tag");
    // When api.listen is set, cmdRun opens a separate query listener on it in addition to any
    // inbound routed to the api tag.
    cfg.apiListen = textOf(doc["api"], "listen");
  }
  Json routing = doc.value("routing", Json::object());
  if (routing.is_object()) {
    for (const auto& b : routing.value("balancers", Json::array())) {
      Balancer bal;
      bal.tag = textOf(b, "tag");
      bal.selector = stringList(b.is_object() ? b.value("selector", Json()) : Json());
      if (b.is_object() && b.contains("strategy")) bal.strategy = textOf(b["strategy"], "type");
      cfg.balancers.push_back(bal);
    }
    if (routing.contains("rules") && routing["rules"].is_array()) cfg.rules = routing["rules"];
  }
  // Rule targets are checked only after every outbound and balancer is known; an outboundTag equal
  // to the api tag needs no outbound of that name.
  for (const auto& r : cfg.rules) {
    std::string ot = textOf(r, "outboundTag"), bt = textOf(r, "balancerTag");
    if (!ot.empty() && ot != cfg.apiTag && !outTags.count(ot)) return "app/router: outbound tag not found: " + ot;
    if (!bt.empty()) {
      bool found = false;
      for (const auto& b : cfg.balancers) found = found || b.tag == bt;
      if (!found) return "app/router: balancer not found: " + bt;
    }
  }
  return "";
}

// ---------------------------------------------------------------- routing

const Outbound* outboundByTag(const std::string& tag) {
  // Returns the first outbound with the tag, or null, which route passes on and openRoute logs as
  // having no outbound.
  for (const auto& o : gConfig.outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

// Members come in the order of the outbounds list, not of the selector; an empty selector entry is
// skipped because it would be a prefix of every tag.
std::vector<const Outbound*> balancerMembers(const Balancer& b) {
  std::vector<const Outbound*> out;
  for (const auto& o : gConfig.outbounds)
    for (const auto& s : b.selector)
      if (!s.empty() && o.tag.rfind(s, 0) == 0) {
        out.push_back(&o);
        break;
      }
  return out;
}

// XRAY_STANDIN_PICK wins when it names a member; otherwise the first member is used, and null
// comes back when no outbound matches the selector.
const Outbound* balancerPick(const Balancer& b) {
  auto members = balancerMembers(b);
  std::string pick = envOr("XRAY_STANDIN_PICK", "");
  for (const auto* m : members)
    if (m->tag == pick) return m;
  return members.empty() ? nullptr : members.front();
}

struct Route {
  // With api false, a null out means no outbound could be found for the connection.
  const Outbound* out = nullptr;
  bool api = false;
};

// Walks the rules in order. A rule applies when every condition it carries matches, since a
// condition it lacks matches anything, and the first applying rule decides. When no rule applies
// the first outbound is used, so with no rules everything goes to outbounds[0].
Route route(const std::string& inTag, const Dest& d, const std::string& network, const std::string& srcIP,
            int srcPort) {
  for (const auto& r : gConfig.rules) {
    if (!r.is_object()) continue;
    if (r.contains("inboundTag")) {
      bool ok = false;
      for (const auto& t : stringList(r["inboundTag"])) ok = ok || t == inTag;
      if (!ok) continue;
    }
    if (r.contains("ip")) {
      bool ok = false;
      for (const auto& e : stringList(r["ip"])) ok = ok || matchIPEntry(d.host, e);
      if (!ok) continue;
    }
    if (r.contains("domain")) {
      bool ok = false;
      // A domain condition never matches an IP destination, because names are not recovered from
      // addresses.
      if (!isIP(d.host))
        for (const auto& e : stringList(r["domain"])) ok = ok || matchDomainEntry(d.host, e);
      if (!ok) continue;
    }
    if (r.contains("source")) {
      bool ok = false;
      for (const auto& e : stringList(r["source"])) ok = ok || matchIPEntry(srcIP, e);
      if (!ok) continue;
    }
    // port may be a number or a string of ranges; a number is turned into its text before
    // matching.
    if (r.contains("port") &&
        !matchPorts(d.port, r["port"].is_number() ? std::to_string(portOf(r["port"])) : textOf(r, "port")))
      continue;
    if (r.contains("sourcePort") && !matchPorts(srcPort, textOf(r, "sourcePort"))) continue;
    if (r.contains("network")) {
      bool ok = false;
      for (const auto& n : stringList(r["network"])) ok = ok || n == network;
      if (!ok) continue;
    }
    if (r.contains("protocol")) continue;  // nothing is sniffed here
    std::string ot = textOf(r, "outboundTag");
    if (!ot.empty() && ot == gConfig.apiTag) return Route{nullptr, true};
    if (!ot.empty()) return Route{outboundByTag(ot), false};
    // A rule without outboundTag uses the balancer with its balancerTag; when no balancer has that
    // tag, matching carries on with the next rule.
    std::string bt = textOf(r, "balancerTag");
    for (const auto& b : gConfig.balancers)
      if (b.tag == bt) return Route{balancerPick(b), false};
  }
  return Route{&gConfig.outbounds.front(), false};
}

// ---------------------------------------------------------------- sockets

void setTimeouts(int fd, int seconds) {
  // 0 seconds clears both timeouts and makes the socket block without limit again, which dialOut
  // and relay rely on after a bounded handshake.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Retries after a signal; returns false on an error or on end of stream before n bytes arrive,
// e.g. a peer that closes mid-message.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as a failed
    // write instead.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Only the first getaddrinfo result is used, whichever address family it has.
bool resolve(const Dest& d, int socktype, sockaddr_storage& ss, socklen_t& len) {
  addrinfo hints{};
  hints.ai_socktype = socktype;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (getaddrinfo(d.host.c_str(), std::to_string(d.port).c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

std::string addrText(const sockaddr* sa, int* port = nullptr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    if (port) *port = ntohs(a->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    if (port) *port = ntohs(a->sin6_port);
    std::string s = buf;
    if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) return s.substr(7);
  }
  return buf;
}

// The protocols whose real handshake is never spoken; dialOut connects them directly or, when
// asked, through their server over SOCKS5.
bool isProxyProtocol(const std::string& p) {
  return p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks" || p == "socks" || p == "http";
}

// Declared ahead because dialViaServer reaches the server through dialOut.
int dialOut(const Outbound& o, Dest d);

// The server an outbound of a proxy protocol names in its settings.
bool serverOf(const Outbound& o, Dest& server) {
  // vnext is tried before servers, and the first non-empty list decides: only its first entry is
  // read, and a missing address or port gives false.
  for (const char* key : {"vnext", "servers"}) {
    if (!o.settings.contains(key) || !o.settings[key].is_array() || o.settings[key].empty()) continue;
    const Json& s = o.settings[key][0];
    server = Dest{textOf(s, "address"), s.is_object() ? portOf(s.value("port", Json())) : 0};
    return !server.host.empty() && server.port > 0;
  }
  return false;
}

// A SOCKS5 CONNECT to d through the server of the outbound; -1 with errno set when
// the server cannot be reached or does not answer the exchange as it should.
int dialViaServer(const Outbound& o, const Dest& d) {
  Dest server;
  if (!serverOf(o, server)) {
    errno = EINVAL;
    return -1;
  }
  // The server is reached as a plain freedom connection carrying the same tag and mark, so the
  // mark applies to the hop to the server.
  Outbound hop{o.tag, "freedom", Json::object(), o.mark};
  int fd = dialOut(hop, server);
  if (fd < 0) return -1;
  // Each handshake read and write is bounded at 8 seconds, so a server that accepts but stays
  // silent fails instead of hanging.
  setTimeouts(fd, 8);
  // SOCKS5 greeting that offers only the no-authentication method; the server must answer 5, 0 to
  // accept it.
  std::string req = std::string("\x05\x01\x00", 3);
  unsigned char greet[2];
  std::string conn = std::string("\x05\x01\x00", 3);
  // IPv4 literals go as a 4-byte address; host names and IPv6 literals, which contain a colon, go
  // as a length-prefixed name.
  if (isIP(d.host) && d.host.find(':') == std::string::npos) {
    in_addr a;
    inet_pton(AF_INET, d.host.c_str(), &a);
    conn += '\x01';
    conn.append(reinterpret_cast<const char*>(&a), 4);
  } else {
    conn += '\x03';
    conn += static_cast<char>(d.host.size());
    conn += d.host;
  }
  // Port in network byte order: 443 gives the bytes 0x01 0xBB.
  conn += static_cast<char>((d.port >> 8) & 0xff);
  conn += static_cast<char>(d.port & 0xff);
  unsigned char rep[4], bound[258];
  bool ok = writeFull(fd, req.data(), req.size()) && readFull(fd, greet, 2) && greet[0] == 5 && greet[1] == 0 &&
            writeFull(fd, conn.data(), conn.size()) && readFull(fd, rep, 4) && rep[0] == 5 && rep[1] == 0;
  if (ok) {  // the bound address and port
    // The reply ends with a bound address whose length depends on its type byte: 6 for IPv4 (4
    // plus port), 18 for IPv6, or for a name a length byte then that many plus 2. An unknown type
    // leaves n at 0 and fails the exchange.
    size_t n = rep[3] == 1 ? 6 : rep[3] == 4 ? 18 : 0;
    if (rep[3] == 3) ok = readFull(fd, bound, 1) && (n = bound[0] + 2u, true);
    ok = ok && n > 0 && readFull(fd, bound, n);
  }
  if (!ok) {
    logLine(Warning, "proxy/" + o.protocol + ": failed to handshake with server " + server.str());
    close(fd);
    // Any failure of the exchange is reported as ECONNRESET.
    errno = ECONNRESET;
    return -1;
  }
  setTimeouts(fd, 0);
  return fd;
}

// Connects the outbound to the destination; -1 with errno set on failure.
int dialOut(const Outbound& o, Dest d) {
  // Checks run in order: blackhole refuses, XRAY_STANDIN_PROXY_FAIL times out,
  // XRAY_STANDIN_VIA_SERVER tunnels through the server. Otherwise every protocol connects straight
  // to d, after freedom's redirect or dns's address and port replace it.
  if (o.protocol == "blackhole") {
    errno = ECONNREFUSED;
    return -1;
  }
  if (isProxyProtocol(o.protocol) && envOr("XRAY_STANDIN_PROXY_FAIL", "") == "1") {
    errno = ETIMEDOUT;
    return -1;
  }
  if (isProxyProtocol(o.protocol) && envOr("XRAY_STANDIN_VIA_SERVER", "") == "1") return dialViaServer(o, d);
  if (o.protocol == "freedom") {
    std::string redirect = textOf(o.settings, "redirect");
    auto colon = redirect.rfind(':');
    if (colon != std::string::npos) d = Dest{redirect.substr(0, colon), std::atoi(redirect.c_str() + colon + 1)};
  }
  if (o.protocol == "dns") {
    std::string a = textOf(o.settings, "address");
    if (!a.empty()) d.host = a;
    if (o.settings.contains("port")) d.port = portOf(o.settings["port"]);
  }
  sockaddr_storage ss;
  socklen_t len;
  if (!resolve(d, SOCK_STREAM, ss, len)) {
    // A name that does not resolve shows as EHOSTUNREACH, which serveSocks answers with reply code
    // 4.
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // When SO_MARK cannot be set, the failure is logged and the connection goes on unmarked.
  if (o.mark > 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &o.mark, sizeof o.mark) != 0)
    logLine(Warning, "transport/internet: failed to set socket mark: " + errText(errno));
  // Bounds connect at 8 seconds; the timeout is cleared afterwards so relay can wait without
  // limit.
  setTimeouts(fd, 8);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved across close so the caller can report the connect error.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  setTimeouts(fd, 0);
  return fd;
}

// Copies both ways until both sides are done, counting bytes.
void relay(int client, int remote, const std::string& inTag, const std::string& outTag) {
  // Clears the handshake timeout the inbound set on client, so an idle but open connection is not
  // cut off.
  setTimeouts(client, 0);
  bool upOpen = true, downOpen = true;
  char buf[32768];
  while (upOpen || downOpen) {
    // A finished direction's descriptor is left out, so a hung-up peer cannot spin the loop.
    pollfd p[2] = {{upOpen ? client : -1, POLLIN, 0}, {downOpen ? remote : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // POLLHUP and POLLERR count as readable, so the read below reports the end of stream or the
    // error.
    if (upOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n > 0) {
        if (!writeFull(remote, buf, static_cast<size_t>(n))) break;
        addBytes("outbound", outTag, true, n);
        addBytes("inbound", inTag, true, n);
      } else if (n == 0 || errno != EINTR) {
        upOpen = false;
        shutdown(remote, SHUT_WR);
        if (n < 0) break;
      }
    }
    if (downOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(remote, buf, sizeof buf);
      if (n > 0) {
        if (!writeFull(client, buf, static_cast<size_t>(n))) break;
        addBytes("outbound", outTag, false, n);
        addBytes("inbound", inTag, false, n);
      } else if (n == 0 || errno != EINTR) {
        downOpen = false;
        shutdown(client, SHUT_WR);
        if (n < 0) break;
      }
    }
  }
  // Only remote is closed here; the caller owns client and closes it.
  close(remote);
}

// Routes and connects; logs the access line. -1 when the connection is refused.
int openRoute(const std::string& inTag, const Dest& d, const std::string& srcIP, int srcPort, std::string& outTag) {
  // Always routed as tcp; the UDP paths call route directly.
  Route r = route(inTag, d, "tcp", srcIP, srcPort);
  if (!r.out) {
    logLine(Info, "app/dispatcher: no outbound for " + d.str());
    return -1;
  }
  outTag = r.out->tag;
  // The access line is written after routing but before dialing, so a connection shows as accepted
  // even when the dial then fails.
  accessLine("from " + srcIP + ":" + std::to_string(srcPort) + " accepted tcp:" + d.str() + " [" + inTag + " -> " +
             outTag + "]");
  int fd = dialOut(*r.out, d);
  if (fd < 0)
    logLine(Info,
            "proxy/" + r.out->protocol + ": failed to open connection to tcp:" + d.str() + " > " + errText(errno));
  return fd;
}

// ---------------------------------------------------------------- api

std::string statsAnswer(const std::string& pattern) {
  // Lists every registered counter whose name contains pattern, an empty pattern matching all, in
  // the map's name order. With no match the stat key is left out and the answer is an empty JSON
  // object.
  Json stat = Json::array();
  for (const auto& [name, value] : gCounters) {
    if (name.find(pattern) == std::string::npos) continue;
    Json e = Json::object();
    e["name"] = name;
    int64_t v = value->load();
    if (v != 0) e["value"] = std::to_string(v);  // 64-bit values come as text; zero is left out
    stat.push_back(e);
  }
  Json doc = Json::object();
  if (!stat.empty()) doc["stat"] = stat;
  return doc.dump(4) + "\n";
}

// ok tells the caller whether the tag exists. The picked member is listed first, then the rest in
// outbounds order: with members a, b, c and XRAY_STANDIN_PICK=b the list is 1. b, 2. a, 3. c.
std::string balancerAnswer(const std::string& tag, bool& ok) {
  for (const auto& b : gConfig.balancers) {
    if (b.tag != tag) continue;
    ok = true;
    std::string out = "Balancer: " + tag + "\n";
    std::string override = envOr("XRAY_STANDIN_OVERRIDE", "");
    if (!override.empty()) out += "  - Selecting Override:\n      1. " + override + "\n";
    out += "  - Strategy:\n      " + (b.strategy.empty() ? std::string("random") : b.strategy) + "\n";
    out += "  - Selects:\n";
    const Outbound* pick = balancerPick(b);
    int n = 1;
    if (pick) out += "      " + std::to_string(n++) + ". " + pick->tag + "\n";
    for (const auto* m : balancerMembers(b))
      if (m != pick) out += "      " + std::to_string(n++) + ". " + m->tag + "\n";
    return out;
  }
  ok = false;
  return "app/router: balancer not found: " + tag + "\n";
}

// Protocol shared with cmdAPI: one request line, "STATS [pattern]" or "BI tag", answered by an OK
// or ERR line and then the body. The connection is then closed, and cmdAPI reads to end of stream.
void serveAPI(int fd) {
  setTimeouts(fd, 5);
  std::string line;
  char c;
  while (line.size() < 4096 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  std::string reply;
  if (line.rfind("STATS ", 0) == 0 || line == "STATS") {
    // "STATS" alone, or "STATS " with nothing after it, gives an empty pattern and so every
    // counter.
    reply = "OK\n" + statsAnswer(line.size() > 6 ? line.substr(6) : "");
  } else if (line.rfind("BI ", 0) == 0) {
    bool ok;
    std::string body = balancerAnswer(line.substr(3), ok);
    reply = (ok ? "OK\n" : "ERR\n") + body;
  } else {
    reply = "ERR\nunknown request\n";
  }
  writeFull(fd, reply.data(), reply.size());
  close(fd);
}

// ---------------------------------------------------------------- inbounds

void serveSocksUDP(int ctrl, const Inbound& in, const std::string& clientIP);

// Handles one SOCKS5 client from greeting to relay. A malformed or refused step before the request
// closes fd without a further reply; after the request a reply code is always sent.
void serveSocks(int fd, const Inbound& in, std::string srcIP, int srcPort) {
  // Each handshake read or write is limited to 30 seconds; relay clears the limit.
  setTimeouts(fd, 30);
  unsigned char hdr[2];
  if (!readFull(fd, hdr, 2) || hdr[0] != 5) return (void)close(fd);
  std::vector<unsigned char> methods(hdr[1]);
  if (!readFull(fd, methods.data(), methods.size())) return (void)close(fd);
  // With auth "password" only method 2 is acceptable, otherwise only method 0; when the client did
  // not offer it, the reply 0xff refuses and the connection is closed.
  bool password = textOf(in.settings, "auth") == "password";
  unsigned char want = password ? 2 : 0;
  bool offered = false;
  for (auto m : methods) offered = offered || m == want;
  unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? want : 0xff)};
  if (!writeFull(fd, choice, 2) || !offered) return (void)close(fd);
  if (password) {
    unsigned char v[2];
    if (!readFull(fd, v, 2)) return (void)close(fd);
    // Username/password subnegotiation: a version byte and the user length, the user, a password
    // length, then the password. The version byte is read but not checked.
    std::string user(v[1], '\0');
    unsigned char plen;
    if (!readFull(fd, user.data(), user.size()) || !readFull(fd, &plen, 1)) return (void)close(fd);
    std::string pass(plen, '\0');
    if (!readFull(fd, pass.data(), pass.size())) return (void)close(fd);
    bool good = false;
    // Any account whose user and pass both match is accepted; without an accounts array no login
    // succeeds.
    for (const auto& a : in.settings.contains("accounts") && in.settings["accounts"].is_array()
                             ? in.settings["accounts"]
                             : Json::array())
      good = good || (textOf(a, "user") == user && textOf(a, "pass") == pass);
    unsigned char st[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
    if (!writeFull(fd, st, 2) || !good) return (void)close(fd);
  }
  unsigned char req[4];
  if (!readFull(fd, req, 4) || req[0] != 5) return (void)close(fd);
  Dest d;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readFull(fd, a, 4)) return (void)close(fd);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, buf, sizeof buf);
    d.host = buf;
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!readFull(fd, a, 16)) return (void)close(fd);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof buf);
    d.host = buf;
  } else if (req[3] == 3) {
    unsigned char n;
    if (!readFull(fd, &n, 1)) return (void)close(fd);
    d.host.assign(n, '\0');
    if (!readFull(fd, d.host.data(), n)) return (void)close(fd);
  } else {
    return (void)close(fd);
  }
  unsigned char pb[2];
  if (!readFull(fd, pb, 2)) return (void)close(fd);
  d.port = pb[0] << 8 | pb[1];

  // Writes a reply with the given code and, when known, the bound address; without one it sends an
  // all-zero IPv4 address and port, 10 bytes in all.
  auto answer = [&](unsigned char code, const sockaddr_storage* bound) {
    unsigned char r[22] = {5, code, 0, 1};
    size_t n = 10;
    if (bound && bound->ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(bound);
      std::memcpy(r + 4, &a->sin_addr, 4);
      std::memcpy(r + 8, &a->sin_port, 2);
    } else if (bound && bound->ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(bound);
      r[3] = 4;
      std::memcpy(r + 4, &a->sin6_addr, 16);
      std::memcpy(r + 20, &a->sin6_port, 2);
      n = 22;
    }
    return writeFull(fd, r, n);
  };

  if (req[1] == 1) {  // CONNECT
    std::string outTag;
    int remote = openRoute(in.tag, d, srcIP, srcPort, outTag);
    if (remote < 0) {
      // Dial errors map to reply codes: ECONNREFUSED (blackhole or a refused connect) gives 5,
      // EHOSTUNREACH (a name that does not resolve) gives 4, and anything else gives 1.
      answer(errno == ECONNREFUSED ? 5 : errno == EHOSTUNREACH ? 4 : 1, nullptr);
      return (void)close(fd);
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The local address of the outgoing socket is reported as the bound address.
    getsockname(remote, reinterpret_cast<sockaddr*>(&local), &len);
    if (!answer(0, &local)) {
      close(remote);
      return (void)close(fd);
    }
    relay(fd, remote, in.tag, outTag);
    close(fd);
    return;
  }
  // UDP ASSOCIATE is taken only when the inbound's settings have udp true; otherwise it, like any
  // other command, gets code 7.
  if (req[1] == 3 && boolOf(in.settings, "udp")) {  // UDP ASSOCIATE
    serveSocksUDP(fd, in, srcIP);
    close(fd);
    return;
  }
  answer(7, nullptr);
  close(fd);
}

// One association: datagrams from the client go out through one socket per
// outbound mark, answers come back wrapped in the SOCKS header.
void serveSocksUDP(int ctrl, const Inbound& in, const std::string& clientIP) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(ctrl, reinterpret_cast<sockaddr*>(&local), &len);
  // The relay socket uses the family and local address the client reached over TCP, with port 0 so
  // the kernel picks a free port, which the reply then reports.
  int relayFd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (local.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
  else
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
  if (relayFd < 0 || bind(relayFd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
    // When the relay socket cannot be created or bound, the client gets code 1 with a zero
    // address.
    unsigned char r[10] = {5, 1, 0, 1};
    writeFull(ctrl, r, 10);
    if (relayFd >= 0) close(relayFd);
    return;
  }
  len = sizeof local;
  getsockname(relayFd, reinterpret_cast<sockaddr*>(&local), &len);
  unsigned char r[22] = {5, 0, 0, 1};
  size_t rn = 10;
  if (local.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    std::memcpy(r + 4, &a->sin_addr, 4);
    std::memcpy(r + 8, &a->sin_port, 2);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    r[3] = 4;
    std::memcpy(r + 4, &a->sin6_addr, 16);
    std::memcpy(r + 20, &a->sin6_port, 2);
    rn = 22;
  }
  if (!writeFull(ctrl, r, rn)) return (void)close(relayFd);
  // The control connection stays open for the life of the association; its timeout is cleared so
  // idle time does not end it.
  setTimeouts(ctrl, 0);

  // One IPv4 socket carries every outgoing datagram. Its mark is changed only when a datagram
  // routes to an outbound with a different positive mark; outMark -1 means none is set yet.
  int outFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int outMark = -1;
  sockaddr_storage client{};
  socklen_t clientLen = 0;
  // Outbound tag per answering address, so answers are counted against the outbound that sent
  // there; an address never sent to gives an empty tag, which addBytes skips.
  std::map<std::string, std::string> tagByDest;
  std::vector<unsigned char> buf(65536);
  while (true) {
    pollfd p[3] = {{ctrl, POLLIN, 0}, {relayFd, POLLIN, 0}, {outFd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the control connection leads to a one-byte read; end of stream or an error ends
    // the association, and bytes the client sends there are discarded.
    if (p[0].revents) {
      char c;
      if (read(ctrl, &c, 1) <= 0) break;
    }
    if (p[1].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(relayFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // At least the 10-byte header of an IPv4 target is needed, and a nonzero fragment byte drops
      // the datagram.
      if (n < 10 || buf[2] != 0) continue;
      // Only datagrams from the address that opened the association are taken; the client's port
      // is learned from the latest datagram, and answers go there.
      if (addrText(reinterpret_cast<sockaddr*>(&from)) != clientIP) continue;
      client = from;
      clientLen = fl;
      Dest d;
      size_t off;
      if (buf[3] == 1) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &buf[4], a, sizeof a);
        d.host = a;
        off = 8;
      } else if (buf[3] == 3) {
        size_t l = buf[4];
        // A name needs the 4-byte header, its length byte, the name and two port bytes: at least 7
        // + l bytes.
        if (static_cast<size_t>(n) < 7 + l) continue;
        d.host.assign(reinterpret_cast<char*>(&buf[5]), l);
        off = 5 + l;
      } else {
        continue;  // IPv6 targets are not carried
      }
      d.port = buf[off] << 8 | buf[off + 1];
      off += 2;
      int srcPort = 0;
      addrText(reinterpret_cast<sockaddr*>(&from), &srcPort);
      Route rt = route(in.tag, d, "udp", clientIP, srcPort);
      if (!rt.out || rt.out->protocol == "blackhole") continue;
      sockaddr_storage to;
      socklen_t tl;
      // Only IPv4 destinations can be sent, since outFd is an IPv4 socket.
      if (!resolve(d, SOCK_DGRAM, to, tl) || to.ss_family != AF_INET) continue;
      if (rt.out->mark > 0 && rt.out->mark != outMark) {
        setsockopt(outFd, SOL_SOCKET, SO_MARK, &rt.out->mark, sizeof rt.out->mark);
        outMark = rt.out->mark;
      }
      size_t payload = static_cast<size_t>(n) - off;
      if (sendto(outFd, &buf[off], payload, 0, reinterpret_cast<sockaddr*>(&to), tl) >= 0) {
        int port = 0;
        std::string key = addrText(reinterpret_cast<sockaddr*>(&to), &port) + ":" + std::to_string(port);
        tagByDest[key] = rt.out->tag;
        addBytes("outbound", rt.out->tag, true, static_cast<int64_t>(payload));
        addBytes("inbound", in.tag, true, static_cast<int64_t>(payload));
      }
    }
    if (p[2].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      // Answers are read 10 bytes into the buffer so the header for an IPv4 source can be written
      // in front without copying.
      ssize_t n = recvfrom(outFd, buf.data() + 10, buf.size() - 10, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Until the client has sent a datagram there is no address to deliver to, so answers are
      // dropped.
      if (n < 0 || clientLen == 0) continue;
      buf[0] = buf[1] = buf[2] = 0;
      buf[3] = 1;
      std::memcpy(&buf[4], &from.sin_addr, 4);
      std::memcpy(&buf[8], &from.sin_port, 2);
      sendto(relayFd, buf.data(), static_cast<size_t>(n) + 10, 0, reinterpret_cast<sockaddr*>(&client), clientLen);
      int port = 0;
      std::string key = addrText(reinterpret_cast<sockaddr*>(&from), &port) + ":" + std::to_string(port);
      // For a sender never sent to, operator[] gives an empty tag, which addBytes skips.
      addBytes("outbound", tagByDest[key], false, n);
      addBytes("inbound", in.tag, false, n);
    }
  }
  close(outFd);
  close(relayFd);
}

// Reads the request head one byte at a time up to the blank line, stopping at 64 KiB, so no body
// byte is taken before the head is forwarded.
void serveHTTP(int fd, const Inbound& in, std::string srcIP, int srcPort) {
  setTimeouts(fd, 30);
  std::string head;
  char c;
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    if (read(fd, &c, 1) != 1) return (void)close(fd);
    head += c;
  }
  // Only the request line is parsed: method, target and protocol version.
  std::istringstream first(head.substr(0, head.find("\r\n")));
  std::string method, target, proto;
  first >> method >> target >> proto;
  Dest d;
  std::string forward;
  // CONNECT host:port splits at the last colon, so [::1]:443 keeps its brackets until they are
  // stripped below.
  if (method == "CONNECT") {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return (void)close(fd);
    d = Dest{target.substr(0, colon), std::atoi(target.c_str() + colon + 1)};
  } else if (target.rfind("http://", 0) == 0) {
    std::string rest = target.substr(7);
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = hostport.rfind(':');
    d = colon == std::string::npos ? Dest{hostport, 80}
                                   : Dest{hostport.substr(0, colon), std::atoi(hostport.c_str() + colon + 1)};
    forward = method + " " + path + " " + proto + head.substr(head.find("\r\n"));
  } else {
    const char* bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    writeFull(fd, bad, std::strlen(bad));
    return (void)close(fd);
  }
  // Strips the brackets of an IPv6 literal, so [::1] becomes ::1.
  if (!d.host.empty() && d.host.front() == '[') d.host = d.host.substr(1, d.host.size() - 2);
  std::string outTag;
  int remote = openRoute(in.tag, d, srcIP, srcPort, outTag);
  if (remote < 0) {
    const char* bad = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n";
    writeFull(fd, bad, std::strlen(bad));
    return (void)close(fd);
  }
  if (method == "CONNECT") {
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    writeFull(fd, ok, std::strlen(ok));
  } else {
    // The rewritten head is sent before relaying and counted as outbound uplink only.
    writeFull(remote, forward.data(), forward.size());
    addBytes("outbound", outTag, true, static_cast<int64_t>(forward.size()));
  }
  relay(fd, remote, in.tag, outTag);
  close(fd);
}

// With followRedirect the target is the connection's original destination before a netfilter
// redirect, read through SO_ORIGINAL_DST for IPv4; when that is off or fails, the fixed address
// and port from settings are used.
void serveDoor(int fd, const Inbound& in, std::string srcIP, int srcPort) {
  Dest d;
  if (boolOf(in.settings, "followRedirect")) {
    sockaddr_in orig{};
    socklen_t len = sizeof orig;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &orig, &len) == 0) {
      d.host = addrText(reinterpret_cast<sockaddr*>(&orig), &d.port);
    } else {
      logLine(Info, "proxy/dokodemo: failed to get original destination > " + errText(errno));
    }
  }
  if (d.host.empty()) {
    d.host = textOf(in.settings, "address");
    d.port = in.settings.contains("port") ? portOf(in.settings["port"]) : 0;
  }
  if (d.host.empty() || d.port == 0) {
    logLine(Warning, "proxy/dokodemo: unknown destination for a connection to " + in.tag);
    return (void)close(fd);
  }
  std::string outTag;
  int remote = openRoute(in.tag, d, srcIP, srcPort, outTag);
  if (remote < 0) return (void)close(fd);
  relay(fd, remote, in.tag, outTag);
  close(fd);
}

// A fixed-target UDP forwarder (the DNS inbound): one short exchange per datagram.
void serveDoorUDP(int ufd, const Inbound& in) {
  // The fixed target is read once; a dns outbound can still replace it for each datagram.
  Dest d{textOf(in.settings, "address"), in.settings.contains("port") ? portOf(in.settings["port"]) : 0};
  std::vector<char> buf(65536);
  while (true) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(ufd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string data(buf.data(), static_cast<size_t>(n));
    // Each datagram is handled on its own detached thread so a slow upstream does not hold up the
    // others; in refers to an element of gConfig.inbounds, which lives for the whole process.
    std::thread([ufd, from, fl, data, d, &in] {
      int srcPort = 0;
      std::string srcIP = addrText(reinterpret_cast<const sockaddr*>(&from), &srcPort);
      Route rt = route(in.tag, d, "udp", srcIP, srcPort);
      if (!rt.out || rt.out->protocol == "blackhole") return;
      Dest to = d;
      if (rt.out->protocol == "dns") {
        std::string a = textOf(rt.out->settings, "address");
        if (!a.empty()) to.host = a;
        if (rt.out->settings.contains("port")) to.port = portOf(rt.out->settings["port"]);
      }
      sockaddr_storage ss;
      socklen_t sl;
      if (!resolve(to, SOCK_DGRAM, ss, sl)) return;
      int s = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      if (rt.out->mark > 0) setsockopt(s, SOL_SOCKET, SO_MARK, &rt.out->mark, sizeof rt.out->mark);
      // Waits at most 4 seconds, and only the first answer datagram is passed back to the sender.
      setTimeouts(s, 4);
      char reply[65536];
      if (sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) >= 0) {
        addBytes("outbound", rt.out->tag, true, static_cast<int64_t>(data.size()));
        addBytes("inbound", in.tag, true, static_cast<int64_t>(data.size()));
        ssize_t m = recv(s, reply, sizeof reply, 0);
        if (m > 0) {
          sendto(ufd, reply, static_cast<size_t>(m), 0, reinterpret_cast<const sockaddr*>(&from), fl);
          addBytes("outbound", rt.out->tag, false, m);
          addBytes("inbound", in.tag, false, m);
        }
      }
      close(s);
    }).detach();
  }
}

// Binds, and for TCP also listens; errno is kept across close so the caller can print the bind
// error. SO_REUSEADDR lets a restarted process bind a port still held in TIME_WAIT.
int listenOn(const std::string& host, int port, int type) {
  sockaddr_storage ss{};
  socklen_t len;
  if (!resolve(Dest{host, port}, type, ss, len)) return -1;
  int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 128) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// An inbound answers queries instead of carrying traffic when a rule with outboundTag equal to the
// api tag lists it in inboundTag; a rule without inboundTag makes no inbound an API inbound.
bool isAPIInbound(const Inbound& in) {
  if (gConfig.apiTag.empty()) return false;
  for (const auto& r : gConfig.rules) {
    if (textOf(r, "outboundTag") != gConfig.apiTag || !r.contains("inboundTag")) continue;
    for (const auto& t : stringList(r["inboundTag"]))
      if (t == in.tag) return true;
  }
  return false;
}

// in is taken by value so each thread works on its own copy; accept errors other than EINTR and
// ECONNABORTED end the loop for this inbound only.
void acceptLoop(int lfd, Inbound in, bool api) {
  while (true) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      logLine(Error, "transport/internet/tcp: accept failed > " + errText(errno));
      return;
    }
    int srcPort = 0;
    std::string srcIP = addrText(reinterpret_cast<sockaddr*>(&from), &srcPort);
    // One detached thread per connection; dokodemo-door and tunnel inbounds both fall through to
    // serveDoor.
    std::thread([fd, in, api, srcIP, srcPort] {
      if (api)
        serveAPI(fd);
      else if (in.protocol == "socks")
        serveSocks(fd, in, srcIP, srcPort);
      else if (in.protocol == "http")
        serveHTTP(fd, in, srcIP, srcPort);
      else
        serveDoor(fd, in, srcIP, srcPort);
    }).detach();
  }
}

// ---------------------------------------------------------------- commands

bool loadConfig(const std::string& path, Json& doc, std::string& err) {
  // Three stages, each refusal worded with the path as the core words it: open, JSON parse, then
  // checkConfig. An exception thrown while checking, such as one from a wrong-typed value, becomes
  // a refusal instead of ending the process.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "main: failed to load config files: [" + path + "] > open " + path + ": " + errText(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    doc = Json::parse(ss.str());
  } catch (const std::exception& e) {
    err = "main: failed to load config files: [" + path + "] > infra/conf/serial: failed to parse json config > " +
          e.what();
    return false;
  }
  std::string why;
  try {
    why = checkConfig(doc, gConfig);
  } catch (const std::exception& e) {
    why = std::string("infra/conf: ") + e.what();
  }
  if (!why.empty()) {
    err = "main: failed to load config files: [" + path + "] > " + why;
    return false;
  }
  return true;
}

// Reads run's flags after argv[1]; -c takes a separate value or an = form, and the last one given
// wins. Any other flag stops with status 2.
int cmdRun(int argc, char** argv) {
  std::string path;
  bool test = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-c" || a == "-config" || a == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else if (a.rfind("-c=", 0) == 0 || a.rfind("-config=", 0) == 0) {
      path = a.substr(a.find('=') + 1);
    } else if (a == "-test" || a == "--test") {
      if (envOr("XRAY_STANDIN_NO_TEST_FLAG", "") == "1") {
        std::fprintf(stderr, "flag provided but not defined: %s\nUsage of run:\n  -c string\n", a.c_str());
        return 2;
      }
      test = true;
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", a.c_str());
      return 2;
    }
  }
  // Without -c, config.json in the working directory is read.
  if (path.empty()) path = "config.json";
  std::printf("Xray %s (dorv test core) stand-in (go1.22 linux)\nA stand-in proxy core for the tests of dorv.\n",
              version().c_str());
  std::fflush(stdout);
  Json doc;
  std::string err;
  bool ok = loadConfig(path, doc, err);
  if (test) {
    // XRAY_STANDIN_TEST_STATUS makes -test print success and exit with that status whatever the
    // file holds, so a test can meet a core that reports OK but fails.
    int status = std::atoi(envOr("XRAY_STANDIN_TEST_STATUS", "0").c_str());
    if (status != 0) {
      std::printf("Configuration OK.\n");
      return status;
    }
    if (!ok) {
      std::printf("Failed to start: %s\n", err.c_str());
      // Status 23 is used both for a refused file and, further down, for a port that cannot be
      // opened.
      return 23;
    }
    std::printf("Configuration OK.\n");
    return 0;
  }
  if (!ok) {
    std::printf("Failed to start: %s\n", err.c_str());
    return 23;
  }

  Json log = doc.value("log", Json::object());
  gLevel = parseLevel(textOf(log, "loglevel"));
  // Access lines print only at Info or Debug and can be turned off with access "none"; any other
  // access value still prints them to standard output.
  gAccess = textOf(log, "access") != "none" && gLevel <= Info;

  // XRAY_STANDIN_EXIT makes run stop right after a successful load with that status; text atoi
  // cannot read gives status 0.
  std::string exitNow = envOr("XRAY_STANDIN_EXIT", "");
  if (!exitNow.empty()) {
    logLine(Error, "stand-in: exiting at once as told");
    return std::atoi(exitNow.c_str());
  }

  // Counters are registered before any thread starts, which lets connection threads read gCounters
  // without a lock; untagged inbounds and outbounds get none.
  for (const auto& in : gConfig.inbounds)
    for (const char* dir : {"uplink", "downlink"})
      if (!in.tag.empty())
        gCounters["inbound>>>" + in.tag + ">>>traffic>>>" + dir] = std::make_unique<std::atomic<int64_t>>(0);
  for (const auto& o : gConfig.outbounds)
    for (const char* dir : {"uplink", "downlink"})
      if (!o.tag.empty())
        gCounters["outbound>>>" + o.tag + ">>>traffic>>>" + dir] = std::make_unique<std::atomic<int64_t>>(0);

  // Signals are taken by the main thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  // SIGTERM, SIGINT and SIGHUP are blocked before any thread is created, so every thread inherits
  // the mask and only the sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A write to a closed socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  if (envOr("XRAY_STANDIN_NO_LISTEN", "") != "1") {
    struct Listener {
      int fd;
      Inbound in;
      bool api;
    };
    std::vector<Listener> listeners;
    for (const auto& in : gConfig.inbounds) {
      // An empty listen address binds all IPv4 addresses.
      std::string host = in.listen.empty() ? "0.0.0.0" : in.listen;
      int fd = listenOn(host, in.port, SOCK_STREAM);
      if (fd < 0) {
        std::printf(
            "Failed to start: app/proxyman/inbound: failed to listen TCP on %d > transport/internet: "
            "failed to listen on address: %s:%d > listen tcp %s:%d: bind: %s\n",
            in.port, host.c_str(), in.port, host.c_str(), in.port, errText(errno).c_str());
        return 23;
      }
      bool api = isAPIInbound(in);
      listeners.push_back({fd, in, api});
      // A dokodemo-door or tunnel inbound whose network mentions udp also gets a UDP socket on the
      // same port, unless it follows redirects or answers queries.
      bool door = in.protocol == "dokodemo-door" || in.protocol == "tunnel";
      std::string net = textOf(in.settings, "network");
      if (!api && door && net.find("udp") != std::string::npos && !boolOf(in.settings, "followRedirect")) {
        int ufd = listenOn(host, in.port, SOCK_DGRAM);
        if (ufd < 0) {
          std::printf("Failed to start: app/proxyman/inbound: failed to listen UDP on %d > %s\n", in.port,
                      errText(errno).c_str());
          return 23;
        }
        // The element index is recomputed so the detached thread holds a reference into
        // gConfig.inbounds, which outlives this loop.
        std::thread(serveDoorUDP, ufd, std::ref(gConfig.inbounds[&in - &gConfig.inbounds[0]])).detach();
      }
    }
    if (!gConfig.apiListen.empty()) {
      auto colon = gConfig.apiListen.rfind(':');
      // api.listen is host:port split at the last colon; this listener has the tag "api" and
      // answers queries only.
      int fd =
          listenOn(gConfig.apiListen.substr(0, colon), std::atoi(gConfig.apiListen.c_str() + colon + 1), SOCK_STREAM);
      if (fd < 0) {
        std::printf("Failed to start: app/commander: failed to listen on %s\n", gConfig.apiListen.c_str());
        return 23;
      }
      listeners.push_back({fd, Inbound{"api", "api", "", 0, Json::object()}, true});
    }
    // Accept threads start only after every port is bound, so a bind failure exits before any
    // traffic is served.
    for (auto& l : listeners) std::thread(acceptLoop, l.fd, l.in, l.api).detach();
  }
  logLine(Warning, "core: Xray " + version() + " started");

  int after = std::atoi(envOr("XRAY_STANDIN_EXIT_AFTER", "0").c_str());
  // XRAY_STANDIN_EXIT_AFTER schedules an exit with status 1 after that many seconds; 0 or
  // unreadable text leaves it off.
  if (after > 0) {
    std::thread([after] {
      std::this_thread::sleep_for(std::chrono::seconds(after));
      logLine(Error, "stand-in: exiting after " + std::to_string(after) + "s as told");
      std::fflush(stdout);
      // _exit ends the process at once from this thread, skipping destructors and stdio flushing,
      // hence the fflush just before.
      _exit(1);
    }).detach();
  }
  bool ignoreTerm = envOr("XRAY_STANDIN_IGNORE_TERM", "") == "1";
  while (true) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    // With XRAY_STANDIN_IGNORE_TERM only SIGTERM is passed over; SIGINT and SIGHUP still end the
    // process.
    if (sig == SIGTERM && ignoreTerm) {
      logLine(Warning, "stand-in: ignoring SIGTERM as told");
      continue;
    }
    logLine(Info, "stand-in: signal received, exiting");
    std::fflush(stdout);
    // Any signal that is not passed over ends the process with status 0.
    _exit(0);
  }
}

int cmdAPI(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xray api statsquery|bi ...\n");
    return 1;
  }
  std::string sub = argv[2], server = "127.0.0.1:8080", pattern;
  int timeout = 3;
  std::vector<std::string> rest;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Matches -name or --name, either followed by a separate value or joined with =; a separate
    // value moves i past it.
    auto value = [&](const std::string& name, std::string& out) {
      for (const std::string& p : {"-" + name, "--" + name}) {
        if (a == p && i + 1 < argc) {
          out = argv[++i];
          return true;
        }
        if (a.rfind(p + "=", 0) == 0) {
          out = a.substr(p.size() + 1);
          return true;
        }
      }
      return false;
    };
    std::string t;
    // -s is a short form of --server, and -reset is accepted and ignored.
    if (value("server", server) || value("s", server) || value("pattern", pattern)) continue;
    if (value("timeout", t)) {
      timeout = std::atoi(t.c_str());
      continue;
    }
    if (a == "-reset" || a == "--reset") continue;
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "flag provided but not defined: %s\n", a.c_str());
      return 2;
    }
    rest.push_back(a);
  }
  std::string request;
  if (sub == "statsquery") {
    request = "STATS " + pattern + "\n";
  } else if (sub == "bi" || sub == "balancerinfo") {
    if (rest.empty()) {
      std::fprintf(stderr, "no balancer tag given\n");
      return 1;
    }
    request = "BI " + rest[0] + "\n";
  } else {
    std::fprintf(stderr, "unknown api command: %s\n", sub.c_str());
    return 1;
  }
  auto colon = server.rfind(':');
  sockaddr_storage ss;
  socklen_t len;
  // server splits at its last colon; an address without one is refused before any connection is
  // tried.
  if (colon == std::string::npos ||
      !resolve(Dest{server.substr(0, colon), std::atoi(server.c_str() + colon + 1)}, SOCK_STREAM, ss, len)) {
    std::fprintf(stderr, "failed to dial %s: bad address\n", server.c_str());
    return 1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The timeout bounds connect and each read; 0 or a negative value falls back to 3 seconds.
  setTimeouts(fd, timeout > 0 ? timeout : 3);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || !writeFull(fd, request.data(), request.size())) {
    std::fprintf(stderr, "failed to dial %s: %s\n", server.c_str(), errText(errno).c_str());
    return 1;
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  auto nl = reply.find('\n');
  // The first line is the status. Without a newline the whole reply is the status and the body is
  // empty, so a connection closed with nothing sent gives an empty status and the "no answer from
  // the core" message.
  std::string status = reply.substr(0, nl), body = nl == std::string::npos ? "" : reply.substr(nl + 1);
  if (status != "OK") {
    std::fprintf(stderr, "%s: %s", sub.c_str(), body.empty() ? "no answer from the core\n" : body.c_str());
    return 1;
  }
  std::fputs(body.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments, joined by blanks, are appended to the XRAY_STANDIN_CALLS file before any
  // command runs, so refused and unknown commands are recorded too.
  std::string calls = envOr("XRAY_STANDIN_CALLS", "");
  if (!calls.empty()) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    line += "\n";
    int fd = open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "-version") {
    std::printf("Xray %s (dorv test core) stand-in (go1.22 linux)\nA stand-in proxy core for the tests of dorv.\n",
                version().c_str());
    return 0;
  }
  if (cmd == "run") return cmdRun(argc, argv);
  if (cmd == "api") return cmdAPI(argc, argv);
  std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
  return 1;
}
