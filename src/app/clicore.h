// What the client's commands share: the console, finding the daemon, the request
// path with its error texts, and the query and path helpers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dorv::app {

// Standard input, output and error of one client run.
struct Console {
  int in = 0, out = 1, err = 2;
  void Out(std::string_view s) const;
  void Err(std::string_view s) const;
  // All of standard input.
  base::Result<std::string> ReadAll() const;
  // One line without its end; `any` tells whether a single byte arrived.
  base::Result<std::string> ReadLine(bool& any) const;
};

inline constexpr int kDefaultAPIPort = 8787;

// The daemon's API port: the UCI option dorv.main.api_port when set, else the
// api_port of the platform's configuration file, else 8787.
int daemonPort();
// "127.0.0.1:" and the port.
std::string daemonAddr();

// One answer of the daemon as the request path hands it on.
struct Fetched {
  int status = 0;
  std::string body;
  base::Error err;        // a transport failure, or the answer's error for a status of 400 or above
  base::Error transport;  // the transport failure alone
  std::string addr;       // where the request went
};

class Client {
 public:
  explicit Client(Console io, std::function<std::string()> addr = daemonAddr,
                  std::chrono::milliseconds limit = std::chrono::seconds(60))
      : io_(io), addr_(std::move(addr)), limit_(limit) {}

  const Console& io() const { return io_; }
  std::string addr() const { return addr_(); }

  // One request on a fresh connection; a body is sent as JSON.
  Fetched fetchRaw(std::string_view method, const std::string& path, const base::Json* body = nullptr) const;
  // The same with a body that is JSON text already.
  Fetched fetchText(std::string_view method, const std::string& path, const std::string* body,
                    std::chrono::milliseconds limit) const;
  // fetchRaw, then the answer on standard output with the reconnect note.
  base::Error request(std::string_view method, const std::string& path, const base::Json* body = nullptr) const;
  // Standard input as the document of PUT path, without a time limit; the answer
  // is printed whatever its status.
  base::Error putRaw(const std::string& path) const;

 private:
  Console io_;
  std::function<std::string()> addr_;
  std::chrono::milliseconds limit_;
};

// Writes the body, with a newline when it does not end with one.
void writeRaw(const Console& io, std::string_view body);

// "?k=v&..." with the keys in sorted order and the values escaped; "" for none.
std::string buildQuery(std::vector<std::pair<std::string, std::string>> pairs);
// An id as one path segment: escaped so that "/", "?", "#" and "%" stay inside it,
// and "." and ".." cannot climb out of the collection.
std::string pathSegment(std::string_view id);

// Parses an answer; the error is the decoder's message.
base::Result<base::Json> decodeAnswer(std::string_view body);
// {"error": message} and a newline, with "<", ">" and "&" escaped.
std::string errorLine(std::string_view message);

}  // namespace dorv::app
