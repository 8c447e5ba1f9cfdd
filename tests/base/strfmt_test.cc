/*
 * Checks Sprintf verbs, Errorf wrapping, the base64 variants and the text helpers. Sprintf counts
 * width and precision in characters, not bytes. It reports a missing or extra argument inline in
 * the output instead of failing.
 */
#include "base/strfmt.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"

namespace dorv::base {
namespace {

TEST(Strfmt, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error inner = Error::New("boom");
  // %.3s keeps three é, which is six bytes, and %-7s pads é with six spaces. %q escapes control
  // bytes and invalid bytes as \x but keeps valid UTF-8.
  Case cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%v %v %v", true, 7, inner), "true 7 boom"},
      {Sprintf("%x %x", std::string("\x01\xab"), 482), "01ab 1e2"},
      {Sprintf("[%.16s]", "0123456789abcdefXYZ"), "[0123456789abcdef]"},
      {Sprintf("[%.3s]", "ééééé"), "[ééé]"},
      {Sprintf("[%-7s][%10s]", "ab", "cd"), "[ab     ][        cd]"},
      {Sprintf("[%-7s]", "é"), "[é      ]"},
      {Sprintf("[%7.1f][%.0f]", 12.345, 2.5), "[   12.3][2]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%05d|%+d", 42, 3), "00042|+3"},
      {Sprintf("%v %v %v", 0.5, 1e6, 123456.0), "0.5 1e+06 123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strfmt, WrapKeepsCauseAndTags) {
  // Tagf attaches a code and its arguments. %w keeps each wrapped error as a cause, so Is, As and
  // CodeOf reach the tag through two layers. An error that only has equal text is not the same
  // error.
  Error base = Tagf("fw.none_found", "no firewall tool found (%s)", "nft");
  Error mid = Errorf("apply: %w", base);
  Error top = Errorf("connect %s: %w", "p1", mid);
  EXPECT_EQ(top.Message(), "connect p1: apply: no firewall tool found (nft)");
  EXPECT_TRUE(Is(top, base));
  EXPECT_FALSE(Is(top, Error::New("apply: no firewall tool found (nft)")));
  EXPECT_EQ(CodeOf(top), "fw.none_found");
  ASSERT_NE(As<Tagged>(top), nullptr);
  EXPECT_EQ(As<Tagged>(top)->args, std::vector<std::string>{"nft"});
  EXPECT_EQ(CodeOf(Errorf("plain %s", "x")), "");
  // %v shows the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", base), base));
}

TEST(Base64, RoundTripAllVariants) {
  std::string data = "\xfb\xff\x00 any carnal pleas";
  data.push_back('\0');
  for (auto k : {B64::Std, B64::RawStd, B64::URL, B64::RawURL}) {
    // Every prefix length of data is encoded, so each remainder of 0, 1 and 2 bytes meets every
    // variant.
    for (size_t n = 0; n <= data.size(); ++n) {
      auto enc = Base64Encode(data.substr(0, n), k);
      auto dec = Base64Decode(enc, k);
      ASSERT_TRUE(dec) << enc;
      EXPECT_EQ(*dec, data.substr(0, n));
    }
  }
  EXPECT_EQ(Base64Encode("ab", B64::Std), "YWI=");
  EXPECT_EQ(Base64Encode("ab", B64::RawStd), "YWI");
  // Std requires padding and RawStd refuses it. Std also refuses the URL alphabet's - and _.
  EXPECT_FALSE(Base64Decode("YWI", B64::Std));
  EXPECT_FALSE(Base64Decode("YWI=", B64::RawStd));
  EXPECT_FALSE(Base64Decode("-_8=", B64::Std));
  EXPECT_TRUE(Base64Decode("-_8=", B64::URL));
  EXPECT_FALSE(Base64Decode("YWJ=", B64::Std));  // non-zero trailing bits
  // The lenient reading ignores those bits, and nothing else.
  EXPECT_EQ(Base64DecodeLenient("YWJ=", B64::Std).value(), "ab");
  // Lenient decoding still refuses a wrong length or padding, and characters outside the alphabet.
  EXPECT_EQ(Base64DecodeLenient("YR", B64::RawURL).value(), "a");
  EXPECT_FALSE(Base64DecodeLenient("YR=", B64::Std));
  EXPECT_FALSE(Base64DecodeLenient("Y!==", B64::Std));
}

TEST(Text, SplitTrimJoin) {
  // Split of an empty string gives one empty field. Fields collapses whitespace runs, and PathJoin
  // leaves a single slash between the parts.
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Trim(" \v x \f"), "x");
  EXPECT_EQ(PathJoin("/usr/", "/bin"), "/usr/bin");
  EXPECT_EQ(PathJoin("/", "etc"), "/etc");
}

}  // namespace
}  // namespace dorv::base
