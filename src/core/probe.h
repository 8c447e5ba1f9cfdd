// What the installed proxy core accepts: the core tests a handful of small
// configurations, and the answers are kept per core path and version for the life
// of the process. Also whether the geodata files are present.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/runner.h"
#include "base/thread_annotations.h"

namespace dorv::core {

struct Capabilities {
  std::string Version;
  bool KCPHeaderSeed = false;
  bool H2Transport = false;
  bool QUICTransport = false;
  bool AllowInsecure = false;
  bool PinnedCert = false;
  bool WSHeartbeat = false;
  bool Probed = false;

  bool operator==(const Capabilities&) const = default;
  static const base::JsonTable<Capabilities>& Table();
};

// Nothing is known, so everything is assumed to work: all six features, not probed.
Capabilities AllFeatures();

// One probe document per test, in the order they run: "baseline", then the six
// features ("kcp_header_seed", "h2_transport", "quic_transport", "allow_insecure",
// "ws_heartbeat", "pinned_cert"). Each is compact JSON.
std::vector<std::pair<std::string, std::string>> ProbeDocuments();

// The probe with its cache. The process-wide one is behind Probe(); tests make
// their own with a runner and temporary directory of their choice.
//
// Threads: any thread may call Probe. mu_ guards the cache only and is never held
// while the core runs, so a probe blocks on the core's test runs (each bounded by
// its time-out) and two callers may probe the same program at once.
class Prober {
 public:
  // tempBase: where the probe directory is made; empty: $TMPDIR, else /tmp.
  explicit Prober(base::Runner& runner, std::string tempBase = "");
  // Never fails; see Capabilities and AllFeatures.
  Capabilities Probe(const std::string& program);

 private:
  base::Runner& runner_;
  std::string tempBase_;
  base::Mutex mu_;
  std::map<std::string, Capabilities> cache_ GUARDED_BY(mu_);
};

// Probes the core at program (a path or a name on the search path).
Capabilities Probe(const std::string& program);

// The directories searched for geodata, in order: $XRAY_LOCATION_ASSET (when set
// and not empty), /usr/local/share/xray, /usr/share/xray, /usr/share/v2ray.
std::vector<std::string> assetDirs();
// True when "geoip.dat" exists in one of the directories; asked afresh every time.
bool AssetsAvailable();
bool AssetsAvailable(const std::vector<std::string>& dirs);

}  // namespace dorv::core
