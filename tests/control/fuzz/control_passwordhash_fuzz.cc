// libFuzzer target: the portal password hash's stored form. Any text is read
// without a crash, and a password is accepted only by a text of the stored form;
// a stored form built from the input's salt accepts its own password and no other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"
#include "control/passwordhash.h"

using namespace dorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool hashed = control::Hashed(text);
  // A check costs the stored iteration count: only cheap ones are computed here.
  auto parts = base::Split(text, "$");
  if (parts.size() == 4 && parts[1].size() <= 3 && control::CheckPassword(text, "password") && !hashed)
    __builtin_trap();

  if (size == 0) return 0;
  int iterations = 1 + data[0] % 8;
  std::string salt(text.substr(1));
  if (salt.empty()) return 0;
  // Keys of 16 bytes and more: a shorter one could match another password by chance.
  std::string key = control::pbkdf2("pw", salt, iterations, 16 + data[0] % 40);
  std::string stored = "pbkdf2-sha256$" + std::to_string(iterations) + "$" +
                       base::Base64Encode(salt, base::B64::RawStd) + "$" + base::Base64Encode(key, base::B64::RawStd);
  if (!control::Hashed(stored) || !control::CheckPassword(stored, "pw")) __builtin_trap();
  if (control::CheckPassword(stored, "pw ") || control::CheckPassword(stored, "")) __builtin_trap();
  return 0;
}
