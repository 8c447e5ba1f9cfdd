/*
 * Talks to a GitHub-style releases API. ReleasePage::Latest fetches the latest-release record for
 * an owner/name repository, maps each failure to a tagged error, and picks the bundle and checksum
 * assets by name into a Release. ReleasePage::Fetch downloads the checksum list, finds the
 * bundle's expected hash, downloads the bundle into dir, and deletes it unless every step succeeds
 * and the hash matches. Newer compares dotted versions, and sumFor looks up a file name in a
 * checksum list.
 */
#include "update/release.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "fault/step.h"
#include "update/fetch.h"

namespace dorv::update {
namespace {

using base::Error;
using fault::TagArgs;
using fault::Tagf;

constexpr const char* kDefaultAPIBase = "https://api.github.com";

// The parts of the latest-release record that are read.
struct PageAsset {
  std::string name;
  std::string url;
  std::int64_t size = 0;
  // The table is built once, on first use.
  static const base::JsonTable<PageAsset>& Table() {
    static const auto t = base::JsonTable<PageAsset>("asset")
                              .Add("name", &PageAsset::name)
                              .Add("browser_download_url", &PageAsset::url)
                              .Add("size", &PageAsset::size);
    return t;
  }
};

struct PageRelease {
  std::string tag;
  std::string name;
  std::string body;
  std::string htmlURL;
  bool draft = false;
  bool prerelease = false;
  std::string published;
  base::List<PageAsset> assets;
  static const base::JsonTable<PageRelease>& Table() {
    static const auto t = base::JsonTable<PageRelease>("release")
                              .Add("tag_name", &PageRelease::tag)
                              .Add("name", &PageRelease::name)
                              .Add("body", &PageRelease::body)
                              .Add("html_url", &PageRelease::htmlURL)
                              .Add("draft", &PageRelease::draft)
                              .Add("prerelease", &PageRelease::prerelease)
                              .Add("published_at", &PageRelease::published)
                              .Add("assets", &PageRelease::assets);
    return t;
  }
};

Error unreachable(const Error& err) {
  return Tagf("update.unreachable", TagArgs{err.Message()}, "could not reach the release page: %w", err);
}

// Major, minor and patch of a version text, or false when it does not parse.
bool parseVersion(std::string_view v, long long out[3]) {
  std::string_view s = base::TrimView(v);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = base::TrimView(s);
  if (s.empty() || s == "dev") return false;
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<std::string> parts = base::Split(s, ".");
  if (parts.empty() || parts.size() > 3) return false;
  out[0] = out[1] = out[2] = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!base::ParseInt(p, out[i])) return false;
  }
  return true;
}

// Shortens hashes for the mismatch message.
std::string first12(const std::string& s) {
  return s.size() > 12 ? s.substr(0, 12) : s;
}

}  // namespace

const base::JsonTable<Release>& Release::Table() {
  static const auto t = base::JsonTable<Release>("Release")
                            .Add("version", &Release::Version)
                            .Add("tag", &Release::Tag)
                            .Add("notes", &Release::Notes, base::Omit::Empty)
                            .Add("url", &Release::URL, base::Omit::Empty)
                            .Add("published", &Release::Published, base::Omit::Empty)
                            .Add("asset", &Release::Asset, base::Omit::Empty)
                            .Add("asset_name", &Release::AssetName, base::Omit::Empty)
                            .Add("checksums", &Release::Checksums, base::Omit::Empty)
                            .Add("size", &Release::Size, base::Omit::Empty);
  return t;
}

const std::string& ReleaseAPIBase() {
  // Computed once per process, with trailing slashes removed. An unset or empty variable falls
  // back to kDefaultAPIBase.
  static const std::string base = [] {
    const char* env = std::getenv("DORV_UPDATE_API");
    std::string b = env ? env : "";
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b.empty() ? std::string(kDefaultAPIBase) : b;
  }();
  return base;
}

