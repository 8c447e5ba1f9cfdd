// Points in time inside JSON records: RFC 3339 text with fractional seconds
// (trailing zeros dropped) and the local zone offset, "2026-12-15T02:04:20.5+01:00".
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"

namespace dorv::base {

using TimePoint = std::chrono::system_clock::time_point;

std::string FormatRFC3339Nano(TimePoint t);
// Accepts any RFC 3339 text, with or without fractional seconds.
bool ParseRFC3339Nano(const std::string& s, TimePoint& out);

namespace jsondetail {
template <>
struct Codec<TimePoint> {
  static const char* name() { return "time"; }
  static Json enc(const TimePoint& v) { return FormatRFC3339Nano(v); }
  static void write(JsonWriter& w, const TimePoint& v) { w.String(FormatRFC3339Nano(v)); }
  static bool empty(const TimePoint& v) { return v.time_since_epoch().count() == 0; }
  template <class J>
  static Error dec(const J& j, TimePoint& v, DecodeMode, const std::string& path) {
    if (j.is_null()) return Error();
    if (!j.is_string() || !ParseRFC3339Nano(j.template get<std::string>(), v)) return typeError(path, name(), j);
    return Error();
  }
};
}  // namespace jsondetail

}  // namespace dorv::base
