/*
 * Fetches and checks a signed release, and supports the decision to install it. Source::Manifest
 * downloads the manifest and its detached signature under small size caps, verifies the Ed25519
 * signature over the raw manifest bytes against the 32-byte Trust key, and only then parses and
 * validates the JSON. Download takes such a Manifest, fetches one listed file into a directory
 * with a body limit derived from the listed size, and confirms its length and SHA-256 through
 * CheckFile, unlinking the file on any failure. Decide, Free, CheckSpace and MB help the caller
 * choose whether to install and whether the file system has room.
 */
#include "update/signed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "update/fetch.h"
#include "update/release.h"

namespace dorv::update {
namespace {

using base::Error;

// Sent as the user agent on every request made by fetchSmall and Download.
constexpr const char* kSignedUserAgent = "dorv-install";

// Shared by fetchSmall and Download when a body goes past what was expected; `what` is the URL or
// the file name.
Error largerThanListed(std::string_view what) {
  return base::Errorf("%s is larger than this release says it should be; nothing was installed", what);
}

}  // namespace

// Built once, on the first call, as a function-local static. It maps the JSON keys name, size and
// sha256 onto File's fields and is used for each entry of the manifest's files list.
const base::JsonTable<File>& File::Table() {
  static const auto t =
      base::JsonTable<File>("File").Add("name", &File::Name).Add("size", &File::Size).Add("sha256", &File::SHA256);
  return t;
}

// "created" is left out when empty. Parse decodes with this table in Strict mode.
const base::JsonTable<Manifest>& Manifest::Table() {
  static const auto t = base::JsonTable<Manifest>("Manifest")
                            .Add("version", &Manifest::Version)
                            .Add("created", &Manifest::Created, base::Omit::Empty)
                            .Add("files", &Manifest::Files);
  return t;
}

// A linear scan that returns the first entry with that name. For a manifest that came through
// Parse there is at most one match, since Parse refuses duplicate names.
const File* Manifest::Find(std::string_view name) const {
  for (const File& f : Files)
    if (f.Name == name) return &f;
  return nullptr;
}

// Whitespace-only text counts as no key, so a build without a release key fails here with
// instructions rather than going on; any other text goes to ParsePublic.
base::Result<std::string> TrustedFrom(std::string_view text) {
  if (base::TrimView(text).empty())
    return Error::New(
        "this installer was built without a signing key, so it cannot tell a genuine release from one somebody put "
        "in its place; rebuild it with -DDORV_RELEASE_KEY=<base64 public key>");
  return ParsePublic(text);
}

base::Result<std::string> Trusted() {
  return TrustedFrom(build::kReleaseKey);
}

// Trims, then decodes standard base64. An Ed25519 public key is exactly 32 bytes, so any other
// decoded length is refused; 32 bytes are 44 base64 characters with one '=' of padding.
base::Result<std::string> ParsePublic(std::string_view text) {
  std::optional<std::string> key = base::Base64Decode(base::TrimView(text), base::B64::Std);
  if (!key) return base::Errorf("the public key is not base64: %w", Error::New("illegal base64 data"));
  if (key->size() != 32) return base::Errorf("a public key is %d bytes; this one is %d", 32, key->size());
  return *key;
}

// One static Error object, so that callers can recognise the failure with base::Is, as the header
// says.
const Error& NotSigned() {
  static const Error e = Error::New(
      "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
      "it, or it was changed on the way here");
  return e;
}

// Returns an empty Error on success. The decoded length is checked against 64, the size of an
// Ed25519 signature, before verifying, so a truncated or foreign file gets its own message instead
// of NotSigned.
Error Verify(std::string_view key, std::string_view msg, std::string_view sigText) {
  std::optional<std::string> sig = base::Base64Decode(base::TrimView(sigText), base::B64::Std);
  if (!sig) return base::Errorf("the signature is not base64: %w", Error::New("illegal base64 data"));
  if (sig->size() != 64)
    return base::Errorf(
        "the signature is %d bytes rather than %d, so the file is incomplete or is not a signature at all", sig->size(),
        64);
  if (!base::Ed25519Verify(key, msg, *sig)) return NotSigned();
  return Error();
}

// Source::Manifest calls this only on bytes that already passed Verify. A JSON syntax error and a
// Strict decoding error both come out prefixed with the manifest's name; then every entry must
// have a plain file name, 64 hex digits, a non-negative size and a name no earlier entry has.
base::Result<Manifest> Parse(std::string_view data) {
  Manifest m;
  base::Result<base::Json> doc = base::ParseJSON(data);
  Error err = doc.ok() ? Manifest::Table().Decode(*doc, m, base::DecodeMode::Strict) : doc.error();
  if (err) return base::Errorf("%s: %w", kManifestName, err);
  if (m.Version.empty()) return base::Errorf("%s names no version", kManifestName);
  if (m.Files.empty()) return base::Errorf("%s lists no files", kManifestName);
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (f.Name.empty()) return base::Errorf("%s has an entry with no name", kManifestName);
    if (!plainFileName(f.Name)) return base::Errorf("%s names a path rather than a file: %q", kManifestName, f.Name);
    // A SHA-256 sum is 32 bytes, 64 hex digits. Upper-case digits pass here; CheckFile lowercases
    // the listed sum before comparing.
    if (f.SHA256.size() != 64) return base::Errorf("%s: %s has no usable sha256", kManifestName, f.Name);
    if (f.SHA256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return base::Errorf("%s: the sha256 for %s is not hex", kManifestName, f.Name);
    if (f.Size < 0) return base::Errorf("%s: %s has a negative size", kManifestName, f.Name);
    // Two entries of one name would let a checker and a downloader disagree on
    // which size and sum hold.
    for (size_t j = 0; j < i; ++j)
      if (m.Files[j].Name == f.Name) return base::Errorf("%s lists %s twice", kManifestName, f.Name);
  }
  return m;
}

// Streams the file through Sha256Stream in 64 KiB reads, so a large file is never held in memory.
// A read interrupted by a signal is retried; O_CLOEXEC keeps the descriptor out of any child
// started meanwhile.
base::Result<std::string> SumFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Error::Wrap("open " + path + ": " + base::ErrnoError(err).Message(), base::ErrnoError(err));
  }
  base::Sha256Stream sum;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::Wrap("read " + path + ": " + base::ErrnoError(err).Message(), base::ErrnoError(err));
    }
    sum.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::HexEncode(sum.Sum());
}

