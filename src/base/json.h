// JSON for records: one field table per record drives encoding (fixed key order,
// omit rules), lenient decoding onto defaults and strict decoding that refuses
// unknown keys at any depth, with dotted paths in its errors.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace dorv::base {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented text. Invalid UTF-8 becomes U+FFFD; "<", ">",
// "&", U+2028 and U+2029 inside strings are escaped, so the text is safe to embed.
std::string DumpJSON(const Json& j, int indent = -1);
// Parses a text; the error carries a JSONDecodeError of kind Syntax with the offset.
Result<Json> ParseJSON(std::string_view text);

// Writes JSON text directly, with the same escaping and layout as DumpJSON
// (compact when indent < 0, else that many spaces per level).
class JsonWriter {
 public:
  explicit JsonWriter(int indent = -1) : indent_(indent) {}
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v) { value(v ? "true" : "false"); }
  void Null() { value("null"); }
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k);
  // Any value of a parsed document.
  void Value(const Json& j);
  std::string& Text() { return out_; }

 private:
  void prefix();
  void newline();
  void appendString(std::string_view s);
  void value(std::string_view raw) {
    prefix();
    out_ += raw;
  }
  void open(char c);
  void close(char c);
  std::string out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet at this level
  bool afterKey_ = false;  // a key was written; its value follows on the same line
};

// A list that remembers whether it was ever filled: a list never filled is
// written as null, a filled one that became empty as [].
template <class T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  List() = default;
  List(std::initializer_list<T> il) : Base(il), filled_(true) {}
  List(const Base& v) : Base(v), filled_(true) {}        // NOLINT
  List(Base&& v) : Base(std::move(v)), filled_(true) {}  // NOLINT
  List& operator=(const Base& v) {
    Base::operator=(v);
    filled_ = true;
    return *this;
  }
  List& operator=(std::initializer_list<T> il) {
    Base::operator=(il);
    filled_ = true;
    return *this;
  }
  List& operator=(Base&& v) {
    Base::operator=(std::move(v));
    filled_ = true;
    return *this;
  }
  void push_back(const T& v) {
    filled_ = true;
    Base::push_back(v);
  }
  void push_back(T&& v) {
    filled_ = true;
    Base::push_back(std::move(v));
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    filled_ = true;
    return Base::emplace_back(std::forward<A>(a)...);
  }
  bool IsNull() const { return !filled_ && this->empty(); }
  void SetNull() {
    this->clear();
    filled_ = false;
  }
  void MarkFilled() { filled_ = true; }
  bool operator==(const List& o) const { return static_cast<const Base&>(*this) == static_cast<const Base&>(o); }

 private:
  bool filled_ = false;
};

// What went wrong in a decode, for callers that explain it (line, column, path).
struct JSONDecodeError : ErrorDetail {
  enum Kind { Syntax, Type, UnknownField, Other } kind = Other;
  std::string path;      // dotted path, e.g. "settings.api_port"
  std::string expected;  // for Type: the expected type's name
  std::string found;     // for Type: "string", "number", "bool", "array", "object"
  long offset = -1;      // for Syntax: byte offset of the error
};

// The JSON kind name of a value ("string", "number", "bool", "array", "object", "null").
std::string JSONKind(const Json& j);

enum class Omit { Never, Empty };
enum class DecodeMode { Lenient, Strict };

template <class R>
class JsonTable;

namespace jsondetail {
template <class T>
concept Record = requires {
  T::Table();
};

Error typeErrorKind(const std::string& path, const std::string& expected, const std::string& found);
template <class J>
Error typeError(const std::string& path, const std::string& expected, const J& got) {
  switch (got.type()) {
    case J::value_t::string:
      return typeErrorKind(path, expected, "string");
    case J::value_t::boolean:
      return typeErrorKind(path, expected, "bool");
    case J::value_t::array:
      return typeErrorKind(path, expected, "array");
    case J::value_t::object:
      return typeErrorKind(path, expected, "object");
    case J::value_t::null:
      return typeErrorKind(path, expected, "null");
    default:
      return typeErrorKind(path, expected, "number");
  }
}
Error unknownField(const std::string& path, const std::string& key);
inline std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static const char* name() { return "string"; }
  static Json enc(const std::string& v) { return v; }
  static void write(JsonWriter& w, const std::string& v) { w.String(v); }
  static bool empty(const std::string& v) { return v.empty(); }
  template <class J>
  static Error dec(const J& j, std::string& v, DecodeMode, const std::string& path) {
    if (j.is_null()) return Error();
    if (!j.is_string()) return typeError(path, name(), j);
    v = j.template get<std::string>();
    return Error();
  }
};

