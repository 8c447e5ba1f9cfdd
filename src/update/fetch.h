// One GET whose body is handed on piece by piece, with the ways it can end told
// apart, so that each caller words its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "update/context.h"

namespace dorv::update {

struct Fetched {
  enum Stage { Ok, NoAnswer, BadStatus, Body } stage = Ok;
  base::Error err;         // NoAnswer, Body: the cause
  int status = 0;          // BadStatus: the answer's status
  std::string statusLine;  // BadStatus: "404 Not Found"
  std::size_t bytes = 0;   // body bytes taken
  bool overCap = false;    // the body went on past opts.maxBody
};

// GETs url with opts (its timeout cut to the context's deadline). Only a 200
// answer's body reaches write; an error from write ends the transfer as Body.
Fetched fetchBody(const Context& ctx, base::HttpOptions opts, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::function<base::Error(std::string_view)>& write);

// A plain file name: not empty, no "/" or backslash, not "." or "..".
bool plainFileName(std::string_view name);

// What downloadFile wrote.
struct FileFetch {
  Fetched fetched;
  std::string sha256;  // lowercase hex of the bytes written
  base::Error closeErr;
};

// GETs url into path (created or truncated with mode), hashing on the way; at most
// opts.maxBody bytes are written. The file stays on every outcome: callers remove it.
FileFetch downloadFile(const Context& ctx, base::HttpOptions opts, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& path,
                       int mode);

}  // namespace dorv::update
