#include "config/fileread.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dorv::config {
namespace {

using Plain = nlohmann::json;

// A reader over the text that gives up (returns false) on anything it is not sure
// the lenient decoder would read the same way.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The next byte after white space, or 0 at the end.
  char peek() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    return i_ < s_.size() ? s_[i_] : 0;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool atEnd() { return peek() == 0 && i_ == s_.size(); }

  // A string at the current position, decoded into out.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      size_t run = i_;
      while (run < s_.size() && plain(static_cast<unsigned char>(s_[run]))) ++run;
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80 || !utf8(out)) return false;  // a control character or broken UTF-8
    }
    return false;
  }

  // A number, as the parser would hold it.
  bool number(Plain& out) {
    peek();
    size_t start = i_;
    bool neg = i_ < s_.size() && s_[i_] == '-';
    if (neg) ++i_;
    size_t digits = i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else {
      if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9') return false;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    size_t intEnd = i_;
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (!digitsFollow()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digitsFollow()) return false;
    }
    if (integer && intEnd - digits <= 18) {
      std::uint64_t v = 0;
      for (size_t k = digits; k < intEnd; ++k) v = v * 10 + static_cast<std::uint64_t>(s_[k] - '0');
      if (neg)
        out = -static_cast<std::int64_t>(v);
      else
        out = v;
      return true;
    }
    // Fractions, exponents and very long integers: exactly as the parser reads them.
    out = Plain::parse(s_.begin() + static_cast<long>(start), s_.begin() + static_cast<long>(i_), nullptr, false);
    return !out.is_discarded();
  }

  // How many values the array at the current position holds, by a quick look that
  // only follows strings and nesting (the real reading checks the rest); an upper
  // bound for text that is not well formed.
  size_t countElements() {
    size_t k = i_ + 1, n = 0;
    int depth = 1;
    bool any = false;
    while (k < s_.size() && depth > 0) {
      char c = s_[k++];
      if (c == '"') {
        // To the closing quote: one not preceded by an odd run of backslashes.
        while (k < s_.size()) {
          const void* q = std::memchr(s_.data() + k, '"', s_.size() - k);
          if (!q) return n + 1;
          size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
          size_t bs = 0;
          while (at - bs > k && s_[at - bs - 1] == '\\') ++bs;
          k = at + 1;
          if (bs % 2 == 0) break;
        }
        any = true;
      } else if (c == '[' || c == '{') {
        ++depth;
        any = true;
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 1) {
        ++n;
      } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        any = true;
      }
    }
    return any ? n + 1 : 0;
  }

  // true, false or null.
  bool literal(Plain& out) {
    auto word = [&](std::string_view w) {
      if (s_.substr(i_, w.size()) != w) return false;
      i_ += w.size();
      return true;
    };
    peek();
    if (word("true")) {
      out = true;
    } else if (word("false")) {
      out = false;
    } else if (word("null")) {
      out = nullptr;
    } else {
      return false;
    }
    return true;
  }

  // Any value, checked and passed over; its text is returned in `text`.
  bool skip(std::string_view* text = nullptr, int depth = 0) {
    if (depth > 256) return false;
    char c = peek();
    size_t start = i_;
    bool ok = true;
    if (c == '"') {
      ok = string(scratch_);
    } else if (c == '{') {
      ++i_;
      if (!eat('}')) {
        do {
          ok = string(scratch_) && eat(':') && skip(nullptr, depth + 1);
        } while (ok && eat(','));
        ok = ok && eat('}');
      }
    } else if (c == '[') {
      ++i_;
      if (!eat(']')) {
        do {
          ok = skip(nullptr, depth + 1);
        } while (ok && eat(','));
        ok = ok && eat(']');
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      ok = literal(value_);
    } else {
      ok = number(value_);
    }
    if (ok && text) *text = s_.substr(start, i_ - start);
    return ok;
  }

  // A scalar or a whole value, as the parser would hold it.
  bool value(Plain& out) {
    char c = peek();
    if (c == '"') {
      if (!out.is_string()) out = std::string();
      return string(out.get_ref<std::string&>());
    }
    if (c == '{' || c == '[') {
      std::string_view text;
      if (!skip(&text)) return false;
      out = Plain::parse(text.begin(), text.end(), nullptr, false);
      return !out.is_discarded();
    }
    if (c == 't' || c == 'f' || c == 'n') return literal(out);
    return number(out);
  }

 private:
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool digitsFollow() {
    if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t lo = 0;
      if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most
  // U+10FFFF), copied to out.
  bool utf8(std::string& out) {
    auto at = [&](size_t k) { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0; };
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    unsigned char c = at(0);
    size_t n = 0;
    if (in(c, 0xC2, 0xDF)) {
      n = in(at(1), 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      n = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      n = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    out.append(s_.data() + i_, n);
    i_ += n;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;
  Plain value_;
};

// The field of a table a key names: the same field as last time's successor first
// (files list keys in table order), then any exact match, then one that differs
// only in ASCII case.
template <class R>
class FieldFinder {
 public:
  using Field = typename base::JsonTable<R>::Field;
  explicit FieldFinder(const base::JsonTable<R>& t) : fields_(t.Fields()) {}

  // The index of the field, or -1.
  int find(std::string_view key) {
    size_t n = fields_.size();
    if (next_ < n && fields_[next_].key == key) return hit(next_);
    for (size_t k = 0; k < n; ++k)
      if (fields_[k].key == key) return hit(k);
    for (size_t k = 0; k < n; ++k)
      if (sameFolded(fields_[k].key, key)) return hit(k);
    return -1;
  }
  const Field& operator[](int k) const { return fields_[static_cast<size_t>(k)]; }
  size_t size() const { return fields_.size(); }

 private:
  int hit(size_t k) {
    next_ = k + 1;
    return static_cast<int>(k);
  }
  static bool sameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t k = 0; k < a.size(); ++k)
      if (lower(a[k]) != lower(b[k])) return false;
    return true;
  }
  const std::vector<Field>& fields_;
  size_t next_ = 0;
};

const std::string kNoPath;

// Fills a record's fields from an object, each through the field's own decoder.
template <class R>
class RecordReader {
 public:
  explicit RecordReader(const base::JsonTable<R>& t) : fields_(t), seen_(t.Fields().size()) {}

  // The members of an object: `field(k)` reads the value of the table's field k,
  // other keys are passed over. A key given twice (also in another case) gives up:
  // which one the decoder keeps depends on the order it visits them in.
  template <class F>
  bool members(Reader& in, F field) {
    if (!in.eat('{')) return false;
    if (in.eat('}')) return true;
    std::fill(seen_.begin(), seen_.end(), false);
    do {
      if (!in.string(key_) || !in.eat(':')) return false;
      int k = fields_.find(key_);
      if (k < 0) {
        if (!in.skip()) return false;
        continue;
      }
      if (seen_[static_cast<size_t>(k)]) return false;
      seen_[static_cast<size_t>(k)] = true;
      if (!field(k)) return false;
    } while (in.eat(','));
    return in.eat('}');
  }

  // The value of field k onto r, through the field's decoder.
  bool field(Reader& in, int k, R& r) {
    return in.value(value_) && !fields_[k].decodePlain(value_, r, base::DecodeMode::Lenient, kNoPath);
  }
  const std::string& key(int k) const { return fields_[k].key; }

  // An object onto r; null leaves r as it is.
  bool read(Reader& in, R& r) {
    if (in.peek() == 'n') return in.literal(value_) && value_.is_null();
    return members(in, [&](int k) { return field(in, k, r); });
  }

  // An array of records into a list that replaces `list`; null makes it a list
  // never filled.
  bool readList(Reader& in, base::List<R>& list) {
    if (in.peek() == 'n') {
      if (!in.literal(value_) || !value_.is_null()) return false;
      list.SetNull();
      return true;
    }
    if (in.peek() != '[') return false;
    base::List<R> out;
    out.MarkFilled();
    // The list is large; made in its full size at once, it is never moved.
    out.reserve(in.countElements());
    in.eat('[');
    if (!in.eat(']')) {
      do {
        R& r = out.emplace_back();
        if (!read(in, r)) return false;
      } while (in.eat(','));
      if (!in.eat(']')) return false;
    }
    list = std::move(out);
    return true;
  }

 private:
  FieldFinder<R> fields_;
  std::vector<bool> seen_;
  std::string key_;
  Plain value_;
};

// The document: its record lists are read record by record, any other field
// through its decoder.
bool readDocument(Reader& in, Data& d) {
  RecordReader<Data> doc(Data::Table());
  bool ok = doc.members(in, [&](int k) {
    const std::string& name = doc.key(k);
    if (name == "settings") return RecordReader<Settings>(Settings::Table()).read(in, d.Settings);
    if (name == "profiles") return RecordReader<Profile>(Profile::Table()).readList(in, d.Profiles);
    if (name == "groups") return RecordReader<Group>(Group::Table()).readList(in, d.Groups);
    if (name == "rules") return RecordReader<Rule>(Rule::Table()).readList(in, d.Rules);
    if (name == "subscriptions") return RecordReader<Subscription>(Subscription::Table()).readList(in, d.Subscriptions);
    return doc.field(in, k, d);
  });
  return ok && in.atEnd();
}

}  // namespace

bool ReadDocument(std::string_view text, Data& d) {
  try {
    Reader in(text);
    return readDocument(in, d);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace dorv::config
