/*
 * Tests the daemon side of the program in three layers. Pure functions are checked first: choosing
 * the daemon role from the program name and arguments, adjusting shipped settings for the device,
 * and writing a default configuration. Next comes the in-process Daemon object, driven by the
 * Services fake, whose closures record calls under one mutex and block until shut down. Finally
 * the built program runs as a child under a temporary root passed in DORV_ROOT, and the tests
 * check its exit status, log text, HTTP answers, syslog datagrams and the files it leaves. The
 * child helpers go in order: spawnDaemon, then optionally readUntil, then finish, which drains
 * output and reaps the child.
 */
#include "app/daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/runner.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/filestore.h"
#include "support/net.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// The expected values pin the rule: a first argument of daemon, or a base name such as dorvd or
// dorvd-test, picks the daemon role, while daemon in a later position or a name that merely ends
// in dorvd does not.
TEST(Entry, RoleChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool daemon;
  };
  Case cases[] = {
      {"/usr/bin/dorv", {"daemon", "-port", "8080"}, true},
      {"dorvd", {}, true},
      {"/tmp/dorvd-test", {"status"}, true},
      {"/tmp/mydorvd", {}, false},
      {"dorv", {"status", "daemon"}, false},
      {"dorv", {}, false},
  };
  // The name is streamed into the failure message so a failing case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(isDaemonInvocation(c.name, c.args), c.daemon) << c.name;
}

// adjustForDevice returns the adjusted settings and the notes it would log; on the Vendor platform
// only values still equal to the shipped defaults are changed.
TEST(DeviceDefaults, AdjustOnlyShippedValues) {
  config::Settings shipped = config::DefaultSettings();
  auto [s, notes] = adjustForDevice(shipped, platform::Vendor());
  EXPECT_EQ(s.RunDir, "/tmp/dorv");
  EXPECT_EQ(s.PortalPort, 8080);
  EXPECT_EQ(notes,
            (std::vector<std::string>{"the core's generated files go in /tmp/dorv on this device",
                                      "this device has no LuCI, so the web interface will listen on port 8080"}));
  // Feeding the adjusted settings back in yields no notes, so repeated start-ups leave the
  // settings unchanged.
  EXPECT_TRUE(adjustForDevice(s, platform::Vendor()).second.empty());  // a second start changes nothing

  config::Settings custom = shipped;
  custom.RunDir = "/mnt/usb/dorv";
  custom.PortalPort = -1;
  // Values the user changed (a different run directory, a portal port of -1) are left alone.
  EXPECT_TRUE(adjustForDevice(custom, platform::Vendor()).second.empty());
  EXPECT_TRUE(adjustForDevice(shipped, platform::OpenWrt()).second.empty());

  // Traced from the cases: -1 on Generic gives 0; shipped on OpenWrt gives 0; shipped on Generic
  // gives 8080; an explicit 9000 wins even on OpenWrt.
  EXPECT_EQ(portalPortFor(custom, platform::Generic()), 0);
  EXPECT_EQ(portalPortFor(shipped, platform::OpenWrt()), 0);
  EXPECT_EQ(portalPortFor(shipped, platform::Generic()), 8080);
  shipped.PortalPort = 9000;
  EXPECT_EQ(portalPortFor(shipped, platform::OpenWrt()), 9000);
}

// applyDeviceDefaults writes through the configuration store and returns the notes, or nothing on
// failure.
TEST(DeviceDefaults, StoredOnceThroughTheBackend) {
  test::TempDir dir;
  config::FileStore store(dir / "config.json");
  auto notes = applyDeviceDefaults(store, platform::Vendor());
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->size(), 2u);
  EXPECT_EQ(store.Load()->Settings.RunDir, "/tmp/dorv");
  // The file's bytes are kept so the second call can be shown not to rewrite it at all.
  std::string text = test::ReadText(dir / "config.json");
  notes = applyDeviceDefaults(store, platform::Vendor());
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(test::ReadText(dir / "config.json"), text);
}

