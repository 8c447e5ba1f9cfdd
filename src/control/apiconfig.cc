// The whole-document check behind PUT /api/config and its one-line explanations
// of decoding errors.
#include <algorithm>

#include "base/strfmt.h"
#include "base/text.h"
#include "control/api.h"

namespace dorv::control {

namespace {

// Skips only the four JSON whitespace characters, and returns s.size() when nothing but blanks is
// left.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string that starts at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // A backslash also steps over the character after it, so an escaped quote (\") does not end
      // the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // A string with no closing quote runs to the end of the text.
  return s.size();
}

// The end of the value that starts at s[i]; nesting is counted, not recursed.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return skipString(s, i);
  // A number, true, false or null ends at the next comma, closing bracket or whitespace.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !base::IsSpace(s[i])) ++i;
    return i;
  }
  // One counter covers both braces and brackets. For {"a":[1]} it goes 1, 2, 1, 0 and returns just
  // past the final brace.
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    // A string is skipped whole, so any brackets inside it are not counted.
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return s.size();
}

bool sameKey(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (fold) {
      // Only ASCII A to Z is folded. The sizes must already be equal.
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

// The start of the member value under key in the object at s[i] == '{', or npos.
size_t memberOf(std::string_view s, size_t i, std::string_view key) {
  // The first pass wants an exact key, and only when none matches does a second pass ignore ASCII
  // case. With keys "Port" and "port", looking up "port" finds "port" in the first pass.
  for (bool fold : {false, true}) {
    size_t j = skipSpace(s, i + 1);
    size_t found = std::string_view::npos;
    while (j < s.size() && s[j] == '"') {
      size_t kend = skipString(s, j);
      // The key is parsed as JSON, so an escaped key is compared by its decoded text.
      auto k = base::ParseJSON(s.substr(j, kend - j));
      // Steps over the character after the key without checking that it is a colon.
      size_t v = skipSpace(s, skipSpace(s, kend) + 1);                                  // past the colon
      if (k && k->is_string() && sameKey(k->get<std::string>(), key, fold)) found = v;  // the last one counts
      j = skipSpace(s, skipValue(s, v));
      if (j < s.size() && s[j] == ',') j = skipSpace(s, j + 1);
    }
    if (found != std::string_view::npos) return found;
  }
  return std::string_view::npos;
}

// The start of element n of the array at s[i] == '[', or npos.
size_t elementOf(std::string_view s, size_t i, size_t n) {
  size_t j = skipSpace(s, i + 1);
  for (size_t k = 0; j < s.size() && s[j] != ']'; ++k) {
    // Returns npos when the array has n or fewer elements. For [1, 2, 3] and n = 2 it returns the
    // offset of 3.
    if (k == n) return j;
    j = skipSpace(s, skipValue(s, j));
    if (j < s.size() && s[j] == ',') j = skipSpace(s, j + 1);
  }
  return std::string_view::npos;
}

// The offset just past the value at a dotted path ("settings.api_port",
// "profiles[2].port"); the end of the document when it cannot be followed.
size_t offsetOf(std::string_view doc, std::string_view path) {
  size_t at = skipSpace(doc, 0);
  size_t p = 0;
  while (p < path.size() && at != std::string_view::npos && at < doc.size()) {
    // A dot before a key is dropped. A bracket segment indexes an array, and any other segment
    // names a member.
    if (path[p] == '.') ++p;
    if (path[p] == '[') {
      size_t close = path.find(']', p);
      if (close == std::string_view::npos || doc[at] != '[') return doc.size();
      long long n = 0;
      // The index must parse as a whole number of 0 or more, otherwise the end of the document is
      // returned.
      if (!base::ParseInt(path.substr(p + 1, close - p - 1), n) || n < 0) return doc.size();
      at = elementOf(doc, at, static_cast<size_t>(n));
      p = close + 1;
      continue;
    }
    size_t end = path.find_first_of(".[", p);
    if (end == std::string_view::npos) end = path.size();
    if (doc[at] != '{') return doc.size();
    at = memberOf(doc, at, path.substr(p, end - p));
    p = end;
  }
  if (at == std::string_view::npos) return doc.size();
  // For "profiles[2].port" the steps are member profiles, element 2, then member port, and the
  // result is just past the port value.
  return skipValue(doc, at);
}

}  // namespace

std::string jsonProblem(std::string_view doc, const base::Error& err) {
  const auto* d = base::As<base::JSONDecodeError>(err);
  // Only syntax and type errors get a position. Any other error is returned as its plain message.
  if (!d || (d->kind != base::JSONDecodeError::Syntax && d->kind != base::JSONDecodeError::Type)) return err.Message();
  // A syntax error carries its own byte offset. A type error carries a path, which offsetOf turns
  // into the offset just past the value at fault.
  long offset = d->kind == base::JSONDecodeError::Syntax ? d->offset : static_cast<long>(offsetOf(doc, d->path));
  offset = std::clamp<long>(offset, 0, static_cast<long>(doc.size()));
  int line = 1, col = 1;
  for (long i = 0; i < offset; ++i) {
    if (doc[static_cast<size_t>(i)] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  if (d->kind == base::JSONDecodeError::Syntax) return base::Sprintf("line %d, column %d: %v", line, col, err);
  return base::Sprintf("line %d, column %d: %q should be %s, but a %s was given", line, col, d->path, d->expected,
                       d->found);
}

ParsedConfig parseConfig(std::string_view body, const config::Data& current) {
  ParsedConfig out;
  std::string_view doc = base::TrimView(body);
  // Each early return gives exactly one problem and leaves doc at its default.
  if (doc.empty()) {
    out.problems.push_back("the document is empty");
    return out;
  }
  auto raw = base::ParseJSON(doc);
  if (!raw) {
    out.problems.push_back(jsonProblem(doc, raw.error()));
    return out;
  }
  if (!raw->is_object()) {
    // The empty path makes offsetOf point just past the top-level value.
    out.problems.push_back(jsonProblem(doc, base::jsondetail::typeError("", "object", *raw)));
    return out;
  }
  std::vector<std::string> missing;
  // All five sections are required, and the missing ones are named together in this order.
  for (const char* k : {"settings", "profiles", "groups", "rules", "subscriptions"})
    if (!raw->contains(k)) missing.emplace_back(k);
  if (!missing.empty()) {
    out.problems.push_back(base::Sprintf(
        "the document has no %s. A whole configuration is expected here, and a missing section would delete "
        "everything in it — if you meant that, send it as an empty list. Load the current configuration first and "
        "edit that.",
        base::Join(missing, ", ")));
    return out;
  }
  config::Data d;
  // The defaults are set before the strict decode, so they are what the document's settings are
  // decoded onto.
  d.Settings = config::DefaultSettings();
  if (base::Error e = config::Data::Table().Decode(*raw, d, base::DecodeMode::Strict)) {
    out.problems.push_back(jsonProblem(doc, e));
    return out;
  }
  // Whether the device is connected, and to what kind, is not the document's to say.
  d.Settings.Enabled = current.Settings.Enabled;
  d.Settings.ActiveKind = current.Settings.ActiveKind;
  // Normalize runs after Enabled and ActiveKind are carried over from the current settings.
  d.Settings.Normalize();
  d.Warnings.SetNull();
  // The caller accepts the document only when Check reports no problems.
  out.problems = d.Check();
  out.doc = std::move(d);
  return out;
}

}  // namespace dorv::control
