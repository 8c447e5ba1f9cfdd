/*
 * Reads command-line flags into the caller's own variables. Bool and Int register a name with a
 * pointer, and Parse writes straight through those pointers. The unparsed tail goes to Rest, and
 * Usage is appended to out on errors. Flags must be registered before Parse runs.
 */
#include "app/flags.h"

#include <algorithm>

#include "base/strfmt.h"
#include "base/text.h"
#include "config/model.h"

namespace dorv::app {

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back({name, usage, target, nullptr});
}

void FlagSet::Int(const std::string& name, int* target, const std::string& usage) {
  flags_.push_back({name, usage, nullptr, target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  // A copy is sorted so flags_ keeps its registration order.
  std::vector<Flag> sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : sorted) {
    out += "  -" + f.name + (f.i ? " int" : "") + "\n    \t" + f.usage + "\n";
  }
  return out;
}

base::Error FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  auto fail = [&](const std::string& msg) {
    out += msg + "\n" + Usage();
    return base::Error::New(msg);
  };
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // A lone "-" or any word without a leading dash ends parsing; that word and everything after
    // it go to Rest.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(k), args.end());
      return base::Error();
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    // "--" ends parsing and is itself dropped from Rest.
    if (dashes == 2 && a.size() == 2) {
      rest_.assign(args.begin() + static_cast<long>(k) + 1, args.end());
      return base::Error();
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // -h and -help count as help only when no flag of that name is registered.
      if (name == "h" || name == "help") {
        out += Usage();
        return base::Error::New("help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->b) {
      // A boolean takes a value only after '='. With "-v false", v is set to true and parsing then
      // stops at "false".
      if (!hasValue) {
        *f->b = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        *f->b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *f->b = false;
      } else {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    // An int flag without '=' takes the next argument. For example, {"-port","8080","x"} sets port
    // to 8080 and leaves Rest as {"x"}.
    if (!hasValue) {
      if (k + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++k];
    }
    std::int32_t n = 0;
    if (!config::parseInt32Prefixed(value, n))
      return fail(base::Sprintf("invalid value %q for flag -%s: parse error", value, name));
    *f->i = n;
  }
  // Every argument was a flag, so Rest is empty, also clearing any earlier Parse's tail.
  rest_.clear();
  return base::Error();
}

}  // namespace dorv::app
