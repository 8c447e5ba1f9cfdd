#include "control/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::control {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kListenID = 1, kWakeID = 2, kTimerID = 3;
constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr auto kDrainFor = std::chrono::seconds(2);
constexpr std::size_t kDrainMax = 4 << 20;
constexpr std::size_t kReadBuf = 4096;
constexpr std::size_t kFlushAt = 64 * 1024;

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d) {
  return d.count() > 0 ? from + d : kNever;
}

// Waits until fd is ready for events or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; false on an invalid escape.
bool unescapeSegment(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// One client connection: the socket, its buffers, the time limits of the request
// being read, and how much of that request's body is still unread. While a worker
// serves it, only that worker touches it.
class conn final : public httplib::Stream {
 public:
  enum class State { Waiting, Active };
  enum class Body { None, Length, Chunked, Bad };

  int fd = -1;
  std::uint64_t id = 0;
  State state = State::Waiting;
  bool fresh = true;  // no request read yet
  Clock::time_point acceptedAt;
  Clock::time_point waitDeadline = kNever;  // while waiting in epoll
  std::string remoteIP, localIP;
  int remotePort = 0, localPort = 0;

  // The request in progress.
  bool inHeaders = false;
  bool broken = false;      // the socket failed or a limit was hit: close it
  bool closeAfter = false;  // answer, then close (the body was not read to its end)
  bool draining = false;    // answered and half-closed: what the peer still sends is read and dropped
  std::size_t drained = 0;
  std::size_t headerBytes = 0;
  std::size_t maxHeaderBytes = 1 << 20;
  Clock::time_point headerDeadline = kNever, readDeadline = kNever, writeDeadline = kNever;
  std::chrono::milliseconds writeLimit{0};
  Body body = Body::None;
  std::uint64_t bodyLeft = 0;
  bool bodyRead = false;
  std::string bodyCache;

  ~conn() override {
    if (fd >= 0) ::close(fd);
  }

  void beginRequest(const HttpLimits& l) {
    Clock::time_point start = fresh ? acceptedAt : Clock::now();
    inHeaders = true;
    broken = closeAfter = false;
    headerBytes = 0;
    maxHeaderBytes = l.maxHeaderBytes;
    headerDeadline = after(start, l.readHeader);
    readDeadline = after(start, l.read);
    writeDeadline = kNever;
    writeLimit = l.write;
    body = Body::None;
    bodyLeft = 0;
    bodyRead = false;
    bodyCache.clear();
  }

  // Headers are in: from here the body's framing and the answer's time limit apply.
  void headersDone(httplib::Request& r) {
    inHeaders = false;
    fresh = false;
    writeDeadline = after(Clock::now(), writeLimit);
    r.headers.erase("Range");  // answers are whole documents
    std::string te = base::ToLower(r.get_header_value("Transfer-Encoding"));
    if (!te.empty()) {
      body = base::Contains(te, "chunked") ? Body::Chunked : Body::Bad;
      return;
    }
    size_t n = r.get_header_value_count("Content-Length");
    if (n == 0) return;
    std::string first = r.get_header_value("Content-Length");
    long long len = -1;
    bool ok = !first.empty() && base::ParseInt(first, len) && len >= 0 &&
              first.find_first_not_of("0123456789") == std::string::npos;
    for (size_t i = 1; ok && i < n; ++i) ok = r.get_header_value("Content-Length", i) == first;
    if (!ok) {
      body = Body::Bad;
      return;
    }
    if (len > 0) {
      body = Body::Length;
      bodyLeft = static_cast<std::uint64_t>(len);
    }
  }

  bool bodyConsumed() const { return body == Body::None || bodyRead; }
  bool buffered() const { return rpos_ < rlen_; }

  base::Result<std::string> readBody(std::size_t limit) {
    if (bodyRead) return bodyCache;
    auto fail = [this](const char* text) -> base::Result<std::string> {
      closeAfter = true;
      return base::Error::New(text);
    };
    switch (body) {
      case Body::None:
        bodyRead = true;
        return std::string();
      case Body::Bad:
        return fail("malformed request framing");
      case Body::Length: {
        if (bodyLeft > limit) return fail("http: request body too large");
        std::string out(bodyLeft, '\0');
        if (!readFull(out.data(), out.size())) return fail("unexpected EOF");
        bodyRead = true;
        bodyCache = std::move(out);
        return bodyCache;
      }
      case Body::Chunked:
        break;
    }
    std::string out, line;
    for (;;) {
      if (!readLine(line, 4096)) return fail("malformed chunked encoding");
      std::uint64_t size = 0;
      size_t i = 0;
      for (; i < line.size() && hexDigit(line[i]) >= 0; ++i) {
        if (size > (std::uint64_t(1) << 40)) return fail("malformed chunked encoding");
        size = size * 16 + static_cast<std::uint64_t>(hexDigit(line[i]));
      }
      if (i == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t'))
        return fail("malformed chunked encoding");
      if (size == 0) break;
      if (size > limit || out.size() + size > limit) return fail("http: request body too large");
      size_t at = out.size();
      out.resize(at + size);
      if (!readFull(out.data() + at, size)) return fail("unexpected EOF");
      if (!readLine(line, 2) || !line.empty()) return fail("malformed chunked encoding");
    }
    // Trailers, up to the empty line.
    for (int n = 0;; ++n) {
      if (n > 64 || !readLine(line, 4096)) return fail("malformed chunked encoding");
      if (line.empty()) break;
    }
    bodyRead = true;
    bodyCache = std::move(out);
    return bodyCache;
  }

  // Drops the read buffer when it holds nothing, so a parked connection costs little.
  void trim() {
    if (rpos_ >= rlen_) {
      rbuf_.reset();
      rpos_ = rlen_ = 0;
    }
    if (wbuf_.capacity() > kFlushAt) std::string().swap(wbuf_);
  }

  bool flush() {
    size_t off = 0;
    while (off < wbuf_.size()) {
      ssize_t k = ::send(fd, wbuf_.data() + off, wbuf_.size() - off, MSG_NOSIGNAL);
      if (k > 0) {
        off += static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, writeDeadline)) continue;
      broken = true;
      break;
    }
    wbuf_.clear();
    return !broken;
  }

  // httplib::Stream
  bool is_readable() const override { return rpos_ < rlen_ || waitFor(fd, POLLIN, currentDeadline()); }
  bool is_writable() const override { return !broken; }
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (rpos_ >= rlen_ && !fill()) return -1;
    size_t n = std::min(size, rlen_ - rpos_);
    std::memcpy(ptr, rbuf_.get() + rpos_, n);
    rpos_ += n;
    if (inHeaders) {
      headerBytes += n;
      if (headerBytes > maxHeaderBytes) {
        broken = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (broken) return -1;
    wbuf_.append(ptr, size);
    if (wbuf_.size() >= kFlushAt && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIP;
    port = remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIP;
    port = localPort;
  }
  int socket() const override { return fd; }

 private:
  Clock::time_point currentDeadline() const {
    return inHeaders ? std::min(headerDeadline, readDeadline) : readDeadline;
  }

  bool fill() {
    if (broken) return false;
    // Whatever is already answered goes out before waiting for more input.
    if (!wbuf_.empty() && !flush()) return false;
    if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadBuf);
    for (;;) {
      ssize_t n = ::recv(fd, rbuf_.get(), kReadBuf, 0);
      if (n > 0) {
        rpos_ = 0;
        rlen_ = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, currentDeadline())) continue;
      broken = true;
      return false;
    }
  }

  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = read(p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // One line without its CR LF; false at the end of input or past max bytes.
  bool readLine(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      char c;
      if (read(&c, 1) != 1) return false;
      if (c == '\n') break;
      line += c;
      if (line.size() > max + 1) return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() <= max;
  }

  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  std::string wbuf_;
};

namespace {
thread_local conn* currentConn = nullptr;
}

// ---- Request and Response

Request::Request(const httplib::Request& raw, conn* c) : raw_(raw), conn_(c) {
  std::string_view t = raw.target;
  path_ = std::string(t.substr(0, t.find('?')));
}

const std::string& Request::Method() const {
  return raw_.method;
}

std::string Request::Query(std::string_view key) const {
  std::string k(key);
  return raw_.has_param(k) ? raw_.get_param_value(k) : std::string();
}

bool Request::HasQuery(std::string_view key) const {
  return raw_.has_param(std::string(key));
}

std::string Request::Header(std::string_view name) const {
  return raw_.get_header_value(std::string(name));
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::string();
}

void Request::SetPathValue(std::string name, std::string value) {
  vars_.emplace_back(std::move(name), std::move(value));
}

const std::string& Request::RemoteAddr() const {
  return raw_.remote_addr;
}

base::Result<std::string> Request::ReadBody(std::size_t limit) {
  if (!conn_)
    return raw_.body.size() > limit ? base::Result<std::string>(base::Error::New("http: request body too large"))
                                    : base::Result<std::string>(raw_.body);
  return conn_->readBody(limit);
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  raw_.set_header(name, value);
}

void Response::Write(int status, std::string body) {
  raw_.status = status;
  raw_.body = std::move(body);
}

int Response::Status() const {
  return raw_.status;
}

const std::string& Response::Body() const {
  return raw_.body;
}

// ---- Router

namespace {
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  // p starts with "/"; every piece after it is a segment, empty ones included.
  size_t i = 1;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(p.substr(i));
      break;
    }
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool isWildcard(std::string_view s) {
  return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

void plain(Response& res, int status, std::string body) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(status, std::move(body));
}
}  // namespace

void NotFound(Response& res) {
  plain(res, 404, "404 page not found\n");
}

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  Route r;
  r.method = std::move(method);
  for (auto s : splitPath(pattern)) r.segs.emplace_back(s);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  if (path.empty() || path[0] != '/') return m;
  auto raw = splitPath(path);
  std::vector<std::string> segs(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!unescapeSegment(raw[i], segs[i])) {
      m.badPath = true;
      return m;
    }
    // Empty, "." and ".." segments name nothing here; no cleaning, no redirect.
    if (segs[i].empty() || segs[i] == "." || segs[i] == "..") return m;
  }
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segs.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) match = isWildcard(r.segs[i]) || r.segs[i] == segs[i];
    if (!match) continue;
    auto add = [&m](const std::string& x) {
      if (std::find(m.allowed.begin(), m.allowed.end(), x) == m.allowed.end()) m.allowed.push_back(x);
    };
    add(r.method);
    if (r.method == "GET") add("HEAD");
    bool methodOK = r.method == method || (r.method == "GET" && method == "HEAD");
    if (!methodOK) continue;
    // The more literal route wins, segment by segment from the left.
    if (best) {
      bool better = false;
      for (size_t i = 0; i < segs.size(); ++i) {
        bool a = isWildcard(r.segs[i]), b = isWildcard(best->segs[i]);
        if (a != b) {
          better = !a;
          break;
        }
      }
      if (!better) continue;
    }
    best = &r;
  }
  if (best) {
    m.handler = &best->handler;
    for (size_t i = 0; i < segs.size(); ++i)
      if (isWildcard(best->segs[i]))
        m.vars.emplace_back(best->segs[i].substr(1, best->segs[i].size() - 2), std::move(segs[i]));
  }
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.Method(), req.Path());
  if (m.badPath) return plain(res, 400, "400 Bad Request: invalid URL escape\n");
  if (!m.handler) {
    if (m.allowed.empty()) return NotFound(res);
    res.SetHeader("Allow", base::Join(m.allowed, ", "));
    return plain(res, 405, "Method Not Allowed\n");
  }
  for (auto& [k, v] : m.vars) req.SetPathValue(k, v);
  (*m.handler)(req, res);
}

