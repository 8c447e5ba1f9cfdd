#include "config/uci.h"

#include <set>
#include <unordered_map>

#include "base/text.h"

namespace dorv::config {

// ---- Section and Package ----

const std::string& Section::Get(std::string_view name) const {
  static const std::string empty;
  auto it = Options.find(name);
  return it == Options.end() ? empty : it->second;
}

void Section::Set(const std::string& name, std::string value) {
  auto it = Options.find(name);
  if (it == Options.end()) {
    order.push_back(name);
    Options.emplace(name, std::move(value));
  } else {
    it->second = std::move(value);
  }
}

void Section::AddList(const std::string& name, std::string value) {
  auto it = Lists.find(name);
  if (it == Lists.end()) {
    order.push_back(name);
    it = Lists.emplace(name, std::vector<std::string>()).first;
  }
  it->second.push_back(std::move(value));
}

const Section* Package::Find(std::string_view name) const {
  for (const auto& s : Sections)
    if (s.Name == name) return &s;
  return nullptr;
}

namespace {

// A value (or section name) in single quotes, a single quote inside as '\''.
void appendQuoted(std::string& out, std::string_view v) {
  out += '\'';
  size_t from = 0;
  for (size_t q = v.find('\''); q != std::string_view::npos; q = v.find('\'', from)) {
    out.append(v.substr(from, q - from));
    out += "'\\''";
    from = q + 1;
  }
  out.append(v.substr(from));
  out += '\'';
}

// Types and option names are written bare. One that would not read back as the
// same single token (our own never are) is quoted instead.
void appendWord(std::string& out, std::string_view w) {
  bool bare = !w.empty();
  for (char c : w)
    if (base::IsSpace(c) || c == '\'' || c == '"' || c == '#' || c == '\\') bare = false;
  if (bare)
    out.append(w);
  else
    appendQuoted(out, w);
}

}  // namespace

std::string Package::String() const {
  std::string out;
  size_t guess = 16 + Name.size();
  for (const auto& s : Sections) {
    guess += 24 + s.Name.size() + s.Type.size();
    for (const auto& [k, v] : s.Options) guess += 14 + k.size() + v.size();
    for (const auto& [k, l] : s.Lists)
      for (const auto& v : l) guess += 12 + k.size() + v.size();
  }
  out.reserve(guess);

  out += "package ";
  appendWord(out, Name);
  out += "\n\n";
  std::set<std::string_view> done;
  auto writeName = [&](const Section& s, const std::string& name) {
    if (!done.insert(name).second) return;
    if (auto l = s.Lists.find(name); l != s.Lists.end()) {
      for (const auto& v : l->second) {
        out += "\tlist ";
        appendWord(out, name);
        out += ' ';
        appendQuoted(out, v);
        out += '\n';
      }
      return;
    }
    if (auto o = s.Options.find(name); o != s.Options.end()) {
      out += "\toption ";
      appendWord(out, name);
      out += ' ';
      appendQuoted(out, o->second);
      out += '\n';
    }
  };
  for (const auto& s : Sections) {
    out += "config ";
    appendWord(out, s.Type);
    if (!s.Anon) {
      out += ' ';
      appendQuoted(out, s.Name);
    }
    out += '\n';
    done.clear();
    for (const auto& name : s.order) writeName(s, name);
    // Names set behind Set's back: the rest in byte order (both maps are sorted).
    if (done.size() < s.Options.size() + s.Lists.size()) {
      std::set<std::string> rest;
      for (const auto& [k, v] : s.Options)
        if (!done.count(k)) rest.insert(k);
      for (const auto& [k, v] : s.Lists)
        if (!done.count(k)) rest.insert(k);
      for (const auto& k : rest) writeName(s, k);
    }
    out += '\n';
  }
  return out;
}

// ---- reading ----

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Walks one logical line of the text. Unquoted words stop at the end of the
// physical line; a quoted word whose closing quote is on a later line carries the
// line breaks in its value (that is how a value with a newline is written), and
// the logical line then ends with the line holding the closing quote.
struct Cursor {
  std::string_view text;
  size_t lineStart = 0;
  size_t pos = 0;
  size_t lineEnd = 0;  // end of the trimmed current physical line
  size_t physEnd = 0;  // position of its '\n' (or the end of the text)
  bool tooLong = false;

