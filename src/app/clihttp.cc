/*
 * Performs one HTTP/1.1 request over a fresh TCP connection and reads the answer as it arrives.
 * exchange writes the whole request at once, then appends each read to one buffer and re-parses
 * that buffer from the start: parseHead until the status line and headers are complete, then the
 * body, framed by chunked encoding, by Content-Length or by the close of the connection. Both
 * parsers return nullopt rather than an error while input is merely incomplete, so the loop just
 * reads more; input that can never become valid fails at once.
 */
#include "app/clihttp.h"

#include <optional>

#include "base/build_info.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/url.h"
#include "diag/conn.h"

namespace dorv::app {
namespace {

// Only the first 60 bytes are quoted, so a long garbage answer still gives a short message.
base::Error malformed(std::string_view line) {
  if (line.size() > 60) line = line.substr(0, 60);
  return base::Errorf("malformed HTTP response %q", line);
}

struct head {
  int status = 0;
  bool chunked = false;
  std::optional<std::size_t> length;  // Content-Length
  std::size_t size = 0;               // bytes of the status line and headers, with the empty line
};

// The line from pos to the next "\n", without its "\r"; npos when incomplete.
std::size_t lineAt(const std::string& buf, std::size_t pos, std::string_view& line) {
  // Returns the offset just past the newline, so callers chain calls by feeding it back as pos; a
  // bare "\n" ending is accepted as well as "\r\n".
  std::size_t nl = buf.find('\n', pos);
  if (nl == std::string::npos) return std::string::npos;
  line = std::string_view(buf).substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return nl + 1;
}

// Reads the head at the start of buf: nullopt while incomplete.
base::Result<std::optional<head>> parseHead(const std::string& buf) {
  std::string_view line;
  std::size_t pos = lineAt(buf, 0, line);
  // With no full line yet, the buffer is kept only while it is still a prefix of "HTTP/": "HT"
  // waits for more, "XYZ" fails without waiting for a newline.
  if (pos == std::string::npos) {
    if (!base::HasPrefix(buf, std::string_view("HTTP/").substr(0, std::min<std::size_t>(buf.size(), 5))))
      return malformed(buf);
    return std::optional<head>();
  }
  head h;
  long long code = 0;
  // Accepts "HTTP/1.1 200 OK" or "HTTP/1.0 204": a space at index 8, a code from 9 to 11, and a
  // space at 12 when more text follows.
  if (!base::HasPrefix(line, "HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      !base::ParseInt(line.substr(9, 3), code) || code < 100 || code > 999 || (line.size() > 12 && line[12] != ' '))
    return malformed(line);
  h.status = static_cast<int>(code);
  for (;;) {
    std::size_t next = lineAt(buf, pos, line);
    // A header block cut off mid-way is not an error; the caller reads more and parses again from
    // the start.
    if (next == std::string::npos) return std::optional<head>();
    pos = next;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed(line);
    std::string name = base::ToLower(line.substr(0, colon));
    std::string value = base::Trim(line.substr(colon + 1));
    if (name == "content-length") {
      long long n = 0;
      // Signs are refused even where ParseInt would take them, and a repeated header may only
      // repeat the same value: "5" then "5" passes, "5" then "6" fails.
      if (!base::ParseInt(value, n) || n < 0 || value[0] == '+' || value[0] == '-' ||
          (h.length && *h.length != static_cast<std::size_t>(n)))
        return base::Errorf("bad Content-Length %q", value);
      h.length = static_cast<std::size_t>(n);
    } else if (name == "transfer-encoding") {
      h.chunked = base::ToLower(value) == "chunked";
      // Only chunked and identity are understood; any other coding would leave the body
      // undecodable.
      if (!h.chunked && base::ToLower(value) != "identity")
        return base::Errorf("unsupported transfer encoding %q", value);
    }
  }
  h.size = pos;
  return std::optional<head>(h);
}

// Decodes a chunked body from buf at pos: the body when complete, nullopt while
// more must arrive.
base::Result<std::optional<std::string>> parseChunked(const std::string& buf, std::size_t pos) {
  std::string out;
  for (;;) {
    std::string_view line;
    std::size_t next = lineAt(buf, pos, line);
    if (next == std::string::npos) return std::optional<std::string>();
    // Extensions after ";" are dropped; the size is hexadecimal, so "1A" is 26.
    std::string_view sizeText = line.substr(0, line.find(';'));
    sizeText = base::TrimView(sizeText);
    // At most 15 hex digits keeps a size below 2^60.
    if (sizeText.empty() || sizeText.size() > 15) return base::Errorf("bad chunk size %q", line);
    std::size_t n = 0;
    for (char c : sizeText) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return base::Errorf("bad chunk size %q", line);
      n = n * 16 + static_cast<std::size_t>(d);
    }
    pos = next;
    // The zero-size chunk ends the body; trailers are read and discarded, and the body is returned
    // only once the empty line after them has arrived.
    if (n == 0) {
      // Trailers up to the empty line.
      for (;;) {
        std::size_t after = lineAt(buf, pos, line);
        if (after == std::string::npos) return std::optional<std::string>();
        pos = after;
        if (line.empty()) return std::optional<std::string>(std::move(out));
      }
    }
    // Checked before waiting for the data, so a huge announced chunk fails at once instead of
    // being buffered.
    if (out.size() + n > kMaxAnswerBytes) return base::Errorf("the answer is larger than %d bytes", kMaxAnswerBytes);
    // Waits for the chunk and two bytes of line end; "5\r\nhello\r\n0\r\n\r\n" yields "hello".
    if (buf.size() < pos + n + 2) return std::optional<std::string>();
    out.append(buf, pos, n);
    pos += n;
    if (buf.compare(pos, 2, "\r\n") == 0)
      pos += 2;
    else if (buf[pos] == '\n')
      pos += 1;
    else
      return base::Error::New("bad chunk framing");
  }
}

}  // namespace

base::Result<LoopbackAnswer> exchange(const std::string& addr, const LoopbackRequest& req,
                                      std::chrono::milliseconds limit) {
  auto start = diag::Clock::now();
  auto conn = diag::DialTCP(addr, limit);
  if (!conn) return conn.error();
  diag::Conn& c = *conn;
  // The deadline counts from before the dial, so connecting, writing and reading share one budget.
  if (limit.count() > 0) c.SetDeadline(start + limit);

  // Connection: close makes the server end the stream after the answer, which is what lets a body
  // without length or chunking be read up to EOF.
  std::string msg = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + addr + "\r\nUser-Agent: dorv/" +
                    build::kVersion + "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (req.hasBody) {
    msg += "Content-Type: application/json\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n\r\n";
    msg += req.body;
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg += "Content-Length: 0\r\n\r\n";
  } else {
    msg += "\r\n";
  }
  if (base::Error e = c.WriteAll(msg)) return e;

