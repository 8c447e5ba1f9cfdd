// The signed release source: a manifest of files with sizes and SHA-256 sums, an
// Ed25519 signature over it by the key the build trusts, and the files themselves.
// Also the decisions taken before an installation: whether to install the offered
// version at all, and whether there is room for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "update/context.h"

namespace dorv::update {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kSignatureName = "manifest.sig";
inline constexpr std::size_t kMaxManifest = 262144;  // bytes; the manifest is shorter
inline constexpr std::size_t kMaxSignature = 4096;
inline constexpr std::chrono::milliseconds kManifestTimeout{20000};
inline constexpr std::chrono::milliseconds kSignedTimeout{900000};
inline constexpr int kSignedMaxRedirects = 2;
inline constexpr std::int64_t kSpaceMargin = 4194304;

struct File {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  static const base::JsonTable<File>& Table();
};

struct Manifest {
  std::string Version;
  std::string Created;
  base::List<File> Files;
  static const base::JsonTable<Manifest>& Table();
  // The file of that name, or nullptr.
  const File* Find(std::string_view name) const;
};

// The build's trusted key (32 bytes), or why there is none.
base::Result<std::string> Trusted();
// The key that `text` (standard base64) holds; Trusted on a given text.
base::Result<std::string> TrustedFrom(std::string_view text);
base::Result<std::string> ParsePublic(std::string_view text);

// Checks sig (the base64 text of "manifest.sig") over msg with key. The not-signed
// failure is NotSigned(): callers recognise it with base::Is.
base::Error Verify(std::string_view key, std::string_view msg, std::string_view sig);
const base::Error& NotSigned();

base::Result<Manifest> Parse(std::string_view data);
// The manifest may be null.
base::Error CheckFile(const Manifest* m, std::string_view name, const std::string& path);
base::Result<std::string> SumFile(const std::string& path);

class Source {
 public:
  std::string Base;
  std::string Trust;  // the public key's 32 bytes
  // Limits of the default client; tests shorten them.
  std::chrono::milliseconds timeout = kSignedTimeout;
  int maxRedirects = kSignedMaxRedirects;

  // The manifest, verified against Trust.
  base::Result<update::Manifest> Manifest(const Context& ctx) const;
  // Downloads the listed file into dir and checks it; its path, or an error with
  // nothing left behind.
  base::Result<std::string> Download(const Context& ctx, const update::Manifest& m, std::string_view name,
                                     const std::string& dir) const;
  // The address of a file under Base.
  std::string URLOf(std::string_view name) const;

 private:
  base::Result<std::string> fetchSmall(const Context& ctx, std::string_view name, std::size_t limit) const;
};

struct Decision {
  std::string Action;  // "install", "upgrade", "same", "older"
  std::string Reason;
};
Decision Decide(std::string_view installed, std::string_view offered, bool force);

// Bytes free for unprivileged use on the file system holding path; nullopt when that
// cannot be measured.
std::optional<std::int64_t> Free(const std::string& path);
base::Error CheckSpace(const std::string& path, std::int64_t free, std::int64_t need);
std::string MB(std::int64_t bytes);

}  // namespace dorv::update
