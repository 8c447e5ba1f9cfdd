// How large a stored configuration may be, and the refusals when it is larger.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace dorv::config {

// The most a stored configuration (the JSON file, the UCI package) may take. A
// router with 128 MB cannot afford to read much more, and a document this size
// already holds tens of thousands of servers.
inline constexpr std::size_t kMaxConfigBytes = 8 << 20;

// A stored configuration over the limit, refused at load; `cause` is the read's error.
base::Error ConfigTooLarge(const std::string& path, std::size_t size, base::Error cause);
// A document whose stored form would pass the limit, refused at save.
base::Error ConfigWouldBeTooLarge(std::size_t size);

}  // namespace dorv::config
