// Stand-in `uci` program for tests, written from what OpenWrt's uci is known to do:
//
//   uci [-q] [-t SAVEDIR] export|commit|revert PACKAGE
//   uci [-q] [-t SAVEDIR] set|add_list|delete PACKAGE.SECTION[.OPTION][=VALUE]
//   uci [-q] [-t SAVEDIR] reorder PACKAGE.SECTION=POSITION
//   uci [-q] [-t SAVEDIR] get PACKAGE.SECTION[.OPTION]
//
// - Files are read as the program reads them (a file it refuses fails "export" with
//   "Parse error (...) at line N, byte M").
// - Changes are not written to the package file: each is appended to a change file
//   SAVEDIR/PACKAGE and replayed over the file by export and get, until "commit"
//   applies them to the file (as it is then) and "revert" drops them. SAVEDIR is
//   shared by every caller unless -t names another.
// - "set" and "add_list" refuse a value holding a control byte other than tab, line
//   feed and carriage return with "Parse error"; an empty value given to "set"
//   removes the option. "set" replaces a list by a single option; "add_list" turns
//   an option into the first value of the list.
// - Sections are named sections or "@type[n]" (n may be negative, counting from the end).
// - "reorder" moves a section to a position among all sections of the package (0
//   first; a position past the end moves it last).
//
// Environment:
//   UCI_STANDIN_DIR       the configuration directory (required)
//   UCI_STANDIN_SAVEDIR   the shared save directory (default UCI_STANDIN_DIR/.uci)
//   UCI_STANDIN_LOG       when set, every invocation is appended as one JSON array line
//   UCI_STANDIN_FAIL      when the command and its argument joined by a blank (options
//                         left out) begin with this text, the run fails with status 1
//   UCI_STANDIN_FAIL_AT   N: the run that writes line N of the log fails with status 1
//   UCI_STANDIN_FAIL_MSG  what either failure prints on standard error (may be empty;
//                         default "uci: I/O error")
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/uci.h"

using dorv::config::Package;
using dorv::config::Section;
namespace base = dorv::base;
namespace config = dorv::config;

namespace {

std::string gDir;
std::string gSaveDir;
bool gQuiet = false;

int fail(const std::string& msg) {
  if (!gQuiet && !msg.empty()) std::fprintf(stderr, "uci: %s\n", msg.c_str());
  return 1;
}

std::string filePath(const std::string& pkg) {
  return gDir + "/" + pkg;
}
std::string changePath(const std::string& pkg) {
  return gSaveDir + "/" + pkg;
}

struct Change {
  std::string cmd, arg;
};

// The change file holds one change after another, each as the command, a blank,
// the length of its argument and a line feed, then the argument and a line feed.
std::vector<Change> readChanges(const std::string& pkg) {
  std::vector<Change> out;
  auto text = base::ReadFile(changePath(pkg));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t sp = rest.find(' '), nl = rest.find('\n');
    long long len = 0;
    if (sp == std::string_view::npos || nl == std::string_view::npos || sp > nl ||
        !base::ParseInt(rest.substr(sp + 1, nl - sp - 1), len) || len < 0 ||
        nl + 1 + static_cast<size_t>(len) >= rest.size())
      break;
    out.push_back({std::string(rest.substr(0, sp)), std::string(rest.substr(nl + 1, static_cast<size_t>(len)))});
    rest.remove_prefix(nl + 2 + static_cast<size_t>(len));
  }
  return out;
}

Section* findSection(Package& p, const std::string& name) {
  if (!name.empty() && name[0] == '@') {
    size_t lb = name.find('['), rb = name.find(']');
    if (lb == std::string::npos || rb != name.size() - 1 || lb < 2) return nullptr;
    std::string type = name.substr(1, lb - 1);
    long long idx = 0;
    if (!base::ParseInt(name.substr(lb + 1, rb - lb - 1), idx)) return nullptr;
    std::vector<Section*> of;
    for (auto& s : p.Sections)
      if (s.Type == type) of.push_back(&s);
    if (idx < 0) idx += static_cast<long long>(of.size());
    if (idx < 0 || idx >= static_cast<long long>(of.size())) return nullptr;
    return of[static_cast<size_t>(idx)];
  }
  for (auto& s : p.Sections)
    if (s.Name == name) return &s;
  return nullptr;
}