// m may be null, and a name it does not list is an error too. The size is checked with stat first,
// so a file of the wrong length is refused without reading it; only then is the whole file hashed.
// The mismatch message shows the first 12 hex digits of each sum.
Error CheckFile(const Manifest* m, std::string_view name, const std::string& path) {
  const File* f = m ? m->Find(name) : nullptr;
  if (!f) return base::Errorf("%s does not mention %s, so there is nothing to check it against", kManifestName, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return Error::Wrap("stat " + path + ": " + base::ErrnoError(err).Message(), base::ErrnoError(err));
  }
  // st_size is cast to 64 bits to compare with the manifest's signed Size.
  if (static_cast<std::int64_t>(st.st_size) != f->Size)
    return base::Errorf("%s is %d bytes; the release says %d", name, static_cast<std::int64_t>(st.st_size), f->Size);
  base::Result<std::string> sum = SumFile(path);
  if (!sum.ok()) return sum.error();
  if (base::ToLower(f->SHA256) != *sum)
    return base::Errorf("%s does not match the release: expected %s…, got %s…", name, f->SHA256.substr(0, 12),
                        sum->substr(0, 12));
  return Error();
}

std::string Source::URLOf(std::string_view name) const {
  std::string url = Base;
  if (!base::HasSuffix(url, "/")) url += "/";
  return url + std::string(name);
}

// Collects the whole body in memory, with maxBody set to limit. The no-cache headers ask caches
// along the way for a fresh copy, and Fetched::stage chooses which error text is returned.
base::Result<std::string> Source::fetchSmall(const Context& ctx, std::string_view name, std::size_t limit) const {
  std::string url = URLOf(name);
  base::HttpOptions opts;
  opts.timeout = timeout;
  opts.maxRedirects = maxRedirects;
  opts.userAgent = kSignedUserAgent;
  opts.maxBody = limit;
  std::string body;
  Fetched f =
      fetchBody(ctx, opts, url, {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}, [&](std::string_view chunk) {
        body.append(chunk);
        return Error();
      });
  switch (f.stage) {
    case Fetched::NoAnswer:
      return base::Errorf("could not reach %s: %w", url, f.err);
    case Fetched::BadStatus:
      return base::Errorf("%s answered %s", url, f.statusLine);
    case Fetched::Body:
      return base::Errorf("reading %s: %w", url, f.err);
    case Fetched::Ok:
      break;
  }
  // A body that reaches the limit is refused, so the largest accepted is limit minus one: with
  // kMaxManifest, 262143 bytes pass and 262144 do not.
  if (body.size() >= limit) return largerThanListed(url);
  return body;
}

// The order matters: address and key first, then both downloads, then Verify over the exact bytes
// received, and Parse last, so unverified text is never decoded. A Trust of any length other than
// 32 is refused before any network use.
base::Result<Manifest> Source::Manifest(const Context& ctx) const {
  if (base::TrimView(Base).empty())
    return Error::New("no release address; this build was made without one and none was given");
  if (Trust.size() != 32) return Error::New("no signing key to check the release against");
  // Both small fetches share the context derived here with kManifestTimeout.
  Context c = ctx.WithTimeout(kManifestTimeout);
  base::Result<std::string> data = fetchSmall(c, kManifestName, kMaxManifest);
  if (!data.ok()) return data.error();
  base::Result<std::string> sig = fetchSmall(c, kSignatureName, kMaxSignature);
  if (!sig.ok()) return sig.error();
  if (Error e = Verify(Trust, *data, *sig)) return e;
  return Parse(*data);
}

