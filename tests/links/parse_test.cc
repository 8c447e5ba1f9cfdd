/*
 * Unit tests for the share-link parser: Parse turns one link into a Profile or an error, ParseMany
 * runs it over every line of a text, and the helpers decodeBase64, normalizeNetwork, anyToInt and
 * decodeFragment are checked directly. Success cases give the expected profile as JSON and compare
 * both sides after passing them through ToJSON and DumpJSON, so field order and layout do not
 * matter, and every field left out of the expected JSON must hold its default. Error cases compare
 * the whole message, scheme prefix included, so any change to wording breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "links/links.h"
#include "links/parse_internal.h"

namespace dorv::links {
namespace {

using namespace internal;

using base::B64;
using base::Base64Encode;

// A profile from the JSON form of the fields that matter; all others keep their defaults.
Profile want(const std::string& json) {
  // The profile starts from its defaults, so only the keys written in the JSON differ from a
  // default Profile.
  Profile p;
  // Strict mode; a decode error is reported with the JSON it came from, so a broken expectation
  // shows as its own failure and is not mistaken for a parser bug.
  base::Error e = base::FromJSON(json, p, base::DecodeMode::Strict);
  EXPECT_FALSE(e) << e.Message() << " in " << json;
  return p;
}

// Builds the base64 VMess form: the whole JSON body encoded with the chosen alphabet and padding,
// standard with padding unless told otherwise.
std::string vmessJSON(const std::string& json, B64 kind = B64::Std) {
  return "vmess://" + Base64Encode(json, kind);
}

// One success case: a link and the expected profile written as JSON, read by want().
struct OkCase {
  std::string link;
  std::string profile;  // JSON of the expected profile
};

// Covers VLESS, both VMess forms and Trojan, including how the network is normalized, which query
// key supplies the SNI when "sni" is absent, and how a repeated key, a malformed pair or a bad
// escape is handled.
TEST(Parse, Links) {
  const std::string name = "%E6%97%A5%E6%9C%AC";  // 日本
  const OkCase cases[] = {
      // VLESS with REALITY and every usual key.
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?encryption=none&flow=xtls-rprx-vision"
       "&security=reality&sni=www.example.org&fp=chrome&pbk=PUBKEY&sid=6ba85179&spx=%2F&type=tcp&headerType=none#" +
           name,
       R"({"name":"日本","proto":"vless","address":"example.com","port":443,
           "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision",
           "network":"tcp","security":"reality","sni":"www.example.org","fingerprint":"chrome",
           "public_key":"PUBKEY","short_id":"6ba85179","spider_x":"/","header_type":"none"})"},
      // No encryption: "none"; a bad escape in the name stays raw; host also gives the SNI.
      {"vless://id@1.2.3.4:8443?type=websocket&path=%2Fws&host=cdn.example.com#50%",
       R"({"name":"50%","proto":"vless","address":"1.2.3.4","port":8443,"uuid":"id","encryption":"none",
           "network":"ws","security":"none","path":"/ws","host":"cdn.example.com","sni":"cdn.example.com"})"},
      // IPv6 literal; grpc takes its service name from the path.
      {"vless://id@[2001:db8::1]:443?type=grpc&path=/svc&security=tls",
       R"({"proto":"vless","address":"2001:db8::1","port":443,"uuid":"id","encryption":"none",
           "network":"grpc","security":"tls","path":"/svc","service_name":"svc"})"},
      // A service name given wins over the path; "gun" is grpc.
      {"vless://id@h:1?type=gun&serviceName=given&path=/x",
       R"({"proto":"vless","address":"h","port":1,"uuid":"id","encryption":"none","network":"grpc",
           "security":"none","path":"/x","service_name":"given"})"},
      // Only "peer" gives the SNI; splithttp is xhttp; obfsParam stands in for host.
      {"vless://id@h:2?type=splithttp&peer=p.example&obfsParam=o.example",
       R"({"proto":"vless","address":"h","port":2,"uuid":"id","encryption":"none","network":"xhttp",
           "security":"none","sni":"p.example","host":"o.example"})"},
      // Query rules: first value wins, malformed and ";" pairs are skipped, "+" is a space,
      // allowInsecure accepts any case of "true".
      {"vless://id@h:3?security=tls&security=none&a=%zz&sni=a;b&fp=x&path=/a+b&allowInsecure=TRUE&seed=s"
       "&quicSecurity=aes&key=k&alpn=h2,http/1.1&type=%20KCP",
       R"({"proto":"vless","address":"h","port":3,"uuid":"id","encryption":"none","network":"kcp",
           "security":"tls","fingerprint":"x","path":"/a b","allow_insecure":true,"seed":"s",
           "quic_security":"aes","quic_key":"k","alpn":"h2,http/1.1"})"},
      {"vless://id@h:4?allowInsecure=0&type=mkcp",
       R"({"proto":"vless","address":"h","port":4,"uuid":"id","encryption":"none","network":"kcp",
           "security":"none"})"},
      // Percent-encoded user part.
      {"vless://a%2Db@h:5", R"({"proto":"vless","address":"h","port":5,"uuid":"a-b","encryption":"none",
           "network":"tcp","security":"none"})"},
      // VMess URL form: "auto" encryption; a link with an empty user part still parses.
      {"vmess://uuid@host.example:443?type=ws&security=tls#vm",
       R"({"name":"vm","proto":"vmess","address":"host.example","port":443,"uuid":"uuid","encryption":"auto",
           "network":"ws","security":"tls"})"},
      {"vmess://@host.example:80?encryption=none",
       R"({"proto":"vmess","address":"host.example","port":80,"encryption":"none","network":"tcp",
           "security":"none"})"},
      // VMess JSON form: port as text, unreadable alter id, "gun", "TLS", SNI from host.
      {vmessJSON(R"({"v":"2","ps":"jp","add":"1.2.3.4","port":"443","id":"uuid","aid":"x","scy":"",
                    "net":"gun","type":"none","host":"h.example","path":"/svc","tls":"TLS","sni":"",
                    "alpn":"h2","fp":"chrome","extra":{"deep":[1,2,{"x":null}]}})"),
       R"({"name":"jp","proto":"vmess","address":"1.2.3.4","port":443,"uuid":"uuid","encryption":"auto",
           "network":"grpc","security":"tls","sni":"h.example","alpn":"h2","fingerprint":"chrome",
           "path":"/svc","host":"h.example","service_name":"/svc","header_type":"none"})"},
      // Numbers as numbers, reality, URL-safe base64 without padding, an empty network.
      {vmessJSON(R"({"add":"a.example","port":8443.0,"id":"u","aid":64,"scy":"aes-128-gcm","net":"",
                    "tls":"Reality","sni":"s.example","ps":"?>?>"})",
                 B64::RawURL),
       R"({"name":"?>?>","proto":"vmess","address":"a.example","port":8443,"uuid":"u","alter_id":64,
           "encryption":"aes-128-gcm","network":"tcp","security":"reality","sni":"s.example"})"},
      // Unknown "tls" value is "none"; duplicate keys: the last one counts.
      {vmessJSON(R"({"add":"b","port":1,"tls":"xtls","add":"c"})"),
       R"({"proto":"vmess","address":"c","port":1,"encryption":"auto","network":"tcp","security":"none"})"},
      // Invalid UTF-8 inside a text becomes U+FFFD rather than failing the link.
      {vmessJSON("{\"add\":\"d\",\"port\":2,\"ps\":\"bad\xff\xfe name\"}"),
       R"({"name":"bad�� name","proto":"vmess","address":"d","port":2,"encryption":"auto","network":"tcp",
           "security":"none"})"},
      // Trojan: "tls" unless told otherwise; user:password joined; escapes decoded.
      {"trojan://p%40ss@t.example:443#t",
       R"({"name":"t","proto":"trojan","address":"t.example","port":443,"password":"p@ss","network":"tcp",
           "security":"tls"})"},
      {"trojan://pw@t.example:443?security=reality&sni=x.example",
       R"({"proto":"trojan","address":"t.example","port":443,"password":"pw","network":"tcp",
           "security":"reality","sni":"x.example"})"},
      {"trojan://user:pw@h:1", R"({"proto":"trojan","address":"h","port":1,"password":"user:pw",
           "network":"tcp","security":"tls"})"},
      {"trojan://user:@h:1", R"({"proto":"trojan","address":"h","port":1,"password":"user",
           "network":"tcp","security":"tls"})"},
  };
  // ASSERT rather than EXPECT, because *p must not be read when Parse returned an error; the first
  // failing link ends the test.
  for (const auto& c : cases) {
    auto p = Parse(c.link);
    ASSERT_TRUE(p) << c.link << ": " << p.error().Message();
    EXPECT_EQ(base::DumpJSON(base::ToJSON(*p)), base::DumpJSON(base::ToJSON(want(c.profile)))) << c.link;
  }
}

// Each control character in a name, from NUL through US plus DEL, becomes one space; none is
// dropped and nothing is trimmed. For example "%0D%0Aline%09tab%7F" gives two spaces, "line", a
// space, "tab", a space. The cases take the name from the fragment and from the VMess "ps" key.
TEST(Parse, ControlCharactersInNamesBecomeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"vless://id@h:1#a%01b", "a b"},
      {"trojan://pw@h:1#%0D%0Aline%09tab%7F", "  line tab "},
      {vmessJSON(R"({"add":"h","port":1,"id":"u","ps":"x\u0000y\u001bz"})"), "x y z"},
      {"ss://" + Base64Encode("aes-128-gcm:pw") + "@h:1#bell%07", "bell "},
  };
  // Same guard as above: the name is read only after the parse succeeded.
  for (const auto& [link, name] : cases) {
    auto p = Parse(link);
    ASSERT_TRUE(p) << link << ": " << p.error().Message();
    EXPECT_EQ(p->Name, name) << link;
  }
}

// Every case must give the same profile. The credentials appear in all four base64 variants, in
// plain escaped text, and inside a base64 body that also holds host and port. A "plugin" query
// value is accepted but does not show up in the profile.
TEST(Parse, Shadowsocks) {
  // The password holds "+", "/" and "?", characters that differ between the base64 alphabets or
  // would end the authority if left unescaped, so the plain form below must write them as %2B, %2F
  // and %3F.
  const std::string creds = "aes-256-gcm:se+cr/et?";
  const std::string ok = R"({"proto":"shadowsocks","address":"ss.example","port":8388,"method":"aes-256-gcm",
                             "password":"se+cr/et?","network":"tcp","security":"none"})";
  // The "/#" case encodes host and port inside the base64 body and follows it with a slash and an
  // empty name; the expected profile has no name.
  const OkCase cases[] = {
      {"ss://" + Base64Encode(creds, B64::Std) + "@ss.example:8388", ok},
      {"ss://" + Base64Encode(creds, B64::RawStd) + "@ss.example:8388", ok},
      {"ss://" + Base64Encode(creds, B64::URL) + "@ss.example:8388?plugin=obfs-local%3Bobfs%3Dhttp", ok},
      {"ss://" + Base64Encode(creds, B64::RawURL) + "@ss.example:8388", ok},
      // Plain credentials: read as a query component.
      {"ss://aes-256-gcm:se%2Bcr%2Fet%3F@ss.example:8388", ok},
      // A slash between the port and the query or the name.
      {"ss://" + Base64Encode(creds, B64::RawURL) + "@ss.example:8388/?plugin=v2ray-plugin%3Bmode%3Dwebsocket", ok},
      {"ss://" + Base64Encode(creds + "@ss.example:8388") + "/#", ok},
      // The whole body encoded, with a name.
      {"ss://" + Base64Encode(creds + "@ss.example:8388") + "#" + "%E6%97%A5",
       R"({"name":"日","proto":"shadowsocks","address":"ss.example","port":8388,"method":"aes-256-gcm",
           "password":"se+cr/et?","network":"tcp","security":"none"})"},
      // IPv6 and a password holding ":" and "@".
      {"ss://" + Base64Encode("chacha20-ietf-poly1305:a:b@c") + "@[2001:db8::2]:443",
       R"({"proto":"shadowsocks","address":"2001:db8::2","port":443,"method":"chacha20-ietf-poly1305",
           "password":"a:b@c","network":"tcp","security":"none"})"},
  };
  // Same comparison as in Parse.Links.
  for (const auto& c : cases) {
    auto p = Parse(c.link);
    ASSERT_TRUE(p) << c.link << ": " << p.error().Message();
    EXPECT_EQ(base::DumpJSON(base::ToJSON(*p)), base::DumpJSON(base::ToJSON(want(c.profile)))) << c.link;
  }
}

// Forms other apps and providers write, each with the fields it must give.
TEST(Parse, FormsOfOtherApps) {
  // Used in the base64 credentials form, "method:uuid@host:port", which gets its query keys from
  // Shadowrocket-style links.
  const std::string uuid = "8d4e7f3a-1b2c-4d5e-9f60-7a8b9c0d1e2f";
  // The padding is cut with substr(size - 2) and written again as "%3D%3D", so Parse must unescape
  // before it decodes the base64.
  const std::string ssCreds = Base64Encode("aes-128-gcm:pass");  // ends in "=="
  // Base64 whose last character carries set bits that no byte uses.
  std::string loose = Base64Encode("chacha20-ietf-poly1305:pw@loose.example:8388", B64::RawStd);
  // Changes the last character of the unpadded text, so the last group carries bits that no byte
  // uses.
  ++loose.back();
  ASSERT_FALSE(base::Base64Decode(loose, B64::RawStd));
  // Points to note: the fragment names a VMess JSON link only when "ps" is missing, and everything
  // after the first "#" is the name ("#a#b@c" gives "a#b@c"). When "sni" is absent the SNI is the
  // first entry of a host list ("a.example, b.example" gives "a.example"). A Trojan link without a
  // port uses 443. In the Shadowrocket form, an obfsParam that is escaped JSON with a "Host" key
  // supplies both host and SNI. An unbracketed IPv6 address followed by a port is read as one
  // address plus that port.
  const OkCase cases[] = {
      // VMess JSON followed by a name: the name counts when the JSON has none.
      {vmessJSON(R"({"add":"v.example","port":443,"id":"u"})") + "#%E5%90%8D",
       R"({"name":"名","proto":"vmess","address":"v.example","port":443,"uuid":"u","encryption":"auto",
           "network":"tcp","security":"none"})"},
      {vmessJSON(R"({"ps":"own","add":"v.example","port":443,"id":"u"})") + "#other",
       R"({"name":"own","proto":"vmess","address":"v.example","port":443,"uuid":"u","encryption":"auto",
           "network":"tcp","security":"none"})"},
      {vmessJSON(R"({"add":"v.example","port":443,"id":"u"})", B64::RawURL) + "#a#b@c",
       R"({"name":"a#b@c","proto":"vmess","address":"v.example","port":443,"uuid":"u","encryption":"auto",
           "network":"tcp","security":"none"})"},
      // VMess JSON flags and the mKCP seed kept in the path.
      {vmessJSON(R"({"add":"k.example","port":"8000","id":"u","net":"kcp","type":"wechat-video",
                    "path":"seedtext","allowInsecure":"1"})"),
       R"({"proto":"vmess","address":"k.example","port":8000,"uuid":"u","encryption":"auto","network":"kcp",
           "security":"none","path":"seedtext","seed":"seedtext","header_type":"wechat-video",
           "allow_insecure":true})"},
      {vmessJSON(R"({"add":"k.example","port":8000,"net":"mkcp","path":"p","seed":"s1","insecure":true,
                    "tls":"tls","host":"a.example, b.example"})"),
       R"({"proto":"vmess","address":"k.example","port":8000,"encryption":"auto","network":"kcp",
           "security":"tls","path":"p","seed":"s1","host":"a.example, b.example","sni":"a.example",
           "allow_insecure":true})"},
      {vmessJSON(R"({"add":"k.example","port":1,"allowInsecure":"0","insecure":0})"),
       R"({"proto":"vmess","address":"k.example","port":1,"encryption":"auto","network":"tcp",
           "security":"none"})"},
      // Trojan: no port is 443; "security=none" turns TLS off.
      {"trojan://pw@t.example#t",
       R"({"name":"t","proto":"trojan","address":"t.example","port":443,"password":"pw","network":"tcp",
           "security":"tls"})"},
      {"trojan://pw@[2001:db8::5]?sni=s.example",
       R"({"proto":"trojan","address":"2001:db8::5","port":443,"password":"pw","network":"tcp",
           "security":"tls","sni":"s.example"})"},
      {"trojan://pw@t.example:8080?security=none",
       R"({"proto":"trojan","address":"t.example","port":8080,"password":"pw","network":"tcp",
           "security":"none"})"},
      // Trojan's "ws" flag with "wspath".
      {"trojan://pw@tw.example:443?ws=1&wspath=%2Ftw&peer=tw.example#tw",
       R"({"name":"tw","proto":"trojan","address":"tw.example","port":443,"password":"pw","network":"ws",
           "security":"tls","sni":"tw.example","path":"/tw"})"},
      // Shadowsocks: base64 credentials with escaped padding.
      {"ss://" + ssCreds.substr(0, ssCreds.size() - 2) + "%3D%3D@ss.example:8388#p",
       R"({"name":"p","proto":"shadowsocks","address":"ss.example","port":8388,"method":"aes-128-gcm",
           "password":"pass","network":"tcp","security":"none"})"},
      // The whole body encoded, ending in a query of its own.
      {"ss://" + Base64Encode("aes-256-gcm:pw@ss.example:8388?prefix=%16%03%01") + "#q",
       R"({"name":"q","proto":"shadowsocks","address":"ss.example","port":8388,"method":"aes-256-gcm",
           "password":"pw","network":"tcp","security":"none"})"},
      {"ss://" + loose,
       R"({"proto":"shadowsocks","address":"loose.example","port":8388,"method":"chacha20-ietf-poly1305",
           "password":"pw","network":"tcp","security":"none"})"},
      // The transport query of a shadowsocks link.
      {"ss://" + ssCreds +
           "@ss.example:443?type=ws&path=%2Fws&host=cdn.example&security=tls&sni=s.example"
           "&fp=chrome&alpn=h2#ws",
       R"({"name":"ws","proto":"shadowsocks","address":"ss.example","port":443,"method":"aes-128-gcm",
           "password":"pass","network":"ws","security":"tls","sni":"s.example","alpn":"h2",
           "fingerprint":"chrome","path":"/ws","host":"cdn.example"})"},
      {"ss://" + ssCreds + "@ss.example:443/?type=grpc&serviceName=svc&security=tls&plugin=x",
       R"({"proto":"shadowsocks","address":"ss.example","port":443,"method":"aes-128-gcm","password":"pass",
           "network":"grpc","security":"tls","service_name":"svc"})"},
      {"ss://aes-128-gcm:pass@ss.example:80?type=httpupgrade&path=/up&host=h.example",
       R"({"proto":"shadowsocks","address":"ss.example","port":80,"method":"aes-128-gcm","password":"pass",
           "network":"httpupgrade","security":"none","path":"/up","host":"h.example","sni":"h.example"})"},
      // gRPC multi mode from the query.
      {"vless://id@g.example:443?type=grpc&serviceName=svc&mode=multi&security=tls",
       R"({"proto":"vless","address":"g.example","port":443,"uuid":"id","encryption":"none","network":"grpc",
           "security":"tls","service_name":"svc","header_type":"multi"})"},
      {"vless://id@g.example:443?type=grpc&serviceName=svc&mode=gun",
       R"({"proto":"vless","address":"g.example","port":443,"uuid":"id","encryption":"none","network":"grpc",
           "security":"none","service_name":"svc"})"},
      // "&amp;" between pairs.
      {"vless://id@a.example:443?type=ws&amp;path=%2Fws&amp;security=tls&amp;sni=s.example#amp",
       R"({"name":"amp","proto":"vless","address":"a.example","port":443,"uuid":"id","encryption":"none",
           "network":"ws","security":"tls","sni":"s.example","path":"/ws"})"},
      // A host list gives its first name as the server name.
      {"vless://id@a.example:443?type=ws&security=tls&host=cdn1.example,cdn2.example",
       R"({"proto":"vless","address":"a.example","port":443,"uuid":"id","encryption":"none","network":"ws",
           "security":"tls","host":"cdn1.example,cdn2.example","sni":"cdn1.example"})"},
      // An IPv6 address written without brackets is still one address, not a second port.
      {"vless://id@2001:db8::1:443",
       R"({"proto":"vless","address":"2001:db8::1","port":443,"uuid":"id","encryption":"none",
           "network":"tcp","security":"none"})"},
      // Shadowrocket: base64 credentials and a query of its own.
      {"vmess://" + Base64Encode("auto:" + uuid + "@sr.example:443", B64::RawURL) +
           "?remarks=SR%20node&obfs=websocket&obfsParam=cdn.example&path=/ws&tls=1&peer=sni.example&alterId=2",
       R"({"name":"SR node","proto":"vmess","address":"sr.example","port":443,
           "uuid":"8d4e7f3a-1b2c-4d5e-9f60-7a8b9c0d1e2f","alter_id":2,"encryption":"auto","network":"ws",
           "security":"tls","sni":"sni.example","path":"/ws","host":"cdn.example"})"},
      {"vmess://" + Base64Encode("chacha20-poly1305:" + uuid + "@[2001:db8::7]:8080") +
           "?obfs=ws&obfsParam=%7B%22Host%22%3A%22j.example%22%7D#named",
       R"({"name":"named","proto":"vmess","address":"2001:db8::7","port":8080,
           "uuid":"8d4e7f3a-1b2c-4d5e-9f60-7a8b9c0d1e2f","encryption":"chacha20-poly1305","network":"ws",
           "security":"none","sni":"j.example","host":"j.example"})"},
      {"vmess://" + Base64Encode("auto:" + uuid + "@sr.example:80") + "?obfs=http&obfsParam=h.example",
       R"({"proto":"vmess","address":"sr.example","port":80,"uuid":"8d4e7f3a-1b2c-4d5e-9f60-7a8b9c0d1e2f",
           "encryption":"auto","network":"tcp","security":"none","sni":"h.example","host":"h.example",
           "header_type":"http"})"},
      {"vless://" + Base64Encode("auto:" + uuid + "@vl.example:8443") + "?remarks=V&tls=1&peer=p.example&obfs=none",
       R"({"name":"V","proto":"vless","address":"vl.example","port":8443,
           "uuid":"8d4e7f3a-1b2c-4d5e-9f60-7a8b9c0d1e2f","encryption":"none","network":"tcp",
           "security":"tls","sni":"p.example"})"},
  };
  // Same comparison as in Parse.Links.
  for (const auto& c : cases) {
    auto p = Parse(c.link);
    ASSERT_TRUE(p) << c.link << ": " << p.error().Message();
    EXPECT_EQ(base::DumpJSON(base::ToJSON(*p)), base::DumpJSON(base::ToJSON(want(c.profile)))) << c.link;
  }
}

TEST(Parse, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty link"},
      {" \t ", "empty link"},
      {"VLESS://uuid@example.com:443", "unsupported share link scheme: VLESS://uuid@exa"},
      {"http://x", "unsupported share link scheme: http://x"},
      {"vless://@h:443", "vless: missing uuid"},
      {"vless://h:443", "vless: missing uuid"},
      {"vless://id@:443", "vless: missing host"},
      {"vless://id@h", "vless: missing port"},
      {"vless://id@[2001:db8::1]", "vless: missing port"},
      {"vless://id@h:0", R"(vless: invalid port "0")"},
      {"vless://id@h:70000", R"(vless: invalid port "70000")"},
      {"vless://id@h:99999999999999999999999", R"(vless: invalid port "99999999999999999999999")"},
      {"vless://id@h:abc", R"(vless: invalid port ":abc" after host)"},
      {"vless://id@h:443/%zz", R"(vless: invalid URL escape "%zz")"},
      {"vless://id@h%41:443", R"(vless: invalid URL escape "%41")"},
      {"vless://id@h o:443", R"(vless: invalid character " " in host name)"},
      {"vless://i d@h:443", "vless: invalid userinfo"},
      {"vless://id@[::1:443", "vless: missing ']' in host"},
      {"vless://id@h:443\x01x", "vless: invalid control character in URL"},
      {"vmess://id@h", "vmess: missing port"},
      {"vmess://!!!", "vmess: base64: illegal base64 data at input byte 0"},
      {"vmess://abcde", "vmess: base64: illegal base64 data at input byte 4"},
      {vmessJSON(R"({"add":"h","port":true})"), "vmess: port: unexpected numeric type bool"},
      {vmessJSON(R"({"add":"h","port":{}})"), "vmess: port: unexpected numeric type object"},
      {vmessJSON(R"({"add":"h","port":"abc"})"), R"(vmess: port: parsing "abc": invalid syntax)"},
      {vmessJSON(R"({"add":"h","port":"99999999999"})"), R"(vmess: port: parsing "99999999999": value out of range)"},
      {vmessJSON(R"({"add":"h","port":1e300})"), "vmess: port: number 1e+300 out of range"},
      {vmessJSON(R"([1,2])"), "vmess: expected a JSON object, got array"},
      {vmessJSON(R"("text")"), "vmess: expected a JSON object, got string"},
      {"trojan://h:443", "trojan: missing password"},
      {"trojan://:pw@h:443", "trojan: missing password"},
      {"trojan://pw@h:99999", R"(trojan: invalid port "99999")"},
      {"ss://" + Base64Encode("no-at-sign"), "ss: malformed link"},
      {"ss://" + Base64Encode("nocolon@h:1"), "ss: malformed credentials"},
      {"ss://!!!", "ss: base64: illegal base64 data at input byte 0"},
      {"ss://no%colon@h:1", "ss: malformed credentials"},
      {"ss://YWVzOnB3@h", "ss: address h: missing port in address"},
      {"ss://YWVzOnB3@a:b:1", "ss: address a:b:1: too many colons in address"},
      {"ss://YWVzOnB3@[::1]x:1", "ss: address [::1]x:1: missing port in address"},
      {"ss://YWVzOnB3@h:0", R"(ss: invalid port "0")"},
      {"ss://YWVzOnB3@h:x", R"(ss: invalid port "x")"},
      // One slash after the port is accepted, not more, nor a path.
      {"ss://YWVzOnB3@h:8388//?plugin=x", R"(ss: invalid port "8388/")"},
      {"ss://YWVzOnB3@h:8388/p", R"(ss: invalid port "8388/p")"},
      // A second port, and an empty host.
      {"vless://id@h.example:123:443", "vless: address h.example:123:443: too many colons in address"},
      {"trojan://pw@1.2.3.4:80:443", "trojan: address 1.2.3.4:80:443: too many colons in address"},
      {"vmess://id@h:1:2?type=ws", "vmess: address h:1:2: too many colons in address"},
      {"ss://YWVzOnB3@:8388", "ss: missing host"},
      {"ss://" + Base64Encode("aes:pw@:8388"), "ss: missing host"},
      {"trojan://pw@:443", "trojan: missing host"},
      // The base64 credentials form, broken.
      {"vmess://" + Base64Encode("auto:u@h.example:0") + "?obfs=ws", R"(vmess: invalid port "0")"},
      {"vmess://" + Base64Encode("auto:u@h.example"), "vmess: address h.example: missing port in address"},
      {"vless://" + Base64Encode("auto:@h.example:1"), "vless: missing uuid"},
      {"vless://" + Base64Encode("no at sign") + "?tls=1", "vless: missing uuid"},
      {vmessJSON(R"({"add":"h","port":true})") + "#name", "vmess: port: unexpected numeric type bool"},
  };
  // ASSERT_FALSE first, because error() is read only when Parse failed.
  for (const auto& [link, msg] : cases) {
    auto p = Parse(link);
    ASSERT_FALSE(p) << link;
    EXPECT_EQ(p.error().Message(), msg) << link;
  }
  EXPECT_TRUE(base::Is(Parse("VLESS://x").error(), ErrUnsupportedScheme()));
  EXPECT_FALSE(base::Is(Parse("vless://x").error(), ErrUnsupportedScheme()));
  // The scheme excerpt counts characters, not bytes.
  EXPECT_EQ(Parse("日本日本日本日本日本日本日本日本日本").error().Message(),
            "unsupported share link scheme: 日本日本日本日本日本日本日本日本");
  // A JSON syntax error keeps the scheme prefix and does not echo the input.
  auto broken = Parse(vmessJSON(R"({"add":"h","port":1,"ps":"unterminated)"));
  // An unterminated string in the VMess JSON must fail.
  ASSERT_FALSE(broken);
  // rfind with position 0 is a prefix test: the message must start with "vmess: parse error".
  EXPECT_EQ(broken.error().Message().rfind("vmess: parse error", 0), 0u) << broken.error().Message();
  // The message must not contain text taken from the link.
  EXPECT_EQ(broken.error().Message().find("unterminated"), std::string::npos);
}

TEST(ParseMany, SkipsBlankAndCommentLinesAndKeepsOrder) {
  std::string text =
      "# my servers\r\n"
      "\r\n"
      "vless://a@h1:1#one\r\n"
      "   // disabled: vless://b@h2:2\r\n"
      "bogus://line\r\n"
      "  trojan://pw@h3:3#three  \r\n"
      "vless://@h4:4\n"
      "\t\n";
  auto r = ParseMany(text);
  ASSERT_EQ(r.profiles.size(), 2u);
  EXPECT_EQ(r.profiles[0].Name, "one");
  EXPECT_EQ(r.profiles[0].Port, 1);
  EXPECT_EQ(r.profiles[1].Name, "three");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].Message(), "unsupported share link scheme: bogus://line");
  EXPECT_EQ(r.errors[1].Message(), "vless: missing uuid");
  // ParseMany leaves ID and Subscription empty on every profile it returns.
  for (const auto& p : r.profiles) {
    EXPECT_EQ(p.ID, "");
    EXPECT_EQ(p.Subscription, "");
  }
  // Empty text and text holding only newlines give neither profiles nor errors.
  EXPECT_TRUE(ParseMany("").profiles.empty());
  EXPECT_TRUE(ParseMany("\n\n").errors.empty());
}

// Bad lines of any size or depth end up in the error list; the lines that can be parsed still give
// profiles.
TEST(ParseMany, HostileInputIsCollectedNotFatal) {
  std::string junk;
  // 7919 is odd, so (i * 7919) & 0xFF runs through all 256 byte values once in every 256 steps:
  // the 4096 bytes hold each value 16 times, NUL and the newline byte included, which splits the
  // junk into several lines.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  // Deep nesting inside a VMess link: parsed without building it, and still refused
  // when the document never closes.
  std::string deep =
      R"({"add":"deep.example","port":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // One million "{" that never close: this link must end up as an error.
  std::string open = R"({"add":"h","port":1,"x":)" + std::string(1000000, '{');
  // The same inside the request headers of an "obfsParam".
  std::string headers = "%7B%22Host%22%3A%22h%22%2C%22x%22%3A" + std::string(200000, '[');
  // Five sources of lines: the junk, the balanced deep VMess link, the unclosed one, a VLESS port
  // of 100000 nines, and a VLESS link whose obfsParam starts a JSON object that never closes.
  std::string text = junk + "\n" + vmessJSON(deep) + "\n" + vmessJSON(open) +
                     "\nvless://x@h:" + std::string(100000, '9') + "\nvless://id@deep2.example:1?obfsParam=" + headers +
                     "\n";
  auto r = ParseMany(text);
  // Only the balanced VMess link and the obfsParam link parse.
  ASSERT_EQ(r.profiles.size(), 2u);
  EXPECT_EQ(r.profiles[0].Address, "deep.example");
  // The obfsParam unescapes to the 16 characters {"Host":"h","x": followed by the 200000 brackets,
  // so Host holds the whole unescaped text, 200016 characters, instead of a "Host" value taken out
  // of it.
  EXPECT_EQ(r.profiles[1].Host.size(), 200000u + 16);  // not an object that closes: kept as written
  // At least the unclosed VMess link, the oversized port and the junk fail; GE because the newline
  // bytes decide how many lines the junk splits into.
  EXPECT_GE(r.errors.size(), 3u);
  for (const auto& e : r.errors) EXPECT_FALSE(e.Message().empty());
}

// Each variant's output is split by a CRLF after its third character and wrapped in spaces and
// newlines, so decodeBase64 must skip whitespace anywhere and accept either alphabet, with or
// without padding.
TEST(Helpers, DecodeBase64Variants) {
  const std::string data = "\xfb\xef\xbe\xff";  // encodes with "+" and "/" in the standard alphabet
  for (B64 kind : {B64::Std, B64::RawStd, B64::URL, B64::RawURL}) {
    std::string enc = Base64Encode(data, kind);
    // substr(0, 3) breaks the text inside its first four-character group, so whitespace is skipped
    // within a group as well as around it.
    auto d = decodeBase64("  " + enc.substr(0, 3) + "\r\n" + enc.substr(3) + "\n ");
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, data) << enc;
  }
  // Empty input decodes to empty output rather than failing.
  EXPECT_EQ(decodeBase64("").value(), "");
  // "=" in the middle is rejected at its own offset, byte 1.
  EXPECT_EQ(decodeBase64("a=b").error().Message(), "base64: illegal base64 data at input byte 1");
  // The standard and URL-safe alphabets cannot be mixed in one input; the error points at byte 0.
  EXPECT_EQ(decodeBase64("+/-_").error().Message(), "base64: illegal base64 data at input byte 0");
}

// Known names are trimmed and lower-cased, and their aliases are mapped: empty and "raw" to tcp,
// "websocket" to ws, "http" to h2, "gun" to grpc, "mkcp" to kcp, "splithttp" to xhttp. An unknown
// name is only lower-cased and keeps its spaces, so " Other " gives " other ".
TEST(Helpers, NormalizeNetwork) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "tcp"},
      {"TCP", "tcp"},
      {"raw", "tcp"},
      {" ws ", "ws"},
      {"WebSocket", "ws"},
      {"http", "h2"},
      {"h2", "h2"},
      {"gun", "grpc"},
      {"mkcp", "kcp"},
      {"quic", "quic"},
      {"SplitHTTP", "xhttp"},
      {"httpupgrade", "httpupgrade"},
      {" Other ", " other "},
  };
  // Each input is printed with a failure, so a mismatch names the case.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeNetwork(in), out) << in;
}

// anyToInt reads a port or alter id from any JSON value. Null and the empty string give 0, numbers
// are cut toward zero (443.9 gives 443, -2.5 gives -2), and numeric strings are parsed with their
// sign.
TEST(Helpers, AnyToIntAndFragment) {
  using base::Json;
  EXPECT_EQ(anyToInt(Json()).value(), 0);
  EXPECT_EQ(anyToInt(Json(443)).value(), 443);
  EXPECT_EQ(anyToInt(Json(443.9)).value(), 443);
  EXPECT_EQ(anyToInt(Json(-2.5)).value(), -2);
  EXPECT_EQ(anyToInt(Json("")).value(), 0);
  EXPECT_EQ(anyToInt(Json("-5")).value(), -5);
  // A container is refused, and the message names its JSON type.
  EXPECT_EQ(anyToInt(Json::array()).error().Message(), "unexpected numeric type array");
  // A value that is not finite is refused with a message starting "number"; only that prefix is
  // pinned.
  EXPECT_EQ(anyToInt(Json(std::numeric_limits<double>::infinity())).error().Message().rfind("number", 0), 0u);

  // Unlike a query value, where "+" becomes a space (path=/a+b gave "/a b"), a fragment keeps "+"
  // and decodes only percent escapes.
  EXPECT_EQ(decodeFragment(""), "");
  EXPECT_EQ(decodeFragment("a+b%20c"), "a+b c");
  // A "%" not followed by two hex digits stays as written, as in the "50%" name in Parse.Links.
  EXPECT_EQ(decodeFragment("50%"), "50%");
  EXPECT_EQ(decodeFragment("%FF%FE"), "%FF%FE");  // decodes to invalid UTF-8: kept raw
}

}  // namespace
}  // namespace dorv::links