ReleasePage::ReleasePage(std::string apiBase) : base_(std::move(apiBase)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

base::Result<Release> ReleasePage::Latest(const Context& ctx, std::string_view repoText) const {
  // The repository text is trimmed and has its outer slashes stripped, then must hold exactly one
  // '/'. For example, " /owner/name/ " gives "owner/name", while "name" and "a/b/c" are refused.
  std::string_view repo = base::TrimView(repoText);
  while (!repo.empty() && repo.front() == '/') repo.remove_prefix(1);
  while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
  if (repo.empty() || std::count(repo.begin(), repo.end(), '/') != 1)
    return Tagf("update.bad_source", TagArgs{repo}, "update source %q is not an owner/name repository", repo);

  base::HttpOptions opts;
  opts.timeout = pageTimeout;
  opts.userAgent = kPageUserAgent;
  opts.maxBody = kMaxReleaseRecord;
  std::string body;
  Fetched f = fetchBody(ctx, opts, base_ + "/repos/" + std::string(repo) + "/releases/latest",
                        {{"Accept", "application/vnd.github+json"}}, [&](std::string_view chunk) {
                          body.append(chunk);
                          return Error();
                        });
  // Each failure stage becomes its own tag. Status 403 is read as rate limiting, and 404 as no
  // releases or the wrong repository.
  switch (f.stage) {
    case Fetched::NoAnswer:
      return unreachable(f.err);
    case Fetched::Body:
      return Tagf("update.unreadable", TagArgs{f.err.Message()}, "the release page sent something unreadable: %w",
                  f.err);
    case Fetched::BadStatus:
      if (f.status == 403)
        return Tagf("update.rate_limited", TagArgs{},
                    "the release page refused the request (rate limited); try again later");
      if (f.status == 404)
        return Tagf("update.no_releases", TagArgs{repo},
                    "%s has no releases, or is not the right repository; check the update source in Settings", repo);
      return Tagf("update.http", TagArgs{f.statusLine}, "the release page answered %s", f.statusLine);
    case Fetched::Ok:
      break;
  }

  PageRelease page;
  Error err;
  // JSON syntax errors and decode errors share the unreadable tag.
  base::Result<base::Json> doc = base::ParseJSON(body);
  if (!doc.ok())
    err = doc.error();
  else
    err = PageRelease::Table().Decode(*doc, page, base::DecodeMode::Lenient);
  if (err)
    return Tagf("update.unreadable", TagArgs{err.Message()}, "the release page sent something unreadable: %w", err);
  if (page.draft) return Tagf("update.draft", TagArgs{}, "the newest release is still a draft");

  Release rel;
  rel.Tag = page.tag;
  // Version drops one leading "v", so "v1.4.0" gives "1.4.0".
  rel.Version = base::HasPrefix(page.tag, "v") ? page.tag.substr(1) : page.tag;
  rel.Notes = page.body;
  rel.URL = page.htmlURL;
  rel.Published = page.published;
  // If asset names repeat, the last match wins.
  for (const PageAsset& a : page.assets) {
    if (a.name == kBundleName) {
      rel.Asset = a.url;
      rel.AssetName = a.name;
      rel.Size = a.size;
    } else if (a.name == kChecksumName) {
      rel.Checksums = a.url;
    }
  }
  return rel;
}

base::Result<std::string> ReleasePage::Fetch(const Context& ctx, const Release& rel, const std::string& dir) const {
  // Both assets must be present before anything is downloaded.
  if (rel.Asset.empty()) return Tagf("update.no_bundle", TagArgs{kArch}, "this release has no bundle for %s", kArch);
  if (rel.Checksums.empty())
    return Tagf("update.no_checksums", TagArgs{kChecksumName},
                "this release has no %s file, so the download cannot be verified and will not be installed",
                kChecksumName);

  base::HttpOptions page;
  page.timeout = pageTimeout;
  page.userAgent = kPageUserAgent;
  page.maxBody = kMaxChecksumList;
  std::string list;
  Fetched f = fetchBody(ctx, page, rel.Checksums, {}, [&](std::string_view chunk) {
    list.append(chunk);
    return Error();
  });
  Error listErr;
  // A BadStatus outcome carries no err, so the message is built from the status line.
  if (f.stage == Fetched::BadStatus)
    listErr = base::Errorf("answered %s", f.statusLine);
  else if (f.stage != Fetched::Ok)
    listErr = f.err;
  if (listErr)
    return Tagf("update.download_failed", TagArgs{kChecksumName, listErr.Message()}, "could not fetch %s: %w",
                kChecksumName, listErr);

  // An empty result means the list does not name the bundle.
  std::string want = sumFor(list, rel.AssetName);
  if (want.empty())
    return Tagf("update.not_listed", TagArgs{rel.AssetName, kChecksumName}, "%s does not mention %s", kChecksumName,
                rel.AssetName);

  // AssetName comes from the remote record. Holding it to a plain file name makes the joined path
  // a file directly inside dir.
  if (!plainFileName(rel.AssetName))
    return base::Errorf("the bundle's name %q is not a plain file name", rel.AssetName);
  if (Error e = base::MkdirAll(dir, 0700)) return e;
  std::string target = base::PathJoin(dir, rel.AssetName);

  base::HttpOptions dl;
  dl.timeout = downloadTimeout;
  dl.userAgent = kPageUserAgent;
  dl.maxBody = maxBundle;  // a longer body is cut here and then fails the comparison
  // Mode 0666 is passed to open, so the process umask still applies.
  FileFetch got = downloadFile(ctx, dl, rel.Asset, {}, target, 0666);
  Error err;
  switch (got.fetched.stage) {
    case Fetched::NoAnswer:
      err = base::Errorf("download failed: %w", got.fetched.err);
      break;
    case Fetched::BadStatus:
      err = base::Errorf("download answered %s", got.fetched.statusLine);
      break;
    case Fetched::Body:
      err = base::Errorf("download interrupted: %w", got.fetched.err);
      break;
    case Fetched::Ok:
      // Even a complete transfer fails if closing the file failed.
      err = got.closeErr;
      break;
  }
  // The file is removed on every failure, so it remains only when its path is returned.
  if (err) {
    ::unlink(target.c_str());
    return err;
  }
  // downloadFile writes lowercase hex, so the expected value is lowercased before the full strings
  // are compared.
  if (base::ToLower(want) != got.sha256) {
    ::unlink(target.c_str());
    return Tagf("update.checksum_mismatch", TagArgs{rel.AssetName},
                "the download does not match the checksum in %s (expected %s, got %s); it was deleted rather than "
                "installed",
                kChecksumName, first12(want), first12(got.sha256));
  }
  return target;
}

// Returns true only when both versions parse and a is strictly greater, comparing major, then
// minor, then patch. For example, "v1.10.0" against "1.9.9" is true, "1.2" against "1.2.0" is
// false, and "dev" against anything is false.
bool Newer(std::string_view a, std::string_view b) {
  long long va[3], vb[3];
  if (!parseVersion(a, va) || !parseVersion(b, vb)) return false;
  for (int i = 0; i < 3; ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i];
  }
  return false;
}

// Each line is split on whitespace and lines with fewer than two fields are skipped. The last
// field loses a leading '*' and any directory part, and the first field is returned on a match.
// For example, "abc123 *dist/b.tgz" matches "b.tgz" and gives "abc123"; the first matching line
// wins.
std::string sumFor(std::string_view list, std::string_view name) {
  for (const std::string& line : base::Split(list, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::string_view last = fields.back();
    if (!last.empty() && last.front() == '*') last.remove_prefix(1);
    auto slash = last.rfind('/');
    if (slash != std::string_view::npos) last.remove_prefix(slash + 1);
    if (last == name) return fields.front();
  }
  return "";
}

}  // namespace dorv::update
