/*
 * Holds the English templates for step and hint codes and builds the step errors that carry those
 * codes. fail(...) formats a step template and records its code and text arguments. The with*
 * calls add a hint, a detail and a source. Err() wraps the result as a base::Error carrying a copy
 * of the step error. record() later finds that copy in an error chain and files it with
 * LogRing::Fail. tunnelHint and noDataHint choose a hint code from the error and the
 * configuration, and return the step error with that hint attached.
 */
#include "fault/step.h"

#include <memory>

#include "base/text.h"

namespace dorv::fault {
namespace {

// Pairs a code with its printf-style template; both point to string literals, so lookups return
// pointers that stay valid for the whole program.
struct CatalogEntry {
  const char* code;
  const char* text;
};

// The codes with the English template each is rendered from.
const CatalogEntry kStepTexts[] = {
    {"config.read", "read configuration: %w"},
    {"config.read_startup", "read configuration at startup: %w"},
    {"config.nothing_selected", "nothing selected to connect to"},
    {"config.no_target", "no profile or group with id %q"},
    {"config.group_invalid", "group %s: %w"},
    {"config.group_empty", "group %s has no usable members"},
    {"config.profile_invalid", "profile %s: %w"},
    {"config.rundir", "create run directory %s: %w"},
    {"config.mode_unknown", "unknown capture mode %q"},
    {"update.failed", "could not install the update: %w"},
    {"update.bad_source", "the update source %s is not an owner/name repository"},
    {"update.unreachable", "could not reach the release page: %s"},
    {"update.no_releases", "%s has no releases, or is not the right repository"},
    {"update.rate_limited", "the release page refused the request; too many have been made from this address"},
    {"update.http", "the release page answered %s"},
    {"update.unreadable", "the release page sent something that could not be read"},
    {"update.draft", "the newest release is still a draft"},
    {"update.no_bundle", "this release has no package for %s"},
    {"update.no_checksums", "this release has no %s file, so a download from it cannot be verified"},
    {"update.not_listed", "%s is not listed in %s"},
    {"update.checksum_mismatch", "%s does not match its checksum; it was deleted rather than installed"},
    {"update.download_failed", "could not download %s: %s"},
    {"update.not_installable", "%s is out, but it has no verifiable package for %s"},
    {"update.not_signed", "the release at %s is not signed by the key this device trusts"},
    {"update.no_installer", "this release has no %s, so it cannot be installed on this device"},
    {"update.no_room", "%s cannot be installed: %s"},
    {"config.build", "build core config: %w"},
    {"config.render", "render core config: %w"},
    {"config.write", "write core config: %w"},
    {"config.rejected", "the core rejected the generated configuration"},
    {"config.port_in_use", "port %d is already in use, so the %s cannot start"},
    {"core.exited", "%w"},
    {"core.start", "start core (%s): %w"},
    {"core.cannot_run", "cannot run the proxy core at %s: %w"},
    {"core.exited_immediately", "the core exited immediately after starting"},
    {"core.not_listening", "the core did not start listening on port %d within %s"},
    {"core.no_data", "the core started but no data passes through the tunnel: %w"},
    {"latency.busy", "a latency test of every server is already running"},
    {"latency.probe", "the probe address %q cannot be used: %w"},
    {"latency.ports", "no ports for the latency test's core: %w"},
    {"latency.rundir", "create the latency test's directory under %s: %w"},
    {"latency.core_start", "start the latency test's core (%s): %w"},
    {"latency.core_exited", "the latency test's core exited right after starting"},
    {"latency.core_not_listening", "the latency test's core did not open port %d within %s"},
    {"tunnel.start", "%w"},
    {"tunnel.firewall_drops", "the tunnel is up but the firewall would drop everything through it"},
    {"tun.no_device", "%s does not exist, so this kernel has no tunnel device"},
    {"tun.no_driver",
     "%s is present but cannot be opened: %s. The device node exists while the kernel's tunnel driver does not"},
    {"tun.no_permission", "%s cannot be opened by this process: %s"},
    {"fw.no_backend", "%w"},
    {"fw.none_found", "no supported firewall found: install nftables or iptables"},
    {"fw.needs_ip",
     "this mode needs the `ip` command for policy routing, which is not installed: opkg install ip-full (or apk add "
     "ip-full)"},
    {"fw.apply", "apply capture rules with %s: %w"},
    {"fw.reapply", "reapply capture rules after a firewall reload: %w"},
    {"detect.no_wan", "no upstream route after 90s, so no auto-connect"},
    {"subscription.refresh", "refresh subscription %s: %w"},
};

// Hint templates, formatted by withHintArgs; a "%s" here is filled from the hint arguments, as
// with the profile id in hint.pinned_cert.
const CatalogEntry kHintTexts[] = {
    {"hint.config_syntax", "check /etc/config/dorv for a syntax error"},
    {"hint.pick_target", "pick a server or a group first"},
    {"hint.group_members", "add servers to the group, or connect to a single server"},
    {"hint.mode_values", "set mode to one of: redirect, mixed, tun"},
    {"hint.core_restarting",
     "the core is restarted automatically; if it keeps exiting, check the lines above for the setting it rejected"},
    {"hint.install_xray", "install the xray package, or set xray_bin to its path"},
    {"hint.install_xray_at", "install the xray-core package, or point xray_bin at the binary if it is somewhere else"},
    {"hint.core_last_lines",
     "the core's own last lines above say why; it is being restarted in the background, so a fix takes effect on "
     "reconnect"},
    {"hint.core_no_port", "the core started but never opened its port; the lines above are its own output"},
    {"hint.rejected_config",
     "the rejected config is at %s; the core's own message above names the setting it would not accept"},
    {"hint.port_change", "change %s in the settings, or stop whatever is listening on %s"},
    {"hint.latency_wait",
     "wait for the test that is running: its figures appear when it ends, within a few seconds. Tests run one at a "
     "time so they do not slow each other's figures down"},
    {"hint.latency_probe", "set the group's probe_url to an http:// or https:// address that answers quickly"},
    {"hint.latency_retry", "try again in a moment; the running connection is not affected"},
    {"hint.latency_rundir", "check that run_dir names a writable directory; the test keeps its temporary core there"},
    {"hint.latency_core_lines",
     "the core's own last lines above say which server setting it refused; the running connection is not affected"},
    {"hint.pinned_cert",
     "this profile pins the server's certificate and the server is presenting a different one, so every connection is "
     "refused. Run `dorv fetch-cert %s` to see what it is presenting now: it will show the issuer and the validity "
     "dates and change nothing. If the certificate is only valid for hours, the server reissues it constantly and "
     "pinning is the wrong arrangement — give the server a name and a certificate issued for it. If it is a renewal "
     "you recognise, repeat with -replace"},
    {"hint.group_no_data",
     "no member of this group could carry data; check that the accounts are still valid and the servers are up"},
    {"hint.check_credentials",
     "check that the credentials are still valid and the server is up; the core's own last lines above usually name "
     "the reason"},
    {"hint.tun_kmod",
     "on OpenWrt install kmod-tun; on a firmware with no package manager the kernel has to have the driver already. "
     "Redirect mode captures TCP without a tunnel"},
    {"hint.tun_no_driver",
     "this kernel has no tunnel driver, so tun and mixed modes cannot work on this device at all. Use redirect mode, "
     "which captures TCP without a tunnel"},
    {"hint.tun_root",
     "the daemon has to run as root to open the tunnel device; on a vendor firmware check the line the boot script "
     "starts it from"},
    {"hint.tun_hev", "install hev-socks5-tunnel, or use redirect mode, which needs no tunnel"},
    {"hint.tun_no_device",
     "hev-socks5-tunnel started but never created the device; check the lines above and that /dev/net/tun is usable"},
    {"hint.tun_ip_full", "install the ip-full package"},
    {"hint.tunnel_firewall",
     "fix the firewall as above, or switch the capture mode to mixed, where TCP does not depend on this"},
    {"hint.fw_install_tools", "install nftables (fw4) or iptables (fw3) command-line tools"},
    {"hint.fw_rolled_back",
     "the rules were rolled back, so the device keeps working unproxied; the message above names the rule the kernel "
     "refused"},
    {"hint.fw_reconnect",
     "traffic is no longer being captured; reconnect from the web interface or run `dorv connect`"},
    {"hint.wan_keeps_trying",
     "the WAN interface has no gateway yet; dorv keeps trying and connects as soon as the upstream is up"},
    {"hint.subscription_unreachable",
     "the servers it gave last time stay in use, and dorv tries again within the hour; check that this router "
     "reaches the address, or try now with `dorv sub-refresh %s`"},
    {"hint.subscription_refused",
     "the provider refused the request; check the address, and whether the provider expects a particular user "
     "agent or header (`dorv sub-set %s user_agent=...`)"},
    {"hint.subscription_format",
     "the provider sent nothing this device can use as servers; many providers choose the format by the client "
     "they see, so set the user agent they expect: `dorv sub-set %s user_agent=...`"},
};

// A linear scan in table order, so if a code appeared twice the first entry would win. It returns
// nullptr when nothing matches, and the callers then use the code itself as the format text.
const char* lookup(const CatalogEntry* begin, const CatalogEntry* end, std::string_view code) {
  for (auto* e = begin; e != end; ++e)
    if (code == e->code) return e->text;
  return nullptr;
}

// Only '\n' is stripped and only at the end: "a\nb\n\n" becomes "a\nb", while a trailing "\r" or
// space stays.
std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Both lookups search only their own table, so a hint code passed to stepText gives nullptr.
const char* stepText(std::string_view code) {
  return lookup(std::begin(kStepTexts), std::end(kStepTexts), code);
}
const char* hintText(std::string_view code) {
  return lookup(std::begin(kHintTexts), std::end(kHintTexts), code);
}

// Copies the codes in array order, which is the catalogue order that the header promises to
// callers.
std::vector<std::string> stepCodes() {
  std::vector<std::string> out;
  for (const auto& e : kStepTexts) out.push_back(e.code);
  return out;
}

std::vector<std::string> hintCodes() {
  std::vector<std::string> out;
  for (const auto& e : kHintTexts) out.push_back(e.code);
  return out;
}

// Converts each argument with base::ToText, keeping the input order, so args[i] matches the i-th
// format argument.
std::vector<std::string> textArgs(base::Args args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(base::ToText(a));
  return out;
}

// The message is formatted from `args`, but the tag carries `tagArgs`, which are already texts.
// The new error keeps msg's message and cause, so an error wrapped with "%w" stays reachable in
// the chain, and the Tagged detail adds only the code and its arguments.
base::Error TagfArgs(std::string code, TagArgs tagArgs, std::string_view format, base::Args args) {
  base::Error msg = base::ErrorfArgs(format, args);
  auto t = std::make_shared<base::Tagged>();
  t->code = std::move(code);
  t->args = std::move(tagArgs.texts);
  return base::Error::WithDetail(msg.Message(), msg.Cause(), std::move(t));
}

// Example: fail(kStepCore, "core.not_listening", 1080, "5s") gives the message "the core did not
// start listening on port 1080 within 5s", code "core.not_listening" and args {"1080", "5s"}. An
// uncatalogued code is used as its own format, so its text becomes the message.
stepError failArgs(fault::Step step, std::string_view code, base::Args args) {
  const char* tmpl = stepText(code);
  std::string_view format = tmpl ? std::string_view(tmpl) : code;
  stepError e;
  e.step = std::move(step);
  e.err = base::ErrorfArgs(format, args);
  e.code = std::string(code);
  e.args = textArgs(args);
  // Pass-through codes whose template is just "%w" (such as core.exited or tunnel.start) take over
  // the code and arguments of a tagged error they wrap. For example, wrapping an error tagged
  // "tun.no_device" files that code, not "tunnel.start". This happens only when the single
  // argument holds an error and As<base::Tagged> finds a tag on it.
  if (format == "%w" && args.size() == 1) {
    if (auto* inner = std::get_if<const base::Error*>(&args.begin()->value())) {
      if (auto* t = base::As<base::Tagged>(**inner)) {
        e.code = t->code;
        e.args = t->args;
      }
    }
  }
  return e;
}

// An empty code returns at once, so an earlier hint survives. An uncatalogued code is formatted as
// its own text. Each call replaces hint, hintCode and hintArgs together, so the three always
// describe the same hint.
stepError& stepError::withHintArgs(std::string_view c, base::Args a) {
  if (c.empty()) return *this;
  const char* text = hintText(c);
  hint = base::FormatArgs(text ? std::string_view(text) : c, a);
  hintCode = std::string(c);
  hintArgs = textArgs(a);
  return *this;
}

// Replaces any earlier detail; joining before trimming means only the newlines after the last line
// are removed.
stepError& stepError::withLines(const std::vector<std::string>& lines) {
  detail = trimTrailingNewlines(base::Join(lines, "\n"));
  return *this;
}

// Like withLines, this overwrites the detail rather than appending to it.
stepError& stepError::withDetail(std::string_view text) {
  detail = trimTrailingNewlines(text);
  return *this;
}

// Returns *this so it can be chained after fail(...) and the other with* calls.
stepError& stepError::from(fault::Source s) {
  source = std::move(s);
  return *this;
}

// The detail is a copy of *this, so changing this stepError afterwards does not alter errors
// already made from it. The message and cause are err's, so the chain below stays intact.
base::Error stepError::Err() const {
  return base::Error::WithDetail(err.Message(), err, std::make_shared<stepError>(*this));
}

// As<stepError> searches the whole chain, so a step error wrapped by later layers is still filed
// with its step, code and hint. The Failure gets the outer err, so the logged message is the
// outermost one, not s->err.
void record(LogRing& ring, const base::Error& err) {
  if (!err) return;
  if (auto* s = base::As<stepError>(err)) {
    ring.Fail({.Source = s->source,
               .Step = s->step,
               .Err = err,
               .Detail = s->detail,
               .Hint = s->hint,
               .Code = s->code,
               .Args = s->args,
               .HintCode = s->hintCode,
               .HintArgs = s->hintArgs});
    return;
  }
  // Any other error falls back to the Failure defaults: source dorv, an empty step and no code or
  // hint.
  ring.Fail({.Err = err});
}

// The checks run in order and the first match wins. Tagged codes come first, then substrings of
// the lower-cased message. Example: "open /dev/net/tun: no such file or directory" gives
// hint.tun_kmod, because the /dev/net/tun test comes before the "no such file" test.
stepError tunnelHint(stepError e, const base::Error& tunnelErr, const config::Settings& settings) {
  const std::string& hevBin = settings.HevBin;
  std::string code = base::CodeOf(tunnelErr);
  if (code == "tun.no_device") return e.withHint("hint.tun_kmod");
  if (code == "tun.no_driver") return e.withHint("hint.tun_no_driver");
  if (code == "tun.no_permission") return e.withHint("hint.tun_root");
  std::string msg = base::ToLower(tunnelErr.Message());
  auto has = [&](std::string_view p) { return msg.find(p) != std::string::npos; };
  if (has("/dev/net/tun")) return e.withHint("hint.tun_kmod");
  if (has("executable file not found")) return e.withHint("hint.tun_hev");
  // The program name is compared as the settings spell it, not case-folded.
  if (has("no such file or directory") && !hevBin.empty() && base::Contains(tunnelErr.Message(), hevBin))
    return e.withHint("hint.tun_hev");
  // The tunnel program ran but its device never showed up; this wording is checked after the
  // missing-program cases.
  if (has("did not appear")) return e.withHint("hint.tun_no_device");
  if (has("ip command") || has("ip route")) return e.withHint("hint.tun_ip_full");
  // No rule matched, so e comes back unchanged and keeps any hint it already had.
  return e;
}

// A pinned certificate outranks group membership; the profile id becomes the argument of the
// fetch-cert command in the hint text. With neither a pinned profile nor a group, the credentials
// hint is used.
stepError noDataHint(stepError e, const config::Profile* profile, const config::Group* group) {
  if (profile && !profile->PinnedCert.empty()) return e.withHint("hint.pinned_cert", profile->ID);
  if (group) return e.withHint("hint.group_no_data");
  return e.withHint("hint.check_credentials");
}

}  // namespace dorv::fault
