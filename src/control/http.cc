#include "control/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::control {

using Clock = std::chrono::steady_clock;

namespace {

// The epoll data of the server's own descriptors; a connection's is its address.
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
class conn final {
 public:
  // Waiting: armed in epoll; the worker that gets its event moves it to Active and
  // owns it until it is armed again. Closing: marked by the sweep or a shutdown while
  // waiting, and woken by a shutdown of its socket; whoever holds it next closes it.
  enum class State { Waiting, Active, Closing };
  enum class Body { None, Length, Chunked, Bad };

  int fd = -1;
  std::uint64_t id = 0;
  std::atomic<State> state{State::Active};
  bool fresh = true;  // no request read yet
  Clock::time_point acceptedAt;
  // While waiting: when the wait ends (kNever: no limit), and since when it waits.
  std::atomic<Clock::rep> waitUntil{kNever.time_since_epoch().count()};
  std::atomic<Clock::rep> waitingSince{0};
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

  bool expectContinue = false;  // the client waits for "100 Continue" before sending the body

  ~conn() {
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
    expectContinue = false;
  }

  // Headers are in: from here the body's framing and the answer's time limit apply.
  void headersDone(const RequestHead& h) {
    inHeaders = false;
    fresh = false;
    writeDeadline = after(Clock::now(), writeLimit);
    std::string te, length;
    int lengths = 0;
    bool lengthsAgree = true;
    for (const auto& [k, v] : h.headers) {
      if (base::EqualFold(k, "Transfer-Encoding")) {
        te += base::ToLower(v) + ",";
      } else if (base::EqualFold(k, "Content-Length")) {
        if (lengths++ == 0) length = v;
        lengthsAgree = lengthsAgree && v == length;
      } else if (base::EqualFold(k, "Expect")) {
        expectContinue = base::EqualFold(v, "100-continue") && h.version == "HTTP/1.1";
      }
    }
    if (!te.empty()) {
      body = base::Contains(te, "chunked") ? Body::Chunked : Body::Bad;
      return;
    }
    if (lengths == 0) return;
    long long len = -1;
    bool ok = lengthsAgree && !length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
              base::ParseInt(length, len) && len >= 0;
    if (!ok) {
      body = Body::Bad;
      return;
    }
    if (len > 0) {
      body = Body::Length;
      bodyLeft = static_cast<std::uint64_t>(len);
    }
  }

  // One line of the request head without its CR LF. A line longer than max is read to
  // its end (within the head's size limit) and flagged. False at the end of input, on
  // a failure, or past the head's size limit.
  bool headLine(std::string& line, size_t max, bool& tooLong) {
    line.clear();
    tooLong = false;
    for (;;) {
      if (rpos_ >= rlen_ && !fill()) return false;
      const char* start = rbuf_.get() + rpos_;
      size_t avail = rlen_ - rpos_;
      const void* nl = std::memchr(start, '\n', avail);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      rpos_ += take;
      headerBytes += take;
      if (headerBytes > maxHeaderBytes) {
        broken = true;
        return false;
      }
      size_t keep = nl ? take - 1 : take;
      if (line.size() + keep > max + 1) {
        tooLong = true;
        keep = line.size() < max + 1 ? max + 1 - line.size() : 0;
      }
      line.append(start, keep);
      if (nl) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max) tooLong = true;
    return true;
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
        sendContinue();
        std::string out(bodyLeft, '\0');
        if (!readFull(out.data(), out.size())) return fail("unexpected EOF");
        bodyRead = true;
        bodyCache = std::move(out);
        return bodyCache;
      }
      case Body::Chunked:
        break;
    }
    sendContinue();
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

  ssize_t read(char* ptr, size_t size) {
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
  bool write(std::string_view data) {
    if (broken) return false;
    wbuf_.append(data);
    return wbuf_.size() < kFlushAt || flush();
  }

 private:
  void sendContinue() {
    if (!expectContinue) return;
    expectContinue = false;
    write("HTTP/1.1 100 Continue\r\n\r\n");
    flush();
  }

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

// ---- Request and Response

namespace {

// Query text as forms write it: '&'-separated, '+' for a space, %-escapes; an invalid
// escape stays as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const std::string* findHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFold(k, name)) return &v;
  return nullptr;
}

}  // namespace

Request::Request(RequestHead head, conn* c) : head_(std::move(head)), conn_(c) {
  std::string_view t = head_.target;
  size_t q = t.find('?');
  path_ = std::string(t.substr(0, q));
  if (q == std::string_view::npos) return;
  for (auto part : base::Split(t.substr(q + 1), "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    query_.emplace_back(unescapeQuery(std::string_view(part).substr(0, eq)),
                        eq == std::string::npos ? std::string() : unescapeQuery(std::string_view(part).substr(eq + 1)));
  }
}

const std::string& Request::Method() const {
  return head_.method;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_)
    if (k == key) return v;
  return std::string();
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : query_)
    if (kv.first == key) return true;
  return false;
}