// The name is checked again because m need not come from Parse. The directory is made private
// (0700) and the file written 0600.
base::Result<std::string> Source::Download(const Context& ctx, const update::Manifest& m, std::string_view name,
                                           const std::string& dir) const {
  const File* f = m.Find(name);
  if (!f) return base::Errorf("this release has no %s", name);
  if (!plainFileName(name)) return base::Errorf("%s names a path rather than a file: %q", kManifestName, name);
  if (Error e = base::MkdirAll(dir, 0700)) return e;
  std::string target = base::PathJoin(dir, name);

  base::HttpOptions opts;
  opts.timeout = timeout;
  opts.maxRedirects = maxRedirects;
  opts.userAgent = kSignedUserAgent;
  // One byte more than listed tells a longer file.
  opts.maxBody =
      static_cast<std::size_t>(std::min<std::int64_t>(f->Size, std::numeric_limits<std::ptrdiff_t>::max() - 1)) + 1;
  std::string url = URLOf(name);
  FileFetch got = downloadFile(ctx, opts, url, {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}, target, 0600);
  // Removes the partly written target before returning the error, which keeps the header's promise
  // of nothing left behind.
  auto fail = [&](Error e) -> base::Result<std::string> {
    ::unlink(target.c_str());
    return e;
  };
  switch (got.fetched.stage) {
    case Fetched::NoAnswer:
      return fail(base::Errorf("could not reach %s: %w", url, got.fetched.err));
    case Fetched::BadStatus:
      return fail(base::Errorf("%s answered %s", url, got.fetched.statusLine));
    case Fetched::Body:
      return fail(base::Errorf("downloading %s: %w", name, got.fetched.err));
    case Fetched::Ok:
      break;
  }
  // An error on closing the written file is a failure as well, since data may not have reached the
  // disk.
  if (got.closeErr) return fail(got.closeErr);
  // Sizes are compared before hashing; a short file fails here with both counts in the message.
  auto received = static_cast<std::int64_t>(got.fetched.bytes);
  if (received > f->Size) return fail(largerThanListed(name));
  if (received < f->Size)
    return fail(base::Errorf("%s arrived as %d bytes; the release says %d", name, received, f->Size));
  // CheckFile stats and hashes the file as written to disk, not the bytes as they passed.
  if (Error e = CheckFile(&m, name, target)) return fail(e);
  return target;
}

// Both texts are trimmed. The cases, in order: no offered version is "older", no installed one is
// "install", equal ones are "same" or, with force, "upgrade"; a newer offer is "upgrade";
// otherwise "older", or with force "upgrade" back. Example: installed 1.2, offered 1.1, no force
// gives "older" with the -force hint.
Decision Decide(std::string_view installedText, std::string_view offeredText, bool force) {
  std::string installed = base::Trim(installedText), offered = base::Trim(offeredText);
  if (offered.empty()) return {"older", "the release does not say what version it is"};
  if (installed.empty()) return {"install", ""};
  if (offered == installed) {
    if (force) return {"upgrade", "reinstalling " + offered};
    return {"same", offered + " is already installed"};
  }
  if (Newer(offered, installed)) return {"upgrade", installed + " → " + offered};
  if (force) return {"upgrade", "going back to " + offered + " from " + installed + ", because it was asked for"};
  return {"older", base::Sprintf("%s is older than the installed %s. A signed release from the past is still a signed "
                                 "release, and serving one is how a fixed problem gets put back. Pass -force if that "
                                 "is what you meant.",
                                 offered, installed)};
}

// f_bavail is the count of blocks free to unprivileged users, multiplied by the fragment size
// f_frsize to get bytes.
std::optional<std::int64_t> Free(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// Adds kSpaceMargin (4194304 bytes) to need: for need 10 MB and free 13 MB, raised is 14 MB and
// the error says 13 MB free, about 14 MB needed.
Error CheckSpace(const std::string& path, std::int64_t free, std::int64_t need) {
  std::int64_t raised = need + kSpaceMargin;
  if (free >= raised) return Error();
  return base::Errorf(
      "%s has %s free and this needs about %s. Delete what is not in use there — an upgrade keeps nothing of the "
      "previous version, so any *.old files beside the binaries are yours to remove — and run this again",
      path, MB(free), MB(raised));
}

// Integer division truncates: 1572864 bytes gives "1 MB", and anything under 1048576 is in KB, so
// 1023 bytes gives "0 KB".
std::string MB(std::int64_t bytes) {
  if (bytes >= 1048576) return base::Sprintf("%d MB", bytes / 1048576);
  return base::Sprintf("%d KB", bytes / 1024);
}

}  // namespace dorv::update
