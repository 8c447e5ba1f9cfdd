// The public release page: the latest release of a repository as the REST API of
// the hosting site reports it, version comparison, and the bundle download that is
// only handed on when it matches the release's checksum list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "update/context.h"

namespace dorv::update {

inline constexpr const char* kArch = "armv7";
inline constexpr const char* kBundleName = "dorv-armv7.tar.gz";
inline constexpr const char* kChecksumName = "sha256sums";
inline constexpr const char* kPageUserAgent = "dorv-updater";
inline constexpr std::chrono::milliseconds kPageTimeout{20000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{600000};
inline constexpr std::size_t kMaxReleaseRecord = 4 << 20;
inline constexpr std::size_t kMaxChecksumList = 1 << 20;
inline constexpr std::size_t kMaxBundle = 64 << 20;

struct Release {
  std::string Version;
  std::string Tag;
  std::string Notes;
  std::string URL;
  std::string Published;
  std::string Asset;
  std::string AssetName;
  std::string Checksums;
  std::int64_t Size = 0;

  // Both the bundle and the checksum list are there.
  bool Installable() const { return !Asset.empty() && !Checksums.empty(); }
  static const base::JsonTable<Release>& Table();
};

// The release API's base address: DORV_UPDATE_API without trailing "/", read once;
// the hosting site's API when it is unset or empty.
const std::string& ReleaseAPIBase();

// Reads release records and downloads bundles from one API base.
class ReleasePage {
 public:
  explicit ReleasePage(std::string apiBase = ReleaseAPIBase());
  // The repository's latest release ("owner/name").
  base::Result<Release> Latest(const Context& ctx, std::string_view repo) const;
  // Downloads the release's bundle into dir and checks it against the checksum list;
  // the file's path, or an error with nothing left behind.
  base::Result<std::string> Fetch(const Context& ctx, const Release& rel, const std::string& dir) const;

  // Limits, for tests that do not want to wait for the real ones.
  std::chrono::milliseconds pageTimeout = kPageTimeout;
  std::chrono::milliseconds downloadTimeout = kDownloadTimeout;
  std::size_t maxBundle = kMaxBundle;

 private:
  std::string base_;
};

// True when both versions parse and a is the higher one.
bool Newer(std::string_view a, std::string_view b);

// The sum a checksum list gives for name, or "".
std::string sumFor(std::string_view list, std::string_view name);

}  // namespace dorv::update
