// The UCI driver: reads and writes one package through the `uci` program, or
// directly as a file where the program is missing or DORV_CONFDIR forces a directory.
//
// A save through the program stages its changes in a private save directory
// ("uci -t DIR") and commits them from there, so a save that fails half-way
// leaves nothing behind in the save directory that every other process on the
// router shares: neither "uci export" nor anyone's later "uci commit" sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "config/uci.h"

namespace dorv::config {

class UCI {
 public:
  // confDir "/etc/config" and the `uci` program from PATH; a non-empty
  // DORV_CONFDIR replaces the directory and switches to file mode.
  static UCI New(base::Runner* runner = nullptr);
  // New, except that under a development root (DORV_ROOT, anything but "" or "/")
  // the default directory moves under that root and the files are used directly.
  static UCI ForRoot(const std::string& root, base::Runner* runner = nullptr);
  // An explicit program path (empty: file mode) and directory. The runner defaults
  // to the process-wide one.
  UCI(std::string bin, std::string confDir, base::Runner* runner = nullptr);

  bool UsesBinary() const { return !bin_.empty(); }
  // "uci" when the package goes through the program, else "file" (start-up line).
  const char* BackendLabel() const { return UsesBinary() ? "uci" : "file"; }
  const std::string& Bin() const { return bin_; }
  const std::string& ConfDir() const { return confDir_; }
  // The package file's path.
  std::string path(std::string_view pkg) const;

  // The package; a missing package is an empty one. A package file over
  // kMaxConfigBytes (config/limits.h) is refused; `bytes`, when given, receives
  // the size of the file read.
  base::Result<Package> Load(const std::string& pkg, size_t* bytes = nullptr) const;
  // Stores the package: a sequence of program runs ending in "commit", or an
  // atomic file replacement. Names, types and values the program would refuse or
  // misread are refused before anything runs or is written, and so is a package
  // whose text would pass kMaxConfigBytes; `bytes`, when given, receives the text's size.
  base::Error Save(const Package& p, size_t* bytes = nullptr) const;
  // The option's value, or "" when it cannot be read.
  std::string GetOption(const std::string& pkg, const std::string& section, const std::string& option) const;

  // Runs the program; standard output, or "uci ARGS: REASON".
  base::Result<std::string> run(const std::vector<std::string>& args) const;

  // Where a save through the program makes its private save directory ("/tmp").
  void SetStagingRoot(std::string dir) { stagingRoot_ = std::move(dir); }

 private:
  base::Result<Package> loadWith(const std::string& pkg, const std::vector<std::string>& opts) const;
  base::Error saveWithProgram(const Package& p) const;
  base::Error saveFile(const Package& p) const;

  std::string bin_;
  std::string confDir_;
  std::string stagingRoot_ = "/tmp";
  base::Runner* runner_;
};

}  // namespace dorv::config