// ensureConfig returns an empty (false) Error after writing defaults, creating the missing
// etc/dorv directories on the way.
TEST(EnsureConfig, WritesDefaultsOrExplains) {
  test::TempDir dir;
  std::string path = dir / "etc/dorv/config.json";
  config::FileStore store(path);
  ASSERT_FALSE(ensureConfig(store, path));
  EXPECT_TRUE(base::PathExists(path));
  test::WriteText(dir / "file", "x");
  // A regular file where a directory is needed makes the write fail.
  std::string bad = dir / "file/config.json";  // its directory is a file
  config::FileStore broken(bad);
  base::Error e = ensureConfig(broken, bad);
  ASSERT_TRUE(e);
  // rfind with position 0 is a prefix test; the system's reason after the colon varies, so only
  // the fixed part is compared.
  EXPECT_EQ(e.Message().rfind("the configuration could not be written to " + bad +
                                  ", so nothing you change will survive a restart. On this device that usually means "
                                  "the partition is still read-only: ",
                              0),
            0u)
      << e.Message();
}

// The daemon object in this process: SIGHUP reloads; SIGTERM shuts the API server,
// the portal and the engine down, in that order; the reconnect and the update
// watcher end at the daemon's stop signal alone; and every task has ended and been
// joined once the daemon is gone.
struct Services {
  // mu guards the open flags, calls, apiEnd and updatesStop; cv wakes the tasks blocked in
  // runWhile and restore.
  std::mutex mu;
  // condition_variable_any is needed because restore waits with a std::stop_token overload.
  std::condition_variable_any cv;
  // true while the fake service runs; its closer clears the flag.
  bool apiOpen = true, portalOpen = true, engineOpen = true;
  // What serveAPI returns once apiOpen is cleared; an empty Error unless a test sets one.
  base::Error apiEnd;
  std::vector<std::string> calls;
  // Counts tasks currently blocked; atomic because the test polls it without taking mu.
  std::atomic<int> running{0};
  // Keeps the token the daemon passed to watchUpdates so the test can check, after the daemon is
  // gone, that stop was requested.
  std::stop_token updatesStop;

