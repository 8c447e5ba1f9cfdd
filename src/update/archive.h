// A look into a release bundle (a gzip-compressed tar archive) before it is unpacked:
// every member must land inside the directory it is unpacked into.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dorv::update {

inline constexpr std::int64_t kMaxUnpacked = 256LL << 20;  // bytes of all files together
inline constexpr int kMaxMembers = 10000;

// Reads the archive's headers and refuses: names that are absolute or hold "..";
// names that lead through, or onto, a symbolic link of the archive (tar would write
// wherever it points); symbolic links whose target leaves the directory; hard links
// to such names; members other than files, directories and links; and archives that
// unpack to more than kMaxUnpacked bytes or kMaxMembers members.
base::Error CheckArchive(const std::string& path);

}  // namespace dorv::update
