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

}  // namespace dorv::test