  void note(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  // A task that runs until *open turns false.
  void runWhile(bool* open, const std::string& end) {
    // Incremented before blocking so a test polling running sees the task as soon as it has
    // started.
    ++running;
    std::unique_lock l(mu);
    // The predicate covers a flag already cleared before the wait starts and any spurious wake-up.
    cv.wait(l, [open] { return !*open; });
    // An empty end name (used by the API task) records nothing, so only portal and restore add a
    // stopped line.
    if (!end.empty()) calls.push_back(end);
    --running;
  }
  // Builds a shutdown callback that records the name and the timeout in milliseconds, e.g.
  // "shutdown api 5000", then releases the matching task.
  std::function<void(std::chrono::milliseconds)> closer(bool* open, const std::string& name) {
    return [this, open, name](std::chrono::milliseconds d) {
      std::lock_guard l(mu);
      calls.push_back(base::Sprintf("%s %d", name, static_cast<int>(d.count())));
      *open = false;
      cv.notify_all();
    };
  }
  DaemonParts parts() {
    DaemonParts p;
    p.clearStaleState = [this] { note("clear"); };
    p.restore = [this](std::stop_token st) {
      ++running;
      std::unique_lock l(mu);
      // The predicate is never true, so only the stop token ends this wait.
      cv.wait(l, st, [] { return false; });
      calls.push_back("restore stopped");
      --running;
    };
    p.reload = [this] {
      note("reload");
      // reload always fails so the test can check that the daemon logs the failure and keeps
      // running.
      return base::Error::New("no target");
    };
    // closeEngine takes no duration, so a zero timeout is recorded as "close engine 0".
    p.closeEngine = [this, close = closer(&engineOpen, "close engine")] { close({}); };
    p.watchUpdates = [this](std::stop_token st) {
      note("updates");
      std::lock_guard l(mu);
      // watchUpdates returns at once and is not counted in running.
      updatesStop = st;
    };
    p.serveAPI = [this] {
      runWhile(&apiOpen, "");
      return apiEnd;
    };
    p.shutdownAPI = closer(&apiOpen, "shutdown api");
    p.servePortal = [this](const std::string& addr, const std::string&) {
      runWhile(&portalOpen, "portal " + addr + " stopped");
      return base::Error();
    };
    p.shutdownPortal = closer(&portalOpen, "shutdown portal");
    return p;
  }
};

// A log ring sized 100 with its syslog paths cleared, so in-process tests send nothing to the
// system log.
std::shared_ptr<fault::LogRing> quietLog() {
  fault::SyslogOptions noSyslog;
  noSyslog.paths.clear();
  return fault::NewLogRing(100, std::move(noSyslog));
}

// The signals Serve waits for; tests block them first so kill() leaves them pending rather than
// running the default action.
sigset_t daemonSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

TEST(DaemonObject, OwnsItsTasksAndShutsDownInOrder) {
  sigset_t sigs = daemonSignals(), old;
  // Blocked before the Daemon starts its threads, which inherit this mask, so no thread can take
  // the signals' default action.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigs, &old), 0);
  Services svc;
  auto log = quietLog();
  {
    Daemon d(svc.parts(), log);
    d.ClearStaleState();
    d.StartAPI();
    d.StartPortal("127.0.0.1:1", "/www");
    d.StartUpdates();
    d.StartRestore();
    // Waits up to 500 x 2 ms = 1 s for the three blocking tasks (API, portal, restore); the update
    // watcher returns at once and is not counted.
    for (int i = 0; i < 500 && svc.running < 3; ++i) usleep(2000);
    EXPECT_EQ(svc.running, 3);
    // Both wait in the kernel; the loop takes the lower number, SIGHUP, first.
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);
    // Serve takes SIGHUP as a reload and SIGTERM as a shutdown, and returns status 0.
    EXPECT_EQ(d.Serve(sigs), 0);
  }
  // Zero once the Daemon's destructor has run means every counted task has returned and been
  // joined.
  EXPECT_EQ(svc.running, 0);
  EXPECT_TRUE(svc.updatesStop.stop_requested());
  // The tasks note their end as they get to it; the daemon's own calls come in order.
  std::vector<std::string> ordered, ended;
  // Tasks' own end lines can come in any order, so they are split off by suffix and sorted before
  // comparing.
  for (const auto& c : svc.calls) (base::HasSuffix(c, " stopped") ? ended : ordered).push_back(c);
  // The API and portal shutdowns get a 5000 ms timeout, the engine none; any other order fails
  // this comparison.
  EXPECT_EQ(ordered, (std::vector<std::string>{"clear", "updates", "reload", "shutdown api 5000",
                                               "shutdown portal 5000", "close engine 0"}));
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"portal 127.0.0.1:1 stopped", "restore stopped"}));
  bool reloadWarned = false;
  // The failed reload surfaces only as a log entry carrying the error text.
  for (const auto& e : log->Entries()) reloadWarned = reloadWarned || e.Message == "reload did not complete: no target";
  EXPECT_TRUE(reloadWarned);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// The API task ending on its own ends the daemon, and the reconnect with it:
