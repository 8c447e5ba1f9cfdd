/*
 * Formats and parses RFC 3339 times in whole seconds. Output uses the C library's local zone;
 * input is read as UTC through timegm and then shifted by the parsed offset.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace dorv::base {

std::string FormatRFC3339(std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is seconds east of UTC, and seconds beyond whole minutes are dropped. Example: -5400
  // gives -01:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

bool ParseRFC3339(const std::string& s, std::time_t& out) {
  int Y, M, D, h, m, sec;
  int n = 0;
  // %n must reach 19, the length of the fixed date-and-time part, so fields with fewer digits
  // fail.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19) return false;
  size_t i = 19;
  // Fractional seconds must have at least one digit and are then dropped.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b) return false;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om, k = 0;
    // The offset must be exactly +HH:MM or -HH:MM.
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &k) != 2 || k != 5) return false;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  struct tm tm = {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // The fields are read as UTC and the offset is subtracted, so T01:00:00+01:00 gives the instant
  // of 00:00 UTC. A second of 60 passes the check and timegm carries it into the next minute.
  out = timegm(&tm) - off;
  return true;
}

}  // namespace dorv::base
