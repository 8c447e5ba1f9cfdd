/*
 * Implements JsonWriter, a streaming JSON text writer, along with parse helpers and the decode
 * errors used by the header's record tables. The writer tracks depth_, first_ and afterKey_ so
 * that each value call emits its own separator. prefix writes the comma and indentation, open and
 * close change the level, and Key suppresses the separator for the value that follows. DumpJSON
 * feeds a parsed tree through the same writer, so both paths escape and lay out text alike.
 * parseAs turns nlohmann parse exceptions into Errors carrying a JSONDecodeError.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::base {

// All number kinds, and any other type, fall to "number".
std::string JSONKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_ * indent_), ' ');
}

void JsonWriter::prefix() {
  // The value right after a key takes no comma or newline.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no siblings, so nothing precedes it.
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  // indent_ < 0 is the compact layout: no newline or spaces.
  if (indent_ >= 0) newline();
}

void JsonWriter::Key(std::string_view k) {
  prefix();
  appendString(k);
  out_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::open(char c) {
  prefix();
  out_ += c;
  ++depth_;
  first_ = true;
}

void JsonWriter::close(char c) {
  --depth_;
  // An empty container closes right after its opener, giving "{}" rather than an opener and closer
  // on separate lines.
  if (!first_ && indent_ >= 0) newline();
  out_ += c;
  // The closed container counts as an element of its parent, so the next sibling gets a comma.
  first_ = false;
}

void JsonWriter::Int(std::int64_t v) {
  // 24 bytes hold the longest 64-bit value, 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void JsonWriter::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void JsonWriter::Double(double v) {
  // JSON has no NaN or infinity, so they become null.
  if (!std::isfinite(v)) return value("null");
  char buf[64];
  double a = std::fabs(v);
  // Plain notation for ordinary magnitudes, exponent form outside them.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string t(buf, r.ptr);
  // to_chars writes at least two exponent digits; one leading zero is dropped, so "1e-07" becomes
  // "1e-7" and "1e+07" becomes "1e+7".
  if (auto e = t.find("e-0"); e != std::string::npos) t.erase(e + 2, 1);
  if (auto e = t.find("e+0"); e != std::string::npos) t.erase(e + 2, 1);
  value(t);
}

void JsonWriter::String(std::string_view s) {
  prefix();
  appendString(s);
}

namespace {
// A byte that stands for itself inside a JSON string.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void JsonWriter::appendString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escaping are copied whole: most text is plain.
    size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out_.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '<':
          out_ += "\\u003c";
          break;
        case '>':
          out_ += "\\u003e";
          break;
        case '&':
          out_ += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence, escape U+2028/U+2029, replace invalid bytes.
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    bool ok = n != 0;
    // Each invalid byte becomes one U+FFFD, and decoding resumes at the next byte.
    if (!ok) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    // These two are valid in JSON strings but end a line in JavaScript source, hence the escape.
    if (r == 0x2028 || r == 0x2029) {
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.data() + i, n);
    }
    i += n;
  }
  out_ += '"';
}

void JsonWriter::Value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      BeginObject();
      // Json is ordered_json, so keys come out in their stored order.
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      break;
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : j) Value(e);
      EndArray();
      break;
    case Json::value_t::string:
      String(j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      Bool(j.get<bool>());
      break;
    case Json::value_t::number_integer:
      Int(j.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      Uint(j.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      Double(j.get<double>());
      break;
    // Null and any other type are written as null.
    default:
      Null();
  }
}

std::string DumpJSON(const Json& j, int indent) {
  JsonWriter w(indent);
  w.Value(j);
  // Moves the writer's buffer out instead of copying it.
  return std::move(w.Text());
}

namespace {
template <class J>
Result<J> parseAs(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::parse_error& e) {
    auto d = std::make_shared<JSONDecodeError>();
    d->kind = JSONDecodeError::Syntax;
    d->offset = static_cast<long>(e.byte);  // bytes read when the error was seen
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string msg = what;
    // Keeps the text from "syntax error" on, dropping nlohmann's prefix and position; if that
    // phrase is absent, the whole message is kept.
    if (auto p = what.find("syntax error"); p != std::string::npos) msg = what.substr(p);
    // A byte position past the end of the text means the input ended early, which is reported as
    // kind Other.
    if (e.byte > text.size()) {
      d->kind = JSONDecodeError::Other;
      msg = "unexpected end of JSON input";
    }
    return Error::WithDetail(msg, Error(), d);
  } catch (const std::exception& e) {
    auto d = std::make_shared<JSONDecodeError>();
    return Error::WithDetail(e.what(), Error(), d);
  }
}
}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  return parseAs<Json>(text);
}
Result<nlohmann::json> ParsePlainJSON(std::string_view text) {
  return parseAs<nlohmann::json>(text);
}

namespace jsondetail {
Error typeErrorKind(const std::string& path, const std::string& expected, const std::string& found) {
  auto d = std::make_shared<JSONDecodeError>();
  d->kind = JSONDecodeError::Type;
  d->path = path;
  d->expected = expected;
  d->found = found;
  // e.g. path "settings.api_port", expected "int", found "string" gives "json: cannot unmarshal
  // string into field settings.api_port of type int".
  std::string msg = path.empty()
                        ? Sprintf("json: cannot unmarshal %s into value of type %s", d->found, expected)
                        : Sprintf("json: cannot unmarshal %s into field %s of type %s", d->found, path, expected);
  return Error::WithDetail(msg, Error(), d);
}

Error unknownField(const std::string& path, const std::string& key) {
  auto d = std::make_shared<JSONDecodeError>();
  d->kind = JSONDecodeError::UnknownField;
  // The detail's path includes the key, e.g. "settings" and "x" give "settings.x", while the
  // message names only the key.
  d->path = join(path, key);
  return Error::WithDetail(Sprintf("json: unknown field %q", key), Error(), d);
}
}  // namespace jsondetail

}  // namespace dorv::base
