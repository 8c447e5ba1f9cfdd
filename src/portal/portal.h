// The web portal: the browser interface on the LAN. Everything behind one password;
// the interface's files from a directory (or the built-in application page), and
// /api/ handed unchanged to a private router that carries the API's route table.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "config/backend.h"
#include "control/http.h"
#include "portal/sessions.h"

namespace dorv::portal {

inline constexpr std::size_t kFormLimit = 4096;
inline constexpr const char* kCookie = "dorv_session";

// The built-in pages, embedded at build time from pages/.
std::string_view LoginPage();
std::string_view SetupPage();
std::string_view AppPage();

// Threads: ListenAndServe blocks on its caller's thread until Shutdown; Handler runs
// on the HTTP server's request workers, any number at once; Shutdown and Port may be
// called from any thread. mu_ guards the stop mark and the HTTP server and is held
// only to read or set them, never across serving or the shutdown's drain. The
// handlers share only the session store (its own lock) and the configuration store;
// a handler may block its worker: a wrong password waits wrongPasswordWait, and
// /api/ runs the API's handlers (a connect takes up to tens of seconds).
class Server {
 public:
  // api: the router carrying the API's routes; dir: the interface's files.
  Server(std::shared_ptr<control::Router> api, std::string dir, config::Backend& store,
         std::shared_ptr<Sessions> sessions);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The portal's router: every request goes through here.
  void Handler(control::Request& req, control::Response& res);

  // Serves on host:port until Shutdown. A Shutdown that came first makes it return
  // at once without binding.
  base::Error ListenAndServe(const std::string& addr);
  void Shutdown(std::chrono::milliseconds deadline);
  // The bound port once listening, else 0.
  int Port() const;

  // Header 10 s, whole request 30 s, answer 120 s, idle 120 s.
  static control::HttpLimits Limits();

  // How long a wrong password waits before its answer.
  std::chrono::milliseconds wrongPasswordWait{1000};

 private:
  void login(control::Request& req, control::Response& res);
  void logout(control::Request& req, control::Response& res);
  void whoami(control::Request& req, control::Response& res);
  void setup(control::Request& req, control::Response& res);
  void changePassword(control::Request& req, control::Response& res);
  void serveStatic(control::Request& req, control::Response& res);

  bool authorised(const control::Request& req);
  // The stored hash; "" when none is stored or the configuration cannot be read.
  std::string storedHash();
  base::Error savePassword(std::string_view password);
  void grant(control::Response& res);

  std::shared_ptr<control::Router> api_;
  std::string dir_;
  config::Backend& store_;
  std::shared_ptr<Sessions> sessions_;
  control::Router own_;

  mutable base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::shared_ptr<control::HttpServer> http_ GUARDED_BY(mu_);
};

// The value of the session cookie in a Cookie header ("" when absent).
std::string cookieValue(std::string_view header, std::string_view name);
// A request is a page request when its path is outside /api/ and its Accept header
// names text/html or is missing.
bool isPageRequest(const control::Request& req);
// A client address on the local network: loopback, RFC 1918, IPv6 unique local, or
// link-local unicast. The address may carry a port.
bool localRequest(std::string_view remote);
// "/" put in front, then "." and ".." parts and repeated slashes removed.
std::string cleanPath(std::string_view path);
// A request that a page of another site may have sent: a method other than GET and
// HEAD whose Origin is not this host, or, under /api/, a body of a type an HTML form
// can send.
bool crossSite(const control::Request& req);

}  // namespace dorv::portal
