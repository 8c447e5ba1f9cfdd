/*
 * Implements the printf-style formatter declared in strfmt.h. FormatArgs scans the format, reads
 * flags, width and precision into a Spec, and hands each verb with the next Arg to formatOne,
 * which builds the argument's text and passes it to pad for width. Arguments are used in list
 * order. A %w argument can record the first error through the caller's pointer, and ErrorfArgs and
 * TagfArgs turn that error into the new error's cause. Widths and string precision count code
 * points via DecodeRune, and each undecodable byte counts as one.
 */
#include "base/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace dorv::base {
namespace {

// Counts code points. A byte that DecodeRune rejects counts as one and advances by one byte, so
// the loop always ends.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    size_t l = DecodeRune(s, i, r);
    i += l ? l : 1;
  }
  return n;
}

// Returns the longest prefix with at most `runes` code points, stepping one byte over invalid
// bytes. %.Ns uses it, so truncation never splits a valid sequence.
std::string_view runePrefix(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < runes; ++n) {
    char32_t r;
    size_t l = DecodeRune(s, i, r);
    i += l ? l : 1;
  }
  return s.substr(0, i);
}

// Decides whether %q may copy the code point as raw bytes. Control characters and the listed code
// points return false, and Quote escapes them.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// to_chars writes lower-case digits, so they are upper-cased here for %X. 32 bytes hold any 64-bit
// value in base 16.
void appendUint(std::string& out, std::uint64_t v, int base, bool upper = false) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out += s;
}

// The shortest text that reads back as d, in the %g form with Go's exponent rule.
std::string shortestG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // like "1.2345e+06" or "-5e-07"
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The exponent limit is 6 unless more than 6 digits are needed and they reach at least the units
  // place. Example 1234567.0: scientific text 1.234567e+06, digits 1234567 (7 of them), exp 6, so
  // eprec becomes 7 and the value prints as 1234567. For 1e6, eprec stays 6 and the value prints
  // as 1e+06.
  int eprec = 6;
  if (static_cast<int>(digits.size()) > eprec && static_cast<int>(digits.size()) >= exp + 1)
    eprec = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // Exponent form, padded to at least two exponent digits, as in 5e-07.
  if (exp < -4 || exp >= eprec) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int ae = std::abs(exp);
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // Fixed forms. Example 0.00012: the text 1.2e-04 gives exp -4, so the result is 0. then three
  // zeros then 12. Example 123.45: the digits 12345 split after exp+1 = 3 of them, giving 123.45.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Width counts code points. Example: -42 at width 5 becomes -0042 with the 0 flag (the zeros go
// after the sign), gets two leading blanks without it, and gets two trailing blanks with -. Zero
// fill needs `numeric`, so strings are never zero-padded.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = runeCount(body);
  size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  if (n >= w) {
    out += body;
    return;
  }
  size_t fill = w - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Indices follow the order of Arg::Value's alternatives: string_view, int64_t, uint64_t, double,
// bool, const Error*. The name appears in the %!verb(type=value) and EXTRA texts.
std::string typeName(const Arg& a) {
  switch (a.value().index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "uint";
    case 3:
      return "float64";
    case 4:
      return "bool";
    default:
      return "error";
  }
}

