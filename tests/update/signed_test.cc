/*
 * Tests the signed-release pieces: signature and public-key parsing, manifest parsing, per-file
 * size and sha256 checks, and fetching through Source from a loopback server. It also covers the
 * install decision between installed and offered versions, and the free-space text.
 * Source::Manifest fetches manifest.json and manifest.sig, verifies the signature against Trust,
 * and only then parses. Download then fetches one listed file into a directory and checks its size
 * and sum, leaving nothing behind on failure.
 */
#include "update/signed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/text.h"
#include "update/fixture.h"

namespace dorv::update {
namespace {

using updatetest::KeyPair;
using updatetest::ReleaseServer;
using updatetest::Reply;
using updatetest::Unhex;

TEST(SignedRelease, RFC8032Vectors) {
  struct Vector {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  // Seed, public key, message and signature, each given in hex; a message may be empty.
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc0"
       "27beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.pub);
    std::string pub = Unhex(v.pub), msg = Unhex(v.msg), sig = Unhex(v.sig);
    // The public key derived from the seed must equal the listed one, which ties the test KeyPair
    // to Verify.
    EXPECT_EQ(KeyPair::FromSeed(Unhex(v.seed)).Public(), pub);
    auto key = ParsePublic(base::Base64Encode(pub));
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(Verify(*key, msg, base::Base64Encode(sig)).Ok());
    // One byte appended to the message must turn a valid signature into NotSigned, not some other
    // error.
    std::string otherMsg = msg + "x";
    EXPECT_TRUE(base::Is(Verify(*key, otherMsg, base::Base64Encode(sig)), NotSigned()));
    std::string badSig = sig;
    // Flipping the low bit of byte 10 of the signature must also give NotSigned.
    badSig[10] ^= 1;
    EXPECT_TRUE(base::Is(Verify(*key, msg, base::Base64Encode(badSig)), NotSigned()));
  }
  EXPECT_EQ(NotSigned().Message(),
            "the release is not signed by the key this device trusts; it was not written by whoever built the software "
            "on it, or it was changed on the way here");
}

TEST(SignedRelease, KeyAndSignatureTexts) {
  KeyPair k;
  std::string sig = k.SignB64("hello");
  // Whitespace and CR/LF around the base64 signature are ignored.
  EXPECT_TRUE(Verify(k.Public(), "hello", sig + "\n").Ok());
  EXPECT_TRUE(Verify(k.Public(), "hello", "  " + sig + " \r\n").Ok());
  // Decoded length is checked before verification: 63 bytes gets its own message, not NotSigned.
  EXPECT_EQ(Verify(k.Public(), "hello", base::Base64Encode(std::string(63, 'x'))).Message(),
            "the signature is 63 bytes rather than 64, so the file is incomplete or is not a signature at all");
  EXPECT_TRUE(base::HasPrefix(Verify(k.Public(), "hello", "not*base64").Message(), "the signature is not base64: "));
  // A valid signature checked against a fresh key gives NotSigned.
  EXPECT_TRUE(base::Is(Verify(KeyPair().Public(), "hello", sig), NotSigned()));

  // ParsePublic trims the same surrounding whitespace as Verify.
  EXPECT_EQ(*ParsePublic(" " + k.PublicB64() + "\n"), k.Public());
  EXPECT_EQ(ParsePublic(base::Base64Encode(std::string(31, 'k'))).error().Message(),
            "a public key is 32 bytes; this one is 31");
  EXPECT_TRUE(base::HasPrefix(ParsePublic("@@@@").error().Message(), "the public key is not base64: "));
  // TrustedFrom treats blank text as a build with no key, and says so instead of giving a base64
  // error.
  EXPECT_TRUE(base::HasPrefix(TrustedFrom(" \n").error().Message(),
                              "this installer was built without a signing key, so it cannot tell a genuine release "
                              "from one somebody put in its place; rebuild it with -DDORV_RELEASE_KEY"));
  EXPECT_EQ(*TrustedFrom(k.PublicB64()), k.Public());
}

// Builds one files[] entry for a manifest; the size is written as a bare number, so negative
// values reach the parser.
std::string fileEntry(const std::string& name, long long size, const std::string& sum) {
  return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sum + R"("})";
}