// ---- Server

// cpp-httplib reads the request line and headers and writes the answer; the
// sockets, the routing and the body stay ours.
class HttpServer::parser : public httplib::Server {
 public:
  explicit parser(HttpServer* s) {
    set_pre_routing_handler([s](const httplib::Request& hreq, httplib::Response& hres) {
      conn* c = currentConn;
      Request req(hreq, c);
      Response res(hres);
      s->handler_(req, res);
      if (c && !c->bodyConsumed()) {
        // The rest of the body is still on the wire: answer, then close.
        c->closeAfter = true;
        hres.set_header("Connection", "close");
      }
      return HandlerResponse::Handled;
    });
    set_keep_alive_max_count(std::numeric_limits<int>::max());
  }
  bool process(conn& c, bool closeConnection, bool& closed) {
    return process_request(c, closeConnection, closed, [&c](httplib::Request& r) { c.headersDone(r); });
  }
};

HttpServer::HttpServer(std::string host, int port, Handler handler, HttpLimits limits)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      limits_(limits),
      parser_(std::make_unique<parser>(this)) {}

HttpServer::~HttpServer() {
  {
    std::unique_lock l(mu_);
    if (!stopping_) {
      l.unlock();
      (void)Shutdown(std::chrono::milliseconds(0));
    }
  }
  std::list<std::jthread> ws;
  {
    std::lock_guard l(mu_);
    ws.swap(workers_);
  }
  ws.clear();  // joins
  conns_.clear();
  for (int* fd : {&listenFd_, &epfd_, &wakeFd_, &timerFd_})
    if (*fd >= 0) ::close(*fd);
}

