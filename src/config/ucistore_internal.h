// Pieces of the UCI store, named here for their own tests. Not part of the module's
// interface: code outside src/config and its tests does not include this header.
#pragma once

#include <string_view>

namespace dorv::config::internal {

// UCI value readers: the default for text they cannot read.
bool toBool(std::string_view text, bool def);
int toInt(std::string_view text, int def);

}  // namespace dorv::config::internal
