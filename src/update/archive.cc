/*
 * Checks a gzip-compressed tar archive by walking its headers without writing anything. Each
 * 512-byte header has its checksum verified and its size parsed. GNU long-name headers ('L', 'K')
 * and pax 'x' headers are read and override the name or link of the next member only, while 'g'
 * headers are read and discarded. Each member's path is split into components and refused if it is
 * absolute, holds "..", or passes through a symlink recorded earlier in the archive. File sizes
 * are summed against kMaxUnpacked, and member bodies are skipped in 512-byte-padded steps. An
 * all-zero header block ends the walk with success.
 */
#include "update/archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::update {
namespace {

using base::Error;

// Tar headers and member bodies both come in units of this size.
constexpr size_t kBlock = 512;
// Upper bound on a long-name or extended-header body, because that body is read whole into memory.
constexpr std::int64_t kMaxMeta = 64 * 1024;  // long names and extended headers

// Owns the gzFile handle so that every return from CheckArchive closes it.
struct GzFile {
  gzFile f = nullptr;
  ~GzFile() {
    if (f) gzclose(f);
  }
};

Error unreadable(std::string_view why) {
  return base::Errorf("the bundle is not a readable tar.gz archive: %s", why);
}

// Reads exactly n bytes; false at the end or on a damaged stream.
bool readFull(gzFile f, char* buf, size_t n) {
  // gzread returns 0 at the end and a negative value on error. Both end the read as false, so a
  // cut-off archive is reported rather than half read.
  while (n > 0) {
    int got = gzread(f, buf, static_cast<unsigned>(n));
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool skip(gzFile f, std::int64_t n) {
  // The stream is read and discarded in chunks of at most 4096 bytes.
  char buf[kBlock * 8];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<std::int64_t>(n, sizeof buf));
    if (!readFull(f, buf, step)) return false;
    n -= static_cast<std::int64_t>(step);
  }
  return true;
}

std::int64_t padded(std::int64_t size) {
  // Rounds up to a multiple of 512. For example, 0 stays 0, 1 becomes 512, 512 stays 512 and 1000
  // becomes 1024.
  return (size + static_cast<std::int64_t>(kBlock) - 1) / kBlock * kBlock;
}

// A numeric header field: octal text, or base-256 when the high bit is set.
bool number(const char* p, size_t n, std::int64_t& out) {
  out = 0;
  // In base-256 form the first byte must be exactly 0x80, and the remaining n-1 bytes are read
  // big-endian. The check before each shift keeps the result within INT64_MAX.
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    if (static_cast<unsigned char>(p[0]) != 0x80) return false;  // negative or oversized
    for (size_t i = 1; i < n; ++i) {
      if (out > (INT64_MAX >> 8)) return false;
      out = (out << 8) | static_cast<unsigned char>(p[i]);
    }
    return true;
  }
  // For octal, leading spaces are skipped and at least one digit is required, after which only
  // spaces or NULs may follow. For example, "0000644 " gives 420, while an all-space field fails.
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (out > (INT64_MAX >> 3)) return false;
    out = out * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return any;
}

std::string field(const char* p, size_t n) {
  // The field ends at the first NUL, or keeps all n bytes when none is present.
  return std::string(p, strnlen(p, n));
}

bool checksumOK(const char* h) {
  std::int64_t want = 0;
  if (!number(h + 148, 8, want)) return false;
  std::int64_t sum = 0;
  // The eight checksum bytes (148 to 155) count as spaces in the sum, and every byte is added
  // unsigned.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == want;
}

// The components of a member name: "./" and "." dropped; false for an absolute name,
// an empty one, or one holding "..".
bool memberPath(std::string_view name, std::vector<std::string>& out) {
  // Empty components and "." are skipped, so "./a//b" gives {a, b}. A lone "." leaves no parts and
  // is refused.
  out.clear();
  if (name.empty() || name.front() == '/') return false;
  for (const std::string& c : base::Split(name, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") return false;
    out.push_back(c);
  }
  return !out.empty();
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  // Joins the first n components with "/". For example, {a, b, c} with n = 2 gives "a/b".
  for (size_t i = 0; i < n && i < parts.size(); ++i) s += (i ? "/" : "") + parts[i];
  return s;
}

// A symbolic link's target stays inside when it is relative, its ".." come first
// (they climb from the link's own, real directory) and do not climb above the top.
bool linkInside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth counts the archive directories above the link; link "a/b/l" gives 2, so "../../x" passes
  // and "../../../x" fails. A ".." after a normal component is refused outright, which rejects
  // "x/../y" too.
  int depth = static_cast<int>(link.size()) - 1;  // directories above the link
  bool climbing = true;
  for (const std::string& c : base::Split(target, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!climbing || --depth < 0) return false;
      continue;
    }
    climbing = false;
  }
  return true;
}

