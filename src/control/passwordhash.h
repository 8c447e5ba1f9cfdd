// The portal password's stored form: a salted PBKDF2-HMAC-SHA256 hash in one text,
// "pbkdf2-sha256$<iterations>$<salt>$<key>" with standard base64 without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::control {

inline constexpr int kHashIterations = 60000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
// The most PBKDF2 work a login may cost, in HMAC block rounds (iterations times
// 32-byte key blocks).
inline constexpr long long kMaxIterations = 10'000'000;

// The stored form of a new password (fresh random salt each time).
base::Result<std::string> HashPassword(std::string_view password);

// True when the text has the stored form (any positive iteration count).
bool Hashed(std::string_view text);

// True when the password matches the stored hash. A hash whose work exceeds
// kMaxIterations is never accepted and never computed.
bool CheckPassword(std::string_view stored, std::string_view password);

// PBKDF2 with HMAC-SHA256: keyLen bytes derived from password and salt.
// Empty when OpenSSL refuses (iterations < 1, keyLen 0).
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, std::size_t keyLen);

}  // namespace dorv::control
