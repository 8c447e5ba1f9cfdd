// The kind of system the daemon runs on, with its paths and defaults, and the
// trusted-root store that TLS users (and the proxy core) need.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace dorv::platform {

struct CertEnvResult {
  std::vector<std::string> additions;  // "NAME=value"
  std::string storePath;
  bool found = false;  // a store exists somewhere (only "no store anywhere" is false)
};

// Which kind of system: "openwrt", "vendor" (the vendor firmware) or "generic".
struct Kind : base::TextEnum<Kind> {
  using TextEnum::TextEnum;
};
inline const Kind kOpenWrt{"openwrt"}, kVendor{"vendor"}, kGeneric{"generic"};

struct Platform {
  platform::Kind Kind;
  bool UsesUCI = false;
  std::string ConfigPath;
  std::string Prefix;
  std::string RunDir;
  std::string BootScript;
  std::string MarkerDir;
  int PortalPort = 0;
  // The directory every absolute path of this record is seen under; "/" on a real
  // install. A development run sets DORV_ROOT to keep its files in one folder.
  std::string Root = "/";

  std::string BinDir() const;
  std::string BundlePath() const;
  CertEnvResult CertEnv() const;
  // Applies CertEnv's additions to the process environment; returns the store path.
  std::string UseCertStore() const;
  // The proxy core's environment and the store path it will use.
  std::pair<std::vector<std::string>, std::string> CoreEnv() const;
  std::string Describe() const;
  std::string ShortName() const;
};

Platform OpenWrt();
Platform Vendor();
Platform Generic();

// The root directory from DORV_ROOT, "/" when unset or empty.
std::string RootDir();

// Detects the platform by looking at files under root.
Platform Detect(const std::string& root);
inline Platform Detect() {
  return Detect(RootDir());
}

// Adds dir in front of a ":"-separated search path unless it is already there.
std::pair<std::string, bool> pathWith(const std::string& pathList, const std::string& dir);
// Puts the platform's program directory on PATH.
void ensureBinPath(const Platform& p);

// The running version: "dev" until start-up sets the build's version.
std::string RunningVersion();
void SetRunningVersion(std::string v);

}  // namespace dorv::platform
