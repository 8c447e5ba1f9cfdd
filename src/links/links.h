// Share links: one-line server descriptions ("vless://", "vmess://", "trojan://",
// "ss://") turned into profiles. The parser assigns no id and no subscription and
// checks only what reading needs; Profile::Validate runs later.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "config/model.h"

namespace dorv::links {

using config::Profile;

// The error behind "unsupported share link scheme: ..."; recognise it with base::Is.
const base::Error& ErrUnsupportedScheme();

// One link to one profile.
base::Result<Profile> Parse(std::string_view link);

struct ParsedLinks {
  std::vector<Profile> profiles;    // in text order
  std::vector<base::Error> errors;  // one per line that did not parse, in text order
};

// Every line of a text: blank lines and lines starting with "#" or "//" are skipped.
ParsedLinks ParseMany(std::string_view text);

// The same walk, handing each outcome to the caller as it comes, so that a caller
// that keeps only a summary of the errors does not hold them all.
void ParseEach(std::string_view text, const std::function<void(base::Result<Profile>&&)>& each);
// The walk itself: every line that is to be parsed, trimmed.
void ForEachLinkLine(std::string_view text, const std::function<void(std::string_view)>& each);

}  // namespace dorv::links
