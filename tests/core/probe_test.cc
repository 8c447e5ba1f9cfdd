/*
 * Tests for probing a core binary: the fixed documents that test each feature, the Prober that
 * runs them through a command runner and caches the outcome, and the search for geo data
 * directories. FakeCore answers version queries and accepts or refuses each test document by its
 * text, so every case controls which features appear supported. Results are expected to be cached
 * only after a completed probe, keyed by binary path and version text, while failures report every
 * feature as present.
 */
#include "core/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "support/fakerunner.h"
#include "support/tempdir.h"

namespace dorv::core {
namespace {

using Strings = std::vector<std::string>;

TEST(ProbeDocuments, ExactTextsInOrder) {
  auto docs = ProbeDocuments();
  Strings names;
  for (const auto& d : docs) names.push_back(d.first);
  EXPECT_EQ(names, (Strings{"baseline", "kcp_header_seed", "h2_transport", "quic_transport", "allow_insecure",
                            "ws_heartbeat", "pinned_cert"}));
  EXPECT_EQ(docs[0].second,
            R"({"inbounds":[],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"probe.invalid",)"
            R"("port":443,"users":[{"id":"6f1c2e4a-7b3d-4c5e-9f80-1a2b3c4d5e6f","encryption":"none"}]}]},)"
            R"("streamSettings":{"network":"tcp"}}]})");
  // Cuts out the streamSettings object. 17 is the length of "streamSettings": and the last 3
  // characters are the }]} that close the outbound, the outbounds list and the document.
  auto stream = [&](size_t i) {
    const std::string& d = docs[i].second;
    auto at = d.find("\"streamSettings\":");
    return d.substr(at + 17, d.size() - at - 17 - 3);
  };
  EXPECT_EQ(stream(1), R"({"network":"kcp","kcpSettings":{"header":{"type":"none"},"seed":"s"}})");
  EXPECT_EQ(
      stream(2),
      R"({"network":"h2","security":"tls","tlsSettings":{"serverName":"probe.invalid"},"httpSettings":{"path":"/"}})");
  EXPECT_EQ(
      stream(3),
      R"({"network":"quic","security":"tls","tlsSettings":{"serverName":"probe.invalid"},"quicSettings":{"security":"none"}})");
  EXPECT_EQ(stream(4),
            R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"probe.invalid","allowInsecure":true}})");
  EXPECT_EQ(stream(5), R"({"network":"ws","wsSettings":{"path":"/","heartbeatPeriod":30}})");
  EXPECT_EQ(
      stream(6),
      R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"probe.invalid","pinnedPeerCertSha256":")" +
          std::string(64, '0') + R"("}})");
}

// A fake core: a version, and a feature test that refuses documents containing
// any of the given texts. It records the documents it saw.
struct FakeCore {
  dorv::test::FakeRunner runner;
  std::string version = "Xray 1.8.24 (fake)";
  Strings refuse;
  int runs = 0;
  Strings dirs;

  // Any program other than /opt/xray fails to start, and the version query returns the version
  // text. Every other call must be a four-argument -test run whose third argument is the document
  // path.
  FakeCore() {
    runner.fallback = [this](const base::ExecRequest& req) -> base::Result<base::ExecResult> {
      base::ExecResult r;
      if (req.program != "/opt/xray") return base::Error::New("exec: not found");
      if (req.args == Strings{"version"}) {
        r.out = r.combined = version + "\n";
        return r;
      }
      ++runs;
      EXPECT_EQ(req.args.size(), 4u);
      EXPECT_EQ(req.args[3], "-test");
      // Records each document's directory so tests can check that all runs shared one probe
      // directory.
      dirs.push_back(base::DirName(req.args[2]));
      std::string doc = test::ReadText(req.args[2]);
      for (const auto& bad : refuse)
        if (base::Contains(doc, bad)) {
          r.combined = "Failed: " + bad;
          // A nonzero status is how a refused document is reported.
          r.status = 23;
          return r;
        }
      r.combined = "Configuration OK.";
      return r;
    };
  }
};

