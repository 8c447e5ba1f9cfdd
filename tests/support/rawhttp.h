// A bare HTTP/1.1 client on a TCP socket, for tests that need to send exactly the
// bytes they mean (broken framing, slow headers, pipelining) and see the answer as
// it comes off the wire.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace dorv::test {

struct RawResponse {
  int status = 0;  // 0: no answer (the connection closed or timed out first)
  std::string head;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port; Ok() tells whether that worked.
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Ok() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer has gone.
  bool Send(std::string_view bytes);
  // Reads one answer (headers and a Content-Length body) within the limit.
  RawResponse Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection within the limit.
  bool Closed(std::chrono::milliseconds limit);
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
RawResponse RawRequest(int port, std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace dorv::test