// Values of an extended header ("LEN key=value\n" records).
void paxRecords(std::string_view data, std::string& path, std::string& linkpath) {
  // Each record starts with a decimal length that covers the whole record. For example, "16
  // path=foo/bar\n" is 2 digits plus a space plus 12 characters plus a newline. A malformed length
  // stops parsing quietly, keeping the values found so far.
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    long long len = 0;
    if (!base::ParseInt(data.substr(0, sp), len) || len <= static_cast<long long>(sp) ||
        static_cast<size_t>(len) > data.size())
      return;
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(len) - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      // Only path and linkpath are kept, and a later record overwrites an earlier one.
      if (key == "path") path = std::string(value);
      if (key == "linkpath") linkpath = std::string(value);
    }
    data.remove_prefix(static_cast<size_t>(len));
  }
}

}  // namespace

Error CheckArchive(const std::string& path) {
  GzFile gz;
  gz.f = gzopen(path.c_str(), "rb");
  if (!gz.f) return unreadable("it cannot be opened");
  // Gives zlib a 64 KiB buffer for reading the stream.
  gzbuffer(gz.f, 64 * 1024);

  // Holds symlinks as normalised component paths, so that "./a/l" and "a/l" match.
  std::set<std::string> links;  // symbolic links met so far
  std::string longName, longLink, paxPath, paxLink;
  std::int64_t total = 0;
  int members = 0;
  char h[kBlock];
  for (;;) {
    if (!readFull(gz.f, h, kBlock)) return unreadable("it ends inside a header");
    // A single zero block ends the check, and nothing after it is read.
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) return Error();  // end of archive
    if (!checksumOK(h)) return unreadable("a header is damaged");
    std::int64_t size = 0;
    if (!number(h + 124, 12, size)) return unreadable("a header is damaged");
    char type = h[156];

    // Headers that describe the next member.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // Oversized metadata is refused before allocating. The body is read whole, then its padding
      // is skipped.
      if (size > kMaxMeta) return unreadable("an extended header is too long");
      std::string data(static_cast<size_t>(size), '\0');
      if (!readFull(gz.f, data.data(), data.size()) || !skip(gz.f, padded(size) - size))
        return unreadable("it ends inside a member");
      if (type == 'L') longName = field(data.data(), data.size());
      if (type == 'K') longLink = field(data.data(), data.size());
      if (type == 'x') paxRecords(data, paxPath, paxLink);
      continue;
    }

    std::string name = field(h, 100);
    // A ustar header may split a long name, and its prefix field at 345 is put in front with a
    // "/".
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != '\0') name = field(h + 345, 155) + "/" + name;
    std::string link = field(h + 157, 100);
    // The GNU long name replaces the header name, and a pax path replaces both, in that order;
    // links follow the same rule. The clear below limits these overrides to this one member.
    if (!longName.empty()) name = longName;
    if (!paxPath.empty()) name = paxPath;
    if (!longLink.empty()) link = longLink;
    if (!paxLink.empty()) link = paxLink;
    longName.clear(), longLink.clear(), paxPath.clear(), paxLink.clear();

    // Only real members are counted, not metadata headers.
    if (++members > kMaxMembers) return base::Errorf("the bundle has more than %d members", kMaxMembers);
    std::vector<std::string> parts;
    if (!memberPath(name, parts))
      return base::Errorf("the bundle's member %q would be written outside the directory it is unpacked into", name);
    // Every prefix of the path, including the whole path, is checked. With a symlink "a/l", both
    // "a/l/x" and a second "a/l" are refused.
    for (size_t n = 1; n <= parts.size(); ++n)
      if (links.count(joined(parts, n)))
        return base::Errorf("the bundle's member %q would be written through the link %q", name, joined(parts, n));

    // '0', '\0' and '7' are files that count toward the total, '5' is a directory, '2' is a
    // symlink and '1' is a hard link.
    switch (type) {
      case '0':
      case '\0':
      case '7':
        total += size;
        // kMaxUnpacked >> 20 prints the limit in MB, which is 256.
        if (total > kMaxUnpacked) return base::Errorf("the bundle unpacks to more than %d MB", kMaxUnpacked >> 20);
        break;
      case '5':
        break;
      case '2':
        if (!linkInside(parts, link))
          return base::Errorf("the bundle's link %q points outside the directory it is unpacked into: %q", name, link);
        // The symlink is recorded only after its own path and target passed the checks, so later
        // members are tested against it.
        links.insert(joined(parts, parts.size()));
        break;
      case '1': {
        std::vector<std::string> target;
        if (!memberPath(link, target))
          return base::Errorf("the bundle's link %q points outside the directory it is unpacked into: %q", name, link);
        // Prefixes of the hard-link target are checked, but not the whole target. Target "a/l/f"
        // through symlink "a/l" is refused, while a hard link to "a/l" itself passes.
        for (size_t n = 1; n < target.size(); ++n)
          if (links.count(joined(target, n)))
            return base::Errorf("the bundle's link %q points outside the directory it is unpacked into: %q", name,
                                link);
        break;
      }
      default:
        return base::Errorf("the bundle's member %q is neither a file, a directory nor a link", name);
    }
    // Any member with a non-zero size has its padded body skipped, whatever its type.
    if (size > 0 && !skip(gz.f, padded(size))) return unreadable("it ends inside a member");
  }
}

}  // namespace dorv::update