TEST(SignedRelease, ParseManifest) {
  const std::string sum(64, 'A');
  // The extra "created" key is accepted here, while the "notes" case below fails, so the parser
  // refuses some keys it is given.
  auto m = Parse(R"({"version":"1.0.32","created":"today","files":[)" + fileEntry("dorv-armv7.tar.gz", 10, sum) + "," +
                 fileEntry("dorv-install-armv7", 0, std::string(64, 'f')) + "]}");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.0.32");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Find("dorv-armv7.tar.gz")->Size, 10);
  EXPECT_EQ(m->Find("nope"), nullptr);

  struct Case {
    std::string json;
    std::string message;  // exact, or a prefix when it ends in "…"
  };
  // The name checks refuse any "/", any backslash, and "..", so a listed file can only be a plain
  // name within the download directory.
  std::vector<Case> cases = {
      {R"({"version":"1","notes":"x","files":[)" + fileEntry("a", 1, sum) + "]}", "manifest.json: …"},
      {"{", "manifest.json: …"},
      {R"({"files":[)" + fileEntry("a", 1, sum) + "]}", "manifest.json names no version"},
      {R"({"version":"1","files":[]})", "manifest.json lists no files"},
      {R"({"version":"1"})", "manifest.json lists no files"},
      {R"({"version":"1","files":[)" + fileEntry("", 1, sum) + "]}", "manifest.json has an entry with no name"},
      {R"({"version":"1","files":[)" + fileEntry("../x", 1, sum) + "]}",
       R"(manifest.json names a path rather than a file: "../x")"},
      {R"({"version":"1","files":[)" + fileEntry("sub/x", 1, sum) + "]}",
       R"(manifest.json names a path rather than a file: "sub/x")"},
      {R"({"version":"1","files":[)" + fileEntry("a\\\\b", 1, sum) + "]}",
       R"(manifest.json names a path rather than a file: "a\\b")"},
      {R"({"version":"1","files":[)" + fileEntry("..", 1, sum) + "]}",
       R"(manifest.json names a path rather than a file: "..")"},
      {R"({"version":"1","files":[)" + fileEntry("a", 1, sum.substr(1)) + "]}",
       "manifest.json: a has no usable sha256"},
      {R"({"version":"1","files":[)" + fileEntry("a", 1, std::string(63, 'a') + "g") + "]}",
       "manifest.json: the sha256 for a is not hex"},
      {R"({"version":"1","files":[)" + fileEntry("a", -1, sum) + "]}", "manifest.json: a has a negative size"},
      {R"({"version":"1","files":[)" + fileEntry("a", 1, sum) + "," + fileEntry("a", 2, sum) + "]}",
       "manifest.json lists a twice"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    // "…" is three bytes in UTF-8, so dropping three bytes leaves the expected prefix.
    if (base::HasSuffix(c.message, "…"))
      EXPECT_TRUE(base::HasPrefix(got.error().Message(), c.message.substr(0, c.message.size() - 3)))
          << got.error().Message();
    else
      EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(SignedRelease, CheckFile) {
  test::TempDir tmp;
  std::string path = tmp / "f";
  test::WriteText(path, "content");
  std::string sum = updatetest::SumHex("content");
  // f has a lowercased sum and still matches, so the comparison does not depend on the case SumHex
  // produces. g has the right sum but size 8, and h has the right size but a zero sum.
  Manifest m = *Parse(R"({"version":"1","files":[)" + fileEntry("f", 7, base::ToLower(sum)) + "," +
                      fileEntry("g", 8, sum) + "," + fileEntry("h", 7, std::string(64, '0')) + "]}");
  EXPECT_TRUE(CheckFile(&m, "f", path).Ok());
  EXPECT_EQ(*SumFile(path), sum);
  // A null manifest gets the same message as a name it does not list.
  EXPECT_EQ(CheckFile(nullptr, "f", path).Message(),
            "manifest.json does not mention f, so there is nothing to check it against");
  EXPECT_EQ(CheckFile(&m, "x", path).Message(),
            "manifest.json does not mention x, so there is nothing to check it against");
  // Size is checked before the sum: g's sum matches, yet it fails on 7 bytes against 8.
  EXPECT_EQ(CheckFile(&m, "g", path).Message(), "g is 7 bytes; the release says 8");
  // Mismatches show 12 hex digits of each sum followed by "…".
  EXPECT_EQ(CheckFile(&m, "h", path).Message(),
            "h does not match the release: expected 000000000000…, got " + sum.substr(0, 12) + "…");
  EXPECT_FALSE(CheckFile(&m, "f", tmp / "missing").Ok());
}

// A signed release on a loopback server.
class SignedServer : public ::testing::Test {
 protected:
  // The server's CA file is handed to UseCA for the fixture's life, so Source's requests accept
  // the loopback server.
  SignedServer() : srv_(true), ca_(srv_.CAFile()) {
    src_.Base = srv_.URL("/rel");
    src_.Trust = key_.Public();
    publish(R"({"version":"1.0.32","files":[)" +
            fileEntry("dorv-install-armv7", installer_.size(), updatetest::SumHex(installer_)) + "]}");
    srv_.Set("/rel/dorv-install-armv7", installer_);
  }
  void publish(const std::string& manifest, const KeyPair* signer = nullptr) {
    srv_.Set("/rel/manifest.json", manifest);
    // A trailing newline is appended to the signature, so every fetch here also exercises the
    // whitespace handling in Verify.
    srv_.Set("/rel/manifest.sig", (signer ? *signer : key_).SignB64(manifest) + "\n");
  }
  ReleaseServer srv_;
  updatetest::UseCA ca_;
  KeyPair key_;
  Source src_;
  test::TempDir tmp_;
  // Padded with 5000 '#' characters, so the download covers several KB rather than a few bytes.
  const std::string installer_ = "#!/bin/sh\necho installing\n" + std::string(5000, '#');
};

TEST_F(SignedServer, ManifestVerified) {
  auto m = src_.Manifest({});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.0.32");
  // Manifest requests identify as dorv-install, and the signature is requested with no-cache
  // headers.
  EXPECT_EQ(srv_.Seen("/rel/manifest.json", "User-Agent"), "dorv-install");
  EXPECT_EQ(srv_.Seen("/rel/manifest.sig", "Cache-Control"), "no-cache");
  EXPECT_EQ(srv_.Seen("/rel/manifest.sig", "Pragma"), "no-cache");
  // A base with a trailing slash still yields single-slash file URLs.
  src_.Base += "/";  // one "/" either way
  EXPECT_TRUE(src_.Manifest({}).ok());
}

TEST_F(SignedServer, ManifestRefusals) {
  const std::string good = R"({"version":"1.0.33","files":[)" + fileEntry("a", 1, std::string(64, 'a')) + "]}";
  const std::string url = srv_.URL("/rel/manifest.json");
  KeyPair other;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
  };
  // The limits are exclusive: a manifest of exactly kMaxManifest bytes is refused, and so is a
  // signature of kMaxSignature bytes, before any verification.
  std::vector<Case> cases = {
      {"other key", [&] { publish(good, &other); }, NotSigned().Message()},
      {"one byte changed",
       [&] {
         publish(good);
         std::string changed = good;
         // The signature was made over the unchanged text, so the one-digit change must fail
         // verification.
         changed[17] = '4';  // 1.0.33 -> 1.0.34
         srv_.Set("/rel/manifest.json", changed);
       },
       NotSigned().Message()},
      {"63-byte signature",
       [&] {
         publish(good);
         srv_.Set("/rel/manifest.sig", base::Base64Encode(key_.Sign(good).substr(0, 63)));
       },
       "the signature is 63 bytes rather than 64, so the file is incomplete or is not a signature at all"},
      {"oversized manifest", [&] { publish(R"({"version":"1","pad":")" + std::string(kMaxManifest, ' ') + "\"}"); },
       url + " is larger than this release says it should be; nothing was installed"},
      {"manifest at the limit", [&] { publish(std::string(kMaxManifest, ' ')); },
       url + " is larger than this release says it should be; nothing was installed"},
      {"oversized signature",
       [&] {
         publish(good);
         srv_.Set("/rel/manifest.sig", std::string(kMaxSignature, 'A'));
       },
       srv_.URL("/rel/manifest.sig") + " is larger than this release says it should be; nothing was installed"},
      {"signature missing",
       [&] {
         publish(good);
         // A missing signature is reported with its URL and status line.
         srv_.Set("/rel/manifest.sig", Reply{404, "no"});
       },
       srv_.URL("/rel/manifest.sig") + " answered 404 Not Found"},
      {"three redirects",
       [&] {
         // Three hops before the manifest exceed the redirect limit; the two-hop chain below is
         // followed.
         publish(good);
         srv_.Set("/rel/manifest.json", Reply{200, "", srv_.URL("/r1")});
         srv_.Set("/r1", Reply{200, "", srv_.URL("/r2")});
         srv_.Set("/r2", Reply{200, "", srv_.URL("/r3")});
         srv_.Set("/r3", good);
       },
       "could not reach " + url + ": too many redirects"},
      {"signed but malformed", [&] { publish(R"({"version":"1","files":[]})"); }, "manifest.json lists no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto m = src_.Manifest({});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.message);
  }

  // Two redirects are followed.
  publish(good);
  srv_.Set("/rel/manifest.json", Reply{200, "", srv_.URL("/r1")});
  srv_.Set("/r1", Reply{200, "", srv_.URL("/r3")});
  srv_.Set("/r3", good);
  EXPECT_TRUE(src_.Manifest({}).ok());

  // A Source with no Base, or with no Trust, fails before any request is made.
  Source none;
  none.Trust = key_.Public();
  EXPECT_EQ(none.Manifest({}).error().Message(),
            "no release address; this build was made without one and none was given");
  Source keyless;
  keyless.Base = srv_.URL("/rel");
  EXPECT_EQ(keyless.Manifest({}).error().Message(), "no signing key to check the release against");
  Source gone;
  // FreePort gives a port with nothing listening on it, so the fetch fails to connect.
  gone.Base = "http://127.0.0.1:" + std::to_string(test::FreePort());
  gone.Trust = key_.Public();
  EXPECT_TRUE(base::HasPrefix(gone.Manifest({}).error().Message(), "could not reach " + gone.URLOf("manifest.json")));
}

TEST_F(SignedServer, DownloadChecksEveryByte) {
  Manifest m = *src_.Manifest({});
  std::string dir = tmp_ / "upd/inner";
  // The target directory does not exist yet, so Download creates it, including its parent.
  auto path = src_.Download({}, m, "dorv-install-armv7", dir);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(test::ReadText(*path), installer_);
  namespace fs = std::filesystem;
  // The file is readable only by its owner and the directory is private: 0600 and 0700.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));

  struct Case {
    std::string body;
    std::string message;
  };
  std::string wrong = installer_;
  wrong[100] = 'X';
  const std::string sum = updatetest::SumHex(installer_);
  // One byte short gives the arrived-size message. One byte or 1 MiB over gives the larger-than
  // message, so the body is cut off at the listed size. A same-length change fails on the sum.
  std::vector<Case> cases = {
      {installer_.substr(0, installer_.size() - 1),
       "dorv-install-armv7 arrived as " + std::to_string(installer_.size() - 1) + " bytes; the release says " +
           std::to_string(installer_.size())},
      {installer_ + "!", "dorv-install-armv7 is larger than this release says it should be; nothing was installed"},
      {installer_ + std::string(1 << 20, '!'),
       "dorv-install-armv7 is larger than this release says it should be; nothing was installed"},
      {wrong, "dorv-install-armv7 does not match the release: expected " + sum.substr(0, 12) + "…, got " +
                  updatetest::SumHex(wrong).substr(0, 12) + "…"},
  };
  for (const Case& c : cases) {
    srv_.Set("/rel/dorv-install-armv7", c.body);
    // The case's index in the vector gives each case its own directory, bad0 to bad3, so an empty
    // directory shows that its own failure left nothing behind.
    std::string d = tmp_ / ("bad" + std::to_string(&c - cases.data()));
    auto got = src_.Download({}, m, "dorv-install-armv7", d);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(updatetest::Entries(d).empty());
  }
  srv_.Set("/rel/dorv-install-armv7", Reply{503, ""});
  // An HTTP error is reported with the file URL and the status line.
  EXPECT_EQ(src_.Download({}, m, "dorv-install-armv7", tmp_ / "e").error().Message(),
            srv_.URL("/rel/dorv-install-armv7") + " answered 503 Service Unavailable");
  // A name missing from the manifest is refused before any request.
  EXPECT_EQ(src_.Download({}, m, "dorv-armv7.tar.gz", tmp_ / "e").error().Message(),
            "this release has no dorv-armv7.tar.gz");
  EXPECT_TRUE(updatetest::Entries(tmp_ / "e").empty());

  // A stalled body ends with the client's limit and leaves nothing behind.
  src_.timeout = std::chrono::milliseconds(400);
  // The body is held for 3000ms while the Source timeout is 400ms.
  srv_.Set("/rel/dorv-install-armv7", Reply{200, installer_, "", {}, std::chrono::milliseconds(3000)});
  auto stalled = src_.Download({}, m, "dorv-install-armv7", tmp_ / "s");
  ASSERT_FALSE(stalled.ok());
  // The timeout message names the file and the limit that ended it.
  EXPECT_EQ(stalled.error().Message(), "downloading dorv-install-armv7: request timed out after 400ms");
  EXPECT_TRUE(updatetest::Entries(tmp_ / "s").empty());
}

TEST(InstallDecision, Decide) {
  struct Case {
    const char* installed;
    const char* offered;
    bool force;
    const char* action;
    std::string reason;
  };
  const std::string older =
      "1.0.31 is older than the installed 1.0.32. A signed release from the past is still a signed release, and "
      "serving one is how a fixed problem gets put back. Pass -force if that is what you meant.";
  // Both versions are trimmed. An empty installed version means a plain install with no reason. An
  // empty offered version is refused even with force. An installed "dev" counts as newer than
  // 1.0.32.
  for (const Case& c : std::vector<Case>{
           {"1.0.31", "1.0.32", false, "upgrade", "1.0.31 → 1.0.32"},
           {" 1.0.31 ", "1.0.32\n", false, "upgrade", "1.0.31 → 1.0.32"},
           {"1.0.32", "1.0.31", false, "older", older},
           {"1.0.32", "1.0.31", true, "upgrade", "going back to 1.0.31 from 1.0.32, because it was asked for"},
           {"", "1.0.32", false, "install", ""},
           {"1.0.32", "", true, "older", "the release does not say what version it is"},
           {"1.0.32", "1.0.32", false, "same", "1.0.32 is already installed"},
           {"1.0.32", "1.0.32", true, "upgrade", "reinstalling 1.0.32"},
           {"dev", "1.0.32", false, "older",
            "1.0.32 is older than the installed dev. A signed release from the past is still a signed release, and "
            "serving one is how a fixed problem gets put back. Pass -force if that is what you meant."},
       }) {
    Decision d = Decide(c.installed, c.offered, c.force);
    EXPECT_EQ(d.Action, c.action) << c.installed << " " << c.offered;
    EXPECT_EQ(d.Reason, c.reason);
  }
}

TEST(InstallDecision, Space) {
  // MB rounds down: 1048575 bytes is one short of 1 MiB, so it shows as 1023 KB, and any size
  // below 1 MiB shows in KB.
  EXPECT_EQ(MB(1048575), "1023 KB");
  EXPECT_EQ(MB(1048576), "1 MB");
  EXPECT_EQ(MB(0), "0 KB");
  EXPECT_EQ(MB(5 * 1048576 + 1048575), "5 MB");
  EXPECT_TRUE(CheckSpace("/x", 5 << 20, 1 << 20).Ok());
  // 4718592 bytes is 4.5 MiB, which shows as 4 MB because MB rounds down.
  EXPECT_EQ(CheckSpace("/overlay", 4718592, 1 << 20).Message(),
            "/overlay has 4 MB free and this needs about 5 MB. Delete what is not in use there — an upgrade keeps "
            "nothing of the previous version, so any *.old files beside the binaries are yours to remove — and run "
            "this again");
  test::TempDir tmp;
  auto free = Free(tmp.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
  // Free returns no value for a path that does not exist.
  EXPECT_FALSE(Free(tmp / "missing/dir").has_value());
}

}  // namespace
}  // namespace dorv::update
