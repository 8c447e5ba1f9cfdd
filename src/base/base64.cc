/*
 * Encodes and decodes Base64 in the four variants named by B64: alphabet picks the standard or
 * URL-safe characters, and padded says whether "=" is written and required. Encoding turns each
 * three bytes into four characters, then handles a one- or two-byte tail. Both decoders share
 * decode, which checks the length and padding and maps characters through a table. The two differ
 * only in whether the unused bits of the last character must be zero.
 */
#include "base/base64.h"

namespace dorv::base {
namespace {
const char* alphabet(B64 k) {
  return (k == B64::URL || k == B64::RawURL) ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool padded(B64 k) {
  return k == B64::Std || k == B64::URL;
}
}  // namespace

std::string Base64Encode(std::string_view data, B64 kind) {
  const char* a = alphabet(kind);
  std::string out;
  // This is the padded size; unpadded output is never longer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  // For example, "ab" leaves rest 2, which gives "YWI", plus one "=" when padded.
  size_t rest = data.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += a[v >> 18], out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (padded(kind)) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

namespace {

std::optional<std::string> decode(std::string_view text, B64 kind, bool strictBits) {
  int map[256];
  for (int& m : map) m = -1;
  const char* a = alphabet(kind);
  // Characters outside the chosen alphabet keep -1, which rejects them below.
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(a[k])] = k;
  size_t n = text.size();
  if (padded(kind)) {
    // A padded text must be a multiple of 4 long, and at most two trailing "=" are removed.
    if (n % 4) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && n > 0 && text[n - 1] == '=') --n, ++pad;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  // A single leftover character holds 6 bits, too few for a byte; for example, unpadded "QQQQQ" is
  // rejected.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = map[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is emitted each time 8 bits are collected. Older bits shift off the top of acc, and
    // only the low bits + 8 are ever read.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, as a strict decoder requires.
  if (strictBits && bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  // The number of "=" removed must be exactly what n needs: n = 2 requires "==" and n = 3 requires
  // "=".
  if (padded(kind) && n != text.size() && (text.size() - n) != (4 - n % 4) % 4) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text, B64 kind) {
  return decode(text, kind, true);
}

std::optional<std::string> Base64DecodeLenient(std::string_view text, B64 kind) {
  return decode(text, kind, false);
}

}  // namespace dorv::base
