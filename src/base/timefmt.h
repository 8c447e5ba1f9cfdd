// RFC 3339 times with seconds and the local offset.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace dorv::base {

// "2026-12-15T01:57:19+01:00" (or "Z" when the local zone is UTC).
std::string FormatRFC3339(std::time_t t);
inline std::string NowRFC3339() {
  return FormatRFC3339(std::time(nullptr));
}
// Parses the RFC 3339 form (fractional seconds allowed); false on any other text.
bool ParseRFC3339(const std::string& s, std::time_t& out);

}  // namespace dorv::base
