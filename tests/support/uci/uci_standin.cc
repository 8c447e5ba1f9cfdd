// Stand-in `uci` program for tests.
//
// Environment:
//   UCI_STANDIN_DIR       the configuration directory (required; nothing else is touched)
//   UCI_STANDIN_LOG       when set, every invocation is appended as one JSON array line
//   UCI_STANDIN_FAIL      when the arguments joined by blanks begin with this text, the
//                         run fails with status 1
//   UCI_STANDIN_FAIL_MSG  what that failure prints on standard error (may be empty;
//                         default "uci: I/O error")
//
// Uncommitted changes are staged in DIR/.uci-staging/PKG, read back by export and get,
// made visible by commit and dropped by revert. Sections are named sections or
// "@type[n]" (n may be negative, counting from the end).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/uci.h"
#include "config/ucidriver.h"

using dorv::config::Package;
using dorv::config::Section;
namespace base = dorv::base;

namespace {

std::string gDir;
bool gQuiet = false;

int fail(const std::string& msg) {
  if (!gQuiet && !msg.empty()) std::fprintf(stderr, "uci: %s\n", msg.c_str());
  return 1;
}

std::string filePath(const std::string& pkg) {
  return gDir + "/" + pkg;
}
std::string stagePath(const std::string& pkg) {
  return gDir + "/.uci-staging/" + pkg;
}

bool validPkg(const std::string& pkg) {
  return dorv::config::ValidUCIName(pkg);
}

// The package with staged changes applied; nullopt when it does not exist.
std::optional<Package> loadWorking(const std::string& pkg) {
  for (const auto& p : {stagePath(pkg), filePath(pkg)}) {
    auto text = base::ReadFile(p);
    if (text) return dorv::config::Parse(pkg, *text);
  }
  return std::nullopt;
}

bool writeStaged(const Package& p) {
  if (base::MkdirAll(gDir + "/.uci-staging", 0700)) return false;
  return !base::WriteFileAtomic(stagePath(p.Name), p.String(), 0600);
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

void dropFromOrder(Section& s, const std::string& opt) {
  std::vector<std::string> keep;
  for (auto& n : s.order)
    if (n != opt) keep.push_back(n);
  s.order = std::move(keep);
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
  if (!validPkg(t.pkg)) return std::nullopt;
  if (parts.size() > 1 && t.sec.empty()) return std::nullopt;
  if (parts.size() > 2 && !dorv::config::ValidUCIName(t.opt)) return std::nullopt;
  return t;
}

int cmdExport(const std::string& pkg) {
  auto p = loadWorking(pkg);
  if (!p) return fail("Entry not found");
  std::string text = p->String();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int cmdCommit(const std::string& pkg) {
  auto text = base::ReadFile(stagePath(pkg));
  if (!text) return 0;
  if (base::WriteFileAtomic(filePath(pkg), *text, 0600)) return fail("I/O error");
  ::unlink(stagePath(pkg).c_str());
  return 0;
}

int cmdChange(const std::string& cmd, const std::string& arg) {
  auto t = parseTarget(arg);
  if (!t || t->sec.empty()) return fail("Invalid argument");
  auto p = loadWorking(t->pkg);
  if (!p) return fail("Entry not found");
  Section* s = findSection(*p, t->sec);
  if (cmd == "delete") {
    if (!s) return fail("Entry not found");
    if (t->opt.empty()) {
      for (auto it = p->Sections.begin(); it != p->Sections.end(); ++it)
        if (&*it == s) {
          p->Sections.erase(it);
          break;
        }
    } else {
      bool had = s->Options.erase(t->opt) + s->Lists.erase(t->opt) > 0;
      if (!had) return fail("Entry not found");
      dropFromOrder(*s, t->opt);
    }
  } else if (cmd == "set") {
    if (!t->hasValue) return fail("Invalid argument");
    if (t->opt.empty()) {
      if (!dorv::config::ValidUCIName(t->value)) return fail("Invalid argument");
      if (s) {
        s->Type = t->value;
      } else {
        if (!dorv::config::ValidUCIName(t->sec)) return fail("Invalid argument");
        Section n;
        n.Name = t->sec;
        n.Type = t->value;
        p->Sections.push_back(std::move(n));
      }
    } else {
      if (!s) return fail("Entry not found");
      if (s->Lists.erase(t->opt)) dropFromOrder(*s, t->opt);
      s->Set(t->opt, t->value);
    }
  } else if (cmd == "add_list") {
    if (!t->hasValue || t->opt.empty()) return fail("Invalid argument");
    if (!s) return fail("Entry not found");
    if (auto o = s->Options.find(t->opt); o != s->Options.end()) {
      std::string old = o->second;
      s->Options.erase(o);
      dropFromOrder(*s, t->opt);
      s->AddList(t->opt, old);
    }
    s->AddList(t->opt, t->value);
  }
  if (!writeStaged(*p)) return fail("I/O error");
  return 0;
}

int cmdGet(const std::string& arg) {
  auto t = parseTarget(arg);
  if (!t || t->sec.empty() || t->hasValue) return fail("Invalid argument");
  auto p = loadWorking(t->pkg);
  if (!p) return fail("Entry not found");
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
  if (const char* log = std::getenv("UCI_STANDIN_LOG"); log && *log) {
    base::Json j = base::Json::array();
    for (const auto& a : args) j.push_back(a);
    if (FILE* f = std::fopen(log, "a")) {
      std::string line = base::DumpJSON(j) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  const char* dir = std::getenv("UCI_STANDIN_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "uci: UCI_STANDIN_DIR is not set\n");
    return 2;
  }
  gDir = dir;
  if (const char* f = std::getenv("UCI_STANDIN_FAIL"); f && *f && base::HasPrefix(base::Join(args, " "), f)) {
    const char* msg = std::getenv("UCI_STANDIN_FAIL_MSG");
    std::string m = msg ? msg : "uci: I/O error";
    if (!m.empty()) std::fprintf(stderr, "%s\n", m.c_str());
    return 1;
  }
  size_t i = 0;
  while (i < args.size() && args[i] == "-q") {
    gQuiet = true;
    ++i;
  }
  if (i >= args.size()) return fail("missing command");
  std::string cmd = args[i++];
  if (i >= args.size()) return fail("Invalid argument");
  const std::string& arg = args[i];
  if (cmd == "export" || cmd == "commit" || cmd == "revert") {
    if (!validPkg(arg)) return fail("Invalid argument");
    if (cmd == "export") return cmdExport(arg);
    if (cmd == "commit") return cmdCommit(arg);
    ::unlink(stagePath(arg).c_str());
    return 0;
  }
  if (cmd == "get") return cmdGet(arg);
  if (cmd == "set" || cmd == "add_list" || cmd == "delete") return cmdChange(cmd, arg);
  return fail("unknown command " + cmd);
}
