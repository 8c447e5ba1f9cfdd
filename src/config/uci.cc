/*
 * Holds UCI packages in memory, writes them back as UCI text and reads UCI text into them. A
 * Section keeps options and lists in sorted maps plus an `order` vector of first-seen names: Set
 * and AddList add a name to `order` only when it is new, Assign and Append turn a name between
 * option and list without moving it, and Remove drops it from the maps and from `order`.
 * Package::String writes each section's names in `order`, then any others in byte order, with
 * every value single-quoted. Parse runs a Reader once over the text, keeping position, line and
 * line-start counters. Its first failure sets `failed_` and `err_`, and every caller checks
 * `failed_` after each word so the whole parse returns that one error.
 */
#include "config/uci.h"

#include <set>
#include <unordered_map>

#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::config {

// ---- Section and Package ----

const std::string& Section::Get(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid after the call.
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
    // An empty list is made first so that the push below serves both new and known names.
    it = Lists.emplace(name, std::vector<std::string>()).first;
  }
  it->second.push_back(std::move(value));
}

namespace {

void dropName(std::vector<std::string>& order, std::string_view name) {
  // std::erase removes every entry equal to the name, not just the first.
  std::erase(order, name);
}

}  // namespace

void Section::Assign(const std::string& name, std::string value) {
  // An empty value means removal, as with "uci set name=''".
  if (value.empty()) {
    Remove(name);
    return;
  }
  if (auto l = Lists.find(name); l != Lists.end()) {
    Lists.erase(l);
    // `order` already holds the name from AddList, so only the map changes and the name keeps its
    // place.
    Options[name] = std::move(value);  // keeps its place in `order`
    return;
  }
  Set(name, std::move(value));
}

void Section::Append(const std::string& name, std::string value) {
  if (auto o = Options.find(name); o != Options.end()) {
    // Lists[name] makes the list, so AddList below finds it and does not add the name to `order`
    // again. Example: "option x 'a'" then "list x 'b'" gives list x with 'a' and 'b'.
    Lists[name].push_back(std::move(o->second));  // keeps its place in `order`
    Options.erase(o);
  }
  AddList(name, std::move(value));
}

bool Section::Remove(std::string_view name) {
  bool had = false;
  if (auto o = Options.find(name); o != Options.end()) {
    Options.erase(o);
    had = true;
  }
  if (auto l = Lists.find(name); l != Lists.end()) {
    Lists.erase(l);
    had = true;
  }
  // Only a name that was found is taken out of `order`; an unknown name leaves it untouched.
  if (had) dropName(order, name);
  return had;
}

const Section* Package::Find(std::string_view name) const {
  // A linear scan; with duplicate names the earliest section wins.
  for (const auto& s : Sections)
    if (s.Name == name) return &s;
  return nullptr;
}

namespace {

// A value (or section name) in single quotes, a single quote inside as '\''.
void appendQuoted(std::string& out, std::string_view v) {
  out += '\'';
  size_t from = 0;
  // Each quote closes the quoted run, adds an escaped quote and reopens it. Example: it's becomes
  // 'it'\''s'.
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
  // An empty word is never written bare; it becomes '' so it still reads back as one word.
  bool bare = !w.empty();
  for (char c : w)
    if (base::IsSpace(c) || c == '\'' || c == '"' || c == '#' || c == '\\' || c == ';') bare = false;
  if (bare)
    out.append(w);
  else
    appendQuoted(out, w);
}

}  // namespace

std::string Package::String() const {
  std::string out;
  // Only a capacity hint: the fixed amounts roughly cover keyword, tab, blank, quotes and newline
  // for each item.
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
  // Views into the section's own strings; cleared for each section, so the same name in two
  // sections is written in both.
  std::set<std::string_view> done;
  auto writeName = [&](const Section& s, const std::string& name) {
    // A name that occurs twice in `order`, or that is also picked up later among the rest, is
    // written only once.
    if (!done.insert(name).second) return;
    // A list wins over an option of the same name; the option is then not written.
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
    // Anonymous sections are written without a name; reading back numbers them again as
    // "@type[n]".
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
      // A fresh set merges the names of both maps into a single byte order.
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

// ---- names ----

namespace {

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool ValidUCIName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!wordChar(c)) return false;
  return true;
}

bool ValidUCIPackage(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!wordChar(c) && c != '-') return false;
  return true;
}

bool ValidUCIType(std::string_view type) {
  if (type.empty()) return false;
  // Both bounds are needed: bytes from 0x80 up are negative where char is signed and above 126
  // where it is unsigned, so either way they are refused.
  for (char c : type)
    if (c < 33 || c > 126) return false;
  return true;
}

