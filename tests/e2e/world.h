// The whole system in the namespace lab, as a user would meet it: a LAN client, a
// router running the built daemon (with real capture rules, because it sits in a
// namespace of its own) and the client program, and a WAN with a VMess server run
// by the real core, a web site and a UDP echo that say whom they see, a resolver,
// and the TLS listener the daemon's data check dials. Shared by the end-to-end
// suite and `make demo`. Needs root.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::e2e {

// Addresses on the lab's internet (wan), none of them reserved by the capture plan.
inline constexpr const char* kServerAddr = "198.51.100.9";  // the VMess server
inline constexpr int kServerPort = 10086;
inline constexpr const char* kSiteAddr = "198.51.100.80";      // a site reached through the proxy
inline constexpr const char* kBypassAddr = "198.51.100.81";    // the same site, on a bypassed address
inline constexpr const char* kResolverAddr = "1.1.1.1";        // the core's default resolver
inline constexpr const char* kResolvedAddr = "198.51.100.80";  // what it answers for every name
inline constexpr const char* kServerUUID = "2b2a6c1e-5d0f-4c43-9b6e-3f1a7c9d8e21";

// Whom the WAN saw when the router's own address shows up: the direct way out, as
// the router's masquerade rewrites every LAN client to it.
inline constexpr const char* kRouterSeenAs = test::Lab::kRouterWanAddr;

// Empty when the machine can run the lab; otherwise what is missing.
std::string Missing(const std::string& program, const std::string& supportBin);

// The VMess share link of the lab's server.
std::string ShareLink(const std::string& name);

struct Ran {
  int status = -1;
  std::string out, err;
};

// The firewall the daemon finds: both tools (it picks nftables), or iptables only.
enum class Firewall { NFTables, IPTables };

class World {
 public:
  // program: the built `dorv`; supportBin: the build's tests/support folder.
  World(std::string program, std::string supportBin);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Builds the lab, the router's own firewall, the WAN's services and the daemon's
  // root with its configuration (the given settings over the lab's).
  base::Error Up(const base::Json& settings = base::Json::object());

  // Starts the daemon in the router and waits until its API answers.
  base::Error StartDaemon(Firewall fw, bool restore = false);
  // Sends sig to the daemon and reaps it; its exit status (128 + the signal when
  // a signal ended it, -1 when none was running).
  int StopDaemon(int sig = 15);
  bool DaemonRunning() const { return daemon_ > 0; }

  // The client program inside the router, as a user there would run it.
  Ran Dorv(const std::vector<std::string>& args, const std::string& input = "");
  // One request to the daemon's API, answered with JSON (an error when it is not).
  base::Result<base::Json> API(const std::string& method, const std::string& path, const std::string& body = "");

  // The LAN client. Fetch asks the site at addr:port over HTTP and returns the
  // address the site saw ("" when nothing came back); Echo sends one UDP datagram
  // to addr:port and returns the address the echo saw ("refused" when the way
  // there answered with a rejection); Resolve asks the router
  // for an A record and returns the answer ("" on none).
  std::string Fetch(const std::string& addr, int port = 80);
  std::string Echo(const std::string& addr, int port);
  std::string Resolve(const std::string& name);
  // How many queries the resolver has answered, and from which address the last came.
  int ResolverQueries() const { return queries_.load(); }
  std::string ResolverLastPeer() const;

  // The router's firewall rules, policy rules, routes and links, with the
  // counters that traffic moves taken out.
  std::string RouterState();
  // The daemon's own output and its recent log, for a failure report.
  std::string DaemonLog();
  // Process ids of the programs running in the router namespace, daemon aside;
  // with a text, only those whose command line holds it.
  std::vector<int> RouterChildren(const std::string& text = "");

  test::Lab& lab() { return *lab_; }
  const std::string& root() const { return root_.path(); }

 private:
  struct Services;
  std::vector<std::string> daemonEnv(Firewall fw) const;

  std::string program_, supportBin_;
  test::TempDir root_;
  std::unique_ptr<test::Lab> lab_;
  std::unique_ptr<Services> services_;
  int apiPort_ = 8787;
  pid_t daemon_ = -1;
  std::atomic<int> queries_{0};
};

}  // namespace dorv::e2e
