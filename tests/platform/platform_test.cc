/*
 * Tests how a platform is chosen and what it reports. Detect looks for marker files under a given
 * root, and for uci on PATH, to pick an OpenWrt, vendor or generic platform. The Platform it
 * returns gives paths, descriptions and the certificate settings for the proxy core. pathWith puts
 * a directory in front of a PATH value unless it is already there. EnvGuard restores environment
 * variables after each test, because Detect reads PATH and the certificate helpers read and set
 * SSL_CERT_FILE and SSL_CERT_DIR in this process.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "support/tempdir.h"

namespace dorv::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts them back after.
class EnvGuard {
 public:
  // Saves a variable's value only on the first Set for that name, so the destructor restores what
  // was there before the test. A null value unsets the variable.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Puts back each saved value, or unsets variables that did not exist before.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  // nullopt marks a variable that was unset before the first Set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates an empty file, together with any missing parent directories.
void touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  test::WriteText(p, "");
}

TEST(Platform, Detect) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool uciOnPath;
    std::string want;
  };
  // A release file decides alone. A network config means OpenWrt only when uci is on PATH; without
  // uci, an /online directory makes it vendor. With no marker at all the platform is generic.
  Case cases[] = {
      {"release file", {"etc/openwrt_release"}, false, "openwrt"},
      {"network config with uci", {"etc/config/network"}, true, "openwrt"},
      {"network config without uci but /online", {"etc/config/network", "online/x"}, false, "vendor"},
      {"autorun script", {"system/etc/autorun.sh"}, false, "vendor"},
      {"nothing", {}, false, "generic"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    for (const auto& f : c.files) touch(root / f);
    EnvGuard env;
    std::string bin = root / "bin";
    fs::create_directories(bin);
    if (c.uciOnPath) {
      test::WriteText(bin + "/uci", "#!/bin/sh\n");
      chmod((bin + "/uci").c_str(), 0755);
    }
    // PATH is only root/bin, so a uci on the host cannot sway detection.
    env.Set("PATH", bin.c_str());
    Platform p = Detect(root.path());
    EXPECT_EQ(p.Kind, c.want) << c.name;
    // A generic platform detected under a root keeps its paths under that root.
    if (c.want == "generic") {
      EXPECT_EQ(p.ConfigPath, root / "etc/dorv/config.json");
      EXPECT_EQ(p.BinDir(), root / "usr/local/bin");
    }
  }
  // Platforms built directly use the real root "/".
  Platform real = Generic();
  EXPECT_EQ(real.BinDir(), "/usr/local/bin");
  EXPECT_EQ(OpenWrt().BinDir(), "/usr/sbin");
  EXPECT_EQ(Vendor().BundlePath(), "/online/dorv/etc/ca-certificates.crt");
  EXPECT_EQ(Vendor().Describe(),
            "vendor firmware: configuration in /online/dorv/etc/config.json, started from /system/etc/autorun.sh");
  EXPECT_EQ(OpenWrt().Describe(), "OpenWrt: configuration in UCI, service under procd");
  EXPECT_EQ(Generic().Describe(), "plain Linux: configuration in /etc/dorv/config.json");
  EXPECT_EQ(Vendor().ShortName(), "B618");
  EXPECT_EQ(OpenWrt().ShortName(), "OpenWrt");
  EXPECT_EQ(Generic().ShortName(), "Linux");
}

TEST(Platform, PathWith) {
  struct Case {
    std::string path, dir, want;
    bool changed;
  };
  // The directory goes first unless an entry already equals it. Entries must match exactly:
  // "/usr/sbin/" with a slash does not count as "/usr/sbin". An empty PATH gives the directory
  // alone, and an empty directory changes nothing.
  Case cases[] = {
      {"/bin:/usr/bin", "/usr/local/bin", "/usr/local/bin:/bin:/usr/bin", true},
      {"/usr/sbin:/bin", "/usr/sbin", "/usr/sbin:/bin", false},
      {"", "/usr/local/bin", "/usr/local/bin", true},
      {"/bin", "", "/bin", false},
      {"/usr/sbin/:/bin", "/usr/sbin", "/usr/sbin:/usr/sbin/:/bin", true},
  };
  for (const auto& c : cases) {
    auto [got, changed] = pathWith(c.path, c.dir);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(changed, c.changed) << c.path;
  }
}

TEST(Platform, CertificateStore) {
  EnvGuard env;
  // Both variables are cleared first so the host's values cannot leak into the checks. The guard
  // also saves them, so UseCertStore's change is undone afterwards.
  env.Set("SSL_CERT_FILE", nullptr);
  env.Set("SSL_CERT_DIR", nullptr);
  {
    test::TempDir root;  // nothing anywhere
    auto r = Detect(root.path()).CertEnv();
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.additions.empty());
    EXPECT_EQ(r.storePath, "");
  }
  {
    // With the usual bundle present, nothing needs to be added to the environment.
    test::TempDir root;  // the usual bundle: nothing to add
    touch(root / "etc/ssl/certs/ca-certificates.crt");
    auto r = Detect(root.path()).CertEnv();
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.additions.empty());
  }
  {
    // Only the platform's own bundle exists, so CertEnv adds SSL_CERT_FILE pointing to it.
    test::TempDir root;  // only the platform's own bundle
    touch(root / "usr/local/etc/ca-certificates.crt");
    Platform p = Detect(root.path());
    auto r = p.CertEnv();
    ASSERT_EQ(r.additions.size(), 1u);
    EXPECT_EQ(r.additions[0], "SSL_CERT_FILE=" + (root / "usr/local/etc/ca-certificates.crt"));
    // UseCertStore also sets the variable in this process, as the getenv check shows, so CoreEnv
    // finds the store through the environment.
    EXPECT_EQ(p.UseCertStore(), root / "usr/local/etc/ca-certificates.crt");
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), root / "usr/local/etc/ca-certificates.crt");
    // The core inherits it through the environment now.
    auto [coreEnv, store] = p.CoreEnv();
    EXPECT_EQ(store, root / "usr/local/etc/ca-certificates.crt");
  }
  {
    test::TempDir root;  // the vendor firmware's certificate directory
    touch(root / "system/etc/security/cacerts/x.0");
    // Undoes the SSL_CERT_FILE that UseCertStore set in the block above, so this case starts from
    // nothing.
    env.Set("SSL_CERT_FILE", nullptr);
    auto r = Detect(root.path()).CertEnv();
    ASSERT_EQ(r.additions.size(), 1u);
    EXPECT_EQ(r.additions[0], "SSL_CERT_DIR=" + (root / "system/etc/security/cacerts"));
    auto [coreEnv, store] = Detect(root.path()).CoreEnv();
    // The certificate setting is added last to the core's environment.
    EXPECT_EQ(coreEnv.back(), r.additions[0]);
    EXPECT_EQ(store, root / "system/etc/security/cacerts");
  }
}

}  // namespace
}  // namespace dorv::platform
