/*
 * Builds and drives the end-to-end lab. Up creates the namespaces and gives the router a firewall
 * a router would already have. It writes a certificate and a server configuration, starts a TLS
 * listener and a VMess core in the WAN, and opens the site, echo and resolver sockets that one
 * poll thread serves. It then writes the daemon's configuration and waits for the core to listen.
 * StartDaemon spawns the daemon in the router and waits for its API. Dorv, API, Fetch, Echo and
 * Resolve then act from the router or the LAN client, RouterState gives a normalised snapshot for
 * before-and-after comparisons, and the destructor takes everything down in a fixed order.
 */
#include "e2e/world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "diag/fixtures.h"
#include "support/labnet.h"
#include "support/rawhttp.h"

// The process environment serves as the default for spawned programs and as the source that
// hostEnv copies.
extern "C" char** environ;

namespace dorv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Lab;

namespace {

std::string addrText(const sockaddr_in& a) {
  // Starts empty, so a failed conversion yields an empty string.
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// Sets both directions, so a blocked recv or send on a lab socket gives up after the given seconds
// instead of hanging the test.
void setTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A program of the lab's own in a namespace, its output in a file, stopped by its pid.
pid_t spawnIn(test::Netns& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& logFile) {
  // The arrays point into the caller's strings, which stay alive through the spawn. A null pointer
  // ends each array, as posix_spawnp requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  (void)ns.Run([&] {
    // Spawning inside ns.Run puts the child in that namespace. If Run fails, pid stays -1.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdin comes from /dev/null. Stdout is appended to the log and stderr is duplicated from it,
    // so both WAN programs can share wan.log.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // An empty env lets the child inherit this process's environment. A spawn failure leaves pid
    // at -1, which callers test as <= 0.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  });
  return pid;
}

// Reaps the child so no zombie remains. Resetting pid to -1 makes a second call do nothing.
void stopChild(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
}

std::vector<std::string> hostEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

// Returns the first reason the lab cannot run, checked in this order: root, each host tool on the
// search path, the tun device, the built program, then the two support binaries. An empty string
// means all are present.
std::string Missing(const std::string& program, const std::string& supportBin) {
  if (!test::IsRoot()) return "needs root (network namespaces, capture rules, a tunnel device)";
  for (const char* tool :
       {"ip", "nft", "iptables", "ip6tables", "iptables-save", "v2ray", "v2ctl", "openssl", "python3", "sysctl"})
    if (!base::LookPath(tool).ok())
      return std::string(tool) + " is not installed; `sh scripts/deps.sh test` installs it";
  if (!base::PathExists("/dev/net/tun")) return "this kernel has no /dev/net/tun";
  if (!base::PathExists(program)) return "the program was not built: " + program;
  if (!base::PathExists(supportBin + "/v2ray-shim/xray")) return "the xray shim is missing under " + supportBin;
  if (!base::PathExists(supportBin + "/hev-socks5-tunnel/hev-socks5-tunnel"))
    return "the stand-in tunnel program was not built (it needs liblwip-dev)";
  return "";
}

// The link's payload is the base64 of a JSON object with the lab server's address, port and id
// over plain TCP. "ps" carries the given name, which the tests later look up among the configured
// profiles.
std::string ShareLink(const std::string& name) {
  base::Json j{{"v", "2"},          {"ps", name}, {"add", kServerAddr}, {"port", std::to_string(kServerPort)},
               {"id", kServerUUID}, {"aid", "0"}, {"net", "tcp"},       {"type", "none"},
               {"tls", ""}};
  return "vmess://" + base::Base64Encode(j.dump());
}

// ---- the WAN's services

struct World::Services {
  pid_t tls = -1, server = -1;
  // Entry i of fds is poll slot i+1 in run, because slot 0 is the stop pipe.
  std::vector<std::pair<int, int>> fds;  // socket, role
  enum Role { Site, Echo, DNSUDP, DNSTCP };
  // A self-pipe: a byte written to stop[1] wakes run's poll and ends the loop.
  int stop[2] = {-1, -1};
  std::thread loop;
  std::mutex mu;
  // Holds one thread per accepted TCP connection, joined only in the destructor.
  std::vector<std::thread> streams;
  // Holds sockets of connections still being served, guarded by mu, so the destructor can shut
  // them down and unblock their threads.
  std::vector<int> open;
  std::string lastPeer;
  // Points at World's counter. Up sets it before the loop thread starts.
  std::atomic<int>* queries = nullptr;

  // The order matters. Stopping the loop first means no new stream threads appear. Shutting down
  // open connections then wakes threads blocked in recv, so the joins can finish. Listening
  // sockets, the pipe and the child programs go last.
  ~Services() {
    if (loop.joinable()) {
      (void)!::write(stop[1], "x", 1);
      loop.join();
    }
    {
      std::lock_guard l(mu);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : streams) t.join();
    for (auto [fd, role] : fds) ::close(fd);
    for (int fd : stop)
      if (fd >= 0) ::close(fd);
    stopChild(server);
    stopChild(tls);
  }

  // Waits without a timeout. A poll error such as an interrupted call is retried. A stop byte
  // returns before anything else is served, and each ready socket is served inline on this thread.
  void run() {
    for (;;) {
      std::vector<pollfd> p{{stop[0], POLLIN, 0}};
      for (auto [fd, role] : fds) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      for (size_t i = 1; i < p.size(); ++i)
        if (p[i].revents) serve(fds[i - 1].first, fds[i - 1].second);
    }
  }

  // Datagram roles answer on the loop thread: Echo replies with the sender's address, and DNSUDP
  // answers the query and counts it. Stream roles are handed to their own thread.
  void serve(int fd, int role) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (role == Echo || role == DNSUDP) {
      char buf[1500];
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n <= 0) return;
      std::string reply = addrText(peer);
      if (role == DNSUDP) {
        reply = test::DNSAnswer(std::string(buf, static_cast<size_t>(n)), kResolvedAddr);
        noteQuery(peer);
      }
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      return;
    }
    // SOCK_CLOEXEC keeps the connection out of programs spawned later.
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    // A five-second timeout bounds how long a silent client can hold its thread.
    setTimeout(c, 5);
    // The new thread's own erase takes mu too, so it cannot remove its socket before this push has
    // added it.
    std::lock_guard l(mu);
    open.push_back(c);
    streams.emplace_back([this, c, peer, role] {
      if (role == Site)
        site(c, peer);
      else
        dnsStream(c, peer);
      std::lock_guard l(mu);
      // The socket leaves open before it is closed, so the destructor never shuts down a
      // descriptor number that has already been reused.
      std::erase(open, c);
      ::close(c);
    });
  }

