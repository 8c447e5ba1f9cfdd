/*
 * Checks that the nanosecond RFC 3339 formatter and parser round-trip exactly and normalise
 * offsets to Z. TZ is forced to UTC for the test and restored afterwards.
 */
#include "base/jsontime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dorv::base {
namespace {

TEST(JsonTime, FractionalSecondsRoundTrip) {
  // UTC here so the texts are fixed; the offset form is FormatRFC3339's.
  const char* tz = std::getenv("TZ");
  // The old value is copied, because the pointer from getenv may not survive setenv.
  std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  struct Case {
    nanoseconds since;
    const char* text;
  } cases[] = {
      {seconds(1765764260), "2025-12-15T02:04:20Z"},
      {seconds(1765764260) + milliseconds(500), "2025-12-15T02:04:20.5Z"},
      {seconds(1765764260) + nanoseconds(123456789), "2025-12-15T02:04:20.123456789Z"},
      {seconds(1765764260) + microseconds(10), "2025-12-15T02:04:20.00001Z"},
  };
  for (const auto& c : cases) {
    // The cast narrows to TimePoint's tick, so each case must be representable exactly for the
    // equality below.
    TimePoint t{duration_cast<TimePoint::duration>(c.since)};
    // Trailing zeros of the fraction are dropped: 500 ms prints as .5 and 10 µs as .00001, with no
    // fraction at all for whole seconds.
    EXPECT_EQ(FormatRFC3339Nano(t), c.text);
    TimePoint back;
    ASSERT_TRUE(ParseRFC3339Nano(c.text, back)) << c.text;
    EXPECT_EQ(back, t) << c.text;
  }
  TimePoint shifted;
  ASSERT_TRUE(ParseRFC3339Nano("2025-12-15T03:04:20.25+01:00", shifted));
  // 03:04:20 at +01:00 is 02:04:20 UTC, and the fraction is kept.
  EXPECT_EQ(FormatRFC3339Nano(shifted), "2025-12-15T02:04:20.25Z");
  EXPECT_FALSE(ParseRFC3339Nano("2025-12-15 02:04:20", shifted));
  if (tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace dorv::base