std::string Request::Header(std::string_view name) const {
  const std::string* v = findHeader(head_.headers, name);
  return v ? *v : std::string();
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::string();
}

void Request::SetPathValue(std::string name, std::string value) {
  vars_.emplace_back(std::move(name), std::move(value));
}

base::Result<std::string> Request::ReadBody(std::size_t limit) {
  if (!conn_)
    return head_.body.size() > limit ? base::Result<std::string>(base::Error::New("http: request body too large"))
                                     : base::Result<std::string>(head_.body);
  return conn_->readBody(limit);
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

void Response::Write(int status, std::string body) {
  status_ = status;
  body_ = std::move(body);
}

std::string Response::Header(std::string_view name) const {
  const std::string* v = findHeader(headers_, name);
  return v ? *v : std::string();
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

namespace {

constexpr std::size_t kMaxTarget = 8192;      // the request line's target
constexpr std::size_t kMaxHeaderLine = 8192;  // one header line
constexpr int kMaxHeaders = 100;

const char* reason(int status) {
  const char* r = base::StatusText(status);
  if (*r) return r;
  return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// "METHOD SP target SP HTTP/1.x", the target in origin form.
bool parseRequestLine(std::string_view line, RequestHead& h) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return false;
  h.method = std::string(line.substr(0, a));
  h.target = std::string(line.substr(a + 1, b - a - 1));
  h.version = std::string(line.substr(b + 1));
  if (!token(h.method) || h.target.empty() || h.target[0] != '/') return false;
  for (char c : h.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return h.version == "HTTP/1.1" || h.version == "HTTP/1.0";
}

// "Name: value"; no white space before the colon, the value trimmed.
bool parseHeader(std::string_view line, RequestHead& h) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !token(line.substr(0, colon))) return false;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  for (char c : v)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return false;
  h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  return true;
}

bool wantsClose(const RequestHead& h) {
  const std::string* c = findHeader(h.headers, "Connection");
  std::string v = c ? base::ToLower(*c) : std::string();
  if (h.version == "HTTP/1.0") return !base::Contains(v, "keep-alive");
  return base::Contains(v, "close");
}

}  // namespace

bool HttpServer::serveOne(conn& c, bool closing) {
  RequestHead head;
  head.remoteAddr = c.remoteIP;
  Response res;
  std::string line;
  bool tooLong = false;
  // Empty lines before a request are allowed (some clients send one after a body).
  do {
    if (!c.headLine(line, kMaxTarget + 64, tooLong)) return false;
  } while (line.empty() && !tooLong);
  bool close = closing;
  bool bad = false;
  if (tooLong) {
    plain(res, 414, "414 URI Too Long\n");
    bad = true;
  } else if (!parseRequestLine(line, head)) {
    plain(res, 400, "400 Bad Request\n");
    bad = true;
  } else if (head.target.size() > kMaxTarget) {
    plain(res, 414, "414 URI Too Long\n");
    bad = true;
  }
  // The headers are read even after a bad request line, so the answer is not lost to
  // a reset of a socket closed with unread input.
  int count = 0;
  for (;;) {
    if (!c.headLine(line, kMaxHeaderLine, tooLong)) return false;
    if (line.empty()) break;
    if (bad) continue;
    if (tooLong || !parseHeader(line, head)) {
      plain(res, 400, "400 Bad Request\n");
      bad = true;
    } else if (++count > kMaxHeaders) {
      plain(res, 431, "431 Request Header Fields Too Large\n");
      bad = true;
    }
  }
  bool isHead = false;
  if (bad) {
    c.inHeaders = false;
    c.fresh = false;
    c.closeAfter = true;
  } else {
    c.headersDone(head);
    close = close || wantsClose(head);
    isHead = head.method == "HEAD";
    Request req(std::move(head), &c);
    handler_(req, res);
    // The rest of the body is still on the wire: answer, then close.
    if (!c.bodyConsumed()) c.closeAfter = true;
  }
  close = close || c.closeAfter;

  int status = res.Status();
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status, reason(status));
  for (const auto& [k, v] : res.Headers()) {
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // A HEAD answer names the length of the body a GET would carry.
  bool noBody = status < 200 || status == 204 || status == 304;
  if (!noBody) out += base::Sprintf("Content-Length: %d\r\n", res.Body().size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!noBody && !isHead) out += res.Body();
  return c.write(out) && !close;
}

HttpServer::HttpServer(std::string host, int port, Handler handler, HttpLimits limits)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() {
  if (!stopping_) (void)Shutdown(std::chrono::milliseconds(0));
  std::list<std::jthread> ws;
  {
    base::MutexLock l(mu_);
    ws.swap(workers_);
  }
  ws.clear();  // joins
  {
    base::MutexLock l(mu_);
    conns_.clear();
  }
  for (int* fd : {&listenFd_, &epfd_, &wakeFd_, &timerFd_})
    if (*fd >= 0) ::close(*fd);
}

int HttpServer::Workers() const {
  base::MutexLock l(mu_);
  return liveLocked();
}

int HttpServer::liveLocked() const {
  return static_cast<int>(workers_.size() - finished_.size());
}

base::Error HttpServer::Listen() {
  std::string addr = base::Sprintf("%s:%d", host_, port_);
  auto fail = [&](const char* op, int err) { return base::Errorf("listen tcp %s: %s: %s", addr, op, errnoText(err)); };
  sockaddr_storage ss{};
  socklen_t slen = 0;
  int family = AF_INET;
  if (auto ip = base::IPAddr::Parse(host_)) {
    slen = base::ToSockaddr(*ip, static_cast<uint16_t>(port_), ss);
    if (ip->Is6()) family = AF_INET6;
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

// Serve's thread also watches the workers: when every one of them is busy and none
// has finished a request for kStarvedFor, one more starts.
constexpr auto kStarvedFor = std::chrono::milliseconds(2);
constexpr int kEagerWorkers = 4;

base::Error HttpServer::Serve() {
  base::MutexLock l(mu_);
  if (stopping_) return base::Error();
  if (listenFd_ < 0) return base::Error::New("http: Serve called before Listen");
  serving_ = true;
  spawnLocked();
  while (!stopping_) {
    if (!starved_) {
      cv_.wait(l);
      continue;
    }
    std::uint64_t seen = served_.load();
    cv_.wait_for(l, kStarvedFor);
    if (stopping_) break;
    if (idleWorkers_.load() > 0) {
      starved_ = false;
    } else if (served_.load() == seen) {
      reapLocked();
      if (liveLocked() < std::max(1, limits_.maxWorkers)) spawnLocked();
    }
  }
  return base::Error();
}

base::Error HttpServer::ListenAndServe() {
  if (stopping_) return base::Error();
  if (base::Error e = Listen()) return e;
  return Serve();
}

base::Error HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  base::MutexLock l(mu_);
  if (!stopping_) {
    stopping_ = true;
    if (listenFd_ >= 0) {
      if (epfd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
      ::close(listenFd_);
      listenFd_ = -1;
    }
    for (auto& [id, c] : conns_) closeWaitingLocked(c.get());
    cv_.notify_all();
  }
  auto until = Clock::now() + deadline;
  while (active_ > 0 && cv_.wait_until(l, until) != std::cv_status::timeout) {
  }
  bool done = active_ == 0;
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
  if (liveLocked() >= std::max(1, limits_.maxWorkers)) return;
  workers_.emplace_back([this](std::stop_token st) { workerLoop(st); });
}

// Called when a worker took a connection while no other worker waited in epoll.
void HttpServer::wantWorkerLocked() {
  reapLocked();
  if (liveLocked() < kEagerWorkers) return spawnLocked();
  if (starved_) return;
  starved_ = true;
  cv_.notify_all();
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
    idleWorkers_.fetch_add(1);
    int n = ::epoll_wait(epfd_, &ev, 1, 30000);
    int othersIdle = idleWorkers_.fetch_sub(1) - 1;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Idle for a while: leave, as long as another worker still waits here.
      if (!stopping_ && othersIdle > 0) break;
      continue;
    }
    std::uint64_t id = ev.data.u64;
    if (id == kWakeID) break;
    if (id == kListenID) {
      acceptAll();
      continue;
    }
    if (id == kTimerID) {
      sweep();
      continue;
    }
    // The event disarmed the descriptor: nobody else takes this connection now, and
    // it stays in the table until this worker removes it.
    conn* c = reinterpret_cast<conn*>(id);
    auto waiting = conn::State::Waiting;
    if (!c->state.compare_exchange_strong(waiting, conn::State::Active)) {
      removeConn(c);  // marked for closing
      continue;
    }
    if (c->draining) {
      discard(c);
      continue;
    }
    active_.fetch_add(1);
    // Someone must keep watching while this worker is busy.
    if (idleWorkers_.load() == 0 && !starved_) {
      base::MutexLock l(mu_);
      wantWorkerLocked();
    }
    serveConn(c);
  }
  base::MutexLock l(mu_);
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
        // Its descriptor is free once a worker has closed it.
        base::MutexLock l(mu_);
        conn* oldest = nullptr;
        for (auto& [cid, c] : conns_)
          if (c->state == conn::State::Waiting && (!oldest || c->waitingSince < oldest->waitingSince)) oldest = c.get();
        if (oldest) closeWaitingLocked(oldest);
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
    base::MutexLock l(mu_);
    if (stopping_) return;  // c closes its socket
    c->id = nextID_++;
    Clock::time_point until = after(c->acceptedAt, limits_.readHeader);
    c->waitUntil = until.time_since_epoch().count();
    c->waitingSince = c->acceptedAt.time_since_epoch().count();
    c->state = conn::State::Waiting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(c.get());
    conns_.emplace(c->id, std::move(c));
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    if (until != kNever) armTimerLocked();
  }
  base::MutexLock l(mu_);
  if (stopping_ || listenFd_ < 0 || acceptPaused_) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenID;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, listenFd_, &ev);
}

