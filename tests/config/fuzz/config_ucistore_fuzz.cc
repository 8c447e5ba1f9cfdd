// libFuzzer target: any UCI text read as the "dorv" package and mapped to the
// configuration document, as the UCI store loads it. Beyond not crashing: every
// warning names something, and the package the store makes of that document,
// where it reads back, maps to the same package again.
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
  // Records from anonymous sections carry made-up names that the driver writes as
  // anonymous sections again; the text alone need not read back.
  auto again = config::Parse(config::kUCIPackage, once);
  if (!again) return 0;
  config::Data back = config::FromPackage(*again);
  if (config::ToPackage(back).String() != once) __builtin_trap();
  return 0;
}
