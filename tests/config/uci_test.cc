/*
 * Checks the UCI text layer: Package::String writes a package, Parse reads one back, Section's
 * edit methods keep Options, Lists and order consistent, and the Valid* and IsAnonName helpers
 * decide what may be stored. The round-trip test writes a package, parses the text, compares it
 * field by field through expectSameSections, and then checks that a second write is byte-equal.
 * The read tests compare describe() output. The refusal tests compare the exact Parse error
 * message, including the line and byte it reports.
 */
#include "config/uci.h"

#include <gtest/gtest.h>

#include "config/uci_describe.h"

namespace dorv::config {
namespace {

// Compares section by section in order rather than through describe(), so Anon and the raw order
// vector are checked too; the ASSERT on the section count stops the loop before it indexes past
// the shorter package.
void expectSameSections(const Package& want, const Package& got) {
  EXPECT_EQ(want.Name, got.Name);
  ASSERT_EQ(want.Sections.size(), got.Sections.size());
  for (size_t i = 0; i < want.Sections.size(); ++i) {
    const Section& a = want.Sections[i];
    const Section& b = got.Sections[i];
    // Tags each failure with its index and expected name, so a mismatch among the 22 sections
    // built below (main, 19 awkward ones, the anonymous rule and the odd type) can be found.
    SCOPED_TRACE("section " + std::to_string(i) + " " + a.Name);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.Anon, b.Anon);
    EXPECT_EQ(a.Options, b.Options);
    EXPECT_EQ(a.Lists, b.Lists);
    EXPECT_EQ(a.order, b.order);
  }
}

// Values that must come back byte for byte.
const std::vector<std::string> kAwkwardValues = {
    "plain",
    "Bob's",
    "'",
    "''\\''",
    "say \"hi\"",
    "back\\slash\\",
    "# not a comment",
    "semi; colon",
    "  leading and trailing  ",
    "tab\there",
    "line one\nline two",
    "x\n\toption evil '1'\nconfig rule 'r9'",
    "\n",
    "ends in cr\r",
    "crlf\r\ninside",
    std::string("non-utf8 \xff\xfe\x80 bytes"),
    "\"unbalanced",
    "'unbalanced",
    "\\",
};

TEST(UCIText, AwkwardValuesRoundTrip) {
  // Each awkward value goes into its own section, both as an option and as the first list element.
  // An ordinary option follows it, so a value that broke out of its quoting would corrupt the
  // section or add a new one.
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
    s.Name = "p" + std::to_string(i);
    s.Set("name", v);
    s.AddList("member", v);
    // An empty list element must come back, unlike an empty option, which the reader drops (see
    // ReadsWhatUciReads).
    s.AddList("member", "");
    s.Set("address", "10.0.0.1");
    p.Sections.push_back(s);
  }
  // The writer emits this section as a bare "config rule". The reader rebuilds "@rule[0]" from its
  // position because no earlier rule section exists, so the names still compare equal.
  Section anon;
  anon.Type = "rule";
  anon.Anon = true;
  anon.Name = "@rule[0]";
  anon.AddList("domain", "a.example");
  anon.Set("action", "direct");
  p.Sections.push_back(anon);
  Section oddType;
  // The quote, hash and semicolon in the type all have to be quoted by the writer and read back as
  // part of the type.
  oddType.Type = "we'ird#type;";
  oddType.Name = "x";
  p.Sections.push_back(oddType);

  std::string text = p.String();
  auto back = Parse("dorv", text);
  ASSERT_TRUE(back) << back.error().Message();
  expectSameSections(p, *back);
  // A value with a newline never becomes an option or a section of its own.
  for (const auto& s : back->Sections) {
    EXPECT_EQ(s.Options.count("evil"), 0u) << s.Name;
    EXPECT_NE(s.Name, "r9");
  }
  // Writing the parsed package must reproduce the first text exactly, so the writer's output is
  // stable once it has gone through the reader.
  EXPECT_EQ(back->String(), text);
}

// Pins the exact text. "Bob's" becomes 'Bob'\''s': the writer closes the quote, writes an escaped
// quote and reopens. The anonymous section gets no name.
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
  // Set with an empty value still records the name, and the writer emits it as option enabled ''
  // even though the reader would drop it.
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
  // An empty package writes only its package line followed by a blank line.
  EXPECT_EQ((Package{"empty", {}}).String(), "package empty\n\n");
}