int HttpServer::Workers() const {
  std::lock_guard l(mu_);
  return static_cast<int>(workers_.size() - finished_.size());
}

base::Error HttpServer::Listen() {
  std::string addr = base::Sprintf("%s:%d", host_, port_);
  auto fail = [&](const char* op, int err) { return base::Errorf("listen tcp %s: %s: %s", addr, op, errnoText(err)); };
  sockaddr_storage ss{};
  socklen_t slen = 0;
  int family = AF_INET;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host_.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port_));
    slen = sizeof *a4;
  } else if (::inet_pton(AF_INET6, host_.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port_));
    slen = sizeof *a6;
  } else {
    return base::Errorf("listen tcp %s: address %s: not an IP address", addr, host_);
  }
  if (port_ < 0 || port_ > 65535) return base::Errorf("listen tcp %s: address %s: invalid port", addr, addr);
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), slen) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
    boundPort_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
    int e = errno;
    ::close(fd);
    return fail("epoll", e);
  }
  listenFd_ = fd;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenID;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.events = EPOLLIN;  // stays readable once written: every worker sees the stop
  ev.data.u64 = kWakeID;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerID;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerFd_, &ev);
  return base::Error();
}

base::Error HttpServer::Serve() {
  std::unique_lock l(mu_);
  if (stopping_) return base::Error();
  if (listenFd_ < 0) return base::Error::New("http: Serve called before Listen");
  serving_ = true;
  spawnLocked();
  cv_.wait(l, [this] { return stopping_; });
  return base::Error();
}