// status 1 with the error, 0 without.
TEST(DaemonObject, EndsWithTheAPIServer) {
  sigset_t sigs = daemonSignals(), old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigs, &old), 0);
  // The same run is done once with the API ending in an error and once without.
  for (bool failed : {true, false}) {
    Services svc;
    if (failed) svc.apiEnd = base::Error::New("listen tcp 127.0.0.1:80: address already in use");
    {
      Daemon d(svc.parts(), quietLog());
      d.StartAPI();
      d.StartRestore();
      {
        std::lock_guard l(svc.mu);
        // Clearing the flag before Serve lets serveAPI return at once, so the daemon ends without
        // any signal.
        svc.apiOpen = false;
        svc.cv.notify_all();
      }
      // Standard error is captured because the daemon prints the API error there, prefixed "api
      // server: ".
      testing::internal::CaptureStderr();
      int status = d.Serve(sigs);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(status, failed ? 1 : 0);
      EXPECT_EQ(err, failed ? "api server: listen tcp 127.0.0.1:80: address already in use\n" : "");
    }
    // The restore task, waiting only on its stop token, has also been stopped and joined.
    EXPECT_EQ(svc.running, 0);
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// The daemon as a real process, with its files under a temporary root.
struct Proc {
  // pid stays -1 until fork; outFd and errFd are the parent's read ends; errSeen holds what
  // readUntil has already consumed.
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string errSeen;
};

// Standard error is a terminal (a raw pty), as in a foreground run, so the daemon
// keeps a copy of its log there.
Proc spawnDaemon(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                 bool ttyErr = true) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  termios raw{};
  cfmakeraw(&raw);
  // A raw pty passes bytes unchanged, so output compares exactly with what the daemon wrote.
  if (ttyErr)
    EXPECT_EQ(openpty(&err[0], &err[1], nullptr, &raw, nullptr), 0);
  else
    EXPECT_EQ(pipe(err), 0);
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    // In the child, stdout and stderr are redirected and every original descriptor closed before
    // exec.
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(err[0]), close(out[1]), close(err[1]);
    setenv("DORV_ROOT", root.c_str(), 1);
    std::vector<char*> argv;
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    // The char pointers point into store, which outlives the execv call.
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit is used if exec fails so the forked child runs no exit handlers inherited from the
    // test process.
    _exit(127);
  }
  // The parent drops the write ends so reads see the end once the child exits.
  close(out[1]), close(err[1]);
  p.outFd = out[0];
  p.errFd = err[0];
  return p;
}

// Reads to the end; a pty's end is EIO once the daemon has closed its side.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  // Retries on EINTR; stops at end of file or any other error, such as EIO from a pty.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct Finished {
  int status;
  std::string out, err;
};

// Reads standard error until text has appeared (or 20 s have passed); what was read
// is kept for finish.
bool readUntil(Proc& p, const std::string& text) {
  char buf[4096];
  // 200 polls of up to 100 ms each give the 20 s limit; timeouts count toward it.
  for (int i = 0; i < 200 && p.errSeen.find(text) == std::string::npos; ++i) {
    pollfd pf{p.errFd, POLLIN, 0};
    if (poll(&pf, 1, 100) != 1) continue;
    ssize_t n = read(p.errFd, buf, sizeof buf);
    // End of stream or an error stops early; the caller still checks the text.
    if (n <= 0) break;
    p.errSeen.append(buf, static_cast<size_t>(n));
  }
  return p.errSeen.find(text) != std::string::npos;
}

Finished finish(Proc p) {
  std::string out, err;
  // stdout is drained on a second thread while stderr is drained here, so a child blocked on
  // either full pipe cannot stall the other.
  std::thread t([&] { out = drain(p.outFd); });
  err = p.errSeen + drain(p.errFd);
  t.join();
  int st = 0;
  waitpid(p.pid, &st, 0);
  // A signal death is reported as 128 plus the signal number, as shells do; for example SIGKILL
  // gives 137.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out, err};
}

// Waits until the daemon has written its start-up line (the file appears).
bool waitFor(const std::string& path) {
  // 200 checks 20 ms apart allow about 4 s.
  for (int i = 0; i < 200; ++i) {
    if (base::PathExists(path)) return true;
    usleep(20000);
  }
  return false;
}

