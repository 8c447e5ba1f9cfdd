/*
 * Produces and checks the stored password text. HashPassword derives a key from a fresh salt and
 * joins prefix, count, salt and key with "$". CheckPassword parses that text back and refuses any
 * hash whose work would pass kMaxIterations before deriving anything. It then compares the
 * recomputed key in constant time. Hashed only checks that the text parses.
 */
#include "control/passwordhash.h"

#include <openssl/evp.h>

#include <optional>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::control {
namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256";

struct Parsed {
  long long iterations = 0;
  std::string salt;
  std::string key;
};

// Reads the stored form; nullopt for anything else. The count is only read, not bounded.
std::optional<Parsed> parse(std::string_view text) {
  auto parts = base::Split(text, "$");
  if (parts.size() != 4 || parts[0] != kPrefix) return std::nullopt;
  const std::string& count = parts[1];
  // Leading zeros are accepted, so "0060000" reads as 60000; a 19-character count is refused
  // whatever its value.
  if (count.empty() || count.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  long long n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Only digits reach here, so this rejects a count of zero.
  if (n < 1) return std::nullopt;
  auto salt = base::Base64Decode(parts[2], base::B64::RawStd);
  auto key = base::Base64Decode(parts[3], base::B64::RawStd);
  // An empty salt or key part is refused even when it decodes without error.
  if (!salt || !key || salt->empty() || key->empty()) return std::nullopt;
  return Parsed{n, std::move(*salt), std::move(*key)};
}

}  // namespace

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, std::size_t keyLen) {
  // Empty output doubles as the failure signal; callers detect it by comparing sizes.
  if (iterations < 1 || keyLen == 0) return "";
  std::string out(keyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(out.data())) != 1)
    return "";
  return out;
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return base::Error::New("a password is required");
  if (base::Error e = base::CryptoLoadError()) return e;
  std::string salt = base::RandomBytes(kSaltBytes);
  if (salt.size() != kSaltBytes) return base::Error::New("could not read random bytes for the password salt");
  std::string key = pbkdf2(password, salt, kHashIterations, kKeyBytes);
  if (key.size() != kKeyBytes) return base::Error::New("could not derive the password hash");
  // With the default sizes, the salt encodes to 22 characters and the key to 43.
  return base::Sprintf("%s$%d$%s$%s", kPrefix, kHashIterations, base::Base64Encode(salt, base::B64::RawStd),
                       base::Base64Encode(key, base::B64::RawStd));
}

bool Hashed(std::string_view text) {
  return parse(text).has_value();
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  auto h = parse(stored);
  // An unparsable text and a wrong password both give false.
  if (!h || h->iterations > kMaxIterations) return false;
  // Every 32 bytes of key costs the full iteration count again; a stored key longer
  // than the usual 32 bytes must not multiply the work past the bound.
  long long blocks = static_cast<long long>((h->key.size() + 31) / 32);
  // Worked: 5,000,000 iterations with a 64-byte key is 2 blocks, 10,000,000 rounds, and is
  // accepted; a 96-byte key makes 15,000,000 rounds and is refused.
  if (blocks * h->iterations > kMaxIterations) return false;
  // These bounds make the int casts in pbkdf2 exact.
  if (password.size() > static_cast<std::size_t>(INT32_MAX) || h->salt.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  std::string derived = pbkdf2(password, h->salt, static_cast<int>(h->iterations), h->key.size());
  // Sizes are compared first, because a failed derivation returns an empty string.
  return derived.size() == h->key.size() && base::ConstantTimeEqual(derived, h->key);
}

}  // namespace dorv::control
