#include "config/ucidriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "base/readlimit.h"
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

UCI::UCI(std::string bin, std::string confDir, base::Runner* runner)
    : bin_(std::move(bin)), confDir_(std::move(confDir)), runner_(runner ? runner : &base::DefaultRunner()) {}

std::string UCI::path(std::string_view pkg) const {
  return base::PathJoin(confDir_, pkg);
}

base::Result<std::string> UCI::run(const std::vector<std::string>& args) const {
  std::string joined = base::Join(args, " ");
  auto r = runner_->Exec(base::ExecRequest{bin_, args, "", {}, {}});
  if (!r) return base::Errorf("uci %s: %w", joined, r.error());
  if (base::Error e = base::ExitError(*r)) {
    std::string reason = base::Trim(r->err);
    if (reason.empty()) return base::Errorf("uci %s: %w", joined, e);
    return base::Error::Wrap(base::Sprintf("uci %s: %s", joined, reason), e);
  }
  return std::move(r->out);
}

base::Result<Package> UCI::Load(const std::string& pkg, size_t* bytes) const {
  std::string file = path(pkg);
  if (UsesBinary()) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > kMaxConfigBytes)
      return ConfigTooLarge(file, static_cast<size_t>(st.st_size), base::ErrFileTooLarge());
    auto out = run({"export", pkg});
    if (out) {
      if (bytes) *bytes = out->size();
      return Parse(pkg, *out);
    }
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return Package{pkg, {}};
    return out.error();
  }
  size_t size = 0;
  auto text = base::ReadFileLimited(file, kMaxConfigBytes, &size);
  if (!text) {
    if (base::IsNotExist(text.error())) return Package{pkg, {}};
    if (base::Is(text.error(), base::ErrFileTooLarge())) return ConfigTooLarge(file, size, text.error());
    return text.error();
  }
  if (bytes) *bytes = text->size();
  return Parse(pkg, *text);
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
  std::string text = p.String();
  if (bytes) *bytes = text.size();
  // A package the daemon could not load again must not be written.
  if (text.size() > kMaxConfigBytes) return ConfigWouldBeTooLarge(text.size());
  if (!UsesBinary()) return saveFile(p.Name, text);
  std::string().swap(text);
  return saveWithProgram(p);
}

bool ValidUCIName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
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

}  // namespace

// With the program, a save is a sequence of runs that the final "commit" makes
// visible; until then the package file is untouched.
//
// Anonymous sections are addressed by position ("@profile[1]"), so every position
// must still be right when it is used: the sections the document holds under such
// names are updated first, then the sections it dropped are deleted from the last
// to the first (a delete never moves a section before it), and only then are named
// sections changed or added (a new section goes to the end).
base::Error UCI::saveWithProgram(const Package& p) const {
  const std::string& pkg = p.Name;
  (void)run({"revert", pkg});
  auto cur = Load(pkg);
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
    if (!ValidUCIName(s.Type)) return base::Errorf("cannot store section type %q in uci", s.Type);
    for (const auto& n : namesOf(s))
      if (!ValidUCIName(n)) return base::Errorf("cannot store option %q of section %q in uci", n, s.Name);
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

  auto update = [&](const Section& s) -> base::Error {
    std::string sp = pkg + "." + s.Name;
    if (auto r = run({"set", sp + "=" + s.Type}); !r) return r.error();
    if (const Section* old = find(s.Name)) {
      for (const auto& [k, v] : old->Options)
        if (!s.Options.count(k)) (void)run({"delete", sp + "." + k});
      for (const auto& [k, v] : old->Lists)
        if (!s.Lists.count(k)) (void)run({"delete", sp + "." + k});
    }
    std::vector<std::string> names = namesOf(s);
    for (const auto& n : names) {
      auto o = s.Options.find(n);
      if (o == s.Options.end()) continue;
      if (auto r = run({"set", sp + "." + n + "=" + o->second}); !r) return r.error();
    }
    for (const auto& n : names) {
      auto l = s.Lists.find(n);
      if (l == s.Lists.end()) continue;
      (void)run({"delete", sp + "." + n});
      for (const auto& v : l->second)
        if (auto r = run({"add_list", sp + "." + n + "=" + v}); !r) return r.error();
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
    if (auto r = run({"delete", pkg + "." + it->Name}); !r) return r.error();
  }
  for (const auto& s : p.Sections) {
    if (s.Anon) continue;
    const Section* old = find(s.Name);
    if (!(old && old->Anon))
      if (base::Error e = update(s)) return e;
  }
  if (auto r = run({"commit", pkg}); !r) return r.error();
  return base::Error();
}

// Without the program: the whole file is written beside the old one and renamed
// over it, so a failed save leaves the old file as it was.
base::Error UCI::saveFile(const std::string& pkg, std::string_view data) const {
  if (base::Error e = base::MkdirAll(confDir_, 0755)) return e;
  std::string file = path(pkg);
  std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %w", tmp, base::ErrnoError(errno));
  auto fail = [&](const char* what) {
    base::Error e = base::Errorf("%s %s: %w", what, tmp, base::ErrnoError(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // The package holds server passwords and keys: readable by root only.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    base::Error e = base::Errorf("close %s: %w", tmp, base::ErrnoError(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    base::Error e = base::Errorf("rename %s %s: %w", tmp, file, base::ErrnoError(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return base::Error();
}

}  // namespace dorv::config