  std::string buf;
  head h;
  bool haveHead = false;
  bool open = true;
  for (;;) {
    if (!haveHead) {
      auto parsed = parseHead(buf);
      if (!parsed) return parsed.error();
      if (*parsed) {
        h = **parsed;
        haveHead = true;
        // Interim answers (100 Continue) come before the real one.
        if (h.status < 200 && h.status != 101) {
          // The interim head is cut away and the loop re-parses without reading, since the final
          // head may already be buffered; 101 counts as a final answer.
          buf.erase(0, h.size);
          haveHead = false;
          continue;
        }
        // An announced length over the limit is refused before any body is read.
        if (h.length && *h.length > kMaxAnswerBytes)
          return base::Errorf("the answer is larger than %d bytes", kMaxAnswerBytes);
      }
    }
    if (haveHead) {
      bool noBody = h.status == 204 || h.status == 304 || req.method == "HEAD";
      if (noBody) return LoopbackAnswer{h.status, ""};
      if (h.chunked) {
        // The chunked body is decoded again from its first byte on every pass until it is
        // complete.
        auto body = parseChunked(buf, h.size);
        if (!body) return body.error();
        if (*body) return LoopbackAnswer{h.status, std::move(**body)};
      } else if (h.length) {
        if (buf.size() - h.size >= *h.length) return LoopbackAnswer{h.status, buf.substr(h.size, *h.length)};
      } else if (!open) {
        return LoopbackAnswer{h.status, buf.substr(h.size)};
      }
      if (buf.size() - h.size > kMaxAnswerBytes)
        return base::Errorf("the answer is larger than %d bytes", kMaxAnswerBytes);
    } else if (buf.size() > (1u << 20)) {
      return base::Error::New("the answer's headers are too large");
    }
    // After EOF the checks above have run once more on the full buffer, so reaching here means the
    // answer really is cut short.
    if (!open) {
      if (buf.empty()) return base::Error::New("the connection was closed before an answer arrived");
      if (!haveHead) return malformed(buf.substr(0, buf.find('\n')));
      return base::Error::New("the connection was closed in the middle of the answer");
    }
    char chunk[16384];
    auto n = c.ReadSome(chunk, sizeof chunk);
    if (n) {
      buf.append(chunk, *n);
    } else if (base::Is(n.error(), diag::ErrEOF())) {
      // EOF is not returned at once: the next pass may complete a body framed by the close.
      open = false;
    } else {
      return n.error();
    }
  }
}

}  // namespace dorv::app
