// The client's side of the daemon's API: one HTTP/1.1 exchange with 127.0.0.1 on a
// fresh connection. The client talks to nothing else, so it needs no proxy settings,
// TLS or redirects, and starts and finishes in a few milliseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::app {

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

struct LoopbackRequest {
  std::string method = "GET";
  std::string target;  // path and query, already escaped
  bool hasBody = false;
  std::string body;  // sent with Content-Type application/json when hasBody
};

// Answers larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// Sends the request to addr ("127.0.0.1:PORT") and reads the whole answer. The
// limit covers connecting, sending and reading together; zero or less means none.
// Any status is an answer; errors are transport failures (from the dialer and the
// connection, or "malformed HTTP response ...").
base::Result<LoopbackAnswer> exchange(const std::string& addr, const LoopbackRequest& req,
                                      std::chrono::milliseconds limit);

}  // namespace dorv::app
