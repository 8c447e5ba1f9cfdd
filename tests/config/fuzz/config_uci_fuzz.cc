// Any text reads without a crash, and a text that reads is a fixed point of the
// writer: what the writer makes of it reads back, and writes out the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/uci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = dorv::config::Parse("dorv", text);
  if (!p) return 0;
  std::string once = p->String();
  auto again = dorv::config::Parse("dorv", once);
  if (!again || again->String() != once) std::abort();
  for (const auto& s : p->Sections) (void)s.Get("name");
  return 0;
}
