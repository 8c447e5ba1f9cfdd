// The client as a real program against a real daemon: both are the built `dorv`,
// the daemon a development run under a temporary root with the stand-in core, on
// free loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "app/clicore.h"
#include "app/clihttp.h"
#include "app/clireport.h"
#include "app/rpc.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "control/passwordhash.h"
#include "diag/certpin.h"
#include "diag/fixtures.h"
#include "support/net.h"
#include "support/rawhttp.h"
#include "support/socksrelay.h"
#include "support/tempdir.h"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using base::Json;

// What one run of a program left behind: its exit status and the full text of its standard output
// and standard error.
struct Ran {
  // Stays -1 only if runProgram never fills it; otherwise the exit code for a normal exit, or 128
  // plus the signal number, as a shell reports it.
  int status = -1;
  std::string out, err;
};

// Runs the program with args under the root, input on standard input.
Ran runProgram(const std::string& root, const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {}, const char* program = nullptr) {
  // Pipes for standard input, output and error. O_CLOEXEC closes every pipe end at exec in the
  // child, while the copies dup2 makes on 0, 1 and 2 do not carry the flag, so the program keeps
  // only its three standard descriptors.
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // DORV_ROOT points the program at the test's root, and DORV_CONFDIR is removed so the test's
    // own environment cannot send it elsewhere.
    setenv("DORV_ROOT", root.c_str(), 1);
    unsetenv("DORV_CONFDIR");
    // putenv keeps the pointer rather than copying; the strings belong to the child's copy of env,
    // which lasts until execv replaces the image.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // Without a program of its own the first argument is the client's name.
    std::vector<std::string> store;
    // store owns the argument strings, so the char pointers in argv stay valid up to execv.
    if (!program) store.push_back("dorv");
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    // DORV_PROGRAM is the built binary. 127 reports a failed exec, as shells do.
    execv(program ? program : DORV_PROGRAM, argv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so its reads see end of file once the child exits, and the
  // child sees end of input once feed closes its end.
  close(in[0]), close(out[1]), close(err[1]);
  // Input is written on its own thread and standard error read on another while this thread drains
  // standard output, so a child that fills one pipe while the test waits on another cannot leave
  // both sides stuck.
  std::thread feed([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      // A failed write, for example because the child closed its input, ends the feeding early;
      // closing the end then gives the child end of file.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  Ran r;
  std::thread readErr([&r, fd = err[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Both threads are joined before waitpid; they finish once the child's pipe ends are closed.
  feed.join();
  readErr.join();
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by SIGTERM (15) therefore gets status 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Golden files are read from DORV_SOURCE_DIR/tests/app/golden, or from ./tests/app/golden when the
// variable is unset.
std::string golden(const std::string& name) {
  const char* src = std::getenv("DORV_SOURCE_DIR");
  return test::ReadText(std::string(src ? src : ".") + "/tests/app/golden/" + name);
}

// Fills {NAME} placeholders.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  // Replaces every occurrence of each key, one name after another in the map's key order: "port
  // {STATS}" with STATS=9000 becomes "port 9000".
  for (const auto& [k, v] : values) {
    std::string key = "{" + k + "}";
    for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), v);
  }
  return text;
}

// Clock times become {DATETIME} and {TIME}.
std::string untimed(const std::string& s) {
  // The date-and-time pattern is replaced first; otherwise the time pattern would match the time
  // inside it and leave the date in the text. A date with a time becomes {DATETIME}, a lone time
  // {TIME}.
  static const std::regex dateTime("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(std::regex_replace(s, dateTime, "{DATETIME}"), time, "{TIME}");
}

// Compares the output with a golden text whose {NAME} placeholders are filled from
// vars. DORV_WRITE_GOLDEN=1 writes the output back instead, values turned into
// their placeholders again (for a deliberate change of a report).
void expectGolden(const std::string& name, const std::string& actual,
                  const std::map<std::string, std::string>& vars = {}) {
  // Only the exact value "1" switches to writing; the expected text is then not compared at all.
  if (const char* w = std::getenv("DORV_WRITE_GOLDEN"); w && std::string(w) == "1") {
    // Values are replaced longest first, so a value that is part of a longer one (a port number
    // inside a root path, say) cannot split the longer value's placeholder.
    std::vector<std::pair<std::string, std::string>> byLength(vars.begin(), vars.end());
    std::sort(byLength.begin(), byLength.end(), [](auto& a, auto& b) { return a.second.size() > b.second.size(); });
    std::string text = actual;
    for (const auto& [k, v] : byLength)
      for (size_t p = 0; !v.empty() && (p = text.find(v, p)) != std::string::npos; p += k.size() + 2)
        text.replace(p, v.size(), "{" + k + "}");
    test::WriteText(std::string(std::getenv("DORV_SOURCE_DIR")) + "/tests/app/golden/" + name, text);
    return;
  }
  // The golden file's name is added to the failure message, so a mismatch says which file to
  // update.
  EXPECT_EQ(actual, fill(golden(name), vars)) << name;
}

// The client's own one-line JSON error form, so tests can compare whole outputs against it.
std::string errorOf(const std::string& message) {
  return errorLine(message);
}

// A root whose configuration file names the API port, with nothing else set up.
struct Root {
  // config.json is written with two-space indentation under etc/dorv, the place FindsTheDaemon
  // shows the client reading its port from.
  test::TempDir dir;
  explicit Root(const Json& doc) {
    fs::create_directories(dir / "etc/dorv");
    test::WriteText(dir / "etc/dorv/config.json", base::DumpJSON(doc, 2));
  }
  const std::string& path() const { return dir.path(); }
};

// portal_port -1 means no portal, as the client's own message in BadArgumentsSendNothing states.
Json settingsFor(int apiPort) {
  return Json{{"api_port", apiPort}, {"portal_port", -1}};
}

// The daemon under its own root: redirect mode, the stand-in core, every port of
// its own, and the update source pointed at a closed loopback port.
class Daemon {
 public:
  // Each port the daemon may open gets a free one of its own, so tests running side by side do not
  // collide. extraSettings are applied after the defaults and override them, which LogReports uses
  // to hand over a port that is already taken.
  explicit Daemon(std::vector<Json> profiles = {}, Json extraSettings = Json::object(),
                  std::vector<std::string> env = {}) {
    port_ = test::FreePort();
    const char* bin = std::getenv("DORV_TEST_BIN");
    Json s = settingsFor(port_);
    s["mode"] = "redirect";
    // The core binary comes from DORV_TEST_BIN, or from ./xray when that is unset.
    s["xray_bin"] = std::string(bin ? bin : ".") + "/xray/xray";
    for (const char* k : {"socks_port", "http_port", "tproxy_port", "dns_port", "stats_port"}) s[k] = test::FreePort();
    for (auto it = extraSettings.begin(); it != extraSettings.end(); ++it) s[it.key()] = it.value();
    Json list = Json::array();
    for (auto& p : profiles) list.push_back(std::move(p));
    root_ = std::make_unique<Root>(Json{{"settings", s}, {"profiles", list}});
    // The update address is on loopback, so update endpoints never reach the network during tests.
    env.push_back("DORV_UPDATE_API=http://127.0.0.1:1/");
    pid_ = fork();
    if (pid_ == 0) {
      // All three standard streams go to /dev/null; tests see the daemon only through the client
      // and the files under its root.
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      setenv("DORV_ROOT", root_->path().c_str(), 1);
      unsetenv("DORV_CONFDIR");
      // putenv keeps the pointer; env is the constructor's own copy, which lives in the child
      // until exec.
      for (auto& e : env) putenv(e.data());
      // The same binary is started with "dorvd" as its argv[0].
      execl(DORV_PROGRAM, "dorvd", "-no-restore", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls up to 250 times every 20 ms, about five seconds, for the API port to accept. The
    // constructor does not fail if it never does; each test asserts ready() itself.
    for (int i = 0; i < 250 && !ready(); ++i) usleep(20000);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // SIGTERM, then waitpid, so the child is reaped before the next test starts another daemon.
  ~Daemon() {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  // Opens a fresh connection to the API port on each call.
  bool ready() const { return test::RawConn(port_).Ok(); }
  int port() const { return port_; }
  const std::string& root() const { return root_->path(); }
  Ran run(const std::vector<std::string>& args, const std::string& input = "") const {
    return runProgram(root(), args, input);
  }
  // Runs a command that must succeed and answer JSON.
  Json json(const std::vector<std::string>& args, const std::string& input = "") const {
    Ran r = run(args, input);
    EXPECT_EQ(r.status, 0) << base::Join(args, " ") << ": " << r.out << r.err;
    auto j = base::ParseJSON(r.out);
    EXPECT_TRUE(j) << base::Join(args, " ") << ": " << r.out;
    return j ? *j : Json();
  }
  // Reads the file the daemon saved, not an answer from it, so tests can tell what actually
  // reached the disk; ConfigCheckAndApply depends on this.
  Json config() const { return *base::ParseJSON(test::ReadText(root() + "/etc/dorv/config.json")); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Root> root_;
};

// The defaults describe a vmess server on loopback without transport security; extra adds keys or
// overrides them, for example tls security with an sni.
Json profile(const std::string& id, const std::string& name, int port, Json extra = Json::object()) {
  Json p{{"id", id},     {"name", name},     {"proto", "vmess"},   {"address", "127.0.0.1"},
         {"port", port}, {"network", "tcp"}, {"security", "none"}, {"uuid", "11111111-2222-3333-4444-555555555555"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// A server handler that reads one request's head and sends the answer as given.
std::function<void(int)> answering(std::string answer) {
  // Reads until the blank line that ends the request head; any body is left unread. Shutting down
  // the write side marks the end of the answer for clients that read until close, as with the
  // HTTP/1.0 case.
  return [answer](int fd) {
    std::string req;
    char b[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) return;
      req.append(b, static_cast<size_t>(n));
    }
    diagtest::WriteStr(fd, answer);
    shutdown(fd, SHUT_WR);
  };
}

// A 200 answer with a body.
std::string ok200(const std::string& body) {
  // Content-Length is taken from the body's size, so the client knows where the answer ends.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- without a daemon

TEST(Client, HelpVersionAndExitStatuses) {
  // Without a command, help goes to standard error with status 2 and nothing on standard output;
  // asked for, the same text comes with status 0.
  Root root(Json{{"settings", settingsFor(test::FreePort())}});
  Ran none = runProgram(root.path(), {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  expectGolden("help.txt", none.err);
  for (const char* h : {"help", "-h", "--help"}) {
    Ran r = runProgram(root.path(), {h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.err, golden("help.txt")) << h;
  }
  for (const char* v : {"version", "-v", "--version"}) {
    Ran r = runProgram(root.path(), {v});
    EXPECT_EQ(r.status, 0);
    // The test build reports its version as "dev".
    EXPECT_EQ(r.out, "dev\n");
  }
  Ran list = runProgram(root.path(), {"rpc-list"});
  EXPECT_EQ(list.status, 0);
  expectGolden("rpc-list.json", list.out);
  // A change in the number of bridge methods fails here as well as against the rpc-list.json
  // golden.
  EXPECT_EQ(rpcMethods().size(), 39u);
}

// Wrong arguments are refused with one JSON line and exit status 1, and nothing
// reaches the daemon.
TEST(Client, BadArgumentsSendNothing) {
  // The listener accepts and does nothing; its accepted count shows whether any case opened a
  // connection.
  diagtest::LoopbackServer listener([](int) {});
  Root root(Json{{"settings", settingsFor(listener.port())}});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string ruleUsage =
      "usage: dorv rule-add <name> <action> <matcher>...\n"
      "  actions:  direct (keep off the VPN), proxy (force through), block\n"
      "  matchers: domain=<name>  ip=<cidr>  src=<client>  port=<spec>\n"
      "            proto=<http|tls|quic|bittorrent>  net=<tcp|udp|tcp,udp>\n"
      "  example:  dorv rule-add 'Bank' direct domain=mybank.example domain=pay.mybank.example";
  // Each case must exit with status 1 and print exactly its error as one JSON line on standard
  // output.
  Case cases[] = {
      {{"stauts"}, "unknown command \"stauts\""},
      {{"--port", "9000", "status"}, "unknown command \"--port\""},
      {{"Status"}, "unknown command \"Status\""},
      {{"ping"}, "usage: dorv ping <profile-id>"},
      {{"ping", ""}, "usage: dorv ping <profile-id>"},
      {{"import"}, "usage: dorv import <share-link> | dorv import -  (read from stdin)"},
      {{"delete"}, "usage: dorv delete <profile-id>"},
      {{"del"}, "usage: dorv delete <profile-id>"},
      {{"fetch-cert"}, "usage: dorv fetch-cert <profile-id> [-replace]"},
      {{"group-add", "x"},
       "usage: dorv group-add <name> <strategy> <profile-id>...\n  strategies: leastPing (failover), leastLoad, "
       "random, "
       "roundRobin"},
      {{"group-del"}, "usage: dorv group-del <group-id>"},
      {{"rule-add", "a", "direct"}, ruleUsage},
      {{"rule-add", "a", "direct", "color=red"},
       "unknown matcher \"color\"; use domain, ip, src, port, sport, proto or net"},
      {{"rule-add", "a", "direct", "domain="}, "expected key=value, got \"domain=\""},
      {{"rule-add", "a", "direct", "example.com"}, "expected key=value, got \"example.com\""},
      {{"rule-del"}, "usage: dorv rule-del <rule-id>"},
      {{"sub-add"}, "usage: dorv sub-add <url> [name]"},
      {{"sub-refresh"}, "usage: dorv sub-refresh <subscription-id>"},
      {{"sub-del"}, "usage: dorv sub-del <subscription-id>"},
      {{"sub-set", "s1"},
       "usage: dorv sub-set <sub-id> key=value...\n  keys: name, url, refresh=<hours> (0: by hand only), "
       "user_agent,\n        header='Name: value' (header='Name:' removes it, header= removes all)"},
      {{"sub-set", "s1", "refresh=daily"},
       "refresh takes a number of hours from 0 (by hand only) to 8760, not \"daily\""},
      {{"sub-set", "s1", "header=Bearer s3cr3t"}, "a header is given as header='Name: value'"},
      {{"sub-set", "s1", "colour=red"}, "unknown key \"colour\"; use name, url, refresh, user_agent or header"},
      {{"rpc"}, "usage: dorv rpc <method>  (arguments as JSON on stdin)"},
      {{"rpc", "reboot"}, "unknown method \"reboot\""},
      {{"set"}, "usage: dorv set key=value [key=value ...]"},
      {{"set", "mode"}, "expected key=value, got \"mode\""},
      {{"set", "=tun"}, "expected key=value, got \"=tun\""},
      {{"set", "mode=tun", "enabled=true"},
       "enabled is set by the daemon, not by hand; use `dorv connect` and `dorv disconnect`"},
      {{"set", "active=p1"}, "active is set by the daemon, not by hand; use `dorv connect <id>`"},
      {{"set", "active_kind=group"}, "active_kind is set by the daemon, not by hand; use `dorv connect <id>`"},
      {{"set", "portal_password=secret"},
       "portal_password holds a hash, not a password; use `dorv portal-password` so the password itself is never "
       "stored"},
      {{"set", "socks_prot=1"},
       "\"socks_prot\" is not a setting (did you mean socks_port?); run `dorv config` to see them"},
      {{"set", "colour=blue"}, "\"colour\" is not a setting; run `dorv config` to see them"},
      {{"set", "socks_port=abc"}, "socks_port takes a number, not \"abc\""},
      {{"set", "tun_mtu=99999999999"}, "tun_mtu takes a number, not \"99999999999\""},
      {{"set", "socks_port=70000"}, "socks_port takes a port from 1 to 65535, not \"70000\""},
      {{"set", "api_port=0"}, "api_port takes a port from 1 to 65535, not \"0\""},
      {{"set", "portal_port=-2"},
       "portal_port takes a port from 1 to 65535 (0: the device's default, -1: no portal), not \"-2\""},
      {{"set", "ipv6=maybe"}, "ipv6 takes true or false, not \"maybe\""},
      {{"set", "bypass_ip=10.0.0.1,,10.0.0.2"},
       "bypass_ip has an empty entry in \"10.0.0.1,,10.0.0.2\"; separate the entries with single commas"},
      {{"set", "bypass_mac=aa:bb:cc:dd:ee:ff,"},
       "bypass_mac has an empty entry in \"aa:bb:cc:dd:ee:ff,\"; separate the entries with single commas"},
      {{"logs", "-f"},
       "following is not supported; use `logread -f` for the system log, which carries every warning and error"},
      {{"logs", "loud"}, "expected a line count, a level, or key=value, got \"loud\""},
      {{"logs", "colour=red"}, "unknown filter \"colour\"; use level, source or step"},
      {{"logs", "limit=many"}, "expected a line count, a level, or key=value, got \"limit=many\""},
      {{"errors", "all"}, "expected a count, got \"all\""},
      {{"selftest", "fast"}, "expected a round count or a host:port target, got \"fast\""},
      {{"portal-password", "short"},
       "a portal password needs at least 8 characters: it is the only thing between the local network and full control "
       "of this device's traffic"},
      {{"portal-password", "  \xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4  "},
       "a portal password needs at least 8 characters: it is the only thing between the local network and full control "
       "of this device's traffic"},
      {{"connect", "p\xff"}, "arguments must be UTF-8 text; \"p\\xff\" is not"},
  };
  for (const auto& c : cases) {
    Ran r = runProgram(root.path(), c.args);
    EXPECT_EQ(r.status, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, errorOf(c.error)) << base::Join(c.args, " ");
  }
  // After every refused argument list the listener has still seen no connection.
  EXPECT_EQ(listener.accepted(), 0);

  // The angle brackets of a usage text are escaped in the error object.
  EXPECT_EQ(runProgram(root.path(), {"ping"}).out, "{\"error\":\"usage: dorv ping \\u003cprofile-id\\u003e\"}\n");
  // A password prompt that gets no answer.
  Ran prompt = runProgram(root.path(), {"portal-password"});
  // With empty input the prompt still appears on standard error, and the missing answer is refused
  // before anything is sent.
  EXPECT_EQ(prompt.err, "New portal password (it will be visible as you type): ");
  EXPECT_EQ(prompt.out, errorOf("no password was given"));
  EXPECT_EQ(listener.accepted(), 0);
}

TEST(Client, NoDaemonOrABrokenOne) {
  // A free port that nothing listens on, so the connection is refused.
  const int closed = test::FreePort();
  Root root(Json{{"settings", settingsFor(closed)}});
  std::string addr = base::Sprintf("127.0.0.1:%d", closed);
  Ran r = runProgram(root.path(), {"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, errorOf("cannot reach dorvd on " + addr + ": dial tcp " + addr +
                           ": connect: Connection refused (is the service running? /etc/init.d/dorv start)"));
  EXPECT_EQ(r.err, "");
  // config apply words the same failure its own way and gives no hint about the service.
  Ran apply = runProgram(root.path(), {"config", "apply"}, "{}");
  EXPECT_EQ(apply.out,
            errorOf("the daemon is not answering on " + addr + ": dial tcp " + addr + ": connect: Connection refused"));
  // The bridge says it in its own answer and succeeds.
  Ran rpc = runProgram(root.path(), {"rpc", "status"});
  // The bridge reports the failure inside its answer and still exits 0.
  EXPECT_EQ(rpc.status, 0);
  EXPECT_EQ(rpc.out, errorOf("cannot reach dorvd on " + addr + ": dial tcp " + addr +
                             ": connect: Connection refused (is the service running? /etc/init.d/dorv start)"));

  // Something else on the port that answers garbage.
  diagtest::LoopbackServer garbage([](int fd) {
    std::string req;
    diagtest::ReadN(fd, req, 1);
    diagtest::WriteStr(fd, "SSH-2.0-OpenSSH_9.2\r\n");
  });
  Root other(Json{{"settings", settingsFor(garbage.port())}});
  Ran g = runProgram(other.path(), {"status"});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.out, errorOf(base::Sprintf("cannot reach dorvd on 127.0.0.1:%d: malformed HTTP response "
                                         "\"SSH-2.0-OpenSSH_9.2\" (is the service running? /etc/init.d/dorv start)",
                                         garbage.port())));
}

// OpenSSL is opened by what needs it: the client's other commands run where it cannot
// be loaded, the password hash says why it cannot be made, and the daemon does not
// start.
TEST(Client, OpenSSLOnlyWhereNeeded) {
  test::TempDir libs;
  // Empty files under the real library names: with LD_LIBRARY_PATH pointing here the loader picks
  // them and fails with "file too short".
  for (const char* name : {"libcrypto.so.3", "libssl.so.3"}) test::WriteText(libs / name, "");
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + libs.path()};
  const int closed = test::FreePort();
  Root root(Json{{"settings", settingsFor(closed)}});
  std::string broken = "libcrypto could not be loaded: " + (libs / "libcrypto.so.3") + ": file too short";

  // Commands that need no cryptography must run even though the library cannot be loaded.
  Ran version = runProgram(root.path(), {"version"}, "", env);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "dev\n");
  Ran status = runProgram(root.path(), {"status"}, "", env);
  EXPECT_EQ(status.status, 1) << status.err;
  EXPECT_NE(status.out.find("cannot reach dorvd"), std::string::npos) << status.out;

  // Making the password hash needs libcrypto, so it fails with the loader's own message.
  Ran pw = runProgram(root.path(), {"portal-password", "long enough"}, "", env);
  EXPECT_EQ(pw.status, 1);
  EXPECT_EQ(pw.out, errorOf(broken));

  // A daemon that went on without the library would stop at this configuration.
  test::TempDir bad;
  fs::create_directories(bad / "etc/dorv");
  // The configuration is cut off after "{". A daemon that went on past the library would fail on
  // that, so status 1 with exactly the library message shows it stopped at the library.
  test::WriteText(bad / "etc/dorv/config.json", "{");
  Ran daemon = runProgram(bad.path(), {"daemon", "-no-restore"}, "", env);
  EXPECT_EQ(daemon.status, 1);
  EXPECT_EQ(daemon.err, broken + "\n");
}

// An answer that is not JSON: printed as it came where the answer is printed, a
// decoding error where a report reads it.
TEST(Client, AnswerThatIsNotJSON) {
  diagtest::LoopbackServer odd(answering(ok200("not json")));
  Root root(Json{{"settings", settingsFor(odd.port())}});
  Ran st = runProgram(root.path(), {"status"});
  EXPECT_EQ(st.status, 0);
  // status passes the body through unchanged.
  EXPECT_EQ(st.out, "not json\n");
  // These commands decode the answer into a report, so they fail with one JSON error line.
  for (const char* cmd : {"logs", "errors", "clear-log", "selftest"}) {
    Ran r = runProgram(root.path(), {cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    auto j = base::ParseJSON(r.out);
    ASSERT_TRUE(j) << cmd << ": " << r.out;
    EXPECT_FALSE((*j)["error"].get<std::string>().empty()) << cmd;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << cmd;
  }
  Ran rpc = runProgram(root.path(), {"rpc", "status"});
  EXPECT_EQ(rpc.status, 0);
  EXPECT_EQ(rpc.out.rfind("{\"error\":\"the daemon's answer is not JSON: ", 0), 0u) << rpc.out;
}

// The port comes from the UCI option first, then from the configuration file, else 8787.
// The reconnect note follows an answer that says the connection is out of date.
TEST(Client, ReconnectNote) {
  // The answer marks the change as saved but not yet in effect.
  diagtest::LoopbackServer stale(answering(ok200("{\"deleted\":\"r1\",\"reconnect_required\":true}\n")));
  Root root(Json{{"settings", settingsFor(stale.port())}});
  Ran r = runProgram(root.path(), {"rule-del", "r1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"deleted\":\"r1\",\"reconnect_required\":true}\n");
  // The note goes to standard error, leaving the JSON on standard output untouched.
  EXPECT_EQ(r.err, "note: saved, but not applied yet \u2014 run 'dorv connect' to rebuild the connection with it\n");
  // The bridge keeps the marker inside its result and adds no note.
  Ran rpc = runProgram(root.path(), {"rpc", "delete_rule"}, "{\"id\": \"r1\"}");
  EXPECT_EQ(rpc.out, "{\"deleted\":\"r1\",\"reconnect_required\":true}\n");
  EXPECT_EQ(rpc.err, "");
}

TEST(Client, FindsTheDaemon) {
  // Changes the test process's own environment, since daemonAddr and daemonPort read it here
  // rather than in a child; DORV_ROOT is removed again at the end.
  test::TempDir root;
  setenv("DORV_ROOT", root.path().c_str(), 1);
  unsetenv("DORV_CONFDIR");
  EXPECT_EQ(daemonAddr(), "127.0.0.1:8787");
  fs::create_directories(root / "etc/dorv");
  test::WriteText(root / "etc/dorv/config.json", "{\"settings\":{\"api_port\":9123}}");
  EXPECT_EQ(daemonPort(), 9123);
  // A configuration file that does not parse falls back to 8787.
  test::WriteText(root / "etc/dorv/config.json", "{\"settings\":");
  EXPECT_EQ(daemonPort(), 8787);
  fs::create_directories(root / "etc/config");
  // A valid UCI option wins; "abc" and "0" are not ports and fall back to 8787, because the JSON
  // file is still the broken one at this point.
  for (auto [opt, want] : std::vector<std::pair<std::string, int>>{{"9444", 9444}, {"abc", 8787}, {"0", 8787}}) {
    test::WriteText(root / "etc/config/dorv", "config dorv 'main'\n\toption api_port '" + opt + "'\n");
    EXPECT_EQ(daemonPort(), want) << opt;
  }
  // A UCI file without api_port leaves the configuration file's 9123 in force.
  test::WriteText(root / "etc/config/dorv", "config dorv 'main'\n\toption socks_port '1080'\n");
  test::WriteText(root / "etc/dorv/config.json", "{\"settings\":{\"api_port\":9123}}");
  EXPECT_EQ(daemonPort(), 9123);
  unsetenv("DORV_ROOT");
}

// The transport on its own: time limit, framing and size.
TEST(Client, ExchangeLimitsAndFraming) {
  // The server reads forever and never answers, so exchange has to end on its own time limit.
  diagtest::LoopbackServer silent([](int fd) {
    char b[256];
    while (read(fd, b, sizeof b) > 0) {
    }
  });
  LoopbackRequest req;
  req.target = "/api/status";
  auto t0 = std::chrono::steady_clock::now();
  auto r = exchange(silent.addr(), req, std::chrono::milliseconds(300));
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read tcp " + silent.addr() + ": i/o timeout");
  // The limit is 300 ms; the three-second bound shows the client did not wait for anything longer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  struct Case {
    std::string answer;
    int status;
    std::string body;
    std::string error;
  };
  // Content-Length, chunked with an extension, HTTP/1.0 read until close and a 100 Continue
  // skipped before the real answer succeed; a short body, a negative or oversized length, a bad
  // chunk size, an empty reply and a cut status line fail with their own messages.
  Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n", 404, "abcde",
       ""},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", 201, "{}", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, "",
       "the connection was closed in the middle of the answer"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "", "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 0, "", "the answer is larger than 67108864 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", "bad chunk size \"zz\""},
      {"", 0, "", "the connection was closed before an answer arrived"},
      {"HTTP/1.1 20", 0, "", "malformed HTTP response \"HTTP/1.1 20\""},
  };
  for (const auto& c : cases) {
    // A new server per case, so each exchange sees only its own answer.
    diagtest::LoopbackServer s(answering(c.answer));
    auto a = exchange(s.addr(), req, std::chrono::seconds(5));
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.answer << ": " << a.error().Message();
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.body);
    } else {
      ASSERT_FALSE(a) << c.answer;
      EXPECT_EQ(a.error().Message(), c.error) << c.answer;
    }
  }
}

TEST(Client, Helpers) {
  // Slashes, '?', '#', '%' and segments of only dots are escaped, so an id always stays a single
  // path segment.
  EXPECT_EQ(pathSegment("p1"), "p1");
  EXPECT_EQ(pathSegment("../rules/r1"), "..%2Frules%2Fr1");
  EXPECT_EQ(pathSegment("a?b#c%d"), "a%3Fb%23c%25d");
  EXPECT_EQ(pathSegment(".."), "%2E%2E");
  EXPECT_EQ(pathSegment("."), "%2E");
  // The keys come out sorted, spaces become '+' and '&' is escaped.
  EXPECT_EQ(buildQuery({{"step", "a b&c"}, {"limit", "5"}, {"level", "info"}}), "?level=info&limit=5&step=a+b%26c");
  EXPECT_EQ(buildQuery({}), "");

  // Runs of whitespace collapse to one space; a word longer than the width gets a line of its own,
  // and a line of exactly the width (9 for "aaaa bbbb") still fits.
  EXPECT_EQ(wrapWords("", 76), "");
  EXPECT_EQ(wrapWords("  one   two\tthree ", 9), "one two\nthree");
  std::string longWord(80, 'x');
  EXPECT_EQ(wrapWords("a " + longWord + " b", 76), "a\n" + longWord + "\nb");
  EXPECT_EQ(wrapWords("aaaa bbbb", 9), "aaaa bbbb");
  EXPECT_EQ(wrapWords("aaaa bbbbb", 9), "aaaa\nbbbbb");

  // With TZ=UTC a time given at +01:00 shows one hour earlier; text that is not a valid time is
  // returned unchanged.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(shortTime("2026-12-15T01:57:19+01:00"), "00:57:19");
  EXPECT_EQ(longTime("2026-12-15T01:57:19+01:00"), "2026-12-15 00:57:19");
  EXPECT_EQ(shortTime("yesterday"), "yesterday");
  EXPECT_EQ(longTime("2026-13-45T00:00:00Z"), "2026-13-45T00:00:00Z");

  // Numbers and numeric strings convert; a string with trailing letters and a boolean give 0.
  EXPECT_EQ(toFloat(Json(7.9)), 7.9);
  EXPECT_EQ(toFloat(Json("50")), 50);
  EXPECT_EQ(toFloat(Json("5x")), 0);
  EXPECT_EQ(toFloat(Json(true)), 0);
}

// ---- against the daemon

TEST(ClientDaemon, ReadsAndOperations) {
  // The profile points at port 1 on loopback, so pinging it fails.
  Daemon d(std::vector<Json>{profile("p1", "Home", 1)});
  ASSERT_TRUE(d.ready());
  Json st = d.json({"status"});
  EXPECT_EQ(st["connected"], false);
  EXPECT_TRUE(st.contains("auto_connect"));
  EXPECT_TRUE(d.json({"env"}).is_object());
  EXPECT_EQ(d.json({"config"})["profiles"][0]["id"], "p1");
  EXPECT_EQ(d.json({"config", "show"})["profiles"][0]["id"], "p1");

  // A ping of a closed port is an answer, not a failure.
  Json ping = d.json({"ping", "p1"});
  EXPECT_EQ(ping["ok"], false);
  Ran missing = d.run({"ping", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, errorOf("profile \"nope\" not found"));
  // An id that tries to reach another endpoint stays one segment.
  Ran sneaky = d.run({"ping", "../../status"});
  EXPECT_EQ(sneaky.out, errorOf("profile \"../../status\" not found"));

  // Connecting without a stored selection, and disconnecting.
  Ran conn = d.run({"connect"});
  EXPECT_EQ(conn.status, 1);
  ASSERT_TRUE(base::ParseJSON(conn.out)) << conn.out;
  EXPECT_TRUE(base::ParseJSON(conn.out)->contains("error"));
  EXPECT_EQ(d.json({"disconnect"})["connected"], false);
  Ran fw = d.run({"reapply-fw"});
  // The output is one line, so splitting at newlines gives that line and the empty rest after it.
  EXPECT_EQ(base::Split(fw.out, "\n").size(), 2u) << fw.out;

  EXPECT_EQ(d.json({"clear-error"})["cleared"], true);
  // The connections endpoint may answer an object or fail; both are accepted.
  EXPECT_TRUE(d.json({"connections"}).is_object() || d.run({"connections"}).status == 1);
  // Endpoints this build may not have still answer with one line.
  for (std::vector<std::string> args : {std::vector<std::string>{"traffic"},
                                        {"update"},
                                        {"update", "install"},
                                        {"enable-accounting"},
                                        {"conns", "5"}}) {
    Ran r = d.run(args);
    auto j = base::ParseJSON(r.out);
    ASSERT_TRUE(j) << base::Join(args, " ") << ": " << r.out;
    // Exit status 1 exactly when the answer is an object holding nothing but "error"; any other
    // JSON answer exits 0.
    EXPECT_EQ(r.status, j->is_object() && j->contains("error") && j->size() == 1 ? 1 : 0) << r.out;
  }
}

TEST(ClientDaemon, ConfigCheckAndApply) {
  Daemon d(std::vector<Json>{profile("p1", "Home", 1)});
  ASSERT_TRUE(d.ready());
  Json doc = d.json({"config"});
  // A string where a port belongs makes the check fail.
  doc["settings"]["socks_port"] = "many";
  Ran bad = d.run({"config", "check"}, base::DumpJSON(doc));
  EXPECT_EQ(bad.status, 1);
  auto lines = base::Split(bad.out, "\n");
  // Three parts: the problems object, the error line, and the empty rest after the final newline.
  ASSERT_EQ(lines.size(), 3u) << bad.out;
  auto problems = base::ParseJSON(lines[0]);
  ASSERT_TRUE(problems);
  EXPECT_EQ((*problems)["saved"], false);
  EXPECT_EQ(lines[1] + "\n", errorOf("the configuration was not saved"));

  doc["settings"]["socks_port"] = 1090;
  Ran check = d.run({"config", "check"}, base::DumpJSON(doc));
  EXPECT_EQ(check.status, 0) << check.out;
  // check leaves the saved file as it was; only apply writes the new port.
  EXPECT_EQ(d.config()["settings"]["socks_port"], d.json({"config"})["settings"]["socks_port"]);
  EXPECT_NE(d.config()["settings"]["socks_port"], 1090);
  Ran apply = d.run({"config", "apply"}, base::DumpJSON(doc));
  EXPECT_EQ(apply.status, 0) << apply.out;
  EXPECT_EQ((*base::ParseJSON(apply.out))["saved"], true);
  EXPECT_EQ(d.config()["settings"]["socks_port"], 1090);
}

// A connect that fails after the core accepted its configuration: the stats port is
// taken. The log, the journal and the clear counts as reports.
TEST(ClientDaemon, LogReports) {
  const int taken = test::FreePort();
  // A socket bound and listening on the port keeps it in use for the whole test, so the daemon's
  // counter API cannot take it.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(taken));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  Daemon d({profile("p1", "Home", 1)}, Json{{"stats_port", taken}});
  ASSERT_TRUE(d.ready());
  // The root and the port are turned back into placeholders when golden files are written or
  // compared.
  std::map<std::string, std::string> vars{{"ROOT", d.root()}, {"STATS", std::to_string(taken)}};

  // The log is cleared first so the reports below start from a known state.
  Ran cleared = d.run({"clear-log"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_TRUE(std::regex_match(cleared.out, std::regex("cleared [0-9]+ line\\(s\\)\n"))) << cleared.out;
  Ran conn = d.run({"connect", "p1"});
  EXPECT_EQ(conn.status, 1);
  EXPECT_EQ(conn.out, errorOf(fill("port {STATS} is already in use, so the traffic counter API cannot start", vars)));

  // Clock times are replaced, so the golden texts stay the same from one run to the next.
  expectGolden("logs.txt", untimed(d.run({"logs"}).out), vars);
  expectGolden("logs-error.txt", untimed(d.run({"log", "error", "2"}).out), vars);
  expectGolden("logs-none.txt", untimed(d.run({"logs", "source=tunnel"}).out), vars);
  expectGolden("errors.txt", untimed(d.run({"errors"}).out), vars);
  Json raw = d.json({"errors", "1", "--json"});
  EXPECT_EQ(raw["errors"].size(), 1u);
  EXPECT_EQ(raw["last_error"]["code"], "config.port_in_use");
  Json rawLogs = d.json({"logs", "--json", "level=error", "1"});
  EXPECT_EQ(rawLogs["entries"].size(), 1u);

  // The first clear counts the one failure from the connect; a second one finds none.
  EXPECT_EQ(d.run({"clear-errors"}).out, "cleared 1 failure(s)\n");
  EXPECT_EQ(d.run({"errors"}).out, "no errors recorded since the daemon started\n");
  EXPECT_EQ(d.run({"clear-errors"}).out, "cleared 0 failure(s)\n");
  // Closed only at the end, so the port stays taken for every report above.
  close(holder);
}

TEST(ClientDaemon, SelfTestReport) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  const int closed = test::FreePort();
  std::string target = base::Sprintf("127.0.0.1:%d", closed);
  // Two rounds against a closed port; the report itself still succeeds.
  Ran r = d.run({"selftest", "2", target});
  EXPECT_EQ(r.status, 0) << r.out;
  Json cfg = d.config();
  // The socks port differs per run, so it is read from the saved configuration.
  expectGolden("selftest.txt", r.out,
               {{"TARGET", target}, {"SOCKS", std::to_string(cfg["settings"]["socks_port"].get<int>())}});
  Json raw = d.json({"self-test", target, "--json", "1"});
  EXPECT_EQ(raw["rounds"], 1);
  EXPECT_EQ(raw["target"], target);
}

// Certificates: a test authority the daemon trusts (SSL_CERT_FILE), and servers
// that present a matching leaf, a leaf for another name and a short-lived
// self-signed one.
TEST(ClientDaemon, FetchCertReports) {
  using diagtest::CertSpec;
  // The authority starts 30 days back and the leaves 10; the self-signed one lives a single day.
  auto ca = diagtest::MakeCert(CertSpec("dorv test authority").Org("dorv tests").CA().NotBefore(-30L * 86400));
  auto leaf = diagtest::MakeCert(CertSpec("test.example").DNS({"test.example"}).IssuedBy(&ca).NotBefore(-10L * 86400));
  auto otherName =
      diagtest::MakeCert(CertSpec("other.example").DNS({"other.example"}).IssuedBy(&ca).NotBefore(-10L * 86400));
  auto shortLived = diagtest::MakeCert(CertSpec("panel").Lifetime(24L * 3600));
  // good serves a leaf for test.example with the authority, other a leaf for a different name,
  // self only its self-signed certificate.
  diagtest::TLSServer good({leaf, ca}), other({otherName, ca}), self({shortLived});
  test::TempDir certs;
  test::WriteText(certs / "ca.pem", ca.PEM());
  // Every TLS profile asks for test.example. The self profiles start with a stored pin, so a fetch
  // reports a conflict instead of storing one.
  Json tls{{"security", "tls"}, {"sni", "test.example"}};
  Json pinned = tls;
  pinned["pinned_cert"] = std::string(64, '0');
  // SSL_CERT_FILE makes the daemon trust the test authority.
  Daemon d({profile("good", "Good", good.port(), tls), profile("other", "Other", other.port(), tls),
            profile("self", "Self", self.port(), pinned), profile("self2", "Self", self.port(), pinned),
            profile("plain", "Plain", 1)},
           Json::object(), {"SSL_CERT_FILE=" + (certs / "ca.pem")});
  ASSERT_TRUE(d.ready());

  // What the chain lines must show, read the same way the daemon reads it.
  auto chainOf = [](int port) {
    auto r = diag::Fetch("127.0.0.1", port, "test.example", std::chrono::seconds(5));
    EXPECT_TRUE(r);
    std::map<std::string, std::string> v{{"PORT", std::to_string(port)}, {"PIN", r->Pin}};
    for (size_t i = 0; i < r->Chain.size(); ++i) {
      std::string n = i == 0 ? "LEAF_" : "CA_";
      v[n + "SUBJECT"] = r->Chain[i].Subject;
      v[n + "ISSUER"] = r->Chain[i].Issuer;
      v[n + "FROM"] = r->Chain[i].NotBefore;
      v[n + "TO"] = r->Chain[i].NotAfter;
      v[n + "SHA"] = r->Chain[i].SHA256;
    }
    return v;
  };

  Ran g = d.run({"fetch-cert", "good"});
  EXPECT_EQ(g.status, 0) << g.out;
  expectGolden("fetch-cert-trusted.txt", g.out, chainOf(good.port()));
  Ran o = d.run({"fetch-cert", "other"});
  expectGolden("fetch-cert-other-name.txt", o.out, chainOf(other.port()));

  auto selfVars = chainOf(self.port());
  // OLD is the stored pin that the conflict report shows.
  selfVars["OLD"] = std::string(64, '0');
  Ran conflict = d.run({"fetch-cert", "self"});
  EXPECT_EQ(conflict.status, 0);
  expectGolden("fetch-cert-conflict.txt", conflict.out, selfVars);
  // Looks the profile up in the saved file, so the test sees what was stored rather than what was
  // answered.
  auto storedSelf = [&d] {
    Json cfg = d.config();
    for (const auto& p : cfg["profiles"])
      if (p["id"] == "self") return p;
    return Json();
  };
  Json stored = storedSelf();
  EXPECT_EQ(stored["pinned_cert"], std::string(64, '0'));  // nothing changed

  // The bridge hands the conflict on as its result; "on" is not a yes.
  Ran rpcConflict = d.run({"rpc", "fetch_cert"}, "{\"id\": \"self2\", \"replace\": \"on\"}");
  EXPECT_EQ(rpcConflict.status, 0);
  auto rc = base::ParseJSON(rpcConflict.out);
  ASSERT_TRUE(rc) << rpcConflict.out;
  EXPECT_EQ((*rc)["needs_replace"], true);
  EXPECT_EQ((*rc)["current_pin"], std::string(64, '0'));
  Ran rpcReplace = d.run({"rpc", "fetch_cert"}, "{\"id\": \"self2\", \"replace\": \"yes\"}");
  EXPECT_EQ((*base::ParseJSON(rpcReplace.out))["replaced"], true) << rpcReplace.out;

  // With replace the fetched pin takes the stored one's place in the saved file.
  Ran replaced = d.run({"fetch-cert", "self", "replace"});
  EXPECT_EQ(replaced.status, 0);
  expectGolden("fetch-cert-replaced.txt", replaced.out, selfVars);
  stored = storedSelf();
  EXPECT_EQ(stored["pinned_cert"], selfVars["PIN"]);

  Ran plain = d.run({"fetch-cert", "plain"});
  EXPECT_EQ(plain.status, 1);
  // A profile without TLS has no certificate to pin.
  EXPECT_EQ(plain.out, errorOf("profile Plain uses security \"none\"; certificate pinning applies to tls only"));
}

// The configuration resources: profiles, groups, rules, subscriptions and settings.
TEST(ClientDaemon, ResourceCommands) {
  // A subscription server that hands out one share link.
  diagtest::LoopbackServer subServer(answering(
      ok200("vless://11111111-2222-3333-4444-555555555555@127.0.0.1:8443?type=tcp&security=none#Sub%20one\n")));
  Daemon d(std::vector<Json>{profile("p1", "Home", 1), profile("p2", "Work", 2)});
  ASSERT_TRUE(d.ready());
  auto ids = [](const Json& list) {
    std::vector<std::string> v;
    for (const auto& e : list) v.push_back(e["id"]);
    return v;
  };
  EXPECT_EQ(ids(d.json({"list"})), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids(d.json({"profiles"})), (std::vector<std::string>{"p1", "p2"}));

  // Import: the arguments joined without a separator, or standard input.
  const std::string link =
      "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:9443?type=tcp&security=none#Imported";
  // The two halves of the link are joined without a separator.
  Json one = d.json({"import", link.substr(0, 20), link.substr(20)});
  EXPECT_EQ(one["imported"], 1);
  // The comment line is skipped and each link becomes a profile, two in all.
  Json two = d.json({"import", "-"}, "# two servers\n" + link + "\n" + link + "2\n");
  EXPECT_EQ(two["imported"], 2);
  Ran bad = d.run({"import", "http://example.invalid/"});
  EXPECT_EQ(bad.status, 1);
  // Two original profiles, one from arguments and two from standard input make five.
  EXPECT_EQ(d.json({"list"}).size(), 5u);
  EXPECT_EQ(d.json({"delete", "p2"})["deleted"], "p2");
  // Deleting an unknown id still answers with that id as deleted.
  EXPECT_EQ(d.json({"del", "nope"})["deleted"], "nope");

  // Groups.
  Json g = d.json({"group-add", "Both", "leastPing", "p1", one["profiles"][0]["id"]});
  std::string gid = g["id"];
  EXPECT_EQ(g["members"].size(), 2u);
  EXPECT_EQ(ids(d.json({"groups"})), (std::vector<std::string>{gid}));
  Ran badGroup = d.run({"group-add", "None", "fastest", "p1"});
  EXPECT_EQ(badGroup.status, 1);
  EXPECT_NE(badGroup.out.find("unknown strategy \\\"fastest\\\""), std::string::npos) << badGroup.out;
  EXPECT_EQ(d.json({"group-del", gid})["deleted"], gid);
  EXPECT_TRUE(d.json({"groups"}).empty());

  // Rules: matchers become the rule's lists and fields, in argument order.
  Json r = d.json({"rule-add", "Bank", "direct", "domain=mybank.example", "src=192.168.1.5", "domain=pay.example",
                   "port=443", "net=tcp", "port=8443"});
  std::string rid = r["id"];
  EXPECT_EQ(r["domains"], (Json{"mybank.example", "pay.example"}));
  EXPECT_EQ(r["sources"], (Json{"192.168.1.5"}));
  EXPECT_EQ(r["port"], "8443");
  EXPECT_EQ(r["network"], "tcp");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(ids(d.json({"rules"})), (std::vector<std::string>{rid}));
  EXPECT_EQ(d.json({"rule-del", rid})["deleted"], rid);

  // Subscriptions.
  Json sub = d.json({"sub-add", "http://" + subServer.addr() + "/list", "Provider"});
  EXPECT_EQ(sub["count"], 1);
  Json subs = d.json({"subs"});
  ASSERT_EQ(subs.size(), 1u);
  std::string sid = subs[0]["id"];
  EXPECT_EQ(subs[0]["name"], "Provider");
  EXPECT_EQ(d.json({"subscriptions"}), subs);
  // Editing: what the user sets changes, the outcome of the last refresh stays.
  Json edited = d.json({"sub-set", sid, "refresh=12", "user_agent=clash/1.0", "header=X-Hwid: 42",
                        "header=Accept: text/plain", "header=x-hwid: 43", "name=Renamed"});
  EXPECT_EQ(edited["refresh_hours"], 12);
  EXPECT_EQ(edited["user_agent"], "clash/1.0");
  EXPECT_EQ(edited["headers"], (Json{"Accept: text/plain", "x-hwid: 43"}));
  EXPECT_EQ(edited["name"], "Renamed");
  EXPECT_EQ(edited["count"], 1);
  EXPECT_EQ(edited["updated"], subs[0]["updated"]);
  // A name with nothing after the colon removes that header, again regardless of case; refresh=0
  // drops refresh_hours.
  EXPECT_EQ(d.json({"sub-set", sid, "header=X-HWID:", "refresh=0"})["headers"], (Json{"Accept: text/plain"}));
  // "header=" with nothing after it removes every header.
  Json cleared = d.json({"sub-set", sid, "header="});
  EXPECT_FALSE(cleared.contains("headers"));
  EXPECT_FALSE(cleared.contains("refresh_hours"));
  Ran noSub = d.run({"sub-set", "s0", "name=x"});
  EXPECT_EQ(noSub.out, errorOf("subscription \"s0\" not found"));
  EXPECT_EQ(d.json({"sub-refresh", sid})["count"], 1);
  EXPECT_EQ(d.json({"sub-del", sid})["deleted"], sid);
  Ran gone = d.run({"sub-refresh", sid});
  EXPECT_EQ(gone.out, errorOf("subscription \"" + sid + "\" not found"));

  // Settings: kinds from the settings' field table, the rest kept as stored.
  Json before = d.config()["settings"];
  // Kinds follow the settings' fields: yes and 0 become booleans, an empty value an empty list, a
  // comma list trimmed entries, a number an integer; settings not named keep their stored value.
  Json set = d.json({"set", "proxy_router=yes", "ipv6=0", "bypass_mac=", "bypass_ip= 10.0.0.1 , 10.0.0.2", "mode=tun",
                     "tun_mtu=1400"});
  Json after = d.config()["settings"];
  EXPECT_EQ(after["proxy_router"], true);
  EXPECT_EQ(after["ipv6"], false);
  EXPECT_EQ(after["bypass_mac"], Json::array());
  EXPECT_EQ(after["bypass_ip"], (Json{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(after["mode"], "tun");
  EXPECT_EQ(after["tun_mtu"], 1400);
  EXPECT_EQ(after["socks_port"], before["socks_port"]);
  EXPECT_EQ(set["settings"]["mode"], "tun");

  // The portal password: hashed here, never sent in clear.
  Ran pw = d.run({"portal-password", "correct", "horse", "battery"});
  EXPECT_EQ(pw.status, 0) << pw.out;
  EXPECT_NE(pw.out.find("The portal password has been set. It is stored as a hash; nothing on this device can "
                        "recover it, so a forgotten one is set again, not read.\n"),
            std::string::npos)
      << pw.out;
  std::string stored = d.config()["settings"]["portal_password"];
  EXPECT_TRUE(control::CheckPassword(stored, "correct horse battery"));
  // Spaces around the typed password and the line ending are removed before hashing.
  Ran prompted = d.run({"portal-password"}, "  typed at the prompt \r\n");
  EXPECT_EQ(prompted.status, 0) << prompted.out;
  EXPECT_EQ(prompted.err, "New portal password (it will be visible as you type): ");
  EXPECT_TRUE(
      control::CheckPassword(d.config()["settings"]["portal_password"].get<std::string>(), "typed at the prompt"));
}

TEST(ClientDaemon, DeviceCommands) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(d.json({"devices"}), Json::array());
  Json tv = d.json({"device-set", "02:00:5e:10:00:03", "direct", "TV"});
  EXPECT_EQ(tv["policy"], "direct");
  EXPECT_EQ(tv["name"], "TV");
  // The same device written differently is changed, not added; its name stays.
  Json again = d.json({"device-set", "02-00-5E-10-00-03", "proxy"});
  EXPECT_EQ(again["id"], tv["id"]);
  EXPECT_EQ(again["name"], "TV");
  EXPECT_EQ(again["policy"], "proxy");
  // An IPv4 address is a device too and is listed after the first.
  d.json({"device-set", "192.168.1.20", "default"});
  Json list = d.json({"devices"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["address"], "192.168.1.20");

  // A network range is neither a MAC nor a single address.
  Ran bad = d.run({"device-set", "192.168.1.0/24", "direct"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, errorOf("the device address \"192.168.1.0/24\" is not a MAC address (like 02:00:5e:10:00:01) "
                             "or an IPv4 address (like 192.168.1.20)"));
  Ran usage = d.run({"device-set", "192.168.1.21"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out,
            errorOf("usage: dorv device-set <mac|ip> <policy> [name]\n"
                    "  policies: direct (never through the proxy), proxy (always), default (as device_default says)\n"
                    "  example:  dorv device-set 02:00:5e:10:00:03 direct 'Living room TV'"));
  EXPECT_EQ(d.run({"device-del"}).out, errorOf("usage: dorv device-del <device-id|mac|ip>"));
  // The device list is changed only through its own commands.
  Ran viaSet = d.run({"set", "devices=x"});
  EXPECT_EQ(viaSet.out, errorOf("devices is a list; use `dorv device-set` and `dorv device-del`"));
  EXPECT_EQ(d.json({"set", "device_default=direct"})["settings"]["device_default"], "direct");

  // Removed by address or by id.
  EXPECT_EQ(d.json({"device-del", "02:00:5E:10:00:03"})["deleted"], tv["id"]);
  EXPECT_EQ(d.json({"device-del", list[1]["id"]})["deleted"], list[1]["id"]);
  EXPECT_EQ(d.json({"devices"}), Json::array());
  EXPECT_EQ(d.config()["settings"]["device_default"], "direct");
}

// Every method of the bridge with its sample arguments: one JSON document each,
// exit status 0.
TEST(ClientDaemon, RPCBridge) {
  Daemon d(std::vector<Json>{profile("p1", "Home", 1)});
  ASSERT_TRUE(d.ready());
  // Each method is called with its sample arguments from the table on standard input;
  // update_install and connect get their own cases below.
  for (const auto& m : rpcMethods()) {
    if (m.Name == "update_install" || m.Name == "connect") continue;  // below, with arguments that stay local
    Ran r = d.run({"rpc", m.Name}, m.Signature);
    EXPECT_EQ(r.status, 0) << m.Name;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << m.Name << ": " << r.out;
    auto j = base::ParseJSON(r.out);
    ASSERT_TRUE(j) << m.Name << ": " << r.out;
    EXPECT_TRUE(j->is_object()) << m.Name;
  }
  EXPECT_EQ(d.run({"rpc", "status"}).out.rfind("{\"connected\":false,", 0), 0u);
  EXPECT_EQ(d.run({"rpc", "delete_profile"}, "{}").out, errorOf("id is required"));
  EXPECT_EQ(d.run({"rpc", "ping"}, "{\"id\": 7}").out, errorOf("id is required"));
  EXPECT_EQ(d.run({"rpc", "ping"}, "{\"id\": \"p1\"}").out.rfind("{\"error\":\"dial tcp 127.0.0.1:1", 0), 0u);
  EXPECT_EQ(d.run({"rpc", "ping"}, "{\"id\": \"../status\"}").out, errorOf("profile \"../status\" not found"));
  // Input that is not JSON is treated like input without an id.
  EXPECT_EQ(d.run({"rpc", "ping"}, "not json").out, errorOf("id is required"));
  // A missing body is sent as none: the endpoint explains.
  Ran noBody = d.run({"rpc", "put_config"}, "{}");
  EXPECT_EQ(noBody.status, 0);
  EXPECT_TRUE((*base::ParseJSON(noBody.out)).contains("error")) << noBody.out;
  // A document with problems answers with the first one.
  Ran badDoc = d.run({"rpc", "put_config"}, "{\"config\": {\"settings\": {\"socks_port\": \"x\"}}, \"check\": true}");
  auto bj = base::ParseJSON(badDoc.out);
  ASSERT_TRUE(bj);
  EXPECT_EQ(bj->size(), 1u);
  EXPECT_TRUE(bj->contains("error"));
  Ran conn = d.run({"rpc", "connect"}, "{\"id\": \"nope\"}");
  EXPECT_EQ(conn.status, 0);
  EXPECT_TRUE(base::ParseJSON(conn.out)->contains("error")) << conn.out;
  // A limit given as the string "1" is accepted; -5 returns more than one entry.
  Ran logs = d.run({"rpc", "logs"}, "{\"limit\": \"1\", \"level\": \"info\"}");
  EXPECT_EQ((*base::ParseJSON(logs.out))["entries"].size(), 1u) << logs.out;
  Ran all = d.run({"rpc", "logs"}, "{\"limit\": -5, \"level\": \"info\"}");
  EXPECT_GT((*base::ParseJSON(all.out))["entries"].size(), 1u) << all.out;

  // The package's rpcd plug-in as rpcd runs it, with the program where the package
  // puts it replaced by the one built here.
  std::string src = std::getenv("DORV_SOURCE_DIR");
  std::string plugin = test::ReadText(src + "/packaging/openwrt/files/dorv.rpcd");
  // 14 is the length of "/usr/sbin/dorv", the path being replaced by the built binary.
  for (size_t p; (p = plugin.find("/usr/sbin/dorv")) != std::string::npos;) plugin.replace(p, 14, DORV_PROGRAM);
  test::TempDir tmp;
  test::WriteText(tmp / "plugin", plugin);
  // The plug-in is run by /bin/sh with "sh" as argv[0] and the root the daemon uses.
  Ran listed = runProgram(d.root(), {"sh", tmp / "plugin", "list"}, "", {}, "/bin/sh");
  EXPECT_EQ(listed.out, golden("rpc-list.json"));
  Ran called = runProgram(d.root(), {"sh", tmp / "plugin", "call", "errors"}, "{\"limit\": 3}", {}, "/bin/sh");
  EXPECT_EQ(called.status, 0);
  EXPECT_TRUE((*base::ParseJSON(called.out)).contains("errors")) << called.out;
  // Every method the access list names exists.
  auto acl = base::ParseJSON(test::ReadText(src + "/packaging/openwrt/files/dorv.acl.json"));
  ASSERT_TRUE(acl);
  for (const char* part : {"read", "write"})
    for (const auto& name : (*acl)["dorv"][part]["ubus"]["dorv"]) {
      if (name == "*") continue;
      bool known = false;
      for (const auto& m : rpcMethods()) known = known || m.Name == name.get<std::string>();
      EXPECT_TRUE(known) << name;
    }
}

// The latency of every server through the daemon: servers that carry data first, the
// one that answers TCP but not its protocol next, the one that is gone last.
TEST(ClientDaemon, PingAllTable) {
  // Garbage accepts TCP but does not speak the protocol; Relay carries data.
  test::ProxyServers servers({test::ProxyServers::Garbage, test::ProxyServers::Relay});
  auto cert = diagtest::MakeCert(diagtest::CertSpec("probe.test").IPs({"127.0.0.1"}));
  diagtest::TLSServer tls({cert});
  const int closed = test::FreePort();
  Daemon d({profile("pa", "tcp-only", servers.port(0)), profile("pb", "gone", closed),
            profile("pc", "fast", servers.port(1))},
           Json::object(), {"XRAY_STANDIN_VIA_SERVER=1"});
  ASSERT_TRUE(d.ready());
  const std::string probe = base::Sprintf("https://127.0.0.1:%d/generate_204", tls.port());
  Ran r = d.run({"ping", "--all", probe});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = base::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_TRUE(base::HasPrefix(lines[0], "SERVER")) << r.out;
  // Servers that carried data come first, then the one that only answered TCP, then the refused
  // one; lines[5] is the summary line.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("^fast +[0-9]+ ms +[0-9]+ ms$"))) << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex("^tcp-only +failed +[0-9]+ ms +answers TCP, but not through")))
      << lines[2];
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("^gone +failed +failed +.*refused"))) << lines[3];
  EXPECT_TRUE(base::HasPrefix(lines[5], "probe " + probe + ": 1 of 3 servers carried data, in ")) << lines[5];
  // With TLS 1.3 the client may finish before the server has counted the handshake.
  for (int i = 0; i < 200 && tls.handshakes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(tls.handshakes(), 1);

  // The answer as it came, in the order of the profiles; the last report stays readable.
  Json raw = d.json({"ping", "--all", "--json", probe});
  ASSERT_EQ(raw["servers"].size(), 3u) << raw;
  EXPECT_EQ(raw["servers"][0]["id"], "pa");
  EXPECT_EQ(raw["servers"][0]["tcp_ok"], true);
  EXPECT_EQ(raw["servers"][0]["delay_ok"], false);
  EXPECT_EQ(raw["probe"], probe);
  Json viaRPC = d.json({"rpc", "ping_all"}, "{\"probe\": \"" + probe + "\"}");
  EXPECT_EQ(viaRPC["servers"][2]["delay_ok"], true) << viaRPC;

  // A probe address with the ftp scheme is refused, and the error names probe_url.
  Ran bad = d.run({"ping", "--all", "probe=ftp://127.0.0.1/"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("the probe address \\\"ftp://127.0.0.1/\\\" cannot be used"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("probe_url"), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace dorv::app
