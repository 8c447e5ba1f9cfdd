/*
 * Works out which kind of system the daemon runs on and the paths that follow from it. Detect
 * probes marker files under a root directory, picks one of three fixed records and rebases it onto
 * that root. A record then derives its program directory and bundled CA file, and CertEnv looks
 * for a trusted-root store. UseCertStore applies the result to this process, while CoreEnv adds it
 * to a copy of the environment for the proxy core.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/runner.h"
#include "base/text.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace dorv::platform {
namespace {

// Empty paths stay empty, so a field a platform leaves unset does not become the root itself. A
// root of "" or "/" leaves the path as it is.
std::string under(const std::string& root, const std::string& path) {
  if (path.empty() || root.empty() || root == "/") return path;
  return base::PathJoin(root, path);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Rebases every path field onto root; PortalPort and UsesUCI are untouched. With a root of "" or
// "/" the record comes back unchanged, with Root still "/".
Platform rooted(Platform p, const std::string& root) {
  if (root.empty() || root == "/") return p;
  p.Root = root;
  p.ConfigPath = under(root, p.ConfigPath);
  p.Prefix = under(root, p.Prefix);
  p.RunDir = under(root, p.RunDir);
  p.BootScript = under(root, p.BootScript);
  p.MarkerDir = under(root, p.MarkerDir);
  return p;
}

base::Mutex versionMu;
// REQUIRES makes every caller hold versionMu; the string is built on first use.
std::string& versionRef() REQUIRES(versionMu) {
  static std::string v = "dev";
  return v;
}

}  // namespace

// Fields in declaration order: Kind, UsesUCI, ConfigPath, Prefix, RunDir, BootScript, MarkerDir,
// PortalPort, Root. ConfigPath stays empty because configuration lives in UCI.
Platform OpenWrt() {
  return {kOpenWrt, true, "", "/usr", "/var/run/dorv", "", "", 0, "/"};
}
Platform Vendor() {
  return {kVendor,        false,       "/online/dorv/etc/config.json",
          "/online/dorv", "/tmp/dorv", "/system/etc/autorun.sh",
          "/online",      8080,        "/"};
}
Platform Generic() {
  return {kGeneric, false, "/etc/dorv/config.json", "/usr/local", "/var/run/dorv", "", "", 8080, "/"};
}

std::string RootDir() {
  std::string r = envOf("DORV_ROOT");
  return r.empty() ? "/" : r;
}

// Order decides ties: an OpenWrt marker wins even where vendor markers also exist. The uci test
// searches the real PATH, not one under root.
Platform Detect(const std::string& root) {
  if (exists(under(root, "/etc/openwrt_release"))) return rooted(OpenWrt(), root);
  if (exists(under(root, "/etc/config/network")) && base::LookPath("uci")) return rooted(OpenWrt(), root);
  if (exists(under(root, "/system/etc/autorun.sh")) || exists(under(root, "/online"))) return rooted(Vendor(), root);
  return rooted(Generic(), root);
}

// Prefix is already rooted, so only the OpenWrt path needs under; Generic gives "/usr/local/bin".
std::string Platform::BinDir() const {
  if (Kind == kOpenWrt) return under(Root, "/usr/sbin");
  return base::PathJoin(Prefix, "bin");
}

std::string Platform::BundlePath() const {
  return base::PathJoin(base::PathJoin(Prefix, "etc"), "ca-certificates.crt");
}

// Stops at the first source found: SSL_CERT_FILE or SSL_CERT_DIR already set, a common system
// bundle file, a system certificate directory, the bundle under Prefix, then the vendor
// certificate directory. Only the last two give additions and a storePath, so both stay empty
// whenever the system already has a store.
CertEnvResult Platform::CertEnv() const {
  CertEnvResult r;
  if (!envOf("SSL_CERT_FILE").empty() || !envOf("SSL_CERT_DIR").empty()) {
    r.found = true;
    return r;
  }
  static const char* files[] = {"/etc/ssl/certs/ca-certificates.crt",
                                "/etc/pki/tls/certs/ca-bundle.crt",
                                "/etc/ssl/ca-bundle.pem",
                                "/etc/pki/tls/cacert.pem",
                                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                "/etc/ssl/cert.pem"};
  for (const char* f : files)
    if (exists(under(Root, f))) {
      r.found = true;
      return r;
    }
  if (isDir(under(Root, "/etc/ssl/certs")) || isDir(under(Root, "/etc/pki/tls/certs"))) {
    r.found = true;
    return r;
  }
  if (exists(BundlePath())) {
    r.additions.push_back("SSL_CERT_FILE=" + BundlePath());
    r.storePath = BundlePath();
    r.found = true;
    return r;
  }
  std::string vendorDir = under(Root, "/system/etc/security/cacerts");
  if (exists(vendorDir)) {
    r.additions.push_back("SSL_CERT_DIR=" + vendorDir);
    r.storePath = vendorDir;
    r.found = true;
    return r;
  }
  return r;
}

std::string Platform::UseCertStore() const {
  CertEnvResult r = CertEnv();
  for (const auto& a : r.additions) {
    auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
  }
  return r.storePath;
}

// Without additions, the store path is whatever SSL_CERT_FILE or SSL_CERT_DIR holds, the file
// first, or "" when the system store is used as is.
std::pair<std::vector<std::string>, std::string> Platform::CoreEnv() const {
  CertEnvResult r = CertEnv();
  std::vector<std::string> env = processEnv();
  if (r.additions.empty()) {
    if (!envOf("SSL_CERT_FILE").empty()) return {env, envOf("SSL_CERT_FILE")};
    if (!envOf("SSL_CERT_DIR").empty()) return {env, envOf("SSL_CERT_DIR")};
    return {env, ""};
  }
  env.insert(env.end(), r.additions.begin(), r.additions.end());
  return {env, r.storePath};
}

std::string Platform::Describe() const {
  if (Kind == kVendor) return "vendor firmware: configuration in " + ConfigPath + ", started from " + BootScript;
  if (Kind == kOpenWrt) return "OpenWrt: configuration in UCI, service under procd";
  return "plain Linux: configuration in " + ConfigPath;
}

std::string Platform::ShortName() const {
  if (Kind == kVendor) return "B618";
  if (Kind == kOpenWrt) return "OpenWrt";
  return "Linux";
}

// Matches whole elements only: "/bin:/usr/bin" with "/usr/sbin" gives {"/usr/sbin:/bin:/usr/bin",
// true}; with "/usr/bin" it gives the list unchanged and false.
std::pair<std::string, bool> pathWith(const std::string& pathList, const std::string& dir) {
  if (dir.empty()) return {pathList, false};
  for (const auto& el : base::Split(pathList, ":"))
    if (el == dir) return {pathList, false};
  if (pathList.empty()) return {dir, true};
  return {dir + ":" + pathList, true};
}

void ensureBinPath(const Platform& p) {
  auto [path, changed] = pathWith(envOf("PATH"), p.BinDir());
  if (changed) ::setenv("PATH", path.c_str(), 1);
}

std::string RunningVersion() {
  base::MutexLock l(versionMu);
  return versionRef();
}

void SetRunningVersion(std::string v) {
  base::MutexLock l(versionMu);
  versionRef() = std::move(v);
}

}  // namespace dorv::platform
