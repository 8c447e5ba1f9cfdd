// libFuzzer target: any text through ParseMany and Parse. Beyond not crashing,
// every link line gives exactly one outcome and every error keeps its prefix.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "links/links.h"

namespace {

using namespace dorv;

bool wellFormed(const base::Error& e) {
  const std::string& m = e.Message();
  if (m == "empty link") return true;
  if (base::Is(e, links::ErrUnsupportedScheme())) return base::HasPrefix(m, "unsupported share link scheme: ");
  for (const char* p : {"vless: ", "vmess: ", "trojan: ", "ss: "})
    if (base::HasPrefix(m, p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto many = links::ParseMany(text);
  size_t lines = 0;
  links::ForEachLinkLine(text, [&](std::string_view) { ++lines; });
  if (many.profiles.size() + many.errors.size() != lines) __builtin_trap();
  for (const auto& e : many.errors)
    if (!wellFormed(e)) __builtin_trap();
  for (const auto& p : many.profiles)
    if (!p.ID.empty() || !p.Subscription.empty()) __builtin_trap();
  auto one = links::Parse(text);
  if (!one && !wellFormed(one.error())) __builtin_trap();
  return 0;
}
