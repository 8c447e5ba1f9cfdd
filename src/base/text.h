// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv::base {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);
// Equal when ASCII letters are folded to one case (header names, protocol words).
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view part);
// Splits at every occurrence of sep (like Go's strings.Split): "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Entries trimmed, blanks dropped, first occurrence kept.
std::vector<std::string> Dedupe(const std::vector<std::string>& in);
// Joins two path pieces with one "/".
std::string PathJoin(std::string_view a, std::string_view b);
// Decodes the UTF-8 sequence at s[i] into r; returns its length, or 0 when the byte
// there starts no valid sequence (overlong forms and surrogates are invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);
bool ValidUTF8(std::string_view s);
// Each byte that starts no valid sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);
// Parses a decimal integer that must fill the whole text (optional sign); false on
// any other text or overflow.
bool ParseInt(std::string_view s, long long& out);

// A text enumeration: a value with a few known texts (a mode, a log level, a firewall
// stack), kept as its text so that a value outside the known list is carried through
// unchanged. Each kind is its own type (Self), so one kind cannot be passed for
// another; it compares with texts, prints through str(), and JSON writes it as a
// string.
template <class Self>
struct TextEnum {
  std::string value;
  TextEnum() = default;
  TextEnum(const char* v) : value(v) {}             // NOLINT: texts convert freely
  TextEnum(std::string v) : value(std::move(v)) {}  // NOLINT
  TextEnum(std::string_view v) : value(v) {}        // NOLINT
  bool operator==(const TextEnum& o) const { return value == o.value; }
  bool operator==(std::string_view s) const { return value == s; }
  bool operator==(const char* s) const { return value == s; }
  bool operator==(const std::string& s) const { return value == s; }
  bool empty() const { return value.empty(); }
  const std::string& str() const { return value; }
};

}  // namespace dorv::base
