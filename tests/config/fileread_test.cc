/*
 * Checks that the file store's quick reader, ReadDocument, reads exactly what the general lenient
 * JSON decoder reads. A table of texts runs from the store's own output to malformed or unusual
 * JSON, and each entry says whether the quick reader must take it. Where it does, both results
 * start from the same base and must encode to the same file, carry the same warnings and agree on
 * whether the profile list is null. A final round trip checks that a stored file read back and
 * normalized encodes to the identical bytes.
 */
#include "config/fileread.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/filestore.h"

namespace dorv::config {
namespace {

// Only the settings get defaults and the rest stays default-constructed, so both readers in a case
// fill the same base and only the text decides any difference.
Data onDefaults() {
  Data d;
  d.Settings = DefaultSettings();
  return d;
}

// A document with every kind of record and text that needs escaping.
Data richDocument() {
  // Starts from DefaultData so settings not touched here keep their default values, then overrides
  // the mode, bypass list and devices.
  Data d = DefaultData();
  d.Settings.Mode = Mode::Tun;
  d.Settings.BypassIP = {"10.0.0.0/8", "192.168.1.1"};
  d.Settings.Devices = {Device{"d1", "phone \"x\"", "aa:bb:cc:dd:ee:ff", DevicePolicy::Proxy}};
  for (int i = 0; i < 3; ++i) {
    Profile p;
    p.ID = "p" + std::to_string(i);
    // Profile p0's name holds multi-byte UTF-8, HTML-sensitive characters and a tab, and the other
    // two hold JSON punctuation, a quote and a backslash, so every name needs escaping when
    // encoded.
    p.Name = i == 0 ? "caf\xc3\xa9 \xf0\x9f\x98\x80 <&> \xe2\x80\xa8 tab\there" : "],[{\"}\\";
    p.Proto = Proto::VLESS;
    p.Address = "2001:db8::1";
    p.Port = 443 + i;
    p.UUID = "2b1f8c4e-0000-4000-8000-00000000000" + std::to_string(i);
    p.Network = "ws";
    p.Security = "tls";
    p.AllowInsecure = i == 1;
    p.Subscription = "s1";
    d.Profiles.push_back(p);
  }
  d.Groups = {Group{"g1", "all", Strategy::Balance, {"p0", "p1"}, "", ""}};
  // The group is normalized here so that the later round trip, which normalizes what it reads, can
  // match the bytes encoded from this data.
  d.Groups[0].Normalize();
  Rule r;
  r.ID = "r1";
  r.Action = RuleAction::Direct;
  r.Enabled = true;
  r.Domains = {"geosite:cn", "example.org"};
  d.Rules = {r};
  d.Subscriptions = {Subscription{"s1", "provider", "https://example.org/sub", "", 3}};
  d.Subscriptions[0].Headers = {"X-Token: 1"};
  return d;
}

TEST(ReadDocument, ReadsWhatTheGeneralDecoderReads) {
  const std::string stored = EncodeFile(richDocument());
  struct Case {
    const char* name;
    std::string text;
    bool fast;  // read without the general decoder
  };
  // The flag is false where the general decoder refuses the text and also where the quick reader
  // declines and leaves it to the decoder, such as non-integral or out-of-range numbers, a byte
  // order mark, a top-level duplicate key or deep nesting; a duplicate inside a nested device is
  // still read quickly.
  Case cases[] = {
      {"the store's own file", stored, true},
      {"compact", base::EncodeJSON(richDocument()), true},
      {"empty object", "{}", true},
      {"keys in another case", R"({"Settings":{"MODE":"redirect","Socks_Port":1080},"PROFILES":[{"ID":"a"}]})", true},
      {"nulls", R"({"settings":null,"profiles":[null,{"id":"b"}],"groups":null,"rules":[]})", true},
      {"unknown keys", R"({"x":{"y":[1,{"z":null}]},"profiles":[{"id":"a","more":[true,false,-1.5e3]}]})", true},
      {"escapes", R"({"profiles":[{"id":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\","name":"\u0000"}]})", true},
      {"numbers", R"({"settings":{"socks_port":-0,"http_port":1E2,"route_table":123456789012345678901}})", false},
      {"float into an int", R"({"settings":{"socks_port":1.5}})", false},
      {"int out of range", R"({"settings":{"socks_port":2147483648}})", false},
      {"negative zero", R"({"settings":{"socks_port":-0},"warnings":["w"]})", true},
      {"largest int", R"({"settings":{"socks_port":2147483647,"dns_port":-2147483648}})", true},
      {"wrong type", R"({"profiles":[{"port":"443"}]})", false},
      {"list that is no list", R"({"profiles":{"id":"a"}})", false},
      {"a key twice", R"({"profiles":[{"id":"a","id":"b"}]})", false},
      {"a key twice in two cases", R"({"profiles":[{"Name":"a","name":"b"}]})", false},
      {"a section twice", R"({"rules":[],"rules":[{"id":"r"}]})", false},
      {"a key twice in a nested value", R"({"settings":{"devices":[{"id":"a","id":"b"}]}})", true},
      {"byte order mark", "\xef\xbb\xbf{}", false},
      {"lone surrogate", R"({"profiles":[{"id":"\ud800"}]})", false},
      {"low surrogate first", R"({"profiles":[{"id":"\udc00\ud800"}]})", false},
      {"broken UTF-8", "{\"profiles\":[{\"id\":\"\xc3\x28\"}]}", false},
      {"overlong UTF-8", "{\"profiles\":[{\"id\":\"\xc0\xaf\"}]}", false},
      {"encoded surrogate", "{\"profiles\":[{\"id\":\"\xed\xa0\x80\"}]}", false},
      {"raw control character", "{\"profiles\":[{\"id\":\"a\x01\"}]}", false},
      {"trailing comma", R"({"profiles":[{"id":"a"},]})", false},
      {"trailing text", "{} x", false},
      {"leading zero", R"({"settings":{"socks_port":01}})", false},
      {"bad literal", R"({"settings":{"enabled":tru}})", false},
      {"not an object", "[]", false},
      {"cut short", stored.substr(0, stored.size() / 2), false},
      {"deep unknown value", R"({"x":)" + std::string(300, '[') + std::string(300, ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data fast = onDefaults();
    // A false return means the quick reader declined; what it left in fast is not examined then.
    bool read = ReadDocument(c.text, fast);
    EXPECT_EQ(read, c.fast);
    Data general = onDefaults();
    // The general decoder runs for every case, but its result is only compared when the quick
    // reader accepted the text.
    base::Error e = base::FromJSON(c.text, general, base::DecodeMode::Lenient);
    if (!read) continue;
    // Accepting a text the lenient decoder refuses would let the store load a file the general
    // path rejects.
    ASSERT_FALSE(e) << "read a text the general decoder refuses: " << e.Message();
    // Comparing the encoded files compares every saved field at once, in the store's own output
    // form.
    EXPECT_EQ(EncodeFile(fast), EncodeFile(general));
    EXPECT_EQ(fast.Warnings, general.Warnings);
    // Checked directly so that a null profile list and a present one are told apart even though
    // both reach EncodeFile.
    EXPECT_EQ(fast.Profiles.IsNull(), general.Profiles.IsNull());
  }
  Data back = onDefaults();
  // Normalize mirrors what the store applies after a load; the stored bytes must come back
  // unchanged, so the quick reader loses nothing the encoder wrote.
  ASSERT_TRUE(ReadDocument(stored, back));
  back.Normalize();
  EXPECT_EQ(EncodeFile(back), stored) << "a stored file reads back to the same bytes";
}

}  // namespace
}  // namespace dorv::config
