/*
 * Finds which optional features the installed proxy core accepts by having it test small
 * configurations. ProbeDocuments builds a baseline and one document per feature, each a single
 * VLESS outbound to a name that never resolves; Prober::Probe writes each into a temporary
 * directory, asks FeatureTest whether the core accepts it, and caches the answers per core path
 * and version. A rejected baseline or an unusable directory falls back to AllFeatures.
 * AssetsAvailable separately looks for geodata.
 */
#include "core/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "core/xray.h"

namespace dorv::core {

namespace b = dorv::base;

// Built once on first use; initialising a static local is thread-safe in C++.
const b::JsonTable<Capabilities>& Capabilities::Table() {
  static const b::JsonTable<Capabilities> t = [] {
    b::JsonTable<Capabilities> t("Capabilities");
    t.Add("version", &Capabilities::Version)
        .Add("kcp_header_seed", &Capabilities::KCPHeaderSeed)
        .Add("h2_transport", &Capabilities::H2Transport)
        .Add("quic_transport", &Capabilities::QUICTransport)
        .Add("allow_insecure", &Capabilities::AllowInsecure)
        .Add("pinned_cert", &Capabilities::PinnedCert)
        .Add("ws_heartbeat", &Capabilities::WSHeartbeat)
        .Add("probed", &Capabilities::Probed);
    return t;
  }();
  return t;
}

Capabilities AllFeatures() {
  Capabilities c;
  // Version stays empty and Probed false, marking the record as not probed.
  c.KCPHeaderSeed = c.H2Transport = c.QUICTransport = c.AllowInsecure = c.PinnedCert = c.WSHeartbeat = true;
  return c;
}

namespace {

// The dummy server: a name under .invalid never resolves.
constexpr const char* kDummyServer = "probe.invalid";
constexpr const char* kDummyUser = "6f1c2e4a-7b3d-4c5e-9f80-1a2b3c4d5e6f";

b::Json tls() {
  b::Json t = b::Json::object();
  t["serverName"] = kDummyServer;
  return t;
}

// Only the stream varies between probes, so a rejection can be put down to the feature that stream
// carries.
std::string document(const b::Json& stream) {
  b::Json user = b::Json::object();
  user["id"] = kDummyUser;
  user["encryption"] = "none";
  b::Json server = b::Json::object();
  server["address"] = kDummyServer;
  server["port"] = 443;
  server["users"] = b::Json::array({user});
  b::Json settings = b::Json::object();
  settings["vnext"] = b::Json::array({server});
  b::Json out = b::Json::object();
  out["protocol"] = "vless";
  out["settings"] = settings;
  out["streamSettings"] = stream;
  b::Json doc = b::Json::object();
  doc["inbounds"] = b::Json::array();
  doc["outbounds"] = b::Json::array({out});
  return b::DumpJSON(doc);
}

// An explicit base wins; otherwise a set, non-empty TMPDIR, else "/tmp".
std::string tempDirBase(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Removes the probe directory on every way out.
struct DirGuard {
  std::string path;
  ~DirGuard() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ProbeDocuments() {
  std::vector<std::pair<std::string, std::string>> docs;
  {
    b::Json s = b::Json::object();
    s["network"] = "tcp";
    docs.emplace_back("baseline", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "kcp";
    b::Json header = b::Json::object();
    header["type"] = "none";
    b::Json kcp = b::Json::object();
    kcp["header"] = header;
    kcp["seed"] = "s";
    s["kcpSettings"] = kcp;
    docs.emplace_back("kcp_header_seed", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "h2";
    s["security"] = "tls";
    s["tlsSettings"] = tls();
    b::Json http = b::Json::object();
    http["path"] = "/";
    s["httpSettings"] = http;
    docs.emplace_back("h2_transport", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "quic";
    s["security"] = "tls";
    s["tlsSettings"] = tls();
    b::Json quic = b::Json::object();
    quic["security"] = "none";
    s["quicSettings"] = quic;
    docs.emplace_back("quic_transport", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "tcp";
    s["security"] = "tls";
    b::Json t = tls();
    t["allowInsecure"] = true;
    s["tlsSettings"] = t;
    docs.emplace_back("allow_insecure", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "ws";
    b::Json ws = b::Json::object();
    ws["path"] = "/";
    ws["heartbeatPeriod"] = 30;
    s["wsSettings"] = ws;
    docs.emplace_back("ws_heartbeat", document(s));
  }
  {
    b::Json s = b::Json::object();
    s["network"] = "tcp";
    s["security"] = "tls";
    b::Json t = tls();
    t["pinnedPeerCertSha256"] = std::string(64, '0');
    s["tlsSettings"] = t;
    docs.emplace_back("pinned_cert", document(s));
  }
  return docs;
}

Prober::Prober(b::Runner& runner, std::string tempBase) : runner_(runner), tempBase_(std::move(tempBase)) {}

Capabilities Prober::Probe(const std::string& program) {
  // The version is asked on every call, even a cached one, so a core replaced at the same path is
  // probed again under its new key.
  std::string version = Version(runner_, program);
  std::string key = program + "|" + version;
  {
    // The lock is released before probing, so two callers missing the cache both probe and the
    // later write wins.
    base::MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }

  std::string tmpl = b::PathJoin(tempDirBase(tempBase_), "dorv-probeXXXXXX");
  // This result carries no version and is not cached, so a later call tries again.
  if (!::mkdtemp(tmpl.data())) return AllFeatures();
  DirGuard guard{tmpl};
  std::string path = b::PathJoin(tmpl, "probe.json");

  auto accepted = [&](const std::string& doc) {
    // A failed write counts as a rejection.
    if (b::WriteFileAtomic(path, doc, 0600)) return false;
    return FeatureTest(runner_, program, path);
  };

  auto docs = ProbeDocuments();
  // A rejected baseline means the core cannot be tested at all; the result keeps the version but
  // is not cached.
  if (!accepted(docs[0].second)) {
    Capabilities c = AllFeatures();
    c.Version = version;
    return c;
  }
  Capabilities c;
  c.Version = version;
  // This order must match ProbeDocuments: docs[i] sets flags[i - 1], so "kcp_header_seed" at index
  // 1 sets KCPHeaderSeed and "pinned_cert" at index 6 sets PinnedCert.
  bool* flags[] = {&c.KCPHeaderSeed, &c.H2Transport, &c.QUICTransport, &c.AllowInsecure, &c.WSHeartbeat, &c.PinnedCert};
  for (size_t i = 1; i < docs.size(); ++i) *flags[i - 1] = accepted(docs[i].second);
  // Only a complete probe is marked Probed and cached.
  c.Probed = true;
  base::MutexLock l(mu_);
  cache_[key] = c;
  return c;
}

Capabilities Probe(const std::string& program) {
  // Created on first call and kept for the process, so every caller shares its cache.
  static Prober prober(b::DefaultRunner());
  return prober.Probe(program);
}

std::vector<std::string> assetDirs() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("XRAY_LOCATION_ASSET");
  if (env && *env) dirs.emplace_back(env);
  for (const char* d : {"/usr/local/share/xray", "/usr/share/xray", "/usr/share/v2ray"}) dirs.emplace_back(d);
  return dirs;
}

bool AssetsAvailable() {
  return AssetsAvailable(assetDirs());
}

bool AssetsAvailable(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    struct stat st;
    // Only a regular file counts, and the first directory that has one ends the search.
    if (::stat(b::PathJoin(d, "geoip.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace dorv::core