// What the uci program reads, and how it reads it.
TEST(UCIText, ReadsWhatUciReads) {
  // what labels a failure, text is the input, and want is describe() of the result. The package
  // name is "dorv" unless the text has its own package line.
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"comments, blank lines, CRLF and the usual style",
       "# header\n\npackage 'net'\r\n\r\nconfig interface 'lan'\r\n\toption proto 'static' # trailing\r\n"
       "\tlist dns '1.1.1.1'\r\n\tlist dns \"9.9.9.9\"\r\n",
       "net: interface lan{proto=static,dns=[1.1.1.1|9.9.9.9]}"},
      {"quoted and bare parts make one word",
       "config t 's'\n\toption a 'x'\"y\"z\n\toption b it\\'s\n\toption c \"q\\\"\\\\\"\n\toption d a\\ b\n",
       "dorv: t s{a=xyz,b=it's,c=q\"\\,d=a b}"},
      {"an unquoted # starts a comment, a quoted one does not",
       "config t s\n\toption a b#c\n\toption d 'e#f'\n\toption g h #i j\n", "dorv: t s{a=b,d=e#f,g=h}"},
      {"a backslash before a line break joins the lines",
       "config t \\\n  's'\n\toption a abc\\\ndef\n\toption b \"one\\\ntwo\"\n", "dorv: t s{a=abcdef,b=onetwo}"},
      {"a quoted value runs over lines and keeps the breaks", "config t s\n\toption a 'x\ny'\n\toption b \"1\n2\"\n",
       "dorv: t s{a=x\ny,b=1\n2}"},
      {"keywords may be abbreviated", "p pkg\nc t 's'\no a 1\nl b 2\nl b 3\n", "pkg: t s{a=1,b=[2|3]}"},
      {"\";\" ends a command", "config t s; option a 1; list b x;list b y\n", "dorv: t s{a=1,b=[x|y]}"},
      {"an empty option is no option", "config t s\n\toption a ''\n\toption b\n\toption c 1\n\toption c \"\"\n",
       "dorv: t s{}"},
      {"an option followed by a list is the list", "config t s\n\toption a one\n\toption z 1\n\tlist a two\n",
       "dorv: t s{a=[one|two],z=1}"},
      {"a list followed by an option is the option", "config t s\n\tlist a one\n\tlist a two\n\toption a three\n",
       "dorv: t s{a=three}"},
      {"list values may be empty", "config t s\n\tlist a ''\n\tlist a\n", "dorv: t s{a=[|]}"},
      {"blocks of one name are one section",
       "config t 'n'\n\toption a 1\n\toption b 2\nconfig u\nconfig t 'n'\n\toption a 3\n\tlist c x\nconfig t\n",
       "dorv: t n{a=3,b=2,c=[x]} u @u[0]{} t @t[1]{}"},
      {"anonymous sections count every earlier section of their type",
       "config profile 'p1'\nconfig rule\nconfig profile\nconfig rule ''\n",
       "dorv: profile p1{} rule @rule[0]{} profile @profile[1]{} rule @rule[1]{}"},
      {"types may hold any printable character", "config 'odd-type.x' s\n", "dorv: odd-type.x s{}"},
      {"an empty text is an empty package", "", "dorv:"},
  };
  // Worked case, "blocks of one name": the second 'n' block merges into the first, so a becomes 3,
  // b stays 2 and c is added. The final anonymous t becomes @t[1] because one earlier t section
  // (n) exists, while u is @u[0].
  for (const auto& c : cases) {
    auto p = Parse("dorv", c.text);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_EQ(describe(*p), c.want) << c.what;
  }

  // Lines of any length.
  std::string big(5u << 20, 'x');
  // Builds a 5 MiB value (5u << 20 = 5,242,880 bytes) to show that no fixed buffer cuts a long
  // line, and that the option after it is still read.
  auto p = Parse("dorv", "config t s\n\toption huge '" + big + "'\n\toption after 1\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sections[0].Get("huge"), big);
  EXPECT_EQ(p->Sections[0].Get("after"), "1");
}

