// A small HTTP client on libcurl for the daemon's outgoing requests (subscriptions,
// release pages, signed releases): one overall time limit per request (connection,
// redirects and body together), a redirect cap, a body size cap and a fixed user
// agent. Only http and https are spoken, also after a redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dorv::base {

struct HttpOptions {
  // The whole exchange; zero or less means no limit.
  std::chrono::milliseconds timeout{30000};
  // Redirects followed at most; the next one fails with "too many redirects".
  // Negative: redirects are not followed and the 3xx answer is returned.
  int maxRedirects = 4;
  // Body bytes kept at most (0: no cap). Beyond the cap nothing more is read: the
  // request fails when failOverCap is set, else the body is returned cut at the cap.
  std::size_t maxBody = 0;
  bool failOverCap = false;
  std::string userAgent;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer's body is handed here piece by piece instead of being kept
  // in HttpResponse::body (for downloads written straight to a file), together with
  // the answer's status line and headers. Returning false ends the transfer with the
  // error "write failed". The body cap still applies to the bytes handed on.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> sink;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase, "" when the server sent none
  std::string body;
  bool truncated = false;                                    // the body was cut at the cap
  std::string url;                                           // the address that gave this answer, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of that answer
  // The first header of that name (compared ignoring case), or "".
  std::string Header(std::string_view name) const;
  // "200 OK": the code and the reason phrase (the standard one when none was sent).
  std::string StatusLine() const;
};

// The standard reason phrase of a status code ("Not Found"), or "" for a code
// without one here.
const char* StatusText(int status);

// The kind of a failed request, for callers that react to it.
struct HttpError : ErrorDetail {
  enum Kind { BadURL, Timeout, TooManyRedirects, TooLarge, Canceled, Transport } kind = Transport;
};

// Why no request can be made (libcurl, opened on first use, could not be loaded),
// or no error.
Error CurlLoadError();

// The kind of an error from HttpClient, or Transport when it carries none.
HttpError::Kind HttpErrorKind(const Error& err);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  const HttpOptions& Options() const { return opts_; }
  // Sends the request and reads the answer; any status is a response, not an error.
  // A stop request on `stop` aborts the transfer ("request canceled").
  Result<HttpResponse> Do(const HttpRequest& req, std::stop_token stop = {}) const;
  Result<HttpResponse> Get(std::string url, std::stop_token stop = {}) const;

 private:
  HttpOptions opts_;
};

}  // namespace dorv::base
