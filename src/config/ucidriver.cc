#include "config/ucidriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "base/readlimit.h"
#include "base/spawn.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/limits.h"

namespace dorv::config {

UCI UCI::New(base::Runner* runner) {
  std::string bin;
  if (auto p = base::LookPath("uci")) bin = *p;
  std::string dir = "/etc/config";
  if (const char* env = std::getenv("DORV_CONFDIR"); env && *env) {
    dir = env;
    bin.clear();
  }
  return UCI(std::move(bin), std::move(dir), runner);
}

UCI UCI::ForRoot(const std::string& root, base::Runner* runner) {
  UCI uci = New(runner);
  if (root.empty() || root == "/" || uci.confDir_ != "/etc/config") return uci;
  return UCI("", base::PathJoin(root, "/etc/config"), runner);
}

UCI::UCI(std::string bin, std::string confDir, base::Runner* runner)
    : bin_(std::move(bin)), confDir_(std::move(confDir)), runner_(runner ? runner : &base::DefaultRunner()) {}

std::string UCI::path(std::string_view pkg) const {
  return base::PathJoin(confDir_, pkg);
}

base::Result<std::string> UCI::run(const std::vector<std::string>& args) const {
  auto r = runner_->Exec(base::ExecRequest{bin_, args, "", {}, {}});
  if (base::Error e = base::RunFailure("uci", args, r, r ? std::string_view(r->err) : "")) return e;
  return std::move(r->out);
}

base::Result<Package> UCI::Load(const std::string& pkg, size_t* bytes) const {
  if (!ValidUCIPackage(pkg)) return base::Errorf("%q is not a uci package name", pkg);
  std::string file = path(pkg);
  if (UsesBinary()) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
      if (static_cast<unsigned long long>(st.st_size) > kMaxConfigBytes)
        return ConfigTooLarge(file, static_cast<size_t>(st.st_size), base::ErrFileTooLarge());
      if (bytes) *bytes = static_cast<size_t>(st.st_size);
    }
    return loadWith(pkg, {});
  }
  size_t size = 0;
  auto text = base::ReadFileLimited(file, kMaxConfigBytes, &size);
  if (!text) {
    if (base::IsNotExist(text.error())) return Package{pkg, {}};
    if (base::Is(text.error(), base::ErrFileTooLarge())) return ConfigTooLarge(file, size, text.error());
    return text.error();
  }
  if (bytes) *bytes = text->size();
  auto p = Parse(pkg, *text);
  if (!p) return base::Errorf("%s: %w", file, p.error());
  p->Name = pkg;
  return p;
}

// "export" through the program, with options before the command ("-t DIR").
base::Result<Package> UCI::loadWith(const std::string& pkg, const std::vector<std::string>& opts) const {
  std::vector<std::string> args = opts;
  args.insert(args.end(), {"export", pkg});
  auto out = run(args);
  if (!out) {
    struct stat st;
    if (::stat(path(pkg).c_str(), &st) != 0 && errno == ENOENT) return Package{pkg, {}};
    return out.error();
  }
  auto p = Parse(pkg, *out);
  if (!p) return base::Errorf("uci %s: %w", base::Join(args, " "), p.error());
  p->Name = pkg;
  return p;
}

std::string UCI::GetOption(const std::string& pkg, const std::string& section, const std::string& option) const {
  if (UsesBinary()) {
    auto out = run({"-q", "get", pkg + "." + section + "." + option});
    return out ? base::Trim(*out) : std::string();
  }
  auto p = Load(pkg);
  if (!p) return {};
  const Section* s = p->Find(section);
  return s ? s->Get(option) : std::string();
}

base::Error UCI::Save(const Package& p, size_t* bytes) const {
  // A package the daemon could not load again must not be written.
  size_t size = p.String().size();
  if (bytes) *bytes = size;
  if (size > kMaxConfigBytes) return ConfigWouldBeTooLarge(size);
  return UsesBinary() ? saveWithProgram(p) : saveFile(p);
}