  // Both the peer and the counter change under mu, the same lock ResolverLastPeer reads lastPeer
  // under.
  void noteQuery(const sockaddr_in& peer) {
    std::lock_guard l(mu);
    lastPeer = addrText(peer);
    ++*queries;
  }

  // A page that says whom it sees.
  static void site(int c, const sockaddr_in& peer) {
    // Reads until the end of the headers, a closed or failed read, or 8192 bytes, then answers
    // regardless. The body is only the peer's address and a newline, so a client learns which
    // source address reached the site.
    std::string req;
    char buf[1024];
    while (!base::Contains(req, "\r\n\r\n") && req.size() < 8192) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string body = addrText(peer) + "\n";
    std::string out = base::Sprintf(
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
        static_cast<int>(body.size()), body);
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void dnsStream(int c, const sockaddr_in& peer) {
    // Each DNS message over TCP follows a two-byte big-endian length. For example, the bytes 0x00
    // 0x2a give n = 42. A length above the 1500-byte buffer or a short read ends the stream.
    char buf[1500];
    for (;;) {
      unsigned char lenBytes[2];
      if (::recv(c, lenBytes, 2, MSG_WAITALL) != 2) return;
      size_t n = static_cast<size_t>(lenBytes[0] << 8 | lenBytes[1]);
      if (n > sizeof buf || ::recv(c, buf, n, MSG_WAITALL) != static_cast<ssize_t>(n)) return;
      noteQuery(peer);
      std::string r = test::DNSAnswer(std::string(buf, n), kResolvedAddr);
      // The reply is framed the same way: its length's high byte, then its low byte.
      std::string out{static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
      out += r;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
};

// ---- the world

World::World(std::string program, std::string supportBin)
    : program_(std::move(program)), supportBin_(std::move(supportBin)) {}

// The daemon goes first, then the WAN's services, then any process still in the router's
// namespace. The lab is dropped last because RouterChildren needs lab_ to find that namespace.
World::~World() {
  StopDaemon(SIGKILL);
  services_.reset();
  // Whatever the daemon started in the router goes with it; nothing may outlive the lab.
  for (int pid : RouterChildren()) ::kill(pid, SIGKILL);
  lab_.reset();
}

base::Error World::Up(const base::Json& settings) {
  lab_ = std::make_unique<Lab>("e2e");
  // A lab that failed to build is reported as it is, before anything else touches it.
  if (lab_->error()) return lab_->error();
  Lab& lab = *lab_;
  // The lab carries IPv4 only; link-local IPv6 addresses would come and go on their own.
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"})
    if (auto e = lab.rtr.Sysctl(key, "1")) return e;
  // Addresses on the WAN's loopback make that namespace own them, so its services can bind to them
  // directly.
  for (const char* a : {"1.1.1.1/32", "8.8.8.8/32", "198.51.100.9/32", "198.51.100.80/32", "198.51.100.81/32"})
    if (auto e = lab.wan.Ip({"addr", "add", a, "dev", "lo"})) return e;

  // The router's own firewall, as a router has one before the daemon arrives: the
  // masquerade on the WAN, the built-in chains of the iptables tables in place, and
  // a zone that lets forwarded traffic through the tunnel device.
  auto fw = lab.rtr.Exec("nft", {"-f", "-"},
                         "table ip lab {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; "
                         "policy accept;\n\t\toifname \"veth-rw\" masquerade\n\t}\n}\n");
  // The nft ruleset is fed on standard input through "-f -".
  if (!fw) return fw.error();
  const std::vector<std::pair<const char*, std::vector<const char*>>> chains = {
      {"nat", {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING"}},
      {"mangle", {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"}},
      {"filter", {"INPUT", "FORWARD", "OUTPUT"}}};
  for (const char* prog : {"iptables", "ip6tables"})
    for (const auto& [table, names] : chains)
      for (const char* chain : names)
        if (auto r = lab.rtr.Exec(prog, {"-t", table, "-P", chain, "ACCEPT"}); !r) return r.error();
  for (const char* dir : {"-i", "-o"})
    if (auto r = lab.rtr.Exec("iptables", {"-A", "FORWARD", dir, "dorv0", "-j", "ACCEPT"}); !r) return r.error();

  // The TLS listener the data check dials, and the VMess server.
  auto cert = diagtest::MakeCert(diagtest::CertSpec("one.one.one.one").IPs({"1.1.1.1", "8.8.8.8"}));
  // The certificate and key go under root_ as files, because openssl s_server reads them by path.
  test::WriteText(root_ / "cert.pem", cert.PEM());
  {
    // BIO_get_mem_data gives a pointer into the BIO's own buffer and its length. The text is
    // copied into a string before BIO_free releases that buffer.
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, cert.key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    test::WriteText(root_ / "key.pem", std::string(data, static_cast<size_t>(n)));
    BIO_free(b);
  }
  services_ = std::make_unique<Services>();
  services_->queries = &queries_;
  // Both WAN programs log to wan.log, which Up returns if the core never listens.
  services_->tls = spawnIn(
      lab.wan,
      {"openssl", "s_server", "-quiet", "-accept", "443", "-cert", root_ / "cert.pem", "-key", root_ / "key.pem"}, {},
      root_ / "wan.log");
  // The core accepts VMess on the server's address and port with the lab's id. Its freedom
  // outbound sends from that same address, so a proxied fetch reaches the site from the server's
  // address.
  test::WriteText(root_ / "server.json", base::Sprintf(R"({"inbounds":[{"listen":"%s","port":%d,"protocol":"vmess",)"
                                                       R"("settings":{"clients":[{"id":"%s","alterId":0}]}}],)"
                                                       R"("outbounds":[{"protocol":"freedom","sendThrough":"%s"}]})",
                                                       kServerAddr, kServerPort, kServerUUID, kServerAddr));
  services_->server = spawnIn(lab.wan, {"v2ray", "-config", root_ / "server.json"}, {}, root_ / "wan.log");
  // Only spawn failures are caught here. A program that exits right after starting shows up later,
  // when the core does not listen.
  if (services_->tls <= 0 || services_->server <= 0) return base::Error::New("the WAN's programs did not start");

  using R = Services::Role;
  // The site answers on port 80 at two addresses. The echo answers on UDP 7 at both and on UDP 443
  // at the site, which is what the QUIC check hits. The resolver answers on UDP and TCP 53.
  const std::vector<std::tuple<int, const char*, int, R>> socks = {
      {SOCK_STREAM, kSiteAddr, 80, R::Site},       {SOCK_STREAM, kBypassAddr, 80, R::Site},
      {SOCK_DGRAM, kSiteAddr, 7, R::Echo},         {SOCK_DGRAM, kSiteAddr, 443, R::Echo},
      {SOCK_DGRAM, kBypassAddr, 7, R::Echo},       {SOCK_DGRAM, kResolverAddr, 53, R::DNSUDP},
      {SOCK_STREAM, kResolverAddr, 53, R::DNSTCP},
  };
  base::Error bad;
  (void)lab.wan.Run([&] {
    // Sockets are made inside the WAN namespace. Only the first failure is kept, and sockets that
    // did open are still recorded, so the destructor closes them.
    for (const auto& [type, addr, port, role] : socks) {
      int fd = test::ListenOn(type, addr, port);
      if (fd < 0 && !bad) bad = base::Errorf("listen on %s:%d in the WAN", addr, port);
      if (fd >= 0) services_->fds.push_back({fd, role});
    }
  });
  if (bad) return bad;
  // The pipe must exist before the loop thread starts, since run polls stop[0] at once.
  if (::pipe2(services_->stop, O_CLOEXEC) != 0) return base::Error::New("pipe");
  // The raw pointer stays valid because the Services destructor joins this thread before the
  // object goes.
  services_->loop = std::thread([s = services_.get()] { s->run(); });

  // The daemon's root: its configuration, with the lab's programs.
  base::Json s{{"portal_port", -1},
               {"xray_bin", supportBin_ + "/v2ray-shim/xray"},
               {"hev_bin", supportBin_ + "/hev-socks5-tunnel/hev-socks5-tunnel"},
               {"run_dir", root_ / "run"},
               {"update_check", false}};
  // The caller's settings override the defaults key by key. For example, {"mode":"tun"} adds the
  // mode and keeps xray_bin and the rest.
  for (auto it = settings.begin(); it != settings.end(); ++it) s[it.key()] = it.value();
  // A custom api_port is followed, so StartDaemon and API dial the port the daemon will listen on.
  if (s.contains("api_port")) apiPort_ = s["api_port"].get<int>();
  fs::create_directories(root_ / "etc/dorv");
  // The file holds one object, {"settings": {...}}, under the root that DORV_ROOT will name.
  test::WriteText(root_ / "etc/dorv/config.json", base::DumpJSON(base::Json{{"settings", s}}, 2));

  // A search path without nft, for a router that has only iptables.
  std::error_code ec;
  // Every entry of the system binary directories is linked except nft. A directory that is itself
  // a symlink is skipped. Link errors go to ec, so a name already linked from an earlier directory
  // keeps that first target.
  fs::create_directories(root_ / "iptables-only", ec);
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (fs::is_symlink(dir, ec)) continue;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename();
      if (name == "nft") continue;
      fs::create_symlink(e.path(), fs::path(root_ / "iptables-only") / name, ec);
    }
  }
  // Let the WAN's programs settle: the core listens within a moment.
  for (int i = 0; i < 50; ++i) {
    // Up to 50 tries, 100 ms apart, so about five seconds. Each try connects to the VMess server
    // from inside the WAN.
    bool up = false;
    (void)lab.wan.Run([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = test::V4(kServerAddr, kServerPort);
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    });
    if (up) return base::Error();
    std::this_thread::sleep_for(100ms);
  }
  // The WAN programs' log comes with the error so the cause is visible.
  return base::Error::New("the VMess server in the WAN did not listen:\n" + test::ReadText(root_ / "wan.log"));
}

// Host variables are kept except PATH and anything starting with DORV_. The lab's own DORV_ values
// then follow. With IPTables, PATH is the iptables-only directory, so the daemon cannot find nft.
std::vector<std::string> World::daemonEnv(Firewall fw) const {
  std::vector<std::string> env;
  for (const auto& e : hostEnv())
    if (!base::HasPrefix(e, "PATH=") && !base::HasPrefix(e, "DORV_")) env.push_back(e);
  env.push_back("DORV_ROOT=" + root());
  env.push_back("DORV_NETNS_CAPTURE=1");
  // The update source is a closed port, in case a check were ever started.
  env.push_back("DORV_UPDATE_API=http://127.0.0.1:1/");
  const char* path = std::getenv("PATH");
  env.push_back(fw == Firewall::IPTables ? "PATH=" + (root_ / "iptables-only")
                                         : std::string("PATH=") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  return env;
}

// Any previous daemon is stopped first. dorvd is looked for next to the client program, and
// -no-restore is passed unless restore is asked for.
base::Error World::StartDaemon(Firewall fw, bool restore) {
  StopDaemon();
  std::string dorvd = (fs::path(program_).parent_path() / "dorvd").string();
  std::vector<std::string> argv{dorvd};
  if (!restore) argv.push_back("-no-restore");
  daemon_ = spawnIn(lab_->rtr, argv, daemonEnv(fw), root_ / "daemon.log");
  if (daemon_ <= 0) return base::Error::New("the daemon did not start");
  // Up to 250 checks, 40 ms apart, so about ten seconds.
  for (int i = 0; i < 250; ++i) {
    int st = 0;
    // WNOHANG reaps a daemon that already exited, so daemon_ can be cleared and its log returned.
    if (::waitpid(daemon_, &st, WNOHANG) == daemon_) {
      daemon_ = -1;
      return base::Error::New("the daemon exited at start-up:\n" + test::ReadText(root_ / "daemon.log"));
    }
    bool ok = false;
    (void)lab_->rtr.Run([&] { ok = test::RawConn(apiPort_).Ok(); });
    if (ok) return base::Error();
    std::this_thread::sleep_for(40ms);
  }
  return base::Error::New("the daemon's API did not answer");
}

// Returns -1 when no daemon runs. Otherwise it returns the exit status, or 128 plus the signal
// number when a signal ended it, so SIGKILL gives 137.
int World::StopDaemon(int sig) {
  if (daemon_ <= 0) return -1;
  ::kill(daemon_, sig);
  int st = 0;
  ::waitpid(daemon_, &st, 0);
  daemon_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The client runs in the router with a 120-second limit. DORV_ variables are dropped and DORV_ROOT
// is set, while PATH stays as the host has it.
Ran World::Dorv(const std::vector<std::string>& args, const std::string& input) {
  base::ExecRequest req;
  req.program = program_;
  req.args = args;
  req.input = input;
  req.timeout = 120s;
  for (const auto& e : hostEnv())
    if (!base::HasPrefix(e, "DORV_")) req.env.push_back(e);
  req.env.push_back("DORV_ROOT=" + root());
  Ran ran;
  auto r = lab_->rtr.runner().Exec(req);
  // If the runner itself fails, status keeps Ran's default and err carries the message.
  if (!r) {
    ran.err = r.error().Message();
    return ran;
  }
  ran.status = r->status;
  ran.out = r->out;
  ran.err = r->err;
  return ran;
}

base::Result<base::Json> World::API(const std::string& method, const std::string& path, const std::string& body) {
  // The request is written by hand with Connection: close. Content headers are added only when
  // there is a body.
  std::string req = base::Sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  if (!body.empty())
    req += base::Sprintf("Content-Type: application/json\r\nContent-Length: %d\r\n", static_cast<int>(body.size()));
  req += "\r\n" + body;
  test::RawResponse res;
  if (auto e = lab_->rtr.Run([&] { res = test::RawRequest(apiPort_, req, 90s); })) return e;
  // A status of 0 from RawRequest is taken to mean nothing answered.
  if (res.status == 0) return base::Errorf("%s %s: no answer", method, path);
  auto j = base::ParseJSON(res.body);
  // A body that is not JSON becomes an error that carries the HTTP status and the body.
  if (!j) return base::Errorf("%s %s: %d %s", method, path, res.status, res.body);
  return *j;
}

// Returns the trimmed body, which for the site is the address it saw. The result is empty when the
// connect or send fails or no end of headers arrives within the ten-second timeouts.
std::string World::Fetch(const std::string& addr, int port) {
  std::string got;
  (void)lab_->lan.Run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeout(fd, 10);
    sockaddr_in a = test::V4(addr, port);
    std::string req = "GET / HTTP/1.0\r\nHost: " + addr + "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[1024];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  auto at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : base::Trim(got.substr(at + 4));
}

// Returns the reply text, "refused" when connect or recv reports a rejection, or empty when none
// of up to four one-second tries is answered.
std::string World::Echo(const std::string& addr, int port) {
  std::string got;
  (void)lab_->lan.Run([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connected, so that a rejection comes back as an error at once.
    sockaddr_in a = test::V4(addr, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) got = "refused";
    // The first datagram of a flow may be the one that sets the flow up: ask a few times.
    for (int i = 0; i < 4 && got.empty(); ++i) {
      (void)::send(fd, "hello", 5, 0);
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
      if (n < 0 && errno == ECONNREFUSED) got = "refused";
    }
    ::close(fd);
  });
  return got;
}

std::string World::Resolve(const std::string& name) {
  std::string got;
  (void)lab_->lan.Run([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The query goes to the router's LAN address, so the daemon's resolver is what answers.
    sockaddr_in a = test::V4(Lab::kRouterLanAddr, 53);
    std::string q = test::DNSQuery(name);
    for (int i = 0; i < 3 && got.empty(); ++i) {
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Accepts a reply at least 16 bytes longer than the query, a non-zero low byte of the answer
      // count (byte 7) and a zero response code (low four bits of byte 3). The address is read
      // from the reply's last four bytes.
      if (n >= static_cast<ssize_t>(q.size()) + 16 && buf[7] != 0 && (buf[3] & 0x0f) == 0) {
        in_addr ip{};
        std::memcpy(&ip, buf + n - 4, 4);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &ip, text, sizeof text);
        got = text;
      }
    }
    ::close(fd);
  });
  return got;
}

std::string World::ResolverLastPeer() const {
  // The lock is needed because the service loop and stream threads write lastPeer under mu.
  std::lock_guard l(services_->mu);
  return services_->lastPeer;
}

// Each view runs in the router and is appended under a "# command" heading, so two snapshots can
// be compared as plain text.
std::string World::RouterState() {
  std::string out;
  const std::vector<std::vector<std::string>> views = {
      {"nft", "list", "ruleset"},
      {"iptables-save"},
      {"ip6tables-save"},
      {"ip", "rule", "show"},
      {"ip", "route", "show", "table", "all"},
      {"ip", "-o", "link", "show"},
      {"sysctl", "net.ipv4.conf.all.rp_filter", "net.ipv4.conf.default.rp_filter", "net.ipv4.ip_forward"}};
  for (const auto& v : views) {
    // Standard output only: `ip` may remark on another lab's namespace that just went.
    base::ExecRequest req;
    req.program = v[0];
    req.args.assign(v.begin() + 1, v.end());
    auto r = lab_->rtr.runner().Exec(req);
    std::string text = r ? r->out : "error: " + r.error().Message();
    // Only the link listing is reduced, to one device name per line.
    if (v[0] == "ip" && v[1] == "-o") {
      // Devices by name only: carrier flags and counters move on their own.
      std::string names;
      for (const auto& l : base::Split(text, "\n")) {
        auto parts = base::Split(l, ": ");
        long long index = 0;
        // Only lines that start with a numeric index count. For example, "2: veth-rw@if3: <...>"
        // yields "veth-rw@if3".
        if (parts.size() > 1 && base::ParseInt(parts[0], index)) names += parts[1] + "\n";
      }
      text = names;
    }
    out += "# " + base::Join(v, " ") + "\n" + text + "\n";
  }
  // Counters, the "linkdown" a bridge shows while its carrier
  // comes up and the save programs' time stamps are the kernel's doing, not ours.
  out = std::regex_replace(out, std::regex(R"(\[\d+:\d+\])"), "[-]");
  out = std::regex_replace(out, std::regex(R"(counter packets \d+ bytes \d+)"), "counter");
  out = std::regex_replace(out, std::regex(R"(# (Generated|Completed) .*\n)"), "");
  // Each " linkdown" (9 characters) is erased wherever it appears.
  for (size_t at; (at = out.find(" linkdown")) != std::string::npos;) out.erase(at, 9);
  return out;
}

std::string World::DaemonLog() {
  std::string out = "--- daemon output\n" + test::ReadText(root_ / "daemon.log");
  // The daemon's log file is always included. The last 300 log lines are fetched through the
  // client only while the daemon runs.
  if (DaemonRunning()) {
    Ran r = Dorv({"logs", "300"});
    out += "--- dorv logs 300\n" + r.out + r.err;
  }
  return out;
}

std::vector<int> World::RouterChildren(const std::string& text) {
  std::vector<int> out;
  if (!lab_) return out;
  struct stat want {};
  // Without the lab or its named namespace file, nothing is returned.
  if (::stat(("/run/netns/" + lab_->rtr.name()).c_str(), &want) != 0) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    long long pid = 0;
    if (!base::ParseInt(e.path().filename().string(), pid) || pid == daemon_) continue;
    struct stat st {};
    // A process belongs to the router when its /proc/<pid>/ns/net has the same inode and device as
    // the router's namespace file. The daemon itself is skipped.
    if (::stat((e.path() / "ns/net").c_str(), &st) != 0 || st.st_ino != want.st_ino || st.st_dev != want.st_dev)
      continue;
    std::string cmd = test::ReadText((e.path() / "cmdline").string());
    // Argument separators become spaces, so the text can match across arguments. An empty text
    // matches every process.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (text.empty() || base::Contains(cmd, text)) out.push_back(static_cast<int>(pid));
  }
  return out;
}

}  // namespace dorv::e2e