TEST(Probe, CompletedProbeIsCachedByPathAndVersion) {
  test::TempDir tmp;
  FakeCore core;
  // Refusing these texts makes the h2, quic and heartbeat documents fail while the other features
  // pass.
  core.refuse = {"\"h2\"", "\"quic\"", "heartbeatPeriod"};
  Prober p(core.runner, tmp.path());
  Capabilities c = p.Probe("/opt/xray");
  Capabilities want;
  want.Version = "1.8.24";
  want.KCPHeaderSeed = true;
  want.AllowInsecure = true;
  want.PinnedCert = true;
  want.Probed = true;
  EXPECT_EQ(c, want);
  // Seven runs: the baseline plus six feature documents.
  EXPECT_EQ(core.runs, 7);
  // Every test ran in one probe directory, and it is gone now.
  ASSERT_FALSE(core.dirs.empty());
  EXPECT_TRUE(base::HasPrefix(base::BaseName(core.dirs[0]), "dorv-probe"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Same path and version: only the version query runs.
  EXPECT_EQ(p.Probe("/opt/xray"), want);
  EXPECT_EQ(core.runs, 7);

  // A new version text is probed again.
  core.version = "Xray 25.1.1";
  core.refuse = {};
  // Only the version text changed, yet all seven documents run again.
  Capabilities again = p.Probe("/opt/xray");
  EXPECT_EQ(core.runs, 14);
  EXPECT_EQ(again.Version, "25.1.1");
  EXPECT_TRUE(again.H2Transport && again.WSHeartbeat && again.Probed);

  EXPECT_EQ(base::ToJSON(want).dump(),
            R"({"version":"1.8.24","kcp_header_seed":true,"h2_transport":false,"quic_transport":false,)"
            R"("allow_insecure":true,"pinned_cert":true,"ws_heartbeat":false,"probed":true})");
}

TEST(Probe, FailuresGiveAllFeaturesAndAreNotCached) {
  test::TempDir tmp;
  // A core that cannot run at all.
  {
    FakeCore core;
    Prober p(core.runner, tmp.path());
    Capabilities c = p.Probe("/missing/xray");
    Capabilities want = AllFeatures();
    want.Version = "unknown";
    EXPECT_EQ(c, want);
    EXPECT_FALSE(c.Probed);
    p.Probe("/missing/xray");
    // Neither the version query nor the baseline can start, but both are still attempted, giving
    // two calls per probe.
    EXPECT_EQ(core.runner.Calls().size(), 4u);  // version + baseline, twice: nothing cached
  }
  // Baseline refused: the features are not tried, nothing is cached.
  {
    FakeCore core;
    core.refuse = {"vless"};
    Prober p(core.runner, tmp.path());
    Capabilities c = p.Probe("/opt/xray");
    EXPECT_EQ(c.Version, "1.8.24");
    EXPECT_FALSE(c.Probed);
    EXPECT_TRUE(c.KCPHeaderSeed && c.H2Transport && c.QUICTransport && c.AllowInsecure && c.PinnedCert &&
                c.WSHeartbeat);
    EXPECT_EQ(core.runs, 1);
    p.Probe("/opt/xray");
    EXPECT_EQ(core.runs, 2);
  }
  // No probe directory: all features with an empty version.
  {
    FakeCore core;
    // A nonexistent probe directory stops the probe before any document runs, and AllFeatures is
    // returned unchanged.
    Prober p(core.runner, tmp / "missing");
    EXPECT_EQ(p.Probe("/opt/xray"), AllFeatures());
    EXPECT_EQ(core.runs, 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// AssetsAvailable looks for geoip.dat in any listed directory. assetDirs puts a non-empty
// XRAY_LOCATION_ASSET ahead of three fixed directories, and an empty value is ignored. The
// variable is unset again at the end.
TEST(Assets, DirectoriesInOrderAndEnvironment) {
  test::TempDir a, b2;
  test::WriteText(b2 / "geoip.dat", "x");
  EXPECT_FALSE(AssetsAvailable({a.path()}));
  EXPECT_TRUE(AssetsAvailable({a.path(), b2.path()}));
  EXPECT_FALSE(AssetsAvailable({a / "nope"}));

  ::unsetenv("XRAY_LOCATION_ASSET");
  EXPECT_EQ(assetDirs(), (Strings{"/usr/local/share/xray", "/usr/share/xray", "/usr/share/v2ray"}));
  ::setenv("XRAY_LOCATION_ASSET", "", 1);
  EXPECT_EQ(assetDirs().size(), 3u);
  ::setenv("XRAY_LOCATION_ASSET", a.path().c_str(), 1);
  EXPECT_EQ(assetDirs(), (Strings{a.path(), "/usr/local/share/xray", "/usr/share/xray", "/usr/share/v2ray"}));
  // A directory without geoip.dat hides nothing that comes after it.
  Strings dirs = assetDirs();
  // Puts b2 after the empty directory a, so the file is found only if the search goes past a.
  dirs.insert(dirs.begin() + 1, b2.path());
  EXPECT_TRUE(AssetsAvailable(dirs));
  ::unsetenv("XRAY_LOCATION_ASSET");
}

}  // namespace
}  // namespace dorv::core