struct Target {
  std::string pkg, sec, opt, value;
  bool hasValue = false;
};

std::optional<Target> parseTarget(const std::string& arg) {
  Target t;
  std::string path = arg;
  if (size_t eq = arg.find('='); eq != std::string::npos) {
    path = arg.substr(0, eq);
    t.value = arg.substr(eq + 1);
    t.hasValue = true;
  }
  auto parts = base::Split(path, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  t.pkg = parts[0];
  if (parts.size() > 1) t.sec = parts[1];
  if (parts.size() > 2) t.opt = parts[2];
  if (!config::ValidUCIPackage(t.pkg)) return std::nullopt;
  if (parts.size() > 1 && t.sec.empty()) return std::nullopt;
  if (parts.size() > 2 && !config::ValidUCIName(t.opt)) return std::nullopt;
  return t;
}

// Applies one change to the package; the failure message, or "" on success.
std::string apply(Package& p, const std::string& cmd, const Target& t) {
  if (t.sec.empty()) return "Invalid argument";
  Section* s = findSection(p, t.sec);
  if (cmd == "delete") {
    if (!s) return "Entry not found";
    if (!t.opt.empty()) return s->Remove(t.opt) ? "" : "Entry not found";
    for (auto it = p.Sections.begin(); it != p.Sections.end(); ++it)
      if (&*it == s) {
        p.Sections.erase(it);
        break;
      }
    return "";
  }
  if (!t.hasValue) return "Invalid argument";
  if (cmd == "reorder") {
    long long pos = 0;
    if (!s || !t.opt.empty() || !base::ParseInt(t.value, pos) || pos < 0) return "Invalid argument";
    Section moved = std::move(*s);
    p.Sections.erase(p.Sections.begin() + (s - p.Sections.data()));
    size_t at = std::min(static_cast<size_t>(pos), p.Sections.size());
    p.Sections.insert(p.Sections.begin() + static_cast<long>(at), std::move(moved));
    return "";
  }
  if (!config::ValidUCIValue(t.value)) return "Parse error";
  if (cmd == "add_list") {
    if (t.opt.empty()) return "Invalid argument";
    if (!s) return "Invalid argument";
    s->Append(t.opt, t.value);
    return "";
  }
  // set
  if (t.opt.empty()) {
    if (t.value.empty()) return s ? apply(p, "delete", t) : "";
    if (!config::ValidUCIType(t.value)) return "Invalid argument";
    if (s) {
      s->Type = t.value;
      return "";
    }
    if (!config::ValidUCIName(t.sec)) return "Invalid argument";
    Section n;
    n.Name = t.sec;
    n.Type = t.value;
    p.Sections.push_back(std::move(n));
    return "";
  }
  if (!s) return "Invalid argument";
  s->Assign(t.opt, t.value);
  return "";
}

// The package file with the staged changes replayed over it; a change that no
// longer applies is passed over.
std::optional<Package> loadWorking(const std::string& pkg, std::string& err) {
  auto text = base::ReadFile(filePath(pkg));
  if (!text) {
    err = "Entry not found";
    return std::nullopt;
  }
  auto p = config::Parse(pkg, *text);
  if (!p) {
    err = p.error().Message();
    return std::nullopt;
  }
  p->Name = pkg;
  for (const auto& c : readChanges(pkg))
    if (auto t = parseTarget(c.arg)) (void)apply(*p, c.cmd, *t);
  return std::move(*p);
}

int cmdExport(const std::string& pkg) {
  std::string err;
  auto p = loadWorking(pkg, err);
  if (!p) return fail(err);
  std::string text = p->String();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int cmdCommit(const std::string& pkg) {
  if (readChanges(pkg).empty()) return 0;
  std::string err;
  auto p = loadWorking(pkg, err);
  if (!p) return fail(err);
  if (base::WriteFileAtomic(filePath(pkg), p->String(), 0600)) return fail("I/O error");
  ::unlink(changePath(pkg).c_str());
  return 0;
}

int cmdChange(const std::string& cmd, const std::string& arg) {
  auto t = parseTarget(arg);
  if (!t) return fail("Invalid argument");
  std::string err;
  auto p = loadWorking(t->pkg, err);
  if (!p) return fail(err);
  if (std::string e = apply(*p, cmd, *t); !e.empty()) return fail(e);
  if (base::MkdirAll(gSaveDir, 0700)) return fail("I/O error");
  if (FILE* f = std::fopen(changePath(t->pkg).c_str(), "a")) {
    std::string line = cmd + " " + std::to_string(arg.size()) + "\n" + arg + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
  }
  return fail("I/O error");
}

int cmdGet(const std::string& arg) {
  auto t = parseTarget(arg);
  if (!t || t->sec.empty() || t->hasValue) return fail("Invalid argument");
  std::string err;
  auto p = loadWorking(t->pkg, err);
  if (!p) return fail(err);
  Section* s = findSection(*p, t->sec);
  if (!s) return fail("Entry not found");
  std::string out;
  if (t->opt.empty()) {
    out = s->Type;
  } else if (auto l = s->Lists.find(t->opt); l != s->Lists.end()) {
    out = base::Join(l->second, " ");
  } else if (auto o = s->Options.find(t->opt); o != s->Options.end()) {
    out = o->second;
  } else {
    return fail("Entry not found");
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool failHere = false;
  if (const char* log = std::getenv("UCI_STANDIN_LOG"); log && *log) {
    base::Json j = base::Json::array();
    for (const auto& a : args) j.push_back(a);
    if (FILE* f = std::fopen(log, "a")) {
      std::string line = base::DumpJSON(j) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
    long long at = 0;
    if (const char* n = std::getenv("UCI_STANDIN_FAIL_AT"); n && base::ParseInt(n, at)) {
      auto text = base::ReadFile(log);
      failHere = text && static_cast<long long>(std::count(text->begin(), text->end(), '\n')) == at;
    }
  }
  const char* dir = std::getenv("UCI_STANDIN_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "uci: UCI_STANDIN_DIR is not set\n");
    return 2;
  }
  gDir = dir;
  const char* save = std::getenv("UCI_STANDIN_SAVEDIR");
  gSaveDir = save && *save ? save : gDir + "/.uci";

  size_t i = 0;
  for (; i < args.size() && args[i].size() == 2 && args[i][0] == '-'; ++i) {
    if (args[i] == "-q") {
      gQuiet = true;
    } else if (args[i] == "-t" && i + 1 < args.size()) {
      gSaveDir = args[++i];
    } else {
      return fail("unknown option " + args[i]);
    }
  }
  std::vector<std::string> command(args.begin() + static_cast<long>(i), args.end());
  const char* f = std::getenv("UCI_STANDIN_FAIL");
  if (failHere || (f && *f && base::HasPrefix(base::Join(command, " "), f))) {
    const char* msg = std::getenv("UCI_STANDIN_FAIL_MSG");
    std::string m = msg ? msg : "uci: I/O error";
    if (!m.empty()) std::fprintf(stderr, "%s\n", m.c_str());
    return 1;
  }
  if (command.size() != 2) return fail(command.empty() ? "missing command" : "Invalid argument");
  const std::string& cmd = command[0];
  const std::string& arg = command[1];
  if (cmd == "export" || cmd == "commit" || cmd == "revert") {
    if (!config::ValidUCIPackage(arg)) return fail("Invalid argument");
    if (cmd == "export") return cmdExport(arg);
    if (cmd == "commit") return cmdCommit(arg);
    ::unlink(changePath(arg).c_str());
    return 0;
  }
  if (cmd == "get") return cmdGet(arg);
  if (cmd == "set" || cmd == "add_list" || cmd == "delete" || cmd == "reorder") return cmdChange(cmd, arg);
  return fail("unknown command " + cmd);
}
