/*
 * Runs one HTTP exchange per call on a fresh libcurl easy handle. Do checks the URL, sets options
 * from HttpOptions and the request, and points three callbacks at a Transfer on its stack.
 * onHeader fills the status and headers, and onBody sends the body through take while holding the
 * cap. onProgress aborts the transfer on a stop request. After curl_easy_perform returns, the
 * flags the callbacks left in Transfer and the libcurl code together become an HttpError kind. The
 * constructor runs curl_global_init once per process, before any handle is made.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::base {
namespace {

void globalInit() {
  // call_once keeps the global init to a single run even when clients are built on several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error httpError(HttpError::Kind kind, std::string msg) {
  auto d = std::make_shared<HttpError>();
  d->kind = kind;
  return Error::WithDetail(std::move(msg), Error(), d);
}

// Whole seconds print as "30s", anything else as milliseconds, e.g. 1500 as "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return Sprintf("%ds", ms / 1000);
  return Sprintf("%dms", ms);
}

// Headers kept per answer; a server cannot make us hold more than this.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Shared by the callbacks of one transfer through libcurl's user pointer; it lives on Do's stack
// and is valid only during curl_easy_perform. overCap and sinkFailed tell apart the two causes of
// CURLE_WRITE_ERROR.
struct Transfer {
  const HttpOptions* opts = nullptr;
  const HttpRequest* req = nullptr;
  std::stop_token stop;
  HttpResponse* resp = nullptr;
  std::size_t headerBytes = 0;
  std::size_t received = 0;  // body bytes taken
  bool overCap = false;
  bool sinkFailed = false;
};

// Hands a piece of the body on: to the request's sink, or into the response.
bool take(Transfer* t, const char* data, size_t len) {
  // received counts the bytes handed on, so with a sink the cap still applies to them.
  t->received += len;
  if (!t->req->sink) {
    t->resp->body.append(data, len);
    return true;
  }
  // A zero-length piece is not passed to the sink; it arises when the cap is met exactly at a
  // chunk boundary.
  if (len == 0 || t->req->sink(*t->resp, std::string_view(data, len))) return true;
  t->sinkFailed = true;
  return false;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->opts->maxBody) {
    // e.g. maxBody 100, 90 received, a 30-byte chunk: 10 bytes are taken, so the body ends exactly
    // at the cap. Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR.
    size_t room = t->opts->maxBody - t->received;
    if (len > room) {
      take(t, data, room);
      t->overCap = true;
      return 0;  // ends the transfer; nothing beyond the cap is read
    }
  }
  return take(t, data, len) ? len : 0;
}

// "HTTP/1.1 404 Not Found" -> 404, "Not Found".
void parseStatusLine(std::string_view line, HttpResponse* resp) {
  line = TrimView(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  long long code = 0;
  // An unparsable code leaves status alone; Do overwrites it from libcurl's response code anyway.
  if (ParseInt(rest.substr(0, sp2), code)) resp->status = static_cast<int>(code);
  resp->reason = sp2 == std::string_view::npos ? "" : Trim(rest.substr(sp2 + 1));
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (HasPrefix(line, "HTTP/")) {  // a new answer (after a redirect or a 100 Continue)
    // Headers of earlier answers are dropped so the response holds only the last answer's, and the
    // byte budget starts over.
    t->resp->headers.clear();
    t->headerBytes = 0;
    parseStatusLine(line, t->resp);
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers, and any header past the 64 KiB budget, are skipped. len
  // is still returned, because returning less would abort the transfer.
  if (colon == std::string_view::npos || t->headerBytes + len > kMaxHeaderBytes) return len;
  t->headerBytes += len;
  t->resp->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Do reports as
  // "request canceled"; the stop takes effect at libcurl's next progress call.
  return t->stop.stop_requested() ? 1 : 0;
}

// Checks the address before anything is sent: it must parse and be http or https.
Error checkURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return httpError(HttpError::BadURL, "invalid url: out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets URLs of other schemes parse, so they fail below with the scheme
  // named instead of a generic parse error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return httpError(HttpError::BadURL, Sprintf("invalid url: %s", curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return httpError(HttpError::BadURL, "invalid url: no scheme");
  std::string s = ToLower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return httpError(HttpError::BadURL, Sprintf("unsupported protocol scheme %q", s));
  return Error();
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  // Linear scan with case folded on both sides; the first match wins.
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers)
    if (ToLower(k) == want) return v;
  return "";
}

std::string HttpResponse::StatusLine() const {
  // e.g. status 200 with no reason gives "200 OK"; 299 with none gives "299".
  std::string r = reason.empty() ? StatusText(status) : reason;
  return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

HttpError::Kind HttpErrorKind(const Error& err) {
  const HttpError* d = As<HttpError>(err);
  // Errors without an HttpError detail, such as those from other code, count as Transport.
  return d ? d->kind : HttpError::Transport;
}

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  globalInit();
}

Result<HttpResponse> HttpClient::Get(std::string url, std::stop_token stop) const {
  HttpRequest req;
  req.url = std::move(url);
  return Do(req, std::move(stop));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, std::stop_token stop) const {
  // A failure to load libcurl is reported as a Transport error before any handle is made.
  if (Error e = CurlLoadError()) return httpError(HttpError::Transport, e.Message());
  if (Error e = checkURL(req.url)) return e;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return httpError(HttpError::Transport, "could not start an HTTP request");
  CURL* c = h.get();

  HttpResponse resp;
  Transfer t;
  t.opts = &opts_;
  t.req = &req;
  t.stop = std::move(stop);
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {0};

  struct curl_slist* hdrs = nullptr;
  // Each pair becomes one "k: v" line; hdrGuard frees the list only after the perform below, which
  // still uses it.
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which multithreaded callers need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The same limit bounds connecting and the whole exchange; zero or less sets neither.
  if (opts_.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  }
  // Negative maxRedirects leaves redirects unfollowed, so a 3xx comes back as a response.
  if (opts_.maxRedirects >= 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
  }
  if (!opts_.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // compressed answers are unpacked before the cap
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  // The certificate store the platform points at, as other TLS users see it.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until curl_easy_perform
    // returns, which holds because req is borrowed for this whole call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress reporting must be on, or onProgress is never called and stop requests go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The code libcurl reports replaces any status parsed from the status line.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.url = eff;
  resp.status = static_cast<int>(status);

  // The cap check comes first, since reaching the cap also yields CURLE_WRITE_ERROR; with
  // failOverCap unset, the partial body is a successful, truncated response.
  if (rc == CURLE_WRITE_ERROR && t.overCap) {
    if (opts_.failOverCap)
      return httpError(HttpError::TooLarge, Sprintf("response body is larger than %d bytes", opts_.maxBody));
    resp.truncated = true;
    return resp;
  }
  if (rc == CURLE_WRITE_ERROR && t.sinkFailed) return httpError(HttpError::Transport, "write failed");
  switch (rc) {
    case CURLE_OK:
      return resp;
    case CURLE_OPERATION_TIMEDOUT:
      return httpError(HttpError::Timeout, Sprintf("request timed out after %s", durationText(opts_.timeout)));
    case CURLE_TOO_MANY_REDIRECTS:
      return httpError(HttpError::TooManyRedirects, "too many redirects");
    case CURLE_ABORTED_BY_CALLBACK:
      return httpError(HttpError::Canceled, "request canceled");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return httpError(HttpError::BadURL, "redirect to an unsupported protocol scheme");
    default:
      break;
  }
  // Otherwise libcurl's detailed message is preferred, with the generic text for the code as a
  // fallback.
  std::string detail = Trim(errbuf);
  if (detail.empty()) detail = curl_easy_strerror(rc);
  return httpError(HttpError::Transport, detail);
}

}  // namespace dorv::base