base::Error HttpServer::ListenAndServe() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return base::Error();
  }
  if (base::Error e = Listen()) return e;
  return Serve();
}

base::Error HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  std::unique_lock l(mu_);
  if (!stopping_) {
    stopping_ = true;
    if (listenFd_ >= 0) {
      if (epfd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
      ::close(listenFd_);
      listenFd_ = -1;
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->state == conn::State::Waiting) {
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  bool done = cv_.wait_until(l, Clock::now() + deadline, [this] { return active_ == 0; });
  if (!done)
    for (auto& [id, c] : conns_)
      if (c->state == conn::State::Active) ::shutdown(c->fd, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (!done) return base::Error::New("context deadline exceeded");
  return base::Error();
}

void HttpServer::spawnLocked() {
  reapLocked();
  if (stopping_) return;
  if (static_cast<int>(workers_.size() - finished_.size()) >= std::max(1, limits_.maxWorkers)) return;
  workers_.emplace_back([this](std::stop_token st) { workerLoop(st); });
}

void HttpServer::reapLocked() {
  for (auto id : finished_) {
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        workers_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void HttpServer::armTimerLocked() {
  if (timerArmed_ || timerFd_ < 0) return;
  itimerspec t{};
  t.it_value.tv_sec = 1;
  t.it_interval.tv_sec = 1;
  ::timerfd_settime(timerFd_, 0, &t, nullptr);
  timerArmed_ = true;
}

void HttpServer::workerLoop(std::stop_token st) {
  epoll_event ev{};
  while (!st.stop_requested()) {
    {
      std::lock_guard l(mu_);
      ++idleWorkers_;
    }
    int n = ::epoll_wait(epfd_, &ev, 1, 30000);
    std::unique_lock l(mu_);
    --idleWorkers_;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Idle for a while: leave, as long as another worker still waits here.
      if (!stopping_ && idleWorkers_ > 0) break;
      continue;
    }
    std::uint64_t id = ev.data.u64;
    if (id == kWakeID) break;
    if (id == kListenID) {
      l.unlock();
      acceptAll();
      continue;
    }
    if (id == kTimerID) {
      l.unlock();
      sweep();
      continue;
    }
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->state != conn::State::Waiting) continue;
    conn* c = it->second.get();
    if (c->draining) {
      discardLocked(c);
      continue;
    }
    c->state = conn::State::Active;
    ++active_;
    // Someone must keep watching while this worker is busy.
    if (idleWorkers_ == 0) spawnLocked();
    l.unlock();
    serveConn(c);
  }
  std::lock_guard l(mu_);
  finished_.push_back(std::this_thread::get_id());
}

void HttpServer::acceptAll() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: drop the connection that has waited longest for a
        // request, or pause accepting until the next sweep.
        std::lock_guard l(mu_);
        conn* oldest = nullptr;
        for (auto& [cid, c] : conns_)
          if (c->state == conn::State::Waiting && (!oldest || c->acceptedAt < oldest->acceptedAt)) oldest = c.get();
        if (oldest) {
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, oldest->fd, nullptr);
          conns_.erase(oldest->id);
          continue;
        }
        acceptPaused_ = true;
        armTimerLocked();
        return;
      }
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<conn>();
    c->fd = fd;
    c->acceptedAt = Clock::now();
    char buf[INET6_ADDRSTRLEN] = {};
    auto addrOf = [&buf](const sockaddr_storage& a, std::string& ip, int& port) {
      if (a.ss_family == AF_INET) {
        auto* p = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &p->sin_addr, buf, sizeof buf);
        port = ntohs(p->sin_port);
      } else {
        auto* p = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &p->sin6_addr, buf, sizeof buf);
        port = ntohs(p->sin6_port);
      }
      ip = buf;
    };
    addrOf(ss, c->remoteIP, c->remotePort);
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) addrOf(local, c->localIP, c->localPort);
    std::lock_guard l(mu_);
    if (stopping_) return;  // c closes its socket
    c->id = nextID_++;
    c->waitDeadline = after(c->acceptedAt, limits_.readHeader);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    conn* raw = c.get();
    conns_.emplace(raw->id, std::move(c));
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    if (raw->waitDeadline != kNever) armTimerLocked();
  }
  std::lock_guard l(mu_);
  if (stopping_ || listenFd_ < 0 || acceptPaused_) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenID;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, listenFd_, &ev);
}

