// Test helpers: a temporary directory removed at the end of the test, and small file helpers.
#pragma once

#include <string>

namespace dorv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// True when running as root (namespace and firewall tests need it).
bool IsRoot();
// False when this machine cannot start the program at that path: a program built for
// another processor, as every program of a cross build is when its tests run under a
// user-mode emulator that cannot start further programs. Tests that start programs of
// their own build skip then.
bool CanExec(const std::string& path);
// False where a failed start is not reported by the spawn call itself: under a user-mode
// emulator the spawn's shared-memory child becomes a plain fork, so a missing program or
// directory shows only as the child's exit status 127.
bool SpawnReportsFailures();

}  // namespace dorv::test
