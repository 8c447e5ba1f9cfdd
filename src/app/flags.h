// A small command-line flag reader: "-name", "--name", "-name=value", "-name value"
// for non-boolean flags; parsing stops at the first non-flag argument or "--".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dorv::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void Int(const std::string& name, int* target, const std::string& usage);
  // Parses; on an error (or -h/-help) the message and the usage summary have been
  // written to `out` and the error is returned ("help requested" for -h/-help).
  base::Error Parse(const std::vector<std::string>& args, std::string& out);
  std::string Usage() const;
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Flag {
    std::string name, usage;
    bool* b = nullptr;
    int* i = nullptr;
  };
  Flag* find(const std::string& name);
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace dorv::app