TEST(Daemon, FlagsVersionAndRoles) {
  test::TempDir root;
  // -version prints "dev" and exits 0 before any configuration work, as the missing etc directory
  // shows.
  auto v = finish(spawnDaemon(DORV_PROGRAM, {"daemon", "-version"}, root.path()));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "dev\n");
  EXPECT_EQ(v.err, "");
  EXPECT_FALSE(base::PathExists(root / "etc"));  // the configuration is not touched

  auto bad = finish(spawnDaemon(DORV_PROGRAM, {"daemon", "-port=abc"}, root.path()));
  // A bad flag value exits 2 with the parse error followed by the usage text.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"abc\" for flag -port: parse error\nUsage of dorvd:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("override the API port from UCI"), std::string::npos);

  EXPECT_EQ(finish(spawnDaemon(DORV_PROGRAM, {"daemon", "-h"}, root.path())).status, 2);

  // Symlinks test that the invoked name, not the binary, picks the role: mydorvd runs as the
  // client and so does not print the daemon's version.
  fs::create_symlink(DORV_PROGRAM, root / "dorvd-test");
  fs::create_symlink(DORV_PROGRAM, root / "mydorvd");
  EXPECT_EQ(finish(spawnDaemon(root / "dorvd-test", {"-version"}, root.path())).out, "dev\n");
  auto client = finish(spawnDaemon(root / "mydorvd", {"-version"}, root.path()));
  EXPECT_NE(client.out, "dev\n");
}

