// Randomness and hashes (OpenSSL underneath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::base {

// libcrypto and libssl are opened on first use. Why libcrypto (everything below) or
// libssl (TLS) cannot be used, or no error; the first call opens the library.
Error CryptoLoadError();
Error TLSLoadError();

// n bytes from the cryptographic random source; empty when the source fails.
std::string RandomBytes(size_t n);
// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Write(std::string_view data);
  // The raw 32-byte digest of everything written; the stream is spent afterwards.
  std::string Sum();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
// Plain Ed25519: true when sig (64 bytes) is key's (32 bytes) signature over msg.
bool Ed25519Verify(std::string_view key, std::string_view msg, std::string_view sig);
// Constant-time comparison of two byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace dorv::base
