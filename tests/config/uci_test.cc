#include "config/uci.h"

#include <gtest/gtest.h>

namespace dorv::config {
namespace {

void expectSameSections(const Package& want, const Package& got) {
  EXPECT_EQ(want.Name, got.Name);
  ASSERT_EQ(want.Sections.size(), got.Sections.size());
  for (size_t i = 0; i < want.Sections.size(); ++i) {
    const Section& a = want.Sections[i];
    const Section& b = got.Sections[i];
    SCOPED_TRACE("section " + std::to_string(i) + " " + a.Name);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.Anon, b.Anon);
    EXPECT_EQ(a.Options, b.Options);
    EXPECT_EQ(a.Lists, b.Lists);
    EXPECT_EQ(a.order, b.order);
  }
}

// Values that must come back byte for byte, each of them also as a section name.
const std::vector<std::string> kAwkwardValues = {
    "",
    "plain",
    "Bob's",
    "'",
    "''\\''",
    "say \"hi\"",
    "back\\slash\\",
    "# not a comment",
    "  leading and trailing  ",
    "tab\there",
    "line one\nline two",
    "x\n\toption evil '1'\nconfig rule 'r9'",
    "\n",
    "ends in cr\r",
    "crlf\r\ninside",
    std::string("non-utf8 \xff\xfe\x80 bytes"),
    std::string("nul\0byte", 8),
    "\"unbalanced",
    "'unbalanced",
};

TEST(UCIText, AwkwardValuesAndNamesRoundTrip) {
  Package p{"dorv", {}};
  Section main;
  main.Name = "main";
  main.Type = "dorv";
  main.Set("mode", "mixed");
  p.Sections.push_back(main);
  for (size_t i = 0; i < kAwkwardValues.size(); ++i) {
    const std::string& v = kAwkwardValues[i];
    Section s;
    s.Type = "profile";
    s.Name = v.empty() ? "p" + std::to_string(i) : v;
    s.Set("name", v);
    s.AddList("member", v);
    s.AddList("member", "after " + v);
    s.Set("address", "10.0.0.1");
    p.Sections.push_back(s);
  }
  Section anon;
  anon.Type = "rule";
  anon.Anon = true;
  anon.Name = "@rule[0]";
  anon.AddList("domain", "a.example");
  anon.Set("action", "direct");
  p.Sections.push_back(anon);

  std::string text = p.String();
  Package back = Parse("dorv", text);
  expectSameSections(p, back);
  // A value with a newline never becomes an option or a section of its own.
  for (const auto& s : back.Sections) {
    EXPECT_EQ(s.Options.count("evil"), 0u) << s.Name;
    EXPECT_NE(s.Name, "r9");
  }
  EXPECT_EQ(back.String(), text);
}

TEST(UCIText, WriterFormat) {
  Package p{"dorv", {}};
  Section s;
  s.Type = "profile";
  s.Name = "p1a2b3c4d";
  s.Set("name", "Bob's");
  s.AddList("member", "p1");
  s.AddList("member", "p2");
  p.Sections.push_back(s);
  Section a;
  a.Type = "rule";
  a.Anon = true;
  a.Name = "@rule[0]";
  a.Set("enabled", "");
  // Names set behind Set's back come after `order`, in byte order; a name with
  // both a list and an option is written as the list.
  a.Options["zeta"] = "z";
  a.Options["alpha"] = "a";
  a.Lists["alpha"] = {"l"};
  p.Sections.push_back(a);
  EXPECT_EQ(p.String(),
            "package dorv\n\n"
            "config profile 'p1a2b3c4d'\n"
            "\toption name 'Bob'\\''s'\n"
            "\tlist member 'p1'\n"
            "\tlist member 'p2'\n"
            "\n"
            "config rule\n"
            "\toption enabled ''\n"
            "\tlist alpha 'l'\n"
            "\toption zeta 'z'\n"
            "\n");
  EXPECT_EQ((Package{"empty", {}}).String(), "package empty\n\n");
}

TEST(UCIText, ReaderIsLenient) {
  const std::string text =
      "# a comment\n"
      "option early 'skipped'\n"
      "\n"
      "package other\r\n"
      "   \t\n"
      "bogus line here\n"
      "Option upper 'skipped'\n"
      "config profile 'p1'\n"
      "\toption name \"say \\\"hi\\\" \\\\ done\"\n"
      "\toption words a b c\n"
      "\toption novalue\n"
      "\toption mode 'first'\n"
      "\toption mode 'second'\r\n"
      "\tlist domain 'a.example'\n"
      "\tlist domain b.example\n"
      "\toption\n"
      "\tlist '' 'nameless'\n"
      "\toption single 'it'\\''s'\n"
      "config rule\n"
      "config profile\n"
      "config profile\t\"p2\"\n"
      "config rule '' trailing words\n";
  Package p = Parse("dorv", text);
  EXPECT_EQ(p.Name, "other");
  ASSERT_EQ(p.Sections.size(), 5u);
  const Section& s = p.Sections[0];
  EXPECT_EQ(s.Name, "p1");
  EXPECT_FALSE(s.Anon);
  EXPECT_EQ(s.Get("name"), "say \"hi\" \\ done");
  EXPECT_EQ(s.Get("words"), "a");
  EXPECT_EQ(s.Options.count("novalue"), 1u);
  EXPECT_EQ(s.Get("novalue"), "");
  EXPECT_EQ(s.Get("mode"), "second");
  EXPECT_EQ(s.Get("single"), "it's");
  EXPECT_EQ(s.Get("missing"), "");
  EXPECT_EQ(s.Lists.at("domain"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s.order, (std::vector<std::string>{"name", "words", "novalue", "mode", "domain", "single"}));
  EXPECT_EQ(p.Sections[1].Name, "@rule[0]");
  EXPECT_TRUE(p.Sections[1].Anon);
  EXPECT_EQ(p.Sections[2].Name, "@profile[1]");
  EXPECT_EQ(p.Sections[3].Name, "p2");
  EXPECT_EQ(p.Sections[4].Name, "@rule[1]");
  EXPECT_TRUE(p.Sections[4].Anon);
}

TEST(UCIText, UnclosedQuotes) {
  // A quote runs on to the next closing quote of its kind, across lines: that is how
  // a value with a line break is written.
  Package p = Parse("dorv", "config a 'b'\n\toption open 'never closed\n\toption after 'x'\n\toption last 'y'\n");
  ASSERT_EQ(p.Sections.size(), 1u);
  EXPECT_EQ(p.Sections[0].Get("open"), "never closed\n\toption after ");
  EXPECT_EQ(p.Sections[0].Options.count("after"), 0u);
  EXPECT_EQ(p.Sections[0].Get("last"), "y");

  // With no closing quote anywhere after it, the value is the rest of its line.
  p = Parse("dorv", "config a 'b'\n\toption open \"never closed  \n\toption after 'x'\nconfig c\n");
  ASSERT_EQ(p.Sections.size(), 2u);
  EXPECT_EQ(p.Sections[0].Get("open"), "never closed");
  EXPECT_EQ(p.Sections[0].Get("after"), "x");
}

TEST(UCIText, AnonymousNamesCountEarlierSectionsOfTheirType) {
  Package p = Parse("dorv", "config profile 'p1'\nconfig rule\nconfig profile\n");
  ASSERT_EQ(p.Sections.size(), 3u);
  EXPECT_EQ(p.Sections[1].Name, "@rule[0]");
  EXPECT_EQ(p.Sections[2].Name, "@profile[1]");
}

TEST(UCIText, LongLineEndsTheReading) {
  std::string text = "config profile 'p1'\n\toption name 'kept'\n\toption huge '";
  text += std::string(kMaxUCILine, 'x');
  text += "'\nconfig profile 'p2'\n";
  Package p = Parse("dorv", text);
  ASSERT_EQ(p.Sections.size(), 1u);
  EXPECT_EQ(p.Sections[0].Get("name"), "kept");
  EXPECT_EQ(p.Sections[0].Options.count("huge"), 0u);

  // Just under the bound is still a line.
  std::string fits = "config a 'b'\noption v '" + std::string(kMaxUCILine - 12, 'y') + "'\nconfig c 'd'\n";
  EXPECT_EQ(Parse("x", fits).Sections.size(), 2u);

  // A quoted value that runs over several lines counts as one line.
  std::string spread = "config a 'b'\noption v '";
  for (int i = 0; i < 5; ++i) spread += std::string(kMaxUCILine / 4, 'z') + "\n";
  spread += "'\nconfig c 'd'\n";
  Package q = Parse("x", spread);
  ASSERT_EQ(q.Sections.size(), 1u);
  EXPECT_EQ(q.Sections[0].Options.count("v"), 0u);
}

TEST(UCIText, Tokens) {
  struct Case {
    std::string in, token, rest;
  } cases[] = {
      {"", "", ""},
      {"  \t ", "", ""},
      {"word rest of it", "word", "rest of it"},
      {"word\t\trest", "word", "\trest"},
      {"'quoted value' tail", "quoted value", " tail"},
      {"'it'\\''s' x", "it's", " x"},
      {"'a'\\'", "a", "\\'"},
      {"\"d \\\"q\\\" \\\\\" x", "d \"q\" \\", " x"},
      {"'open to the end", "open to the end", ""},
      {"\"open \\\" too", "open \" too", ""},
      {"''", "", ""},
      {"'a'b", "a", "b"},
  };
  for (const auto& c : cases) {
    Token t = nextToken(c.in);
    EXPECT_EQ(t.text, c.token) << c.in;
    EXPECT_EQ(t.rest, c.rest) << c.in;
  }
}

TEST(UCIText, SetKeepsPlaceAndGetDefaultsToEmpty) {
  Section s;
  s.Set("b", "1");
  s.Set("a", "2");
  s.Set("b", "3");
  s.AddList("l", "x");
  s.AddList("l", "y");
  EXPECT_EQ(s.order, (std::vector<std::string>{"b", "a", "l"}));
  EXPECT_EQ(s.Get("b"), "3");
  EXPECT_EQ(s.Get("l"), "");
}

}  // namespace
}  // namespace dorv::config
