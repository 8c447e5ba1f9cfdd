#include "base/json.h"

#include "base/strfmt.h"

namespace dorv::base {

std::string JSONKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

std::string DumpJSON(const Json& j, int indent) {
  std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  // "<", ">" and "&" only occur inside strings in JSON text, so replacing them
  // everywhere is exact. U+2028/U+2029 are the bytes E2 80 A8/A9.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    auto d = std::make_shared<JSONDecodeError>();
    d->kind = JSONDecodeError::Syntax;
    d->offset = static_cast<long>(e.byte);  // bytes read when the error was seen
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    auto p = what.find("syntax error");
    if (p == std::string::npos) p = what.find("] ");
    std::string msg = p == std::string::npos ? what : what.substr(p == what.find("] ") ? p + 2 : p);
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

namespace jsondetail {
Error typeError(const std::string& path, const std::string& expected, const Json& got) {
  auto d = std::make_shared<JSONDecodeError>();
  d->kind = JSONDecodeError::Type;
  d->path = path;
  d->expected = expected;
  d->found = JSONKind(got);
  std::string msg = path.empty() ? Sprintf("json: cannot unmarshal %s into value of type %s", d->found, expected)
                                 : Sprintf("json: cannot unmarshal %s into field %s of type %s", d->found, path, expected);
  return Error::WithDetail(msg, Error(), d);
}

Error unknownField(const std::string& path, const std::string& key) {
  auto d = std::make_shared<JSONDecodeError>();
  d->kind = JSONDecodeError::UnknownField;
  d->path = join(path, key);
  return Error::WithDetail(Sprintf("json: unknown field %q", key), Error(), d);
}
}  // namespace jsondetail

}  // namespace dorv::base
