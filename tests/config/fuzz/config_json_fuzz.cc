// libFuzzer target: any text through the two JSON decoders of the configuration:
// the lenient one the file store loads with (onto the defaults, unknown keys
// ignored) and the strict one that names each problem. Beyond not crashing: strict
// accepts no more than lenient, its problems carry a usable location (an unknown
// key may be "", so its path can be empty), and what the store writes of a loaded
// document reads back strictly to the same file. The file store's quick reader
// accepts no more than the lenient decoder and reads the same document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "config/fileread.h"
#include "config/filestore.h"

using namespace dorv;

namespace {

config::Data onDefaults() {
  config::Data d;
  d.Settings = config::DefaultSettings();
  return d;
}

bool located(const base::Error& e, size_t size) {
  auto* d = base::As<base::JSONDecodeError>(e);
  if (!d) return true;
  switch (d->kind) {
    case base::JSONDecodeError::Syntax:
      return d->offset >= 0 && static_cast<size_t>(d->offset) <= size;
    case base::JSONDecodeError::Type:
      return !d->expected.empty() && !d->found.empty();
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Data lenient = onDefaults();
  base::Error le = base::FromJSON(text, lenient, base::DecodeMode::Lenient);
  config::Data strict = onDefaults();
  base::Error se = base::FromJSON(text, strict, base::DecodeMode::Strict);
  if (se && (se.Message().empty() || !located(se, size))) __builtin_trap();
  if (!se && le) __builtin_trap();
  // The store's quick reader reads a text the same way or leaves it to the decoder.
  config::Data quick = onDefaults();
  bool read = config::ReadDocument(text, quick);
  if (read && le) __builtin_trap();
  if (le) return 0;
  if (read && !(quick.Warnings == lenient.Warnings)) __builtin_trap();

  lenient.Warnings.SetNull();
  lenient.Normalize();
  std::string once = config::EncodeFile(lenient);
  if (read) {
    quick.Normalize();
    if (config::EncodeFile(quick) != once) __builtin_trap();
  }
  config::Data back = onDefaults();
  if (base::FromJSON(once, back, base::DecodeMode::Strict)) __builtin_trap();
  back.Normalize();
  if (config::EncodeFile(back) != once) __builtin_trap();
  return 0;
}