void HttpServer::sweep() {
  std::uint64_t ticks;
  (void)!::read(timerFd_, &ticks, sizeof ticks);
  std::lock_guard l(mu_);
  auto now = Clock::now();
  bool pending = false;
  for (auto it = conns_.begin(); it != conns_.end();) {
    conn& c = *it->second;
    if (c.state == conn::State::Waiting && c.waitDeadline <= now) {
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
      it = conns_.erase(it);
      continue;
    }
    if (c.state == conn::State::Waiting && c.waitDeadline != kNever) pending = true;
    ++it;
  }
  epoll_event ev{};
  if (acceptPaused_ && !stopping_ && listenFd_ >= 0) {
    acceptPaused_ = false;
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenID;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, listenFd_, &ev);
  }
  if (!pending) {
    itimerspec off{};
    ::timerfd_settime(timerFd_, 0, &off, nullptr);
    timerArmed_ = false;
  }
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerID;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, timerFd_, &ev);
}

void HttpServer::serveConn(conn* c) {
  for (;;) {
    bool stopping;
    {
      std::lock_guard l(mu_);
      stopping = stopping_;
    }
    c->beginRequest(limits_);
    bool closed = false;
    currentConn = c;
    bool ok = parser_->process(*c, stopping, closed);
    currentConn = nullptr;
    c->flush();
    if (c->closeAfter && ok && !closed && !stopping && !c->broken) return drain(c);
    if (!ok || closed || stopping || c->broken || c->closeAfter) return closeConn(c);
    if (c->buffered()) continue;  // a pipelined request is already here
    return park(c);
  }
}

void HttpServer::park(conn* c) {
  c->trim();
  std::lock_guard l(mu_);
  --active_;
  cv_.notify_all();
  if (stopping_) {
    conns_.erase(c->id);
    return;
  }
  c->state = conn::State::Waiting;
  c->acceptedAt = Clock::now();
  c->waitDeadline = after(c->acceptedAt, limits_.idle);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
  if (c->waitDeadline != kNever) armTimerLocked();
}

// Closing a socket with unread bytes in it resets the connection, and the peer can
// lose the answer it has not read yet. So the answer is followed by our FIN, and what
// the peer still sends is dropped for a short while before the socket is closed.
void HttpServer::drain(conn* c) {
  ::shutdown(c->fd, SHUT_WR);
  std::lock_guard l(mu_);
  --active_;
  cv_.notify_all();
  if (stopping_) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    conns_.erase(c->id);
    return;
  }
  c->draining = true;
  c->state = conn::State::Waiting;
  c->waitDeadline = Clock::now() + kDrainFor;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
  armTimerLocked();
}

// Called with mu_ held for a draining connection that has something to read.
void HttpServer::discardLocked(conn* c) {
  char buf[16384];
  bool done = false;
  for (int i = 0; i < 16 && !done; ++i) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c->drained += n > 0 ? static_cast<std::size_t>(n) : 0;
    done = n <= 0 || c->drained > kDrainMax;  // the peer closed, failed, or sends too much
  }
  if (done) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    conns_.erase(c->id);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void HttpServer::closeConn(conn* c) {
  std::lock_guard l(mu_);
  --active_;
  cv_.notify_all();
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  conns_.erase(c->id);
}

}  // namespace dorv::control