template <>
struct Codec<bool> {
  static const char* name() { return "bool"; }
  static Json enc(bool v) { return v; }
  static void write(JsonWriter& w, bool v) { w.Bool(v); }
  static bool empty(bool v) { return !v; }
  template <class J>
  static Error dec(const J& j, bool& v, DecodeMode, const std::string& path) {
    if (j.is_null()) return Error();
    if (!j.is_boolean()) return typeError(path, name(), j);
    v = j.template get<bool>();
    return Error();
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static const char* name() { return std::is_unsigned_v<I> ? "uint" : (sizeof(I) == 8 ? "int64" : "int"); }
  static Json enc(I v) { return v; }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.Uint(v);
    else
      w.Int(v);
  }
  static bool empty(I v) { return v == 0; }
  template <class J>
  static Error dec(const J& j, I& v, DecodeMode, const std::string& path) {
    if (j.is_null()) return Error();
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return typeError(path, name(), j);
      v = static_cast<I>(u);
      return Error();
    }
    if (j.is_number_integer()) {
      auto s = j.template get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
        return typeError(path, name(), j);
      v = static_cast<I>(s);
      return Error();
    }
    return typeError(path, name(), j);
  }
};

template <>
struct Codec<double> {
  static const char* name() { return "float64"; }
  static Json enc(double v) { return v; }
  static void write(JsonWriter& w, double v) { w.Double(v); }
  static bool empty(double v) { return v == 0; }
  template <class J>
  static Error dec(const J& j, double& v, DecodeMode, const std::string& path) {
    if (j.is_null()) return Error();
    if (!j.is_number()) return typeError(path, name(), j);
    v = j.template get<double>();
    return Error();
  }
};

template <Record T>
struct Codec<T> {
  static const char* name() { return "object"; }
  static Json enc(const T& v) { return T::Table().Encode(v); }
  static void write(JsonWriter& w, const T& v) { T::Table().Write(w, v); }
  static bool empty(const T&) { return false; }
  template <class J>
  static Error dec(const J& j, T& v, DecodeMode m, const std::string& path) {
    if (j.is_null()) return Error();
    return T::Table().Decode(j, v, m, path);
  }
};

template <class E>
struct Codec<List<E>> {
  static std::string nameStr() { return std::string("[]") + Codec<E>::name(); }
  static const char* name() {
    static const std::string n = nameStr();
    return n.c_str();
  }
  static Json enc(const List<E>& v) {
    if (v.IsNull()) return nullptr;
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<E>::enc(e));
    return a;
  }
  static void write(JsonWriter& w, const List<E>& v) {
    if (v.IsNull()) return w.Null();
    w.BeginArray();
    for (const auto& e : v) Codec<E>::write(w, e);
    w.EndArray();
  }
  static bool empty(const List<E>& v) { return v.empty(); }
  template <class J>
  static Error dec(const J& j, List<E>& v, DecodeMode m, const std::string& path) {
    if (j.is_null()) {
      v.SetNull();
      return Error();
    }
    if (!j.is_array()) return typeError(path, name(), j);
    List<E> out;
    out.MarkFilled();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      E e{};
      if (Error err = Codec<E>::dec(j[i], e, m, path + "[" + std::to_string(i) + "]")) return err;
      out.push_back(std::move(e));
    }
    v = std::move(out);
    return Error();
  }
};

// An optional value is null when absent (or left out, by the field's omit rule).
template <class T>
struct Codec<std::optional<T>> {
  static const char* name() { return Codec<T>::name(); }
  static Json enc(const std::optional<T>& v) { return v ? Codec<T>::enc(*v) : Json(nullptr); }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    Codec<T>::write(w, *v);
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  template <class J>
  static Error dec(const J& j, std::optional<T>& v, DecodeMode m, const std::string& path) {
    if (j.is_null()) {
      v.reset();
      return Error();
    }
    T t{};
    if (Error e = Codec<T>::dec(j, t, m, path)) return e;
    v = std::move(t);
    return Error();
  }
};

// Text enumerations are strings with their own type.
template <class T>
requires requires(T t) {
  { t.value } -> std::convertible_to<std::string>;
}
struct Codec<T> {
  static const char* name() { return "string"; }
  static Json enc(const T& v) { return v.value; }
  static void write(JsonWriter& w, const T& v) { w.String(v.value); }
  static bool empty(const T& v) { return v.value.empty(); }
  template <class J>
  static Error dec(const J& j, T& v, DecodeMode m, const std::string& path) {
    return Codec<std::string>::dec(j, v.value, m, path);
  }
};
}  // namespace jsondetail