  // Scans a quoted value starting after the opening quote at `from`, up to `limit`.
  // Returns the index of the closing quote, or npos, and the value read so far.
  size_t scanQuoted(char q, size_t from, size_t limit, std::string& val) const {
    size_t i = from;
    if (q == '\'') {
      while (i < limit) {
        size_t qp = text.find('\'', i);
        if (qp == std::string_view::npos || qp >= limit) break;
        val.append(text.substr(i, qp - i));
        if (qp + 3 < limit && text[qp + 1] == '\\' && text[qp + 2] == '\'' && text[qp + 3] == '\'') {
          val += '\'';
          i = qp + 4;
          continue;
        }
        return qp;
      }
      if (i < limit) val.append(text.substr(i, limit - i));
      return std::string_view::npos;
    }
    while (i < limit) {
      char c = text[i];
      if (q == '"') {
        if (c == '\\' && i + 1 < limit) {
          val += text[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') return i;
      } else if (c == '\'') {
        if (i + 3 < limit && text[i + 1] == '\\' && text[i + 2] == '\'' && text[i + 3] == '\'') {
          val += '\'';
          i += 4;
          continue;
        }
        return i;
      }
      val += c;
      ++i;
    }
    return std::string_view::npos;
  }

  std::string next() {
    while (pos < lineEnd && isBlank(text[pos])) ++pos;
    if (pos >= lineEnd) return {};
    char c = text[pos];
    if (c == '\'' || c == '"') {
      std::string val;
      size_t close = scanQuoted(c, pos + 1, lineEnd, val);
      if (close != std::string_view::npos) {
        pos = close + 1;
        return val;
      }
      // Not closed on this line: look for the closing quote on the following
      // lines, within the line bound.
      std::string longVal;
      size_t limit = std::min(text.size(), lineStart + kMaxUCILine);
      close = scanQuoted(c, pos + 1, limit, longVal);
      if (close == std::string_view::npos && limit < text.size()) {
        tooLong = true;  // the closing quote, if any, is beyond the line bound
        return {};
      }
      if (close == std::string_view::npos || close < physEnd) {
        pos = lineEnd;  // a quote never closed takes the rest of the line
        return val;
      }
      size_t nl = text.find('\n', close);
      physEnd = nl == std::string_view::npos ? text.size() : nl;
      if (physEnd - lineStart >= kMaxUCILine) tooLong = true;
      size_t e = physEnd;
      while (e > close + 1 && base::IsSpace(text[e - 1])) --e;
      lineEnd = e;
      pos = close + 1;
      return longVal;
    }
    size_t start = pos;
    while (pos < lineEnd && !isBlank(text[pos])) ++pos;
    std::string tok(text.substr(start, pos - start));
    if (pos < lineEnd) ++pos;  // the one space or tab after the word
    return tok;
  }
};

}  // namespace

Token nextToken(std::string_view s) {
  Cursor c;
  c.text = s;
  c.lineEnd = c.physEnd = s.size();
  std::string t = c.next();
  return Token{std::move(t), s.substr(c.pos)};
}

Package Parse(std::string name, std::string_view text) {
  Package p;
  p.Name = std::move(name);
  std::unordered_map<std::string, int> typeCount;
  Section* cur = nullptr;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    size_t nl = text.find('\n', pos);
    size_t phys = nl == std::string_view::npos ? n : nl;
    if (phys - pos >= kMaxUCILine) break;
    size_t s = pos, e = phys;
    while (s < e && base::IsSpace(text[s])) ++s;
    while (e > s && base::IsSpace(text[e - 1])) --e;  // also drops a '\r' before the '\n'
    if (s == e || text[s] == '#') {
      pos = phys + 1;
      continue;
    }
    size_t kwEnd = s;
    while (kwEnd < e && !isBlank(text[kwEnd])) ++kwEnd;
    std::string_view kw = text.substr(s, kwEnd - s);
    size_t r = kwEnd;
    while (r < e && base::IsSpace(text[r])) ++r;

    Cursor c;
    c.text = text;
    c.lineStart = pos;
    c.pos = r;
    c.lineEnd = e;
    c.physEnd = phys;
    if (kw == "package") {
      std::string t = c.next();
      if (!t.empty()) p.Name = std::move(t);
    } else if (kw == "config") {
      std::string type = c.next();
      std::string sname = c.next();
      if (c.tooLong) break;
      Section sec;
      int& count = typeCount[type];
      if (sname.empty()) {
        sec.Anon = true;
        sec.Name = "@" + type + "[" + std::to_string(count) + "]";
      } else {
        sec.Name = std::move(sname);
      }
      ++count;
      sec.Type = std::move(type);
      p.Sections.push_back(std::move(sec));
      cur = &p.Sections.back();
    } else if (kw == "option" || kw == "list") {
      std::string oname = c.next();
      std::string value = c.next();
      if (c.tooLong) break;
      if (cur && !oname.empty()) {
        if (kw == "option")
          cur->Set(oname, std::move(value));
        else
          cur->AddList(oname, std::move(value));
      }
    }
    if (c.tooLong) break;
    pos = c.physEnd + 1;
  }
  return p;
}

}  // namespace dorv::config
