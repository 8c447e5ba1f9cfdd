// libFuzzer target: any UCI text read as the "dorv" package and mapped to the
// configuration document, as the UCI store loads it. Beyond not crashing: every
// warning names something, and the package the store writes of that document
// carries nothing it would warn about and maps back to the same package.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/uci.h"
#include "config/ucistore.h"

using namespace dorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = config::Parse(config::kUCIPackage, text);
  if (!p) return 0;
  config::Data d = config::FromPackage(*p);
  for (const auto& w : d.Warnings)
    if (w.empty()) __builtin_trap();

  std::string once = config::ToPackage(d).String();
  auto again = config::Parse(config::kUCIPackage, once);
  if (!again) __builtin_trap();
  config::Data back = config::FromPackage(*again);
  if (!back.Warnings.empty()) __builtin_trap();
  if (config::ToPackage(back).String() != once) __builtin_trap();
  return 0;
}
