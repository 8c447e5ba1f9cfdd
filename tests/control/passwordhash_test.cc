#include "control/passwordhash.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"

namespace dorv::control {
namespace {

std::string hex(std::string_view s) {
  return base::HexEncode(s);
}

// Published PBKDF2-HMAC-SHA256 vectors: RFC 7914 section 11, and the widely used
// "password"/"salt" set in the style of RFC 6070.
TEST(Pbkdf2, KnownVectors) {
  EXPECT_EQ(hex(pbkdf2("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(pbkdf2("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_EQ(hex(pbkdf2("password", "salt", 1, 32)), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hex(pbkdf2("password", "salt", 2, 32)), "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  EXPECT_EQ(hex(pbkdf2("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // Cut to the key length: a shorter key is the prefix of the longer one.
  EXPECT_EQ(hex(pbkdf2("passwd", "salt", 1, 20)), "55ac046e56e3089fec1691c22544b605f9418521");
  EXPECT_EQ(pbkdf2("x", "salt", 0, 32), "");
}

TEST(PasswordHash, RoundTrip) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // fresh salt
  for (const std::string& h : {*a, *b}) {
    auto parts = base::Split(h, "$");
    ASSERT_EQ(parts.size(), 4u) << h;
    EXPECT_EQ(parts[0], "pbkdf2-sha256");
    EXPECT_EQ(parts[1], "60000");
    EXPECT_EQ(parts[2].size(), 22u);
    EXPECT_EQ(parts[3].size(), 43u);
    EXPECT_TRUE(Hashed(h));
    EXPECT_TRUE(CheckPassword(h, "correct horse"));
    EXPECT_FALSE(CheckPassword(h, "correct horsf"));
    EXPECT_FALSE(CheckPassword(h, ""));
  }
  auto empty = HashPassword("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "a password is required");
}

std::string make(const std::string& iter, std::string_view salt, std::string_view key) {
  return "pbkdf2-sha256$" + iter + "$" + base::Base64Encode(salt, base::B64::RawStd) + "$" +
         base::Base64Encode(key, base::B64::RawStd);
}

TEST(PasswordHash, StoredForms) {
  const std::string salt = "0123456789abcdef";
  const std::string key = pbkdf2("pw", salt, 3, 32);
  const std::string good = make("3", salt, key);
  const std::string s64 = base::Base64Encode(salt, base::B64::RawStd);
  const std::string k64 = base::Base64Encode(key, base::B64::RawStd);
  struct Case {
    std::string text;
    bool hashed;
    bool accepts;  // CheckPassword(text, "pw")
  };
  const Case cases[] = {
      {good, true, true},
      {make("20000000", salt, key), true, false},  // read, but beyond the work bound
      {make("10000001", salt, key), true, false},  // just past the bound
      {make("99999999999999999999", salt, key), false, false},
      {make("0", salt, key), false, false},
      {make("-3", salt, key), false, false},
      {make("+3", salt, key), false, false},
      {make("03", salt, key), true, true},
      {make("", salt, key), false, false},
      {"pbkdf2-sha256$3$" + s64, false, false},              // three parts
      {good + "$extra", false, false},                       // five parts
      {"pbkdf2-sha512$3$" + s64 + "$" + k64, false, false},  // other scheme
      {"PBKDF2-SHA256$3$" + s64 + "$" + k64, false, false},
      {"pbkdf2-sha256$3$" + s64 + "==$" + k64, false, false},              // padded
      {"pbkdf2-sha256$3$" + s64 + "$" + k64.substr(0, 42), false, false},  // truncated key
      {make("3", salt, key.substr(0, 31)), true, true},  // the derived key is cut to the stored length
      {make("3", salt, "x"), true, false},
      {"pbkdf2-sha256$3$$" + k64, false, false},                              // empty salt
      {"pbkdf2-sha256$3$" + s64 + "$", false, false},                         // empty key
      {"pbkdf2-sha256$3$" + s64 + "$" + "!!!!", false, false},                // not base64
      {"pbkdf2-sha256$3$" + s64 + "$" + std::string(43, '-'), false, false},  // URL alphabet
      {"", false, false},
      {"correct horse", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hashed(c.text), c.hashed) << c.text;
    EXPECT_EQ(CheckPassword(c.text, "pw"), c.accepts) << c.text;
  }
}

TEST(PasswordHash, WorkBoundCoversLongKeys) {
  // 320 bytes of key at 1,000,001 iterations would be ten full PBKDF2 runs; it is
  // refused without being computed. The same count with a 32-byte key is computed.
  const std::string salt = "s";
  const std::string longKey(320, 'k');
  EXPECT_TRUE(Hashed(make("1000001", salt, longKey)));
  EXPECT_FALSE(CheckPassword(make("1000001", salt, longKey), "pw"));
  const std::string twoBlocks = pbkdf2("pw", salt, 2, 64);
  EXPECT_TRUE(CheckPassword(make("2", salt, twoBlocks), "pw"));
  EXPECT_FALSE(CheckPassword(make("2", salt, twoBlocks), "pW"));
}

}  // namespace
}  // namespace dorv::control
