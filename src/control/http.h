// The HTTP layer of the API and the portal: an exact-path router with one-segment
// {name} wildcards (404 and 405 with Allow from the router itself), and an HTTP/1.1
// server of its own: connections wait in epoll while idle, so a thousand idle clients
// cost file descriptors only; request headers must arrive within a total time limit
// and within size limits; bodies are read only when a handler asks, up to the
// handler's limit, never further.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace dorv::control {

class conn;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request's line and headers as they arrived. `body` is used only by requests
// made in-process (tests, fuzzing), which have no connection to read one from.
struct RequestHead {
  std::string method, target, version = "HTTP/1.1";
  HeaderList headers;
  std::string remoteAddr;
  std::string body;
};

// One request as a handler sees it.
class Request {
 public:
  explicit Request(RequestHead head, conn* c = nullptr);

  const std::string& Method() const;
  // The path as sent, without the query.
  const std::string& Path() const { return path_; }
  // The first value of a query key, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // The first header of that name (names compare without case), or "".
  std::string Header(std::string_view name) const;
  // The value of a {name} segment of the matched route.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  const std::string& RemoteAddr() const { return head_.remoteAddr; }

  // The body, read now, at most limit bytes. A body over the limit is refused with
  // "http: request body too large" before more than the limit is read (a declared
  // length over the limit: before any of it is read). A body that is not read to
  // its end closes the connection after the answer.
  base::Result<std::string> ReadBody(std::size_t limit);

 private:
  RequestHead head_;
  conn* conn_;
  std::string path_;
  HeaderList query_;  // decoded
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The answer a handler builds.
class Response {
 public:
  // Adds a header; a name set twice is sent twice (Set-Cookie).
  void SetHeader(const std::string& name, const std::string& value);
  // Status and body; the Content-Type header is the caller's.
  void Write(int status, std::string body);
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  // The first header of that name (names compare without case), or "".
  std::string Header(std::string_view name) const;
  const HeaderList& Headers() const { return headers_; }

 private:
  int status_ = 200;
  std::string body_;
  HeaderList headers_;
};

using Handler = std::function<void(Request&, Response&)>;

// Exact paths; "{name}" stands for one whole segment. A GET route also answers HEAD.
// A path no route matches is answered 404, a path whose routes are all for other
// methods 405 with an Allow header; both in plain text.
class Router {
 public:
  void Handle(std::string method, std::string_view pattern, Handler h);
  void Serve(Request& req, Response& res) const;

  // The handler for method and path, with the {name} values, or null when none
  // matches; `allowed` then lists the methods of the routes that match the path
  // (empty: no route has that path).
  struct Match {
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> allowed;
    bool badPath = false;  // an invalid %-escape
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;  // "{name}" for a wildcard
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Plain-text answers of the router.
void NotFound(Response& res);

struct HttpLimits {
  // Request line and headers must be complete this long after the first byte of a
  // request (after the accept, for a connection's first request).
  std::chrono::milliseconds readHeader{10000};
  std::chrono::milliseconds read{0};   // the whole request; 0: none
  std::chrono::milliseconds write{0};  // the whole answer; 0: none
  std::chrono::milliseconds idle{0};   // between requests on one connection; 0: none
  std::size_t maxHeaderBytes = 1 << 20;
  int maxWorkers = 128;  // requests served at the same time
};

// The server. Listen binds; Serve runs until Shutdown. Requests run on worker
// threads owned by the server: all wait on one epoll set, and the worker that takes
// a connection serves its requests until it waits for the next one.
//
// Workers are started as needed and end after 30 s without work. While every worker
// is busy, the first few more start at once; past those, Serve's thread starts one
// more only when no request has finished for a short while (every worker is held by
// a slow handler or a slow client), so a burst of quick requests does not turn into
// a crowd of threads on a small router.
//
// Locking: mu_ guards the connection table, the worker list and the server's state;
// it is never held while a handler runs or while a socket is waited on, and a request
// on a kept-alive connection takes it only to let Serve know of a starved pool. A
// connection belongs to the worker that got its epoll event until that worker arms it
// again; only its atomic state is shared (see conn in http.cc).
class HttpServer {
 public:
  HttpServer(std::string host, int port, Handler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  base::Error Listen();
  // Serves until Shutdown; a stop by Shutdown returns no error.
  base::Error Serve();
  base::Error ListenAndServe();
  // Stops accepting, closes idle connections and waits for requests in progress
  // until the deadline; connections still busy then are cut. The error says so.
  base::Error Shutdown(std::chrono::milliseconds deadline);
  // The bound port (after Listen).
  int Port() const { return boundPort_.load(); }

  // Worker threads alive now (for tests and benchmarks).
  int Workers() const;

 private:
  friend class conn;
  // Reads one request's head, runs the handler and writes the answer. False when the
  // connection has nothing more to give (closed, failed, or over a limit).
  bool serveOne(conn& c, bool closing);
  void workerLoop(std::stop_token st);
  void acceptAll();
  void sweep();
  void serveConn(conn* c);
  void park(conn* c);  // back into epoll to wait for its next request
  void closeConn(conn* c);
  void drain(conn* c);    // answered with the body unread: half-close, drop what still comes
  void discard(conn* c);  // reads and drops what a draining connection got
  void rearm(conn* c, std::chrono::steady_clock::time_point until);
  void done();               // a worker let go of a connection it served
  void removeConn(conn* c);  // closes it; the caller holds it
  void closeWaitingLocked(conn* c) REQUIRES(mu_);
  void armTimerLocked() REQUIRES(mu_);
  void wantWorkerLocked() REQUIRES(mu_);
  void spawnLocked() REQUIRES(mu_);
  void reapLocked() REQUIRES(mu_);
  int liveLocked() const REQUIRES(mu_);

  std::string host_;
  int port_;
  Handler handler_;
  HttpLimits limits_;

  // Set up by Listen, closed by the destructor (the listener by Shutdown, under mu_).
  int listenFd_ = -1;
  int epfd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  std::atomic<int> boundPort_{0};

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;  // stopping_, starved_, active_ reaching 0 while stopping
  std::unordered_map<std::uint64_t, std::unique_ptr<conn>> conns_ GUARDED_BY(mu_);
  std::uint64_t nextID_ GUARDED_BY(mu_) = 16;  // ids below are the server's own descriptors
  std::atomic<int> active_{0};                 // connections a worker is serving
  std::atomic<bool> stopping_{false};          // written under mu_
  bool serving_ GUARDED_BY(mu_) = false;
  bool timerArmed_ GUARDED_BY(mu_) = false;
  bool acceptPaused_ GUARDED_BY(mu_) = false;
  std::atomic<bool> starved_{false};  // every worker was busy when one took a connection; written under mu_
  std::list<std::jthread> workers_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
  std::atomic<int> idleWorkers_{0};       // workers waiting in epoll
  std::atomic<std::uint64_t> served_{0};  // requests answered, for the starvation check
};

}  // namespace dorv::control
