// Any text reads without a crash, and what the writer makes of it is a fixed point:
// writing what was read back from the writer's own text gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/uci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dorv::config::Package p = dorv::config::Parse("dorv", text);
  std::string once = p.String();
  std::string twice = dorv::config::Parse("dorv", once).String();
  if (once != twice) std::abort();
  for (const auto& s : p.Sections) (void)s.Get("name");
  return 0;
}
