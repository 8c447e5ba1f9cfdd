// Printf-style formatting with the verbs the system's messages use:
// %s %q %d %v %w %x %f, flags "-", "+", "0", widths and precisions, and %%.
// Width and string precision count characters (UTF-8 code points), not bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace dorv::base {

class Arg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*>;
  Arg(std::string_view s) : v_(s) {}                        // NOLINT
  Arg(const std::string& s) : v_(std::string_view(s)) {}    // NOLINT
  Arg(const char* s) : v_(std::string_view(s ? s : "")) {}  // NOLINT
  Arg(bool b) : v_(b) {}                                    // NOLINT
  Arg(double d) : v_(d) {}                                  // NOLINT
  Arg(float d) : v_(static_cast<double>(d)) {}              // NOLINT
  Arg(const Error& e) : v_(&e) {}                           // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::initializer_list<Arg>;

// Formats; the first error given to %w is reported through `wrapped` when not null.
std::string FormatArgs(std::string_view format, Args args, Error* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, {Arg(args)...});
}

// An error with the formatted message; an error given to %w becomes its cause.
Error ErrorfArgs(std::string_view format, Args args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, {Arg(args)...});
}

// A tagged error: code plus the formatted message; the arguments are kept as texts.
Error TagfArgs(std::string code, std::string_view format, Args args);
template <class... A>
Error Tagf(std::string code, std::string_view format, const A&... args) {
  return TagfArgs(std::move(code), format, {Arg(args)...});
}

// A text in double quotes with backslash escapes for control, non-printable and
// invalid bytes (the %q form).
std::string Quote(std::string_view s);

// The natural text form of one argument (the %v form).
std::string ToText(const Arg& a);

}  // namespace dorv::base
