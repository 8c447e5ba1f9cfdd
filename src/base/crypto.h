// Randomness and hashes (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

namespace dorv::base {

// n bytes from the cryptographic random source; empty when the source fails.
std::string RandomBytes(size_t n);
// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
// Constant-time comparison of two byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace dorv::base
