/*
 * Brings the tunnel for mixed and tun modes up and takes it down again. Start checks the settings
 * and the device node, writes the tunnel program's YAML, starts the program and waits for its
 * device. It then relaxes rp_filter and hands device setup and policy routing to `ip` as one
 * script. Stop and every failure path undo these steps in reverse, and CleanStale runs the same
 * removal for a controller that never started. The rp_filter values changed are kept in rpFilter_
 * and mirrored to a file in the run directory so that a later run can put them back.
 */
#include "capture/tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "capture/backend.h"

namespace dorv::capture {

namespace b = dorv::base;

namespace {

// Idle timeouts written as the tunnel's read-write-timeout: 600000 ms is 10 minutes when only UDP
// is carried, and 14400000 ms is 4 hours for all traffic.
constexpr int kIdleUDPOnlyMS = 600000;
constexpr int kIdleAllMS = 14400000;
// Each `ip rule del pref N` removes a single matching rule, so the deletion is repeated to clear
// duplicates that earlier runs left.
constexpr int kRuleDeleteRepeats = 32;
// Poll interval of waitForDevice; with the default 5000 ms wait that is up to about 2500 checks.
constexpr auto kDeviceCheckEvery = std::chrono::milliseconds(2);
// Pause between the three mknod attempts in ensureDeviceNode, so at most 600 ms is spent retrying.
constexpr auto kNodeRetryEvery = std::chrono::milliseconds(300);
// Byte limit at which clip cuts fw4 output and appends an ellipsis.
constexpr size_t kClipBytes = 600;

// A tunnel device name as it may appear in the configuration file, in `ip`
// arguments and in a path under /proc: letters, digits, '-', '_' and '.', not
// starting with '-' (it would read as an option) and not "." or "..".
bool validTunName(std::string_view s) {
  // Fifteen bytes is the longest network device name the kernel accepts. "." and ".." are refused
  // here because the character scan below allows every one of their bytes.
  if (s.empty() || s.size() > 15 || s[0] == '-' || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The comparison ignores case. debug and info pass through, error and none both become error, and
// anything else, including an empty or unknown level, becomes warn.
std::string hevLogLevel(const std::string& level) {
  std::string l = b::ToLower(level);
  if (l == "debug" || l == "info") return l;
  if (l == "error" || l == "none") return "error";
  return "warn";
}

// A text longer than the limit keeps its first bytes, cut back to a whole
// character, followed by an ellipsis.
std::string clip(const std::string& s) {
  if (s.size() <= kClipBytes) return s;
  // Starts at the byte just past the limit and steps back over UTF-8 continuation bytes
  // (10xxxxxx). If bytes 599 and 600 continue a character that began at 598, n ends at 598 and
  // that character is dropped whole.
  size_t n = kClipBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n) + "…";
}

// Takes the first error line that contains both "Error:" and "/etc/", cut from "/etc/" up to the
// next colon. "Error: /etc/config/firewall:3: bad" gives "/etc/config/firewall"; when no line
// fits, the result is "".
std::string offendingFile(const std::vector<std::string>& errorLines) {
  for (const auto& l : errorLines) {
    if (!b::Contains(l, "Error:")) continue;
    size_t at = l.find("/etc/");
    if (at == std::string::npos) continue;
    size_t colon = l.find(':', at);
    if (colon == std::string::npos) continue;
    return l.substr(at, colon - at);
  }
  return "";
}

// True only for text with a '/' that also parses as a network, so bare addresses get no `rule add
// to` entry.
bool parsesAsCIDR(const std::string& s) {
  return s.find('/') != std::string::npos && b::IPNet::Parse(s).ok();
}

}  // namespace

const char* ScopeName(Scope s) {
  return s == Scope::UDPOnly ? "UDP only" : "all traffic";
}

// The checks run in order and the first failure is returned, so the settings after it are not
// looked at.
base::Error CheckTunSettings(const config::Settings& s) {
  auto refuse = [](const char* setting, const std::string& value, const char* want) {
    return b::Errorf("the %s setting %q is not usable: %s; nothing was changed; correct the %s setting", setting, value,
                     want, setting);
  };
  if (!validTunName(s.TunName))
    return refuse("tun_name", s.TunName,
                  "a tunnel device name is 1 to 15 letters, digits, '-', '_' or '.' and does not start with '-'");
  auto addr = b::IPAddr::ParseV4(s.TunAddr);
  if (!addr || addr->IsUnspecified())
    return refuse("tun_addr", s.TunAddr, "it must be an IPv4 address such as 198.18.0.1");
  if (!b::IPAddr::ParseV4(s.TunMask))
    return refuse("tun_mask", s.TunMask, "it must be a dotted netmask such as 255.255.0.0");
  if (s.TunMTU < 68 || s.TunMTU > 65535)
    return refuse("tun_mtu", std::to_string(s.TunMTU), "the MTU must lie between 68 and 65535");
  if (s.SocksPort < 1 || s.SocksPort > 65535)
    return refuse("socks_port", std::to_string(s.SocksPort), "a port lies between 1 and 65535");
  // Accepts marks up to INT32_MAX - 2 (0x7FFFFFFD), which leaves room for the tunnel mark the
  // message describes.
  if (s.MarkValue() > INT32_MAX - 2)
    return refuse("fwmark", s.FwMark, "the tunnel mark is this mark plus 2 and must still fit in 31 bits");
  // Table 0 and negative numbers are refused along with 253 to 255; for example, 100 passes and
  // 254 does not.
  if (s.RouteTable < 1 || (s.RouteTable >= 253 && s.RouteTable <= 255))
    return refuse("route_table", std::to_string(s.RouteTable),
                  "a routing table number is at least 1 and not one of the kernel's own tables 253, 254 and 255");
  return {};
}

// The YAML is built by plain concatenation, so it depends on CheckTunSettings having vetted the
// name and address; Start runs that check before writing the file.
std::string HevYAML(const config::Settings& s, Scope scope) {
  std::string y;
  y.reserve(400);
  y += "tunnel:\n";
  y += "  name: " + s.TunName + "\n";
  y += "  mtu: " + std::to_string(s.TunMTU) + "\n";
  y += "  multi-queue: false\n";
  y += "  ipv4: " + s.TunAddr + "\n";
  y += "\nsocks5:\n";
  y += "  port: " + std::to_string(s.SocksPort) + "\n";
  // The SOCKS inbound is always reached on loopback; only its port comes from the settings.
  y += "  address: 127.0.0.1\n";
  y += "  udp: 'udp'\n";
  y += "  pipeline: false\n";
  y += "\nmisc:\n";
  y += "  task-stack-size: 86016\n";
  y += "  read-write-timeout: " + std::to_string(scope == Scope::UDPOnly ? kIdleUDPOnlyMS : kIdleAllMS) + "\n";
  y += "  log-file: stderr\n";
  y += "  log-level: " + hevLogLevel(s.LogLevel) + "\n";
  y += "  limit-nofile: 65535\n";
  return y;
}

int MaskToPrefix(const std::string& mask) {
  auto bits = b::IPv4MaskBits(mask);
  if (!bits || *bits == 0) return 24;
  return *bits;
}

// Splits the fw4 check output into lines: those starting with "[!]" are warnings, and every other
// non-blank line is an error.
std::string Fw4Reason(const std::string& errText) {
  std::string text = b::Trim(errText);
  // Drops the 11-character "fw4 check: " wrapper that the error text may begin with.
  if (b::HasPrefix(text, "fw4 check: ")) text = text.substr(11);
  std::vector<std::string> errors, warnings;
  for (const auto& raw : SplitLines(text)) {
    std::string l = b::Trim(raw);
    if (l.empty()) continue;
    (b::HasPrefix(l, "[!]") ? warnings : errors).push_back(l);
  }
  // With no error lines, only the clipped warnings are returned, and these may be empty.
  if (errors.empty()) return clip(b::Trim(b::Join(warnings, "\n")));
  std::string out;
  // When an /etc/ file can be blamed, the message opens with its path and the command that
  // restarts the firewall.
  if (std::string file = offendingFile(errors); !file.empty())
    out = b::Sprintf(
        "the file it cannot parse is %s — move it aside or fix it, then run: /etc/init.d/firewall restart\n\n", file);
  out += clip(b::Trim(b::Join(errors, "\n")));
  // Once there are errors, the warnings are only counted, not shown.
  if (!warnings.empty())
    out += b::Sprintf(
        "\n\n(fw4 also printed %d warning(s) about sections it ignores, from other packages installed on this "
        "device. Those are not the cause and nothing needs doing about them.)",
        warnings.size());
  return out;
}

// ip_ is built on the injected runner when there is one, the same runner that runner() returns.
Tun::Tun(config::Settings settings, capture::Env env, capture::Scope scope, TunSystem sys)
    : Settings(std::move(settings)),
      Env(std::move(env)),
      Scope(scope),
      sys_(std::move(sys)),
      ip_(sys_.runner ? *sys_.runner : b::DefaultRunner()) {}

Tun::~Tun() {
  // An engine always stops its tunnel; this only makes sure no program outlives us.
  if (process_) process_->Stop();
}

base::Runner& Tun::runner() const {
  return sys_.runner ? *sys_.runner : b::DefaultRunner();
}

bool Tun::Running() const {
  return process_ && process_->Running();
}

// If the node already opens, nothing is done. Any failure other than ENOENT is left for
// checkTunDevice to report. Otherwise the parent directory and the character node are created,
// with mknod tried up to three times; it stops on success or on EEXIST, when the node already
// exists.
void Tun::ensureDeviceNode() {
  int fd = ::open(sys_.deviceNode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != ENOENT) return;
  std::string dir = b::DirName(sys_.deviceNode);
  // An existing directory is accepted; any other mkdir failure gives up without an error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt) std::this_thread::sleep_for(kNodeRetryEvery);
    if (::mknod(sys_.deviceNode.c_str(), S_IFCHR | 0666, makedev(10, 200)) == 0) {
      ::chmod(sys_.deviceNode.c_str(), 0666);  // the umask may have taken bits away
      return;
    }
    if (errno == EEXIST) return;
  }
}

// Opens the node read-write only to test it, then closes it at once. errno is saved first so that
// building the messages cannot change it. Each cause gets its own tag: a missing node, EACCES or
// EPERM, or any other error.
base::Error Tun::checkTunDevice() {
  const std::string& path = sys_.deviceNode;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int e = errno;
  if (e == ENOENT)
    return b::Tagf("tun.no_device",
                   "%s does not exist, so this kernel has no tunnel device. On OpenWrt that is the kmod-tun package; "
                   "on a vendor firmware it means the driver is not in the kernel and TUN modes cannot work on this "
                   "device. Redirect mode needs no tunnel",
                   path);
  b::Error err = b::ErrnoError(e);
  if (e == EACCES || e == EPERM)
    return b::Tagf("tun.no_permission",
                   "%s cannot be opened by this process: %w. The daemon has to run as root to make a tunnel", path,
                   err);
  return b::Tagf("tun.no_driver",
                 "%s is present but cannot be opened: %w. The device node exists while the kernel's tunnel driver "
                 "does not, so nothing can create a tunnel here. Redirect mode needs no tunnel",
                 path, err);
}

// Without a request for addresses and without an injected interface list, it uses the
// if_nametoindex shortcut; otherwise it searches the listing by name.
bool Tun::deviceExists(std::vector<std::string>* ipv4) const {
  // Asking for the index alone is far cheaper than listing every address, which
  // matters while the device wait checks every few milliseconds.
  if (!ipv4 && !sys_.interfaces) return ::if_nametoindex(Settings.TunName.c_str()) != 0;
  auto list = sys_.interfaces ? sys_.interfaces() : ListInterfaces();
  for (auto& i : list)
    if (i.name == Settings.TunName) {
      // list is a local copy, so its addresses can be moved out.
      if (ipv4) *ipv4 = std::move(i.ipv4);
      return true;
    }
  return false;
}

// Polls until the device exists, the deadline passes or the program has exited at least once. The
// first check is made without sleeping.
base::Error Tun::waitForDevice() {
  // Checked often: the program usually makes its device within a few milliseconds,
  // and every connect waits for it.
  const auto deadline = std::chrono::steady_clock::now() + sys_.deviceWait;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(kDeviceCheckEvery);
    if (deviceExists()) return {};
    // A program that exited before making its device has refused to run (its
    // configuration, its rights); waiting out its restarts only delays the answer.
    if (process_ && process_->Exits() > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // A timeout and an early exit give the same error.
  return b::Errorf("tun device %s did not appear", Settings.TunName);
}

// The link-up step is added with Strict and a label, while the address and MTU steps use Quiet.
void Tun::configureDevice(IPScript& s) const {
  const std::string& dev = Settings.TunName;
  std::vector<std::string> have;
  deviceExists(&have);
  if (have.empty())
    s.Quiet({"addr", "add", Settings.TunAddr + "/" + std::to_string(MaskToPrefix(Settings.TunMask)), "dev", dev});
  s.Strict("bring up " + dev, {"link", "set", "dev", dev, "up"});
  s.Quiet({"link", "set", "dev", dev, "mtu", std::to_string(Settings.TunMTU)});
}

std::string Tun::rpFilterFile(const std::string& iface) const {
  return b::PathJoin(b::PathJoin(sys_.confDir, iface), "rp_filter");
}

// The values this run replaced also go to a file in the run directory, so that a
// daemon that was killed can put them back when it starts again.
std::string Tun::rpSavedPath() const {
  return b::PathJoin(Settings.RunDir, "rp_filter.saved");
}

namespace {
// rp_filter files live in /proc: they are written in place, never replaced.
bool writeProcValue(const std::string& file, const std::string& text) {
  // Opened without O_CREAT, so a missing interface file is a failure rather than a new file. A
  // short write also counts as failure.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace

// Changes the value only when the file is readable and not already 0, so restoring touches only
// what was changed. After each change the whole map is rewritten to the saved file; a failure to
// write it is ignored.
void Tun::relaxRPFilter(const std::string& iface) {
  auto old = b::ReadFile(rpFilterFile(iface));
  if (!old) return;
  std::string v = b::Trim(*old);
  if (v == "0") return;
  if (!writeProcValue(rpFilterFile(iface), "0\n")) return;
  // emplace keeps the first value when an interface is relaxed twice, so the original value is the
  // one that survives.
  rpFilter_.emplace(iface, v);
  std::string saved;
  for (const auto& [name, value] : rpFilter_) saved += name + " " + value + "\n";
  (void)b::WriteFileAtomic(rpSavedPath(), saved, 0600);
}

// Writes back each remembered value, deletes the saved file only when there was something to
// restore, and empties the map, so a second call does nothing.
void Tun::restoreRPFilter() {
  for (const auto& [iface, old] : rpFilter_) writeProcValue(rpFilterFile(iface), old + "\n");
  if (!rpFilter_.empty()) ::unlink(rpSavedPath().c_str());
  rpFilter_.clear();
}

// Each line is expected to be "<interface> <integer>". Lines of any other shape are skipped, as
// are lines whose name is neither "all" nor a valid tunnel name, so no name with '/' reaches the
// path. Returns true whenever the file existed, and deletes it afterwards.
bool Tun::restoreSavedRPFilter() {
  auto saved = b::ReadFile(rpSavedPath());
  if (!saved) return false;
  for (const auto& line : SplitLines(*saved)) {
    auto f = b::Fields(line);
    long long v = 0;
    if (f.size() != 2 || !(f[0] == "all" || validTunName(f[0])) || !b::ParseInt(f[1], v)) continue;
    writeProcValue(rpFilterFile(f[0]), f[1] + "\n");
  }
  ::unlink(rpSavedPath().c_str());
  return true;
}

// Adds a default route through the tunnel in its own table. Rules at pref 90 send LAN and bypass
// networks to main, pref 100 sends core-marked traffic to main, and pref 190 sends tunnel-marked
// packets to the tunnel table. The kernel checks lower preferences first, so bypass networks win
// over the tunnel rule.
void Tun::installRoutes(IPScript& s, const std::vector<std::string>& bypass) const {
  const std::string table = std::to_string(Settings.RouteTable);
  // Begins with the removal steps so that leftovers from an earlier run cannot duplicate rules or
  // make the route add fail.
  addRemoval(s);
  s.Strict("tun default route", {"route", "add", "default", "dev", Settings.TunName, "table", table});
  s.Strict("core bypass rule", {"rule", "add", "fwmark", Settings.MarkHex(), "lookup", "main", "pref", "100"});
  std::vector<std::string> nets(Env.LANCIDRs.begin(), Env.LANCIDRs.end());
  nets.insert(nets.end(), bypass.begin(), bypass.end());
  // LAN networks and bypass entries are merged and deduplicated before rules are added.
  for (const auto& n : Dedupe(nets))
    if (parsesAsCIDR(n)) s.Quiet({"rule", "add", "to", n, "lookup", "main", "pref", "90"});
  s.Strict("tun policy rule", {"rule", "add", "fwmark", Settings.MarkTunHex(), "lookup", table, "pref", "190"});
}

// Deletes the rules at all four preferences, then flushes the tunnel table when its number is
// positive.
void Tun::addRemoval(IPScript& s) const {
  for (int pref : {kPrefBypass, kPrefCore, kPrefTun, kPrefOld})
    s.Repeat(kRuleDeleteRepeats, {"rule", "del", "pref", std::to_string(pref)});
  if (Settings.RouteTable > 0) s.Quiet({"route", "flush", "table", std::to_string(Settings.RouteTable)});
}

void Tun::removeRoutes() {
  IPScript s;
  addRemoval(s);
  (void)ip_.Run(s);
}

void Tun::stopProcess() {
  if (process_) process_->Stop();
  // The name check keeps an invalid setting out of the `ip` arguments.
  if (validTunName(Settings.TunName)) RunQuiet(runner(), "ip", {"link", "del", Settings.TunName});
}

// Settings are checked before anything is written, and the device node is made before it is
// tested. The config is written before the program reads it, and routing comes only after the
// device exists. Each failure undoes what was done before it.
base::Error Tun::Start(const std::vector<std::string>& bypass) {
  if (auto err = CheckTunSettings(Settings)) return err;
  if (auto err = b::MkdirAll(Settings.RunDir, 0755)) return b::Errorf("run dir: %w", err);
  ensureDeviceNode();
  if (auto err = checkTunDevice()) return err;

  configPath_ = b::PathJoin(Settings.RunDir, "hev.yaml");
  if (auto err = b::WriteFileAtomic(configPath_, HevYAML(Settings, Scope), 0600))
    return b::Errorf("write tunnel config: %w", err);

  // A new Process replaces any earlier one.
  process_ = std::make_unique<core::Process>();
  process_->Name = "hev-socks5-tunnel";
  process_->Path = Settings.HevBin;
  process_->Args = {configPath_};
  // OnLog is read for each line, so lines go to whatever handler is set at that moment.
  process_->OnLog = [this](const std::string& line) {
    if (OnLog) OnLog(line);
  };
  if (auto err = process_->Start()) return b::Errorf("start hev-socks5-tunnel: %w", err);

  if (auto err = waitForDevice()) {
    stopProcess();
    return err;
  }
  // The device, its address and the routing go to `ip` in one list: one run of
  // the program instead of a dozen.
  relaxRPFilter("all");
  relaxRPFilter(Settings.TunName);
  IPScript script;
  configureDevice(script);
  installRoutes(script, bypass);
  if (auto err = ip_.Run(script)) {
    // Undoes in reverse order: rp_filter first, then routes, then the program and its device.
    restoreRPFilter();
    removeRoutes();
    stopProcess();
    return err;
  }
  // Tells Stop that routes were installed.
  applied_ = true;
  return {};
}

void Tun::Stop() {
  // A second call finds applied_ false, rpFilter_ empty and no process, so it only repeats the
  // device deletion.
  if (applied_) {
    removeRoutes();
    applied_ = false;
  }
  restoreRPFilter();
  stopProcess();
  process_.reset();
}

bool Tun::CleanStale() {
  // Leftovers count as stale when the device exists or `ip rule show` lists 100:, 190: or 200:.
  // The removal script runs either way, and a restored rp_filter file also counts as stale.
  bool stale = validTunName(Settings.TunName) && deviceExists();
  if (!stale) {
    auto rules = runner().Run("ip", {"rule", "show"});
    stale = rules.ok() && (b::Contains(*rules, "100:") || b::Contains(*rules, "190:") || b::Contains(*rules, "200:"));
  }
  IPScript script;
  addRemoval(script);
  if (validTunName(Settings.TunName)) script.Quiet({"link", "del", Settings.TunName});
  (void)ip_.Run(script);
  if (restoreSavedRPFilter()) stale = true;
  return stale;
}

std::string Tun::ZoneWarning(const OptionReader& get) {
  const std::string& dev = Settings.TunName;
  std::string listing;
  // Prefers the nft ruleset and falls back to iptables-save when nft fails or prints nothing.
  if (auto nft = Output(runner(), "nft", {"list", "ruleset"}); nft.ok() && !b::Trim(*nft).empty()) {
    listing = *nft;
  } else if (auto ipt = Output(runner(), "iptables-save", {}); ipt.ok() && !b::Trim(*ipt).empty()) {
    listing = *ipt;
  }

  if (!listing.empty()) {
    // The device name in quotes (nft) or after "-o " (iptables) is taken as a rule for it, and no
    // warning is given.
    if (b::Contains(listing, "\"" + dev + "\"") || b::Contains(listing, "-o " + dev)) return "";
    bool hasFw4 = sys_.hasProgram ? sys_.hasProgram("fw4") : b::LookPath("fw4").ok();
    std::string reason;
    // fw4 check runs only when the ruleset lacks the device, to tell a broken firewall
    // configuration from a missing zone.
    if (hasFw4)
      if (auto err = Run(runner(), "fw4", {"check"})) reason = Fw4Reason(err.Message());
    if (!reason.empty())
      return b::Sprintf(
          "the firewall cannot build its ruleset, so no zone — including the one %s needs — can ever be installed, "
          "and every firewall reload on this device silently does nothing. Fix that first; nothing here can work "
          "around it. fw4 says:\n%s",
          dev, reason);
    return b::Sprintf(
        "the firewall has no rule for %s, so every forwarded packet through it is dropped and clients have no "
        "internet at all. The zone may be missing from the configuration, or configured but never loaded. Fix both "
        "with: sh /etc/uci-defaults/99-dorv; uci commit firewall; /etc/init.d/firewall reload",
        dev);
  }

  // Without any ruleset listing the UCI options are read instead; when no zone is configured at
  // all, no warning is given.
  if (get("firewall", "@zone[0]", "name").empty()) return "";
  std::string zone, masq;
  // Scans at most 32 zones and stops at the first unnamed index. The first zone whose device or
  // network option contains the device name is taken, together with its masq option.
  for (int i = 0; i < 32; i++) {
    std::string sec = b::Sprintf("@zone[%d]", i);
    std::string name = get("firewall", sec, "name");
    if (name.empty()) break;
    if (b::Contains(get("firewall", sec, "device"), dev) || b::Contains(get("firewall", sec, "network"), dev)) {
      zone = name;
      masq = get("firewall", sec, "masq");
      break;
    }
  }
  if (zone.empty())
    return b::Sprintf(
        "TUN device %q is not in any firewall zone, so every forwarded packet is dropped and clients have no "
        "internet at all. Add it to a zone with masquerading, or run `sh /etc/uci-defaults/99-dorv` to recreate the "
        "one this package ships.",
        dev);
  // Looks through at most 64 forwardings. The first one whose dest is the zone decides: no warning
  // when masq is "1", otherwise the masquerading warning.
  for (int i = 0; i < 64; i++) {
    std::string dest = get("firewall", b::Sprintf("@forwarding[%d]", i), "dest");
    if (dest.empty()) break;
    if (dest != zone) continue;
    if (masq == "1") return "";
    return b::Sprintf(
        "firewall zone %q carries %s but does not masquerade, so replies cannot come back. Fix it with: uci set "
        "firewall.%s.masq=1; uci commit firewall; /etc/init.d/firewall reload",
        zone, dev, zone);
  }
  // No forwarding into the zone was found.
  return b::Sprintf(
      "no firewall rule allows forwarding into zone %q, so LAN clients have no internet while this mode is active. "
      "Add one with: uci add firewall forwarding; uci set firewall.@forwarding[-1].src=lan; uci set "
      "firewall.@forwarding[-1].dest=%s; uci commit firewall; /etc/init.d/firewall reload  (replace lan with your "
      "LAN zone's name if it is called something else)",
      zone, zone);
}

}  // namespace dorv::capture
