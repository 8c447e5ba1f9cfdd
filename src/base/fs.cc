/*
 * Wraps POSIX file calls behind the Error type. Each failed call carries its errno as an
 * ErrnoDetail, so callers can test for it later. ReadFileLimited reads a whole file under a byte
 * cap, and MkdirAll creates missing parents from the top down. WriteFileAtomic replaces a file by
 * writing a temporary sibling, renaming it over the target and then syncing the directory. DirName
 * and BaseName are pure string helpers; DirName finds the directory that sibling lives in.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/readlimit.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::base {
namespace {
// Keeps the raw errno alongside the strerror text, so ErrnoOf can recover the number from the
// error.
struct ErrnoDetail : ErrorDetail {
  int err = 0;
};
}  // namespace

Error ErrnoError(int err) {
  auto d = std::make_shared<ErrnoDetail>();
  d->err = err;
  return Error::WithDetail(std::strerror(err), Error(), d);
}

int ErrnoOf(const Error& err) {
  auto* d = As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

bool IsNotExist(const Error& err) {
  return ErrnoOf(err) == ENOENT;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  // The largest size_t serves as the cap, so in practice no file is refused.
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

const Error& ErrFileTooLarge() {
  static const Error e = Error::New("file too large");
  return e;
}

// Only a too-large file sets *size, to the stat size or to the bytes seen so far; e.g. a limit of
// 1000 on a 1500-byte regular file fails before any read, with *size = 1500.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit, size_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %w", path, ErrnoError(errno));
  auto tooLarge = [&](size_t n) {
    ::close(fd);
    if (size) *size = n;
    return Errorf("read %s: %w", path, ErrFileTooLarge());
  };
  struct stat st;
  // Pipes and other special files report no usable size, so they skip the early check and are
  // caught only by the running total below.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<unsigned long long>(st.st_size) > limit) return tooLarge(static_cast<size_t>(st.st_size));
  std::string out;
  // One allocation for a file of known size, instead of a copy at every doubling.
  if (regular && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %w", path, ErrnoError(e));
    }
    if (n == 0) break;
    // A file that grew while it was read, or one whose size was not known.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge(out.size() + static_cast<size_t>(n));
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: %w", dir, ErrnoError(ENOTDIR));
  }
  // Parents are made first by recursion: "a/b/c" walks up to "a", whose parent "." ends the walk,
  // then a, a/b and a/b/c are created in turn.
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is tolerated because another process may create the directory between the stat and this
  // mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  return Error();
}

// Trailing slashes are dropped first, but a lone "/" is kept: "a/b/" gives "a", "/x" gives "/",
// "x" gives ".".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPrefix) {
  std::string dir = DirName(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL makes each name a fresh file; only a name clash (EEXIST) tries another random name, up
  // to 100 times, and any other error stops at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = PathJoin(dir, std::string(tempPrefix) + HexEncode(RandomBytes(6)));
    // The file is created 0600 and gets the caller's mode only after the data is complete.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Errorf("create a temporary file in %s: %w", dir, ErrnoError(errno));
  // Removes the temporary file on every failure before the rename; fd is set to -1 once closed, so
  // it is never closed twice.
  auto fail = [&](const char* what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Errorf(what, tmp, ErrnoError(err));
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write %s: %w", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush %s: %w", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close %s: %w", errno);
  if (::chmod(tmp.c_str(), mode) != 0) return fail("set permissions on %s: %w", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("replace %s: %w", path, ErrnoError(e));
  }
  // The rename lives in the directory: until that is on stable storage too, a
  // power cut can bring the old file back (routers lose power without warning).
  // File systems that cannot sync a directory say EINVAL; nothing more can be done there.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errorf("flush %s: %w", dir, ErrnoError(errno));
  rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0 && e != EINVAL) return Errorf("flush %s: %w", dir, ErrnoError(e));
  return Error();
}

}  // namespace dorv::base