bool ValidUCIValue(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool IsAnonName(std::string_view name, std::string_view type) {
  // The shortest form is "@", the type, "[", one digit and "]". Example: "@rule[12]" with "rule"
  // has size 9 ≥ 8, "[" at index 5 and digits "12".
  if (name.size() < type.size() + 4 || name[0] != '@' || name.back() != ']') return false;
  if (name.substr(1, type.size()) != type || name[type.size() + 1] != '[') return false;
  std::string_view n = name.substr(type.size() + 2, name.size() - type.size() - 3);
  // A leading zero is refused, matching the names the reader makes with std::to_string.
  if (n.empty() || (n.size() > 1 && n[0] == '0')) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

// ---- reading ----
//
// Words follow shell-like rules: 'single' and "double" quotes and backslash
// escapes may be mixed in one word ('x'"y"z is xyz), a quoted part may run over
// several lines and keeps the line breaks, a backslash before a line break joins
// the lines, an unquoted "#" starts a comment and an unquoted ";" ends a command.
// Keywords may be abbreviated to their first letter.

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  base::Result<Package> read(std::string name) {
    Package p;
    p.Name = std::move(name);
    // Indexes, not pointers, because push_back may move the sections; `cur` is set again after
    // every push.
    std::unordered_map<std::string, size_t> named;  // section name -> index
    // Named sections count too, so the index is the position among all sections of that type.
    // Example: "config rule 'a'" then "config rule" gives "@rule[1]".
    std::unordered_map<std::string, int> typeCount;
    Section* cur = nullptr;
    for (;;) {
      skipBlanks();
      if (pos_ >= t_.size()) break;
      char c = t_[pos_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (c == ';') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        skipComment();
        continue;
      }
      size_t at = pos_;
      Word kw = word();
      if (failed_) return err_;
      if (!kw.present) continue;  // only a joined line break
      if (kw.text == "p" || kw.text == "package") {
        Word n = word();
        if (failed_) return err_;
        if (!n.present) return fail("insufficient arguments", at);
        if (!ValidUCIPackage(n.text)) return fail("invalid character in name field", n.at);
        if (!endOfCommand()) return err_;
        p.Name = std::move(n.text);
      } else if (kw.text == "c" || kw.text == "config") {
        Word type = word();
        if (failed_) return err_;
        // A present but empty word such as '' also counts as a missing type.
        if (type.text.empty()) return fail("section type is missing", at);
        if (!ValidUCIType(type.text)) return fail("invalid character in type field", type.at);
        Word n = word();
        if (failed_) return err_;
        // An empty name, '' included, makes the section anonymous.
        if (!n.text.empty() && !ValidUCIName(n.text)) return fail("invalid character in name field", n.at);
        if (!endOfCommand()) return err_;
        // A second block with the name of an earlier one adds to that section.
        if (auto it = named.find(n.text); !n.text.empty() && it != named.end()) {
          cur = &p.Sections[it->second];
          if (cur->Type != type.text)
            return fail("section of different type overwrites prior section with same name", at);
          continue;
        }
        Section s;
        int& count = typeCount[type.text];
        if (n.text.empty()) {
          s.Anon = true;
          s.Name = "@" + type.text + "[" + std::to_string(count) + "]";
        } else {
          named.emplace(n.text, p.Sections.size());
          s.Name = std::move(n.text);
        }
        ++count;
        s.Type = std::move(type.text);
        p.Sections.push_back(std::move(s));
        cur = &p.Sections.back();
      } else if (kw.text == "o" || kw.text == "option" || kw.text == "l" || kw.text == "list") {
        // The first letter tells list from option for both the full and the one-letter keyword.
        bool list = kw.text[0] == 'l';
        if (!cur) return fail("option/list command found before the first section", at);
        Word n = word();
        if (failed_) return err_;
        if (!n.present) return fail("insufficient arguments", at);
        if (!ValidUCIName(n.text)) return fail("invalid character in name field", n.at);
        // The value may be absent: an option then gets "" and is removed by Assign, while a list
        // gains an empty value.
        Word v = word();
        if (failed_) return err_;
        if (!endOfCommand()) return err_;
        if (list)
          cur->Append(n.text, std::move(v.text));
        else
          cur->Assign(n.text, std::move(v.text));
      } else {
        return fail("invalid command", at);
      }
    }
    return p;
  }

 private:
  struct Word {
    std::string text;
    bool present = false;  // anything was read, an empty quoted word included
    size_t at = 0;         // where it starts, for messages
  };

  void newline() {
    ++pos_;
    ++line_;
    lineStart_ = pos_;
  }
  void skipBlanks() {
    while (pos_ < t_.size() && blank(t_[pos_])) ++pos_;
  }
  void skipComment() {
    size_t nl = t_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? t_.size() : nl;
  }
  base::Error fail(const char* reason, size_t at) {
    failed_ = true;
    // A word that began before a joined line break starts before `lineStart_`; its offset is then
    // reported as 0.
    size_t byte = at >= lineStart_ ? at - lineStart_ : 0;
    err_ = base::Errorf("Parse error (%s) at line %d, byte %d", reason, line_, byte);
    return err_;
  }

  // A backslash and a line break: the next line goes on where this one stopped.
  bool lineJoin() {
    if (pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == '\n') {
      ++pos_;
      newline();
      return true;
    }
    return false;
  }

  // Blanks and joined line breaks before the word are skipped; parts are then joined until an
  // unquoted separator.
  Word word() {
    Word w;
    for (;;) {
      skipBlanks();
      if (!lineJoin()) break;
    }
    w.at = pos_;
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == '\n' || blank(c) || c == '#' || c == ';') break;
      if (lineJoin()) continue;
      w.present = true;
      if (c == '\'') {
        // Inside single quotes nothing is special: a backslash is kept as it is.
        size_t close = t_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) {
          (void)fail("unterminated '", pos_);  // kept in err_, which the parse returns
          return w;
        }
        std::string_view part = t_.substr(pos_ + 1, close - pos_ - 1);
        countLines(part, pos_ + 1);
        w.text.append(part);
        pos_ = close + 1;
      } else if (c == '"') {
        size_t start = pos_++;
        // Saved so an unterminated double quote reports the line where it opened.
        int startLine = line_;
        size_t startLineStart = lineStart_;
        for (;;) {
          if (pos_ >= t_.size()) {
            line_ = startLine;
            lineStart_ = startLineStart;
            (void)fail("unterminated \"", start);  // kept in err_, which the parse returns
            return w;
          }
          char d = t_[pos_];
          if (d == '"') {
            ++pos_;
            break;
          }
          // Inside double quotes a backslash keeps the next byte as it is, so "a\"b" reads as a"b;
          // a backslash before a line break joins the lines instead.
          if (d == '\\' && pos_ + 1 < t_.size()) {
            if (lineJoin()) continue;
            w.text += t_[pos_ + 1];
            pos_ += 2;
            continue;
          }
          w.text += d;
          if (d == '\n') {
            newline();
          } else {
            ++pos_;
          }
        }
      } else if (c == '\\') {
        // Outside quotes a backslash also keeps the next byte; a backslash as the last byte of the
        // text is dropped.
        if (pos_ + 1 < t_.size()) w.text += t_[++pos_];
        ++pos_;
      } else {
        size_t start = pos_;
        while (pos_ < t_.size() && !special(t_[pos_])) ++pos_;
        w.text.append(t_.substr(start, pos_ - start));
      }
    }
    return w;
  }

  static bool special(char c) {
    return c == '\n' || blank(c) || c == '#' || c == ';' || c == '\'' || c == '"' || c == '\\';
  }

  // Line breaks inside a quoted part still count as lines for messages.
  void countLines(std::string_view part, size_t from) {
    // Each line break moves the line start to the byte after it, so later offsets count from
    // there.
    for (size_t i = part.find('\n'); i != std::string_view::npos; i = part.find('\n', i + 1)) {
      ++line_;
      lineStart_ = from + i + 1;
    }
  }

  // After the last argument: only blanks, a comment, ";" or the end of the line.
  bool endOfCommand() {
    if (failed_) return false;
    skipBlanks();
    if (pos_ >= t_.size() || t_[pos_] == '\n' || t_[pos_] == '#' || t_[pos_] == ';') return true;
    // A joined line break may be followed by more blanks, a comment or the end, so the check runs
    // again.
    if (pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == '\n') {
      lineJoin();
      return endOfCommand();
    }
    (void)fail("too many arguments", pos_);  // kept in err_, which the parse returns
    return false;
  }

  std::string_view t_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
  bool failed_ = false;
  base::Error err_;
};

}  // namespace

// A fresh Reader per call, so no position, line or error carries over between parses.
base::Result<Package> Parse(std::string name, std::string_view text) {
  return Reader(text).read(std::move(name));
}

}  // namespace dorv::config
