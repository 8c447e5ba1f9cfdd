/*
 * Tests JsonTable, which maps struct members to JSON keys through member pointers registered in a
 * per-type static table. Encoding follows the registration order and honours Omit::Empty. A List
 * that was never filled encodes as null, and a direct writer must match encoding through a Json
 * tree. Decoding is lenient by default, ignoring unknown keys, matching key case loosely and
 * keeping defaults for absent keys. It reports kind, path, found type and byte offset on errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace dorv::base {
namespace {

struct Inner {
  std::string name;
  int port = 0;
  // The table is built once on first use. Add's order is the key order of the output, as the
  // expected text at the encode test shows.
  static const JsonTable<Inner>& Table() {
    static const JsonTable<Inner> t =
        JsonTable<Inner>("Inner").Add("name", &Inner::name).Add("port", &Inner::port, Omit::Empty);
    return t;
  }
};

struct Outer {
  bool on = true;
  std::string mode = "mixed";
  Inner inner;
  List<Inner> items;
  List<std::string> tags;
  List<std::string> extra;
  static const JsonTable<Outer>& Table() {
    static const JsonTable<Outer> t = JsonTable<Outer>("Outer")
                                          .Add("on", &Outer::on)
                                          .Add("mode", &Outer::mode)
                                          .Add("inner", &Outer::inner)
                                          .Add("items", &Outer::items)
                                          .Add("tags", &Outer::tags)
                                          .Add("extra", &Outer::extra, Omit::Empty);
    return t;
  }
};

TEST(JsonTable, EncodeOrderOmitAndNullLists) {
  Outer o;
  o.tags.push_back("a");
  // items was never touched and encodes as null. extra is empty and omitted.
  EXPECT_EQ(DumpJSON(ToJSON(o)), R"({"on":true,"mode":"mixed","inner":{"name":""},"items":null,"tags":["a"]})");
  o.tags.clear();  // filled once: stays an empty array
  EXPECT_EQ(ToJSON(o)["tags"].dump(), "[]");
}

TEST(JsonTable, DirectWriterMatchesTheTree) {
  Outer o;
  // Quotes, backslashes, HTML-sensitive characters, a control byte, a newline and non-ASCII bytes
  // all go through both writers' escaping.
  o.mode = "a\"b\\<c>\x01\n\xc3\xa9\xff";
  o.items.push_back(Inner{"x", 0});
  o.items.push_back(Inner{"", 7});
  o.tags.push_back("t");
  for (int indent : {-1, 2}) EXPECT_EQ(EncodeJSON(o, indent), DumpJSON(ToJSON(o), indent));
}

TEST(JsonTable, LenientDecodeKeepsDefaultsAndIgnoresUnknown) {
  Outer o;
  // "MODE" still sets mode, so key matching ignores case. zzz and inner.x are skipped, and an
  // empty array marks items as present.
  ASSERT_FALSE(FromJSON(R"({"MODE":"tun","zzz":{"deep":1},"inner":{"port":5,"x":1},"items":[]})", o));
  EXPECT_EQ(o.mode, "tun");
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.inner.port, 5);
  EXPECT_FALSE(o.items.IsNull());
  EXPECT_TRUE(o.tags.IsNull());
}

TEST(JsonTable, DecodeErrors) {
  struct Case {
    const char* text;
    DecodeMode mode;
    JSONDecodeError::Kind kind;
    std::string path, found;
  };
  // Paths join object keys with dots and array indexes in brackets. An error on the root value has
  // an empty path, and found names the JSON type that was met.
  Case cases[] = {
      {R"({"inner":{"port":"80"}})", DecodeMode::Lenient, JSONDecodeError::Type, "inner.port", "string"},
      {R"({"items":[{"port":1.5}]})", DecodeMode::Lenient, JSONDecodeError::Type, "items[0].port", "number"},
      {R"([1])", DecodeMode::Lenient, JSONDecodeError::Type, "", "array"},
      {R"({"inner":{"nme":"x"}})", DecodeMode::Strict, JSONDecodeError::UnknownField, "inner.nme", ""},
      {R"({"on":tru})", DecodeMode::Lenient, JSONDecodeError::Syntax, "", ""},
  };
  for (const auto& c : cases) {
    Outer o;
    Error e = FromJSON(c.text, o, c.mode);
    ASSERT_TRUE(e) << c.text;
    auto* d = As<JSONDecodeError>(e);
    ASSERT_NE(d, nullptr) << c.text;
    EXPECT_EQ(d->kind, c.kind) << c.text;
    EXPECT_EQ(d->path, c.path) << c.text;
    EXPECT_EQ(d->found, c.found) << c.text;
  }
  Outer o;
  Error e = FromJSON(R"({"inner":{"nme":"x"}})", o, DecodeMode::Strict);
  EXPECT_EQ(e.Message(), "json: unknown field \"nme\"");
  // 13 bytes come before the '}' that ends the bad literal tru. The offset counts that byte as
  // read, giving 14.
  EXPECT_EQ(As<JSONDecodeError>(FromJSON("{\n  \"on\": tru}", o))->offset, 14);
}

TEST(DumpJSON, EscapesAndReplacesInvalidUTF8) {
  Json j = {{"s", "<a&b>\xe2\x80\xa8\xff"}};
  EXPECT_EQ(DumpJSON(j), "{\"s\":\"\\u003ca\\u0026b\\u003e\\u2028\\ufffd\"}");
  EXPECT_EQ(DumpJSON(Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2.5}}}, 2),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    2.5\n  ]\n}");
}

}  // namespace
}  // namespace dorv::base
