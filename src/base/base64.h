// Base64 in the standard and URL-safe alphabets, with and without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorv::base {

enum class B64 { Std, RawStd, URL, RawURL };  // Raw*: no "=" padding

std::string Base64Encode(std::string_view data, B64 kind = B64::Std);
// Strict decode in one variant; nullopt on any character outside the alphabet,
// wrong padding or a bad length.
std::optional<std::string> Base64Decode(std::string_view text, B64 kind = B64::Std);
// The same, except that the unused bits of the last character may be set ("YR=="
// reads as "a"), as most decoders allow. For text written elsewhere (share links,
// subscriptions); what we wrote ourselves is read strictly.
std::optional<std::string> Base64DecodeLenient(std::string_view text, B64 kind = B64::Std);

}  // namespace dorv::base