// The field table of record R.
template <class R>
class JsonTable {
 public:
  struct Field {
    std::string key;
    Omit omit = Omit::Never;
    std::string typeName;  // "string", "int", "bool", "[]string", "object", ...
    std::function<Json(const R&)> encode;
    std::function<void(JsonWriter&, const R&)> write;
    std::function<bool(const R&)> isEmpty;
    std::function<Error(const Json&, R&, DecodeMode, const std::string&)> decode;
    std::function<Error(const nlohmann::json&, R&, DecodeMode, const std::string&)> decodePlain;
  };

  explicit JsonTable(std::string recordName) : name_(std::move(recordName)) {}

  template <class M>
  JsonTable& Add(std::string key, M R::*member, Omit omit = Omit::Never) {
    using C = jsondetail::Codec<M>;
    Field f;
    f.key = std::move(key);
    f.omit = omit;
    f.typeName = C::name();
    f.encode = [member](const R& r) { return C::enc(r.*member); };
    f.write = [member](JsonWriter& w, const R& r) { C::write(w, r.*member); };
    f.isEmpty = [member](const R& r) { return C::empty(r.*member); };
    f.decode = [member](const Json& j, R& r, DecodeMode m, const std::string& p) { return C::dec(j, r.*member, m, p); };
    f.decodePlain = [member](const nlohmann::json& j, R& r, DecodeMode m, const std::string& p) {
      return C::dec(j, r.*member, m, p);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  const std::vector<Field>& Fields() const { return fields_; }
  const Field* Find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.key == key) return &f;
    return nullptr;
  }
  const std::string& Name() const { return name_; }

  Json Encode(const R& r) const {
    Json j = Json::object();
    for (const auto& f : fields_) {
      if (f.omit == Omit::Empty && f.isEmpty(r)) continue;
      j[f.key] = f.encode(r);
    }
    return j;
  }

  void Write(JsonWriter& w, const R& r) const {
    w.BeginObject();
    for (const auto& f : fields_) {
      if (f.omit == Omit::Empty && f.isEmpty(r)) continue;
      w.Key(f.key);
      f.write(w, r);
    }
    w.EndObject();
  }

  // Decodes an object onto r: keys missing from j keep r's values. Keys are matched
  // exactly first, then without regard to ASCII case. Lenient mode ignores unknown
  // keys; strict mode refuses them.
  template <class J>
  Error Decode(const J& j, R& r, DecodeMode mode, const std::string& path = "") const {
    if (!j.is_object()) return jsondetail::typeError(path, "object", j);
    for (auto it = j.begin(); it != j.end(); ++it) {
      const Field* f = Find(it.key());
      if (!f) f = findFolded(it.key());
      if (!f) {
        if (mode == DecodeMode::Strict) return jsondetail::unknownField(path, it.key());
        continue;
      }
      Error e;
      if constexpr (std::is_same_v<J, Json>)
        e = f->decode(it.value(), r, mode, jsondetail::join(path, f->key));
      else
        e = f->decodePlain(it.value(), r, mode, jsondetail::join(path, f->key));
      if (e) return e;
    }
    return Error();
  }

 private:
  const Field* findFolded(std::string_view key) const {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& f : fields_) {
      if (f.key.size() != key.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) same = lower(f.key[i]) == lower(key[i]);
      if (same) return &f;
    }
    return nullptr;
  }
  std::string name_;
  std::vector<Field> fields_;
};

// Encodes any record that has a table.
template <jsondetail::Record R>
Json ToJSON(const R& r) {
  return R::Table().Encode(r);
}

// Parses text and decodes it onto r (which holds the defaults).
Result<nlohmann::json> ParsePlainJSON(std::string_view text);
template <jsondetail::Record R>
Error FromJSON(std::string_view text, R& r, DecodeMode mode = DecodeMode::Lenient) {
  auto j = ParsePlainJSON(text);
  if (!j) return j.error();
  return R::Table().Decode(*j, r, mode);
}

// The JSON text of a record, written straight from its table.
template <jsondetail::Record R>
std::string EncodeJSON(const R& r, int indent = -1) {
  JsonWriter w(indent);
  R::Table().Write(w, r);
  return std::move(w.Text());
}

}  // namespace dorv::base
