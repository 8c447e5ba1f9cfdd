/*
 * Converts system-clock time points to and from RFC 3339 text with up to nine fraction digits,
 * built around the whole-second FormatRFC3339 and ParseRFC3339.
 */
#include "base/jsontime.h"

#include <cstdio>
#include <ctime>

#include "base/timefmt.h"

namespace dorv::base {

std::string FormatRFC3339Nano(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero: ns = -1 gives secs 0 and frac -1, corrected here to secs -1
  // and frac 999999999.
  if (frac < 0) frac += 1000000000, --secs;
  std::string whole = FormatRFC3339(static_cast<std::time_t>(secs));
  if (frac == 0) return whole;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", frac);
  std::string f = buf;
  while (f.back() == '0') f.pop_back();
  // FormatRFC3339 gives "YYYY-MM-DDTHH:MM:SS" followed by the zone.
  return whole.substr(0, 19) + f + whole.substr(19);
}

bool ParseRFC3339Nano(const std::string& s, TimePoint& out) {
  std::time_t secs;
  if (!ParseRFC3339(s, secs)) return false;
  long long frac = 0;
  if (s.size() > 20 && s[19] == '.') {
    int digits = 0;
    for (size_t i = 20; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    // Scales the digits read to nanoseconds: ".5" reads 5 as one digit and becomes 500000000;
    // digits past the ninth are read but dropped.
    for (; digits < 9; ++digits) frac *= 10;
  }
  out = TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
  return true;
}

}  // namespace dorv::base
