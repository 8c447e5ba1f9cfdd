/*
 * Writes each log line to standard error as the current RFC 3339 time, the five-character level
 * and the message, in one fwrite call.
 */
#include "base/logger.h"

#include <cstdio>

#include "base/timefmt.h"

namespace dorv::base {

static void line(const char* level, const std::string& msg) {
  std::string s = NowRFC3339() + " " + level + " " + msg + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

void StderrLogger::Info(const std::string& msg) { line("info ", msg); }
void StderrLogger::Warn(const std::string& msg) { line("warn ", msg); }

}  // namespace dorv::base