// What the uci program refuses fails the whole text, naming the line.
TEST(UCIText, RefusesWhatUciRefuses) {
  // The byte count is zero-based within the line. In "\toption a 'open" the tab is byte 0,
  // "option" bytes 1-6 and "a" byte 8, so byte 10 is the opening quote. In "config t s x" the
  // extra argument starts at byte 11.
  const std::pair<std::string, std::string> cases[] = {
      {"config t s\nbogus x\n", "Parse error (invalid command) at line 2, byte 0"},
      {"config t s\n\tOption a b\n", "Parse error (invalid command) at line 2, byte 1"},
      {"config t s\n\toptions a b\n", "Parse error (invalid command) at line 2, byte 1"},
      {"\xEF\xBB\xBF"
       "config t s\n",
       "Parse error (invalid command) at line 1, byte 0"},
      {"# c\n\toption a b\nconfig t s\n",
       "Parse error (option/list command found before the first section) at line 2, byte 1"},
      {"config t s\n\toption a 'open\n\n", "Parse error (unterminated ') at line 2, byte 10"},
      {"config t s\n\toption a \"open\\\"\n", "Parse error (unterminated \") at line 2, byte 10"},
      {"config t s\n\toption a b c\n", "Parse error (too many arguments) at line 2, byte 12"},
      {"config t s x\n", "Parse error (too many arguments) at line 1, byte 11"},
      {"config t 'my-name'\n", "Parse error (invalid character in name field) at line 1, byte 9"},
      {"config t s\n\toption my.opt x\n", "Parse error (invalid character in name field) at line 2, byte 8"},
      {"config t s\n\tlist '' x\n", "Parse error (invalid character in name field) at line 2, byte 6"},
      {"config t s\n\toption\n", "Parse error (insufficient arguments) at line 2, byte 1"},
      {"config\n", "Parse error (section type is missing) at line 1, byte 0"},
      {"config '' s\n", "Parse error (section type is missing) at line 1, byte 0"},
      {"config 'a b' s\n", "Parse error (invalid character in type field) at line 1, byte 7"},
      {"config t 'n'\nconfig u 'n'\n",
       "Parse error (section of different type overwrites prior section with same name) at line 2, byte 0"},
      {"package a.b\n", "Parse error (invalid character in name field) at line 1, byte 8"},
      // Line numbers count the breaks inside quoted values and joined lines.
      {"config t s\n\toption a 'one\ntwo'\n\toption b \\\nc\nwrong\n",
       "Parse error (invalid command) at line 6, byte 0"},
  };
  for (const auto& [text, msg] : cases) {
    auto p = Parse("dorv", text);
    // Any error fails the whole text, so no partial package is returned alongside it.
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().Message(), msg) << text;
  }
}

// Set on an existing name keeps its first place in order, so b stays first. Get reads only
// Options, so a list name gives "".
TEST(UCIText, SectionEdits) {
  Section s;
  s.Set("b", "1");
  s.Set("a", "2");
  s.Set("b", "3");
  s.AddList("l", "x");
  s.AddList("l", "y");
  EXPECT_EQ(s.order, (std::vector<std::string>{"b", "a", "l"}));
  EXPECT_EQ(s.Get("b"), "3");
  EXPECT_EQ(s.Get("l"), "");

  // The program's semantics: conversions keep the place, an empty value removes.
  s.Append("b", "4");
  EXPECT_EQ(s.Lists.at("b"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(s.Options.count("b"), 0u);
  // Assign on a list name replaces the list with a single option at the same place.
  s.Assign("l", "z");
  EXPECT_EQ(s.Get("l"), "z");
  EXPECT_EQ(s.Lists.count("l"), 0u);
  EXPECT_EQ(s.order, (std::vector<std::string>{"b", "a", "l"}));
  // Unlike Set(name, "") in WriterFormat, Assign with an empty value removes the name from order
  // and from both maps.
  s.Assign("a", "");
  EXPECT_EQ(s.order, (std::vector<std::string>{"b", "l"}));
  // Remove reports whether anything was removed, so a second removal of the same name returns
  // false.
  EXPECT_TRUE(s.Remove("b"));
  EXPECT_FALSE(s.Remove("b"));
  EXPECT_EQ(s.order, std::vector<std::string>{"l"});
}

TEST(UCIText, Names) {
  // The cases show that ValidUCIName accepts only non-empty letters, digits and underscore.
  // Packages also accept a hyphen but not "../x". Types accept printable punctuation but not
  // spaces or bytes above ASCII.
  EXPECT_TRUE(ValidUCIName("p1_A"));
  for (const char* bad : {"", "a-b", "a.b", "@profile[1]", "a b", "\xc3\xa9"}) EXPECT_FALSE(ValidUCIName(bad)) << bad;
  EXPECT_TRUE(ValidUCIPackage("luci-app"));
  EXPECT_FALSE(ValidUCIPackage("../x"));
  EXPECT_TRUE(ValidUCIType("odd-type.x'"));
  EXPECT_FALSE(ValidUCIType("a b"));
  EXPECT_FALSE(ValidUCIType("\xc3\xa9"));
  EXPECT_TRUE(ValidUCIValue("tab\tline\nreturn\r"));
  EXPECT_FALSE(ValidUCIValue("a\x01"));
  // The three-argument constructor keeps the NUL inside the string. A C-string literal would stop
  // before it and test only "a".
  EXPECT_FALSE(ValidUCIValue(std::string("a\0b", 3)));
  EXPECT_TRUE(IsAnonName("@profile[12]", "profile"));
  // A valid anonymous name here is "@" plus the given type, "[", a decimal with no sign or leading
  // zero, and "]".
  for (const char* bad : {"@profile[]", "@profile[-1]", "@profile[01]", "@rule[0]", "profile[0]", "@profile[0"})
    EXPECT_FALSE(IsAnonName(bad, "profile")) << bad;
}

}  // namespace
}  // namespace dorv::config
