// The core interface and the probe against the stand-in core: real processes,
// real sockets on loopback, and (as root) a redirected connection inside a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "build_fixtures.h"
#include "core/builder.h"
#include "core/probe.h"
#include "core/xray.h"
#include "support/fakerunner.h"
#include "support/net.h"
#include "support/tempdir.h"

extern char** environ;

namespace dorv::core {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The binary lives under the directory named by DORV_TEST_BIN, or under tests/support relative to
// the working directory when that variable is unset.
std::string standin() {
  const char* bin = std::getenv("DORV_TEST_BIN");
  return std::string(bin ? bin : "tests/support") + "/xray/xray";
}

// Opens a blocking IPv4 TCP connection and returns its descriptor, or -1 after closing the socket
// when connect fails, e.g. with nothing listening; ip must be a dotted IPv4 address.
int dial(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Probes by connecting and closing at once: 250 tries 20 ms apart give the port about five seconds
// to start accepting. Each successful probe is a real connection that the server sees open and
// close.
bool waitListening(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = dial("127.0.0.1", port);
    if (fd >= 0) return ::close(fd), true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// An echo server on ip:port (port 0: any), one thread per connection.
class Echo {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back into port_.
  // SO_REUSEADDR lets a fixed port such as 8443 be bound again soon after an earlier listener on
  // it closed. A failed bind is reported through EXPECT, but construction goes on.
  explicit Echo(const std::string& ip = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop ends when accept fails, which the destructor causes by shutting the listener
    // down. Each connection gets a detached thread that writes back whatever it reads until the
    // peer closes or a send comes up short; MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of SIGPIPE.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[8192];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0)
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting down the listener wakes the blocked accept so the loop returns, and only then can
  // join finish; detached connection threads are not waited for.
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Sends n bytes and reads them back; true when all came back unchanged.
bool roundTrip(int fd, size_t n) {
  // 'a' + i % 26 cycles through the alphabet, so byte 27 is 'b'; a shifted or reordered chunk then
  // shows up as a mismatch.
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
  // Writing runs on its own thread while this one reads, so a payload larger than the socket
  // buffers (300000 bytes in one test) cannot stall with both sides blocked on full buffers. The
  // writer stops quietly on an error or a zero-length send.
  std::thread writer([&] {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, data.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  });
  std::string got;
  char buf[8192];
  // Reading stops at n bytes, EOF or error; a short result compares unequal to data, so the
  // function returns false instead of hanging after the peer closes.
  while (got.size() < n) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  return got == data;
}

// The SOCKS5 CONNECT handshake without authentication; the reply code.
int socksConnect(int fd, const std::string& ip, int port) {
  // Greeting: version 5, one method offered, method 0 (no authentication). A short read or write,
  // or any chosen method other than 0, returns -1.
  unsigned char hello[3] = {5, 1, 0};
  unsigned char choice[2];
  if (::write(fd, hello, 3) != 3 || ::read(fd, choice, 2) != 2 || choice[1] != 0) return -1;
  // Request: version 5, command 1 (CONNECT), reserved 0, address type 1 (IPv4), then four address
  // bytes and the port high byte first; port 8443 becomes 0x20 and 0xFB.
  unsigned char req[10] = {5, 1, 0, 1};
  ::inet_pton(AF_INET, ip.c_str(), req + 4);
  req[8] = static_cast<unsigned char>(port >> 8);
  req[9] = static_cast<unsigned char>(port & 0xff);
  unsigned char rep[10];
  if (::write(fd, req, 10) != 10) return -1;
  // A reply with an IPv4 bound address is ten bytes and may arrive in pieces, so it is read in a
  // loop. rep[1] is the reply code: 0 for success, and the tests expect 5 (connection refused) for
  // the blocked port.
  size_t got = 0;
  while (got < 10) {
    ssize_t r = ::read(fd, rep + got, 10 - got);
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  return rep[1];
}

// A child process with its output in a file; stopped with SIGTERM at the end.
class Child {
 public:
  // The given env entries come first and the test's whole environment is appended after them, so
  // the child also sees variables set with ScopedEnv. av and ev point into argv and env, which
  // stay alive until execve because fork happens inside this constructor.
  Child(Strings argv, Strings env, const std::string& logPath) : log_(logPath) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    // The log is opened before fork so the child can put it on stdout and stderr; O_CLOEXEC closes
    // only the original descriptor at exec, not the duplicates. Between fork and exec the child
    // calls only dup2, execve and _exit, and exit status 127 means execve failed.
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(out);
  }
  // Destruction sends SIGTERM, so a test that returns early, including through a failed ASSERT,
  // does not leave a core running.
  ~Child() { Stop(); }
  // SIGTERM and reap; the exit status (128+signal when killed).
  int Stop() {
    // After a Wait, pid_ is -1, and the stored status is returned without signalling anything.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // Blocks until the child ends. Setting pid_ to -1 makes later Stop and Wait calls, including the
  // destructor's, return the saved status instead of waiting again. A child killed by SIGTERM (15)
  // reports 143; one that handles it and exits cleanly reports 0.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Reads the whole log as it stands, so it can be called while the child still runs, as the
  // polling for "started" does.
  std::string Output() const { return test::ReadText(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A configuration shaped like the generated one: api, socks and transparent
// inbounds; proxy outbounds (one, or a group behind a balancer), direct, block.
base::Json makeConfig(int api, int socks, int tproxy, int members, int directPort) {
  // obj builds a JSON object from key-value pairs; a later duplicate key overwrites an earlier
  // one.
  auto obj = [](std::initializer_list<std::pair<const std::string, base::Json>> kv) {
    base::Json j = base::Json::object();
    for (const auto& [k, v] : kv) j[k] = v;
    return j;
  };
  // The same mark 480 goes on both the proxy and direct outbounds. The nft rule in the transparent
  // test passes packets carrying mark 0x1e0, which is 480, so the core's own connections are not
  // redirected back to it.
  base::Json mark = obj({{"sockopt", obj({{"mark", 480}})}});
  base::Json outs = base::Json::array();
  auto server = [&](const std::string& tag) {
    base::Json user = obj({{"id", "6f1c2e4a-7b3d-4c5e-9f80-1a2b3c4d5e6f"}, {"encryption", "none"}});
    return obj(
        {{"tag", tag},
         {"protocol", "vless"},
         {"settings",
          obj({{"vnext", base::Json::array({obj(
                             {{"address", "198.51.100.7"}, {"port", 443}, {"users", base::Json::array({user})}})})}})},
         {"streamSettings", obj({{"network", "tcp"}, {"sockopt", obj({{"mark", 480}})}})}});
  };
  // With members 0 there is a single outbound tagged proxy; otherwise there are proxy-0 through
  // proxy-(members-1), all with the same server. Either way a proxy outbound is first in the list,
  // so traffic that no rule matches goes to it.
  if (members == 0) outs.push_back(server("proxy"));
  for (int i = 0; i < members; ++i) outs.push_back(server("proxy-" + std::to_string(i)));
  outs.push_back(obj({{"tag", "direct"},
                      {"protocol", "freedom"},
                      {"settings", obj({{"domainStrategy", "UseIP"}})},
                      {"streamSettings", mark}}));
  outs.push_back(obj({{"tag", "block"}, {"protocol", "blackhole"}}));

  base::Json rules = base::Json::array();
  rules.push_back(obj({{"type", "field"}, {"inboundTag", base::Json::array({"api-in"})}, {"outboundTag", "api"}}));
  rules.push_back(
      obj({{"type", "field"}, {"ip", base::Json::array({"10.0.0.0/8", "192.168.0.0/16"})}, {"outboundTag", "direct"}}));
  rules.push_back(obj({{"type", "field"}, {"port", std::to_string(directPort)}, {"outboundTag", "direct"}}));
  rules.push_back(obj({{"type", "field"}, {"port", "9"}, {"outboundTag", "block"}}));
  base::Json routing = obj({{"domainStrategy", "AsIs"}});
  // With a group, a final catch-all rule for tcp and udp sends the remaining traffic to the
  // balancer, which picks among outbounds whose tags start with proxy- and falls back to proxy-0.
  if (members > 0) {
    routing["balancers"] = base::Json::array({obj({{"tag", "balancer"},
                                                   {"selector", base::Json::array({"proxy-"})},
                                                   {"strategy", obj({{"type", "leastPing"}})},
                                                   {"fallbackTag", "proxy-0"}})});
    rules.push_back(obj({{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "balancer"}}));
  }
  routing["rules"] = rules;

  // The api inbound listens on loopback at api and serves the services named in the api section;
  // the tests reach it through StatsServer(api).
  base::Json ins = base::Json::array();
  ins.push_back(obj({{"tag", "api-in"},
                     {"listen", "127.0.0.1"},
                     {"port", api},
                     {"protocol", "dokodemo-door"},
                     {"settings", obj({{"address", "127.0.0.1"}})}}));
  ins.push_back(obj({{"tag", "socks-in"},
                     {"listen", "127.0.0.1"},
                     {"port", socks},
                     {"protocol", "socks"},
                     {"settings", obj({{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}})}}));
  // The transparent inbound listens on all addresses and takes each connection's original
  // destination from the redirect, so it serves only connections that a redirect rule sent to
  // tproxy.
  ins.push_back(obj({{"tag", "transparent-in"},
                     {"listen", "0.0.0.0"},
                     {"port", tproxy},
                     {"protocol", "dokodemo-door"},
                     {"settings", obj({{"network", "tcp"}, {"followRedirect", true}})}}));

  // The empty stats object together with the system policy's outbound uplink and downlink flags
  // turns on the per-outbound counters the tests read.
  return obj({{"log", obj({{"loglevel", "info"}})},
              {"api", obj({{"tag", "api"}, {"services", base::Json::array({"StatsService", "RoutingService"})}})},
              {"stats", base::Json::object()},
              {"policy", obj({{"system", obj({{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}})}})},
              {"inbounds", ins},
              {"outbounds", outs},
              {"routing", routing}});
}

// Polls the counters until `done` says they are complete (the core adds the last
// bytes right after passing them on).
Traffic countersUntil(base::Runner& r, const std::string& program, int api, const std::function<bool(Traffic&)>& done) {
  // Up to 100 queries 20 ms apart, about two seconds. A failed query is skipped and the last
  // successful answer is kept, so when done never holds, the caller gets the latest counters and
  // its own EXPECT reports the mismatch; if no query succeeds, the caller gets an empty Traffic.
  Traffic t;
  for (int i = 0; i < 100; ++i) {
    auto q = queryStats(r, program, api);
    if (q) {
      t = *q;
      if (done(t)) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return t;
}

TEST(StandinCore, CarriesBytesThroughSocksAndCountsThemPerOutbound) {
  test::TempDir dir;
  // directEcho's port is passed as directPort, so only connections to it match the direct rule;
  // echo's port matches nothing and goes through proxy.
  Echo echo, directEcho;
  int api = test::FreePort(), socks = test::FreePort(), tproxy = test::FreePort();
  std::string cfg = dir / "xray.json";
  test::WriteText(cfg, base::DumpJSON(makeConfig(api, socks, tproxy, 0, directEcho.port()), 2));

  base::ExecRunner runner;
  EXPECT_EQ(Validate(runner, standin(), cfg).verdict, Validation::Accepted);

  Child core({standin(), "run", "-c", cfg}, {}, dir / "out.log");
  ASSERT_TRUE(waitListening(socks)) << core.Output();

  // One round trip of kBytes through proxy should count 300000 bytes each way; the 1000-byte trip
  // through direct appears only in the unrestricted query below.
  const size_t kBytes = 300000;
  int fd = dial("127.0.0.1", socks);
  ASSERT_EQ(socksConnect(fd, "127.0.0.1", echo.port()), 0);
  EXPECT_TRUE(roundTrip(fd, kBytes));
  ::close(fd);

  fd = dial("127.0.0.1", socks);
  ASSERT_EQ(socksConnect(fd, "127.0.0.1", directEcho.port()), 0);
  EXPECT_TRUE(roundTrip(fd, 1000));
  ::close(fd);

  // The block outbound refuses; a closed port is reported as refused too.
  fd = dial("127.0.0.1", socks);
  // Port 9 matches the block rule, so the reply code is 5 and no bytes move; block's counters stay
  // at zero each way.
  EXPECT_EQ(socksConnect(fd, "127.0.0.1", 9), 5);
  ::close(fd);

  Traffic t = countersUntil(runner, standin(), api,
                            [&](Traffic& t) { return t.Tags["proxy"].Down == static_cast<int64_t>(kBytes); });
  // Uplink and Downlink total the queried outbounds, here the single proxy outbound, so each
  // equals kBytes.
  EXPECT_EQ(t.Uplink, static_cast<int64_t>(kBytes));
  EXPECT_EQ(t.Downlink, static_cast<int64_t>(kBytes));
  EXPECT_EQ(t.Tags["proxy"], (TagTraffic{static_cast<int64_t>(kBytes), static_cast<int64_t>(kBytes)}));
  EXPECT_EQ(t.Tags.count("direct"), 0u);  // the query asks for the proxy outbounds only

  // Every counter, through the command line as it stands.
  auto all = runner.Output(standin(), {"api", "statsquery", "--server=" + StatsServer(api), "-pattern", ""});
  // An empty -pattern asks the core for every counter, so direct and block appear here even though
  // the proxy-only query leaves them out.
  ASSERT_TRUE(all) << all.error().Message();
  auto sum = sumTraffic(*all);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Tags["direct"], (TagTraffic{1000, 1000}));
  EXPECT_EQ(sum->Tags["block"], (TagTraffic{0, 0}));

  // No group here: the balancer query fails with the core's words.
  auto bi = balancerSelection(runner, standin(), StatsServer(api), "balancer");
  ASSERT_FALSE(bi);
  EXPECT_TRUE(base::HasPrefix(bi.error().Message(), "xray api bi: exit status 1: ")) << bi.error().Message();

  // This connection reaches the transparent inbound directly, with no redirect; a read of 0 means
  // the core closed it without sending anything.
  fd = dial("127.0.0.1", tproxy);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);

  // Expecting 0 means the core handles SIGTERM and exits normally; death by the signal would read
  // 143 from Stop.
  EXPECT_EQ(core.Stop(), 0);
  std::string out = core.Output();
  // The log checks cover the transparent inbound's complaint about the missing original
  // destination, the start banner with the version, and one routing line per connection naming the
  // inbound and the outbound.
  EXPECT_TRUE(base::Contains(out, "[Info] proxy/dokodemo: failed to get original destination")) << out;
  EXPECT_TRUE(base::Contains(out, "[Warning] core: Xray 1.8.24 started")) << out;
  EXPECT_TRUE(base::Contains(out, "accepted tcp:127.0.0.1:" + std::to_string(echo.port()) + " [socks-in -> proxy]"))
      << out;
  EXPECT_TRUE(base::Contains(out, "[socks-in -> block]")) << out;

  // A connection to the transparent inbound that was not redirected has no original
  // destination: the core closes it and says why.
}

TEST(StandinCore, GroupChoiceAndMemberCounters) {
  test::TempDir dir;
  Echo echo;
  int api = test::FreePort(), socks = test::FreePort();
  std::string cfg = dir / "xray.json";
  // Three members give proxy-0 to proxy-2 behind the balancer; directPort is 1, and the
  // transparent port is free but nothing connects to it.
  test::WriteText(cfg, base::DumpJSON(makeConfig(api, socks, test::FreePort(), 3, 1), 2));
  // XRAY_STANDIN_PICK in the core's own environment fixes the member the balancer picks, so the
  // single connection is counted on proxy-2.
  Child core({standin(), "run", "-c", cfg}, {"XRAY_STANDIN_PICK=proxy-2"}, dir / "out.log");
  ASSERT_TRUE(waitListening(socks)) << core.Output();

  int fd = dial("127.0.0.1", socks);
  ASSERT_EQ(socksConnect(fd, "127.0.0.1", echo.port()), 0);
  EXPECT_TRUE(roundTrip(fd, 5000));
  ::close(fd);

  base::ExecRunner runner;
  Traffic t = countersUntil(runner, standin(), api, [](Traffic& t) { return t.Tags["proxy-2"].Down == 5000; });
  EXPECT_EQ(t.Tags["proxy-2"], (TagTraffic{5000, 5000}));
  EXPECT_EQ(t.Tags["proxy-0"], (TagTraffic{0, 0}));
  // Three tags, one per member, show that the proxy query covers the group's members and nothing
  // else, with unused members at zero.
  EXPECT_EQ(t.Tags.size(), 3u);

  // The query's environment is not the running core's: the answer comes from the core.
  auto bi = balancerSelection(runner, standin(), StatsServer(api), "balancer");
  ASSERT_TRUE(bi) << bi.error().Message();
  // The selection lists the picked member first and then the remaining members.
  EXPECT_EQ(*bi, (Strings{"proxy-2", "proxy-0", "proxy-1"}));

  // Calling the command directly with an unknown balancer tag fails, and the error message carries
  // the core's text.
  auto raw = runner.Run(standin(), {"api", "bi", "--server=" + StatsServer(api), "--timeout=3", "nope"});
  ASSERT_FALSE(raw);
  EXPECT_TRUE(base::Contains(raw.error().Message(), "balancer not found: nope"));
}

TEST(StandinCore, ExitAtOnceAndNeverListen) {
  test::TempDir dir;
  int socks = test::FreePort();
  std::string cfg = dir / "xray.json";
  test::WriteText(cfg, base::DumpJSON(makeConfig(test::FreePort(), socks, test::FreePort(), 0, 1), 2));
  // Each run here is told how to misbehave through its environment: XRAY_STANDIN_EXIT makes it end
  // at once with that status and an [Error] line.
  Child quits({standin(), "run", "-c", cfg}, {"XRAY_STANDIN_EXIT=3"}, dir / "a.log");
  EXPECT_EQ(quits.Wait(), 3);
  EXPECT_TRUE(base::Contains(quits.Output(), "[Error]"));

  // XRAY_STANDIN_EXIT_AFTER=1 lets the core run for a second before it exits with status 1.
  Child later({standin(), "run", "-c", cfg}, {"XRAY_STANDIN_EXIT_AFTER=1"}, dir / "d.log");
  EXPECT_EQ(later.Wait(), 1);
  EXPECT_TRUE(base::Contains(later.Output(), "[Error] stand-in: exiting after 1s")) << later.Output();

  // With XRAY_STANDIN_NO_LISTEN the core starts but binds nothing. The loop waits up to about one
  // second for "started" in its log, so the refused dial below happens after start-up, not before
  // it.
  Child mute({standin(), "run", "-c", cfg}, {"XRAY_STANDIN_NO_LISTEN=1"}, dir / "b.log");
  for (int i = 0; i < 50 && !base::Contains(mute.Output(), "started"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dial("127.0.0.1", socks), -1);
  EXPECT_EQ(mute.Stop(), 0);

  // A port in use ends the run with the core's failure status.
  Echo busy;
  test::WriteText(cfg, base::DumpJSON(makeConfig(test::FreePort(), busy.port(), test::FreePort(), 0, 1), 2));
  Child taken({standin(), "run", "-c", cfg}, {}, dir / "c.log");
  EXPECT_EQ(taken.Wait(), 23);
  EXPECT_TRUE(base::Contains(taken.Output(), "address already in use")) << taken.Output();
}

// A UDP echo server on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // Join comes before close, so the thread never reads from a closed or reused descriptor;
  // stopping takes up to one timeout, about 50 ms.
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One datagram to ip:port from a fresh socket; the answer, empty after a second.
std::string udpExchange(const sockaddr_in& to, const std::string& data) {
  // A fresh socket per call gets its own ephemeral port, so answers to earlier exchanges cannot be
  // read here. If nothing arrives within the one-second receive timeout, the result is empty.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A loopback address in network byte order, for udpExchange.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(StandinCore, UdpAssociateHttpConnectAndDnsInbound) {
  test::TempDir dir;
  Echo echo;
  UdpEcho udp;
  int api = test::FreePort(), socks = test::FreePort(), http = test::FreePort(), dns = test::FreePort();
  // makeConfig supplies the SOCKS, api and proxy setup; http-in, dns-in and dns-out are added on
  // top of it.
  base::Json cfg = makeConfig(api, socks, test::FreePort(), 0, 1);
  base::Json httpIn = base::Json::object();
  httpIn["tag"] = "http-in";
  httpIn["listen"] = "127.0.0.1";
  httpIn["port"] = http;
  httpIn["protocol"] = "http";
  cfg["inbounds"].push_back(httpIn);
  cfg["inbounds"].push_back(
      base::Json::parse(base::Sprintf(R"({"tag":"dns-in","listen":"127.0.0.1","port":%d,"protocol":"dokodemo-door",)"
                                      R"("settings":{"address":"127.0.0.1","port":53,"network":"tcp,udp"}})",
                                      dns)));
  // dns-out points at the UDP echo server's port on loopback, and the test expects the datagram
  // sent to dns-in to come back unchanged.
  cfg["outbounds"].push_back(base::Json::parse(base::Sprintf(
      R"({"tag":"dns-out","protocol":"dns","settings":{"address":"127.0.0.1","port":%d,"network":"tcp"}})",
      udp.port())));
  // Inserting at index 1 puts the dns-in rule right after the api rule and ahead of the direct,
  // block and balancer rules, so no earlier rule claims dns-in's traffic.
  cfg["routing"]["rules"].insert(
      cfg["routing"]["rules"].begin() + 1,
      base::Json::parse(R"({"type":"field","inboundTag":["dns-in"],"outboundTag":"dns-out"})"));
  test::WriteText(dir / "xray.json", base::DumpJSON(cfg, 2));
  Child core({standin(), "run", "-c", dir / "xray.json"}, {}, dir / "out.log");
  ASSERT_TRUE(waitListening(socks)) << core.Output();

  // UDP through the SOCKS inbound, as the tunnel program sends it.
  int ctrl = dial("127.0.0.1", socks);
  // The UDP association starts with the same no-authentication greeting as CONNECT.
  unsigned char hello[3] = {5, 1, 0}, choice[2];
  ASSERT_EQ(::write(ctrl, hello, 3), 3);
  ASSERT_EQ(::read(ctrl, choice, 2), 2);
  unsigned char assoc[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, rep[10];
  ASSERT_EQ(::write(ctrl, assoc, 10), 10);
  ASSERT_EQ(::read(ctrl, rep, 10), 10);
  ASSERT_EQ(rep[1], 0);
  // The reply's bytes 4-7 and 8-9 are the relay's address and port, already in network order, so
  // they are copied straight into relay.
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep + 4, 4);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  std::string packet = std::string("\0\0\0\x01\x7f\0\0\x01", 8);
  packet += static_cast<char>(udp.port() >> 8);
  packet += static_cast<char>(udp.port() & 0xff);
  // The exchange happens while ctrl is still open, because a SOCKS UDP association lasts only as
  // long as its TCP control connection.
  std::string answer = udpExchange(relay, packet + "ping");
  EXPECT_EQ(answer, packet + "ping");
  ::close(ctrl);

  // HTTP CONNECT.
  int fd = dial("127.0.0.1", http);
  std::string req = base::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n", echo.port());
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The response head is read a byte at a time up to the blank line, so no tunnelled byte is taken
  // from the socket before roundTrip reads.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  EXPECT_TRUE(base::HasPrefix(head, "HTTP/1.1 200")) << head;
  EXPECT_TRUE(roundTrip(fd, 3000));
  ::close(fd);

  // A datagram to the DNS inbound goes out through the DNS outbound.
  EXPECT_EQ(udpExchange(loopback(dns), "query"), "query");

  // The 4-byte "ping" over UDP and the 3000 bytes over HTTP CONNECT both go to proxy, 3004 each
  // way; dns-out carries the 5 bytes of "query". This query has no pattern, so unlike
  // countersUntil's it also reports dns-out.
  base::ExecRunner runner;
  Traffic t;
  for (int i = 0; i < 100; ++i) {
    auto all = runner.Output(standin(), {"api", "statsquery", "--server=" + StatsServer(api)});
    ASSERT_TRUE(all) << all.error().Message();
    t = *sumTraffic(*all);
    if (t.Tags["proxy"].Down == 3004 && t.Tags["dns-out"].Down == 5) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(t.Tags["proxy"], (TagTraffic{3004, 3004}));
  EXPECT_EQ(t.Tags["dns-out"], (TagTraffic{5, 5}));
}

// setenv for the length of a scope (the probe's core inherits the environment).
struct ScopedEnv {
  std::string name;
  // Overwrites any existing value; the destructor removes the variable rather than restoring what
  // it held before.
  ScopedEnv(const std::string& n, const std::string& v) : name(n) { ::setenv(n.c_str(), v.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST(StandinCore, ProbeAndValidationAnswers) {
  test::TempDir dir;
  base::ExecRunner runner;
  std::string calls = dir / "calls";
  ScopedEnv log("XRAY_STANDIN_CALLS", calls);
  {
    ScopedEnv reject("XRAY_STANDIN_REJECT", "net:h2,net:quic,pinnedPeerCertSha256");
    Prober p(runner, dir.path());
    Capabilities c = p.Probe(standin());
    EXPECT_EQ(base::ToJSON(c).dump(),
              R"({"version":"1.8.24","kcp_header_seed":true,"h2_transport":false,"quic_transport":false,)"
              R"("allow_insecure":true,"pinned_cert":false,"ws_heartbeat":true,"probed":true})");
    // A second Probe on the same Prober runs only the version check, which is the ninth line.
    p.Probe(standin());
    auto lines = base::Split(base::Trim(test::ReadText(calls)), "\n");
    ASSERT_EQ(lines.size(), 9u);  // version, seven tests, version
    // lines[1] is the first feature test, run as -test on a probe.json in the work directory.
    EXPECT_TRUE(base::HasSuffix(lines[1], "/probe.json -test")) << lines[1];
  }
  {
    ScopedEnv v("XRAY_STANDIN_VERSION", "26.0.0");
    // When every test run exits 1, Probed is false while H2Transport and PinnedCert still read
    // true, so these values do not come from the tests.
    ScopedEnv status("XRAY_STANDIN_TEST_STATUS", "1");
    Capabilities c = Prober(runner, dir.path()).Probe(standin());
    EXPECT_EQ(c.Version, "26.0.0");
    EXPECT_FALSE(c.Probed);
    EXPECT_TRUE(c.H2Transport && c.PinnedCert);
  }

  std::string cfg = dir / "xray.json";
  // Ports 1, 2 and 3 are never bound, because these configurations are only validated, not run.
  test::WriteText(cfg, base::DumpJSON(makeConfig(1, 2, 3, 0, 1), 2));
  {
    // A core without the test flag gives NoTestFlag, and FeatureTest reports false for it.
    ScopedEnv noFlag("XRAY_STANDIN_NO_TEST_FLAG", "1");
    EXPECT_EQ(Validate(runner, standin(), cfg).verdict, Validation::NoTestFlag);
    EXPECT_FALSE(FeatureTest(runner, standin(), cfg));
  }
  base::Json bad = makeConfig(1, 2, 3, 0, 1);
  // Outbound 0 is the proxy outbound; an unknown protocol there makes the core reject the file,
  // and Validate keeps the core's message as reason.
  bad["outbounds"][0]["protocol"] = "carrier-pigeon";
  test::WriteText(cfg, base::DumpJSON(bad, 2));
  Validation v = Validate(runner, standin(), cfg);
  EXPECT_EQ(v.verdict, Validation::Rejected);
  EXPECT_TRUE(base::Contains(v.reason, "unknown outbound protocol: carrier-pigeon")) << v.reason;
  EXPECT_EQ(Validate(runner, dir / "no-such-core", cfg).verdict, Validation::CannotRun);
  // The probe's temporary files, named with the dorv-probe prefix, must all be gone from the work
  // directory afterwards.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), "dorv-probe")) << e.path();
}

// Free loopback ports for every inbound of a generated document.
config::Settings portsFree(config::Settings s) {
  // Each inbound gets a port that was free a moment ago, so generated documents from several tests
  // do not collide with each other or with ports in use.
  s.SocksPort = test::FreePort();
  s.TProxPort = test::FreePort();
  s.DNSPort = test::FreePort();
  s.StatsPort = test::FreePort();
  s.HTTPPort = 0;
  return s;
}

TEST(StandinCore, RunsGeneratedDocuments) {
  test::TempDir dir;
  base::ExecRunner runner;
  Echo echo;
  // A single server: loopback is among the reserved ranges, so the bytes go direct.
  BuildInput in = fixtures::single(fixtures::profile("p1", "vless", "tcp", "tls"));
  // The fixture's settings get free ports before Build, so the rendered document listens where the
  // test connects.
  in.Settings = portsFree(*in.Settings);
  auto cfg = Build(in);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string path = dir / "xray.json";
  test::WriteText(path, Render(*cfg));
  EXPECT_EQ(Validate(runner, standin(), path).verdict, Validation::Accepted);
  {
    Child core({standin(), "run", "-c", path}, {}, dir / "single.log");
    ASSERT_TRUE(waitListening(in.Settings->SocksPort)) << core.Output();
    int fd = dial("127.0.0.1", in.Settings->SocksPort);
    ASSERT_EQ(socksConnect(fd, "127.0.0.1", echo.port()), 0);
    EXPECT_TRUE(roundTrip(fd, 4096));
    ::close(fd);
    Traffic t;
    // The condition is checked before each query, so the loop stops once direct has the 4096
    // bytes; there is no sleep between queries, only the time each run takes.
    for (int i = 0; i < 100 && t.Tags["direct"].Down != 4096; ++i) {
      auto all = runner.Output(standin(), {"api", "statsquery", "--server=" + StatsServer(in.Settings->StatsPort)});
      ASSERT_TRUE(all) << all.error().Message();
      t = *sumTraffic(*all);
    }
    EXPECT_EQ(t.Tags["direct"], (TagTraffic{4096, 4096}));
    // proxy at zero confirms the loopback destination was routed direct rather than through the
    // server.
    EXPECT_EQ(t.Tags["proxy"], (TagTraffic{0, 0}));
  }

  // A group behind a balancer answers the group-choice query.
  auto m0 = fixtures::profile("m0", "vless", "tcp", "none"), m1 = fixtures::profile("m1", "trojan", "ws", "tls");
  BuildInput gin = fixtures::grouped(fixtures::group("leastPing", {m0, m1}), {m0, m1});
  gin.Settings = portsFree(*gin.Settings);
  auto gcfg = Build(gin);
  ASSERT_TRUE(gcfg) << gcfg.error().Message();
  test::WriteText(path, Render(*gcfg));
  EXPECT_EQ(Validate(runner, standin(), path).verdict, Validation::Accepted);
  // The pick applies to the running core, and the balancer query's first entry must name that
  // member.
  Child core({standin(), "run", "-c", path}, {"XRAY_STANDIN_PICK=proxy-1"}, dir / "group.log");
  ASSERT_TRUE(waitListening(gin.Settings->SocksPort)) << core.Output();
  auto bi = balancerSelection(runner, standin(), StatsServer(gin.Settings->StatsPort), std::string(kBalancerTag));
  ASSERT_TRUE(bi) << bi.error().Message();
  EXPECT_EQ(bi->front(), "proxy-1");
}

// A generated document inside a namespace whose loopback also carries a
// documentation address: traffic to it is not reserved, so it takes the proxy
// outbound and the counters query reports it there.
TEST(StandinCoreNetns, GeneratedDocumentCountsProxyBytes) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
  base::ExecRunner host;
  // The process id in the name keeps concurrent runs from colliding on the namespace.
  std::string ns = base::Sprintf("dorv-gen-%d", static_cast<int>(::getpid()));
  ASSERT_TRUE(host.Run("ip", {"netns", "add", ns}));
  // Cleanup deletes the namespace on any exit from the test, including failed ASSERTs and skips
  // after this point.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)base::DefaultRunner().Run("ip", {"netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_TRUE(host.Run("ip", {"-n", ns, "link", "set", "lo", "up"}));
  ASSERT_TRUE(host.Run("ip", {"-n", ns, "addr", "add", "198.51.100.20/32", "dev", "lo"}));

  BuildInput in = fixtures::single(fixtures::profile("p1", "vmess", "ws", "tls"));
  // Fixed ports work here because the namespace is new and nothing else listens in it.
  in.Settings->SocksPort = 21080;
  in.Settings->TProxPort = 21081;
  in.Settings->DNSPort = 21053;
  in.Settings->StatsPort = 21085;
  auto cfg = Build(in);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  test::TempDir dir;
  test::WriteText(dir / "xray.json", Render(*cfg));
  // ip netns exec runs the core inside the namespace; the absolute path is needed because execve
  // does not search PATH.
  Child core({"/usr/sbin/ip", "netns", "exec", ns, standin(), "run", "-c", dir / "xray.json"}, {}, dir / "out.log");

  bool carried = false;
  // setns changes only the calling thread's namespace, so the echo server and connections live on
  // this thread while the main thread stays on the host. An ASSERT inside the lambda returns only
  // from the lambda, leaving carried false.
  std::thread inside([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    // Echo is created after setns so it binds inside the namespace, and it is destroyed when the
    // thread ends.
    Echo echo("198.51.100.20", 8443);
    ASSERT_TRUE(waitListening(21080));
    int fd = dial("127.0.0.1", 21080);
    ASSERT_EQ(socksConnect(fd, "198.51.100.20", 8443), 0);
    carried = roundTrip(fd, 65536);
    ::close(fd);
  });
  inside.join();
  EXPECT_TRUE(carried) << core.Output();

  dorv::test::FakeRunner inNs;
  // Each command is rewritten as ip netns exec with the namespace and the original program, then
  // run on the host, so the stats query reaches the api port inside the namespace.
  inNs.fallback = [&](const base::ExecRequest& req) {
    base::ExecRequest r = req;
    r.program = "ip";
    r.args.insert(r.args.begin(), {"netns", "exec", ns, req.program});
    return host.Exec(r);
  };
  Traffic t = countersUntil(inNs, standin(), 21085, [](Traffic& t) { return t.Tags["proxy"].Down == 65536; });
  // Uplink totals the proxy outbounds, and with a single one it equals proxy's 65536.
  EXPECT_EQ(t.Uplink, 65536);
  EXPECT_EQ(t.Tags["proxy"], (TagTraffic{65536, 65536}));
}

// The transparent inbound inside a namespace: a connection to 127.0.0.2:7777 is
// redirected to the core, which reads the original destination and connects there
// with its mark set, so its own connection is not redirected again.
TEST(StandinCoreNetns, TransparentInboundReadsOriginalDestination) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
  base::ExecRunner host;
  std::string ns = base::Sprintf("dorv-core-%d", static_cast<int>(::getpid()));
  ASSERT_TRUE(host.Run("ip", {"netns", "add", ns}));
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)base::DefaultRunner().Run("ip", {"netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_TRUE(host.Run("ip", {"-n", ns, "link", "set", "lo", "up"}));
  const int api = 20085, socks = 20080, tproxy = 20081;
  auto nft = host.Run("ip", {"netns", "exec", ns, "nft", "-f", "-"},
                      base::Sprintf("table ip standin {\n"
                                    "  chain out {\n"
                                    "    type nat hook output priority -100; policy accept;\n"
                                    "    meta mark 0x1e0 return\n"
                                    "    ip daddr 127.0.0.2 tcp dport 7777 redirect to :%d\n"
                                    "  }\n"
                                    "}\n",
                                    tproxy));
  // A host where nft is missing or fails skips the test rather than failing it.
  if (!nft) GTEST_SKIP() << "nft cannot run here: " << nft.error().Message();

  test::TempDir dir;
  std::string cfg = dir / "xray.json";
  test::WriteText(cfg, base::DumpJSON(makeConfig(api, socks, tproxy, 0, 1), 2));
  Child core({"/usr/sbin/ip", "netns", "exec", ns, standin(), "run", "-c", cfg}, {}, dir / "out.log");

  bool carried = false;
  std::thread inside([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    Echo echo("127.0.0.2", 7777);
    ASSERT_TRUE(waitListening(socks));
    // The transparent inbound may bind a moment after the SOCKS one; until it does
    // the redirected connect is refused.
    int fd = -1;
    // Up to 100 tries 50 ms apart, about five seconds.
    for (int i = 0; i < 100 && fd < 0; ++i) {
      fd = dial("127.0.0.2", 7777);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0);
    carried = roundTrip(fd, 20000);
    ::close(fd);
  });
  inside.join();
  EXPECT_TRUE(carried) << core.Output();

  // The counter query runs inside the namespace too.
  dorv::test::FakeRunner inNs;
  inNs.fallback = [&](const base::ExecRequest& req) {
    base::ExecRequest r = req;
    r.program = "ip";
    r.args.insert(r.args.begin(), {"netns", "exec", ns, req.program});
    return host.Exec(r);
  };
  Traffic t = countersUntil(inNs, standin(), api, [](Traffic& t) { return t.Tags["proxy"].Down == 20000; });
  EXPECT_EQ(t.Tags["proxy"], (TagTraffic{20000, 20000}));
  // Stopping first means the core has exited, so its log is complete before it is read.
  core.Stop();
  EXPECT_TRUE(base::Contains(core.Output(), "accepted tcp:127.0.0.2:7777 [transparent-in -> proxy]")) << core.Output();
}

}  // namespace
}  // namespace dorv::core