namespace {

// Every option and list name of a section once: `order` first, then the rest in
// byte order.
std::vector<std::string> namesOf(const Section& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : s.order)
    if (seen.insert(n).second) out.push_back(n);
  std::vector<std::string> rest;
  for (const auto& [k, v] : s.Options)
    if (!seen.count(k)) rest.push_back(k);
  for (const auto& [k, v] : s.Lists)
    if (!seen.count(k) && !s.Options.count(k)) rest.push_back(k);
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// What the program would refuse or misread, refused before anything runs or is
// written: section names (an anonymous section's made-up name passes here and is
// checked against the current package later), types, option names and values.
base::Error checkWritable(const Package& p) {
  if (!ValidUCIPackage(p.Name)) return base::Errorf("%q is not a uci package name", p.Name);
  for (const auto& s : p.Sections) {
    if (!s.Anon && !IsAnonName(s.Name, s.Type) && !ValidUCIName(s.Name))
      return base::Errorf("cannot store section %q in uci: a section name may hold only letters, digits and _", s.Name);
    if (!ValidUCIType(s.Type)) return base::Errorf("cannot store section type %q in uci", s.Type);
    for (const auto& n : namesOf(s))
      if (!ValidUCIName(n)) return base::Errorf("cannot store option %q of section %q in uci", n, s.Name);
    auto badValue = [&](const std::string& n, const std::string& v) {
      return base::Errorf("cannot store option %q of section %q in uci: its value %q holds a control character", n,
                          s.Name, v);
    };
    for (const auto& [k, v] : s.Options)
      if (!ValidUCIValue(v)) return badValue(k, v);
    for (const auto& [k, l] : s.Lists)
      for (const auto& v : l)
        if (!ValidUCIValue(v)) return badValue(k, v);
  }
  return base::Error();
}

// Removes the private save directory whatever happens to the save.
struct StagingDir {
  std::string path;
  ~StagingDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// With the program, a save is a sequence of runs that the final "commit" makes
// visible; until then the package file is untouched, and every change waits in a
// save directory of this save's own, which is removed afterwards: a failed save
// leaves no trace. After a commit, changes that others staged in the shared save
// directory are dropped ("revert"): they were made against the package as it was
// and would otherwise be committed over this save later.
//
// Anonymous sections are addressed by position ("@profile[1]"), so every position
// must still be right when it is used: the sections the document holds under such
// names are updated first, then the sections it dropped are deleted from the last
// to the first (a delete never moves a section before it), and only then are named
// sections changed or added (a new section goes to the end).
base::Error UCI::saveWithProgram(const Package& p) const {
  const std::string& pkg = p.Name;
  if (base::Error e = checkWritable(p)) return e;

  StagingDir staging;
  std::string tmpl = base::PathJoin(stagingRoot_, "dorv-uci-XXXXXX");
  if (!::mkdtemp(tmpl.data()))
    return base::Errorf("create a save directory in %s: %w", stagingRoot_, base::ErrnoError(errno));
  staging.path = tmpl;
  const std::vector<std::string> opts = {"-t", staging.path};
  auto runStaged = [&](std::vector<std::string> args) {
    args.insert(args.begin(), opts.begin(), opts.end());
    return run(args);
  };

  auto cur = loadWith(pkg, opts);
  if (!cur) return cur.error();

  // The current sections by name (the first of a name, as Find gives it).
  std::unordered_map<std::string_view, const Section*> byName;
  for (const auto& s : cur->Sections) byName.emplace(s.Name, &s);
  auto find = [&](const std::string& name) -> const Section* {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  };

  std::set<std::string_view> keep;
  for (const auto& s : p.Sections) {
    if (s.Anon) continue;
    const Section* old = find(s.Name);
    bool anonRef = old && old->Anon;
    if (anonRef && old->Type != s.Type)
      return base::Errorf("cannot store section %q as %q in uci: that section has type %q", s.Name, s.Type, old->Type);
    if (!anonRef && !ValidUCIName(s.Name))
      return base::Errorf("cannot store section %q in uci: a section name may hold only letters, digits and _", s.Name);
    keep.insert(s.Name);
  }

  // uci refuses to change a package that has no file yet.
  std::string file = path(pkg);
  if (!base::PathExists(file)) {
    if (base::Error e = base::MkdirAll(confDir_, 0755)) return e;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Errorf("create %s: %w", file, base::ErrnoError(errno));
    if (fd >= 0) ::close(fd);
  }

  // Runs only for what differs from the current package: on a router every run
  // costs, and a save usually changes one record of many.
  auto update = [&](const Section& s) -> base::Error {
    std::string sp = pkg + "." + s.Name;
    const Section* old = find(s.Name);
    if (!old || old->Type != s.Type)
      if (auto r = runStaged({"set", sp + "=" + s.Type}); !r) return r.error();
    if (old) {
      for (const auto& [k, v] : old->Options)
        if (!s.Options.count(k)) (void)runStaged({"delete", sp + "." + k});
      for (const auto& [k, v] : old->Lists)
        if (!s.Lists.count(k)) (void)runStaged({"delete", sp + "." + k});
    }
    std::vector<std::string> names = namesOf(s);
    for (const auto& n : names) {
      auto o = s.Options.find(n);
      if (o == s.Options.end() || s.Lists.count(n)) continue;
      // An empty value is no option: nothing to set where there is none.
      bool same = (old ? old->Get(n) : std::string()) == o->second && !(old && old->Lists.count(n));
      if (same) continue;
      if (auto r = runStaged({"set", sp + "." + n + "=" + o->second}); !r) return r.error();
    }
    for (const auto& n : names) {
      auto l = s.Lists.find(n);
      if (l == s.Lists.end()) continue;
      if (old) {
        auto ol = old->Lists.find(n);
        if (ol != old->Lists.end() && ol->second == l->second && !old->Options.count(n)) continue;
      }
      (void)runStaged({"delete", sp + "." + n});
      for (const auto& v : l->second)
        if (auto r = runStaged({"add_list", sp + "." + n + "=" + v}); !r) return r.error();
    }
    return base::Error();
  };

  for (const auto& s : p.Sections) {
    if (s.Anon) continue;
    const Section* old = find(s.Name);
    if (old && old->Anon)
      if (base::Error e = update(s)) return e;
  }
  for (auto it = cur->Sections.rbegin(); it != cur->Sections.rend(); ++it) {
    if (keep.count(it->Name)) continue;
    if (auto r = runStaged({"delete", pkg + "." + it->Name}); !r) return r.error();
  }
  for (const auto& s : p.Sections) {
    if (s.Anon) continue;
    const Section* old = find(s.Name);
    if (!(old && old->Anon))
      if (base::Error e = update(s)) return e;
  }
  // "set" leaves a section where it is and puts a new one last, so a record moved
  // within its list (rules are kept in match order) is moved with "reorder". Done
  // only when every section is named: positions of anonymous ones have shifted by now.
  bool allNamed = std::none_of(p.Sections.begin(), p.Sections.end(),
                               [](const Section& s) { return s.Anon || IsAnonName(s.Name, s.Type); });
  if (allNamed) {
    std::vector<std::string> order;  // the sections as the staged changes leave them
    for (const auto& s : cur->Sections)
      if (keep.count(s.Name)) order.push_back(s.Name);
    for (const auto& s : p.Sections)
      if (!find(s.Name)) order.push_back(s.Name);
    for (size_t i = 0; i < p.Sections.size() && order.size() == p.Sections.size(); ++i) {
      const std::string& want = p.Sections[i].Name;
      if (order[i] == want) continue;
      if (auto r = runStaged({"reorder", pkg + "." + want + "=" + std::to_string(i)}); !r) return r.error();
      order.erase(std::find(order.begin(), order.end(), want));
      order.insert(order.begin() + static_cast<long>(i), want);
    }
  }
  if (auto r = runStaged({"commit", pkg}); !r) return r.error();
  (void)run({"revert", pkg});
  return base::Error();
}

// Without the program: the whole file is written beside the old one and renamed
// over it, so a failed save leaves the old file as it was. A section that came
// from an anonymous one and still carries its made-up name is written anonymous
// again; the package holds server passwords and keys, so only root may read it.
base::Error UCI::saveFile(const Package& p) const {
  if (base::Error e = checkWritable(p)) return e;
  if (base::Error e = base::MkdirAll(confDir_, 0755)) return e;
  const Package* out = &p;
  Package copy;
  for (const auto& s : p.Sections)
    if (!s.Anon && IsAnonName(s.Name, s.Type)) {
      copy = p;
      for (auto& c : copy.Sections)
        if (!c.Anon && IsAnonName(c.Name, c.Type)) c.Anon = true;
      out = &copy;
      break;
    }
  return base::WriteFileAtomic(path(p.Name), out->String(), 0600, "." + p.Name + "-");
}

}  // namespace dorv::config