TEST(Daemon, WritesDefaultsAndStopsCleanlyOnSignals) {
  test::TempDir root;
  std::string cfg = root / "etc/dorv/config.json";
  const int apiPort = test::FreePort();  // the daemon now listens there
  Proc p = spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore", "-port", std::to_string(apiPort)}, root.path());
  // The configuration file appearing shows start-up has reached the point of writing defaults.
  ASSERT_TRUE(waitFor(cfg));
  // The pauses let the daemon get past start-up before each signal arrives.
  usleep(200000);
  kill(p.pid, SIGHUP);
  usleep(200000);
  kill(p.pid, SIGTERM);
  auto f = finish(p);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find(base::Sprintf("dorv dev starting (api on 127.0.0.1:%d, config backend: file)", apiPort)),
            std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find("the core's generated files go in " + (root / "var/run/dorv") + " on this device"),
            std::string::npos);
  EXPECT_NE(f.err.find("reload requested"), std::string::npos);
  EXPECT_NE(f.err.find("shutting down"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  // The written configuration is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start has nothing left to adjust.
  Proc again = spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore"}, root.path());
  bool started = readUntil(again, "dorv dev starting");
  kill(again.pid, SIGINT);
  auto g = finish(again);
  EXPECT_TRUE(started) << g.err;
  EXPECT_EQ(g.status, 0);
  // The run directory was stored on the first start, so no adjustment note appears.
  EXPECT_EQ(g.err.find("generated files go in"), std::string::npos) << g.err;
}

// The portal runs beside the API with the API's routes behind its password, and a
// signal stops it with the rest. A development run keeps it on loopback.
TEST(Daemon, ServesThePortal) {
  test::TempDir root;
  fs::create_directories(root / "etc/dorv");
  const int portalPort = test::FreePort();
  // Only portal_port is set; the daemon fills the rest with defaults.
  test::WriteText(root / "etc/dorv/config.json", base::Sprintf("{\"settings\":{\"portal_port\":%d}}", portalPort));
  Proc p = spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore", "-port", std::to_string(test::FreePort())}, root.path());
  ASSERT_TRUE(readUntil(p, base::Sprintf("web interface on 0.0.0.0:%d (files from ", portalPort)));
  test::RawResponse who, api;
  // Retries up to 100 times, 20 ms apart, until a response with a non-zero status arrives, since
  // the listener may not accept yet.
  for (int i = 0; i < 100 && who.status == 0; ++i, usleep(20000))
    who = test::RawRequest(portalPort, "GET /portal/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  api = test::RawRequest(portalPort, "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  kill(p.pid, SIGTERM);
  auto f = finish(p);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "{\"configured\":false,\"signed_in\":false}\n");
  // With no sign-in, an API route reached through the portal answers 401.
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(f.err.find("could not start"), std::string::npos) << f.err;
}

// Without a terminal the log stays in the ring; its warnings go to the system log,
// which a development root keeps under itself.
TEST(Daemon, WarningsGoToTheSystemLogUnderTheRoot) {
  test::TempDir root;
  // A datagram socket bound at dev/log under the root receives what the daemon sends to the system
  // log.
  fs::create_directories(root / "dev");
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = root / "dev/log";
  // The path must leave room in sun_path for strcpy's terminating nul.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // ttyErr is false, so stderr is a pipe and the daemon writes nothing there.
  Proc p = spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore"}, root.path(), false);
  // The portal listens on 8080 by default here, with no password set: a warning.
  pollfd pf{sock, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  char buf[2048];
  ssize_t n = recv(sock, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  kill(p.pid, SIGTERM);
  auto f = finish(p);
  close(sock);
  EXPECT_EQ(f.status, 0);
  // The datagram must start with exactly this priority field.
  EXPECT_EQ(got.rfind("<132>", 0), 0u) << got;
  EXPECT_NE(got.find(base::Sprintf(" dorv[%d]: dorv: the web interface is listening on 0.0.0.0:8080 but no password",
                                   static_cast<int>(p.pid))),
            std::string::npos)
      << got;
  EXPECT_EQ(f.err, "");
}

TEST(Daemon, UnreadableConfigurationStopsStartUp) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrefix;
  };
  Case cases[] = {
      {"empty", "\n \n", "read configuration: %s is empty; if this is a fresh device"},
      {"not json", "{\"settings\":", "read configuration: %s: "},
      {"wrong type", "{\"settings\":{\"api_port\":\"x\"}}", "read configuration: %s: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    std::string cfg = root / "etc/dorv/config.json";
    fs::create_directories(root / "etc/dorv");
    test::WriteText(cfg, c.content);
    auto f = finish(spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore"}, root.path()));
    EXPECT_EQ(f.status, 1) << c.name;
    // Sprintf puts the configuration path into the %s of the expected prefix.
    std::string want = base::Sprintf(c.wantPrefix, cfg);
    EXPECT_NE(f.err.find(want), std::string::npos) << c.name << ": " << f.err;
    // A failed read leaves the file untouched.
    EXPECT_EQ(test::ReadText(cfg), c.content) << c.name;
  }
}

// On OpenWrt the configuration is the UCI package; under a development root it is
// kept there as a file, and the start-up line says so.
TEST(Daemon, OpenWrtUsesTheUCIPackage) {
  test::TempDir root;
  fs::create_directories(root / "etc/config");
  // This release file is what marks the root as OpenWrt.
  test::WriteText(root / "etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  // The package carries an unknown option, to check the warning, and a profile section, to check
  // it survives the rewrite.
  test::WriteText(root / "etc/config/dorv",
                  "config dorv 'main'\n\toption socks_port '1081'\n\toption typo '1'\n"
                  "config profile 'p1'\n\toption address '192.0.2.1'\n");
  const int apiPort = test::FreePort();  // the daemon now listens there
  Proc p = spawnDaemon(DORV_PROGRAM, {"daemon", "-no-restore", "-port", std::to_string(apiPort)}, root.path());
  // The rooted run directory differs from the default: device defaults save the package.
  std::string pkg = root / "etc/config/dorv";
  // Polls up to 200 x 20 ms until device defaults have saved run_dir into the package.
  for (int i = 0; i < 200 && !base::Contains(test::ReadText(pkg), "run_dir"); ++i) usleep(20000);
  usleep(200000);
  kill(p.pid, SIGTERM);
  auto f = finish(p);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find("OpenWrt: configuration in UCI, service under procd"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find(base::Sprintf("dorv dev starting (api on 127.0.0.1:%d, config backend: file)", apiPort)),
            std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find("dorv \"main\": option \"typo\" is not recognised and was ignored"), std::string::npos) << f.err;
  std::string text = test::ReadText(pkg);
  EXPECT_NE(text.find("\toption socks_port '1081'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\toption run_dir '" + (root / "var/run/dorv") + "'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("config profile 'p1'\n"), std::string::npos) << text;
  // The UCI package is used in place of a JSON file, so none is created.
  EXPECT_FALSE(base::PathExists(root / "etc/dorv/config.json"));
}

}  // namespace
}  // namespace dorv::app
