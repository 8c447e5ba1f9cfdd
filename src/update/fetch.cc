/*
 * Wraps one HTTP GET. fetchBody passes each body chunk of a 200 answer to a caller's write
 * callback and sorts the outcome into NoAnswer, BadStatus, Body or Ok. downloadFile opens the
 * target file, then calls fetchBody with a callback that hashes and writes each chunk, and finally
 * records the hex SHA-256 and any close error separately.
 */
#include "update/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace dorv::update {

Fetched fetchBody(const Context& ctx, base::HttpOptions opts, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::function<base::Error(std::string_view)>& write) {
  Fetched out;
  // The request timeout is cut to what remains before the context's deadline.
  opts.timeout = ctx.Limit(opts.timeout);
  opts.failOverCap = false;
  base::HttpRequest req;
  req.url = url;
  req.headers = headers;
  bool started = false;  // body bytes of a 200 answer arrived
  base::Error writeErr;
  // The sink runs for each chunk with the answer's head, and returning false stops the transfer.
  // On a non-200 head it records the status and stops before reading the body.
  req.sink = [&](const base::HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) {
      out.stage = Fetched::BadStatus;
      out.status = head.status;
      out.statusLine = head.StatusLine();
      return false;  // an error page is not read
    }
    started = true;
    out.bytes += chunk.size();
    if (base::Error e = write(chunk)) {
      writeErr = e;
      return false;
    }
    return true;
  };
  base::Result<base::HttpResponse> resp = base::HttpClient(opts).Do(req, ctx.stop);
  // This is checked first, so a non-200 answer seen by the sink stays BadStatus whatever Do
  // returned.
  if (out.stage == Fetched::BadStatus) return out;
  if (!resp.ok()) {
    // A failure after body bytes arrived is Body, and one before is NoAnswer. An error from write
    // takes precedence as the cause.
    out.stage = started ? Fetched::Body : Fetched::NoAnswer;
    out.err = writeErr ? writeErr : resp.error();
    return out;
  }
  // This covers a non-200 answer that the sink never saw.
  if (resp->status != 200) {
    out.stage = Fetched::BadStatus;
    out.status = resp->status;
    out.statusLine = resp->StatusLine();
    return out;
  }
  // Copies whether the client cut the body at opts.maxBody.
  out.overCap = resp->truncated;
  return out;
}

bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

FileFetch downloadFile(const Context& ctx, base::HttpOptions opts, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& path,
                       int mode) {
  FileFetch out;
  // O_NOFOLLOW refuses a symlink at path, and O_TRUNC empties an existing file. A failed open is
  // reported as a Body failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    out.fetched.stage = Fetched::Body;
    out.fetched.err =
        base::Error::Wrap("open " + path + ": " + base::ErrnoError(errno).Message(), base::ErrnoError(errno));
    return out;
  }
  base::Sha256Stream sum;
  out.fetched = fetchBody(ctx, opts, url, headers, [&](std::string_view chunk) -> base::Error {
    // The hash is updated before writing, so it covers every chunk handed over, even when a write
    // then fails.
    sum.Write(chunk);
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // An interrupted write is retried, and a short write loops on the bytes that remain.
        if (errno == EINTR) continue;
        int err = errno;
        return base::Error::Wrap("write " + path + ": " + base::ErrnoError(err).Message(), base::ErrnoError(err));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  });
  // The hash and close result are set on every outcome. The close error is kept apart so the
  // caller decides whether it matters.
  out.sha256 = base::HexEncode(sum.Sum());
  if (::close(fd) != 0) {
    int err = errno;
    out.closeErr = base::Error::Wrap("close " + path + ": " + base::ErrnoError(err).Message(), base::ErrnoError(err));
  }
  return out;
}

}  // namespace dorv::update