// Builds one argument's text for the verb, then pads it. A verb that does not fit the argument's
// kind prints %!verb(type=value) instead of failing, e.g. %d of 1.5 gives %!d(float64=1.5).
void formatOne(std::string& out, char verb, const Spec& sp, const Arg& a, Error* wrapped) {
  const auto& v = a.value();
  std::string body;
  bool numeric = false;
  switch (verb) {
    case 'q':
      if (auto* s = std::get_if<std::string_view>(&v)) {
        body = Quote(*s);
      } else {
        body = Quote(ToText(a));
      }
      break;
    case 'x':
    case 'X':
      if (auto* s = std::get_if<std::string_view>(&v)) {
        body = HexEncode(*s);
      } else if (auto* i = std::get_if<std::int64_t>(&v)) {
        // A negative number prints as a minus sign followed by its magnitude in hex, e.g. -255
        // gives -ff. Negating in unsigned arithmetic also covers the smallest int64 value.
        if (*i < 0) body = "-";
        appendUint(body, *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i), 16, verb == 'X');
        numeric = true;
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        appendUint(body, *u, 16, verb == 'X');
        numeric = true;
      } else {
        body = HexEncode(ToText(a));
      }
      // Numeric hex was already upper-cased by appendUint, so only string hex is upper-cased here.
      if (verb == 'X' && !numeric)
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case 'd':
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        if (sp.plus && *i >= 0) body = "+";
        body += std::to_string(*i);
        numeric = true;
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        if (sp.plus) body = "+";
        body += std::to_string(*u);
        numeric = true;
      } else if (auto* d = std::get_if<double>(&v)) {
        body = "%!d(float64=" + shortestG(*d) + ")";
      } else {
        body = "%!d(" + typeName(a) + "=" + ToText(a) + ")";
      }
      break;
    case 'f':
    case 'F': {
      double d;
      if (auto* f = std::get_if<double>(&v)) {
        d = *f;
      } else if (auto* i = std::get_if<std::int64_t>(&v)) {
        body = "%!f(int=" + std::to_string(*i) + ")";
        break;
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        body = "%!f(uint=" + std::to_string(*u) + ")";
        break;
      } else {
        body = "%!f(" + typeName(a) + "=" + ToText(a) + ")";
        break;
      }
      // Precision defaults to 6. Output longer than the 512-byte buffer is truncated by snprintf.
      int prec = sp.prec < 0 ? 6 : sp.prec;
      char buf[512];
      std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : "%.*f", prec, d);
      body = buf;
      numeric = true;
      break;
    }
    case 'w':
      // Only the first %w reaches `wrapped`, because later ones find it already set. An empty
      // error prints %!w(<nil>) and leaves `wrapped` empty.
      if (auto* e = std::get_if<const Error*>(&v)) {
        if (wrapped && !*wrapped) *wrapped = **e;
        body = (*e)->Message();
        if (!**e) body = "%!w(<nil>)";
      } else {
        body = "%!w(" + typeName(a) + "=" + ToText(a) + ")";
      }
      break;
    default:  // 's', 'v' and anything else prints the natural form
      body = ToText(a);
      if (auto* d = std::get_if<double>(&v)) {
        numeric = true;
        (void)d;
      }
      // Integers count as numeric only for %v. So %05v of 42 gives 00042, while %05s gives three
      // blanks and 42.
      if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) numeric = verb == 'v';
      if (sp.prec >= 0 && verb == 's') body = std::string(runePrefix(body, static_cast<size_t>(sp.prec)));
      break;
  }
  pad(out, body, sp, numeric);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\x" + HexEncode(s.substr(i, 1));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out += s.substr(i, n);
        } else if (r < 0x80) {
          out += "\\x" + HexEncode(s.substr(i, 1));
        } else {
          char buf[16];
          if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Gives each alternative's natural form: doubles through shortestG, bools as true or false, and an
// error as its message, or <nil> when it is empty. A value matched by none of the earlier checks
// must be the const Error* alternative.
std::string ToText(const Arg& a) {
  const auto& v = a.value();
  if (auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return shortestG(*d);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  const Error* e = std::get<const Error*>(v);
  return *e ? e->Message() : "<nil>";
}

std::string FormatArgs(std::string_view f, Args args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  auto it = args.begin();
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    // Copies the literal run up to the next % in one append.
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out += f.substr(i, j - i);
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    // Stores into dst only when at least one digit is present. Stopping once n reaches 100000
    // keeps n within int.
    auto readNum = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n;
      return any;
    };
    readNum(sp.width);
    // A dot sets precision 0 even with no digits after it, so %.s prints an empty text.
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    // A format that ends in % or in flags gives %!(NOVERB) and stops.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // %% uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // With no argument left, the verb prints as %!d(MISSING) (for %d) and formatting goes on.
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, sp, *it++, wrapped);
  }
  // Unused arguments are listed at the end, e.g. Sprintf("x", 1) gives x%!(EXTRA int=1).
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      out += typeName(*it) + "=" + ToText(*it);
    }
    out += ")";
  }
  return out;
}

// The error given to the first %w becomes the cause. Without one, the new error has no cause.
Error ErrorfArgs(std::string_view format, Args args) {
  Error cause;
  std::string msg = FormatArgs(format, args, &cause);
  return cause ? Error::Wrap(std::move(msg), cause) : Error::New(std::move(msg));
}

// Keeps the code and the natural text of every argument, in order and including any %w argument,
// in a Tagged detail next to the message and the cause.
Error TagfArgs(std::string code, std::string_view format, Args args) {
  Error cause;
  std::string msg = FormatArgs(format, args, &cause);
  auto t = std::make_shared<Tagged>();
  t->code = std::move(code);
  for (const auto& a : args) t->args.push_back(ToText(a));
  return Error::WithDetail(std::move(msg), cause, std::move(t));
}

}  // namespace dorv::base