void HttpServer::sweep() {
  std::uint64_t ticks;
  (void)!::read(timerFd_, &ticks, sizeof ticks);
  base::MutexLock l(mu_);
  Clock::rep now = Clock::now().time_since_epoch().count();
  constexpr Clock::rep never = kNever.time_since_epoch().count();
  bool pending = false;
  for (auto& [id, c] : conns_) {
    if (c->state != conn::State::Waiting) continue;
    Clock::rep until = c->waitUntil;
    if (until <= now)
      closeWaitingLocked(c.get());
    else if (until != never)
      pending = true;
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

// Marks a waiting connection for closing and wakes it: the shutdown makes its socket
// readable, and the worker that gets the event closes it. One that a worker took
// meanwhile is left to that worker.
void HttpServer::closeWaitingLocked(conn* c) {
  auto waiting = conn::State::Waiting;
  if (c->state.compare_exchange_strong(waiting, conn::State::Closing)) ::shutdown(c->fd, SHUT_RDWR);
}

void HttpServer::serveConn(conn* c) {
  for (;;) {
    bool stopping = stopping_;
    c->beginRequest(limits_);
    bool keep = serveOne(*c, stopping);
    c->flush();
    served_.fetch_add(1, std::memory_order_relaxed);
    if (c->broken) return closeConn(c);
    if (c->closeAfter && !stopping) return drain(c);  // answered with input unread
    if (!keep || stopping) return closeConn(c);
    if (c->buffered()) continue;  // a pipelined request is already here
    return park(c);
  }
}

void HttpServer::done() {
  // Only a shutdown waits for the count to reach zero.
  if (active_.fetch_sub(1) == 1 && stopping_) {
    base::MutexLock l(mu_);
    cv_.notify_all();
  }
}

// Arms c in epoll again to wait until `until` (kNever: no limit).
void HttpServer::rearm(conn* c, Clock::time_point until) {
  c->waitUntil = until.time_since_epoch().count();
  c->waitingSince = Clock::now().time_since_epoch().count();
  c->state = conn::State::Waiting;
  // A shutdown that began meanwhile either saw it waiting (and marked it) or is seen
  // here; either way it is not armed yet, so it is still this worker's to close.
  if (stopping_) return removeConn(c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(c);
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
  if (until != kNever) {
    base::MutexLock l(mu_);
    armTimerLocked();
  }
}

void HttpServer::park(conn* c) {
  c->trim();
  rearm(c, after(Clock::now(), limits_.idle));
  done();
}

// Closing a socket with unread bytes in it resets the connection, and the peer can
// lose the answer it has not read yet. So the answer is followed by our FIN, and what
// the peer still sends is dropped for a short while before the socket is closed.
void HttpServer::drain(conn* c) {
  ::shutdown(c->fd, SHUT_WR);
  c->draining = true;
  rearm(c, Clock::now() + kDrainFor);
  done();
}

// A draining connection that has something to read.
void HttpServer::discard(conn* c) {
  char buf[16384];
  bool end = false;
  for (int i = 0; i < 16 && !end; ++i) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c->drained += n > 0 ? static_cast<std::size_t>(n) : 0;
    end = n <= 0 || c->drained > kDrainMax;  // the peer closed, failed, or sends too much
  }
  if (end) return removeConn(c);
  rearm(c, Clock::time_point(Clock::duration(c->waitUntil.load())));
}

void HttpServer::closeConn(conn* c) {
  removeConn(c);
  done();
}

void HttpServer::removeConn(conn* c) {
  base::MutexLock l(mu_);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  conns_.erase(c->id);
}

}  // namespace dorv::control
