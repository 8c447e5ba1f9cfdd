/*
 * Wraps OpenSSL's libcrypto as functions over byte strings: random bytes, one-shot and streamed
 * SHA-256, HMAC-SHA256, Ed25519 verification and constant-time comparison. Sha256Stream keeps its
 * EVP digest context in a heap State, so the header names no OpenSSL type. The context is
 * initialised in the constructor, fed by Write and finished by Sum.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace dorv::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // n = 0 skips RAND_bytes and returns "". On failure the result is "" rather than a partly filled
  // buffer.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return "";
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  // len starts at 0, so if HMAC does not set it, the result is empty.
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : s_(std::make_unique<State>()) {
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Write(std::string_view data) {
  EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Sha256Stream::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool Ed25519Verify(std::string_view key, std::string_view msg, std::string_view sig) {
  // Wrong sizes are refused before any OpenSSL call.
  if (key.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is passed, and the one-shot EVP_DigestVerify is used.
  // Each step runs only if the previous one succeeded.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Reached on every path after the key is created, so both objects are always freed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without calling CRYPTO_memcmp on possibly null pointers.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dorv::base
