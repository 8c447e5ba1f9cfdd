// A runner for tests: records every call and answers from a table keyed by the
// program and its arguments joined by blanks ("nft -f -"), or by the program alone.
// It lives with the tests so that it never ships in the router's binary.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/runner.h"

namespace dorv::test {

class FakeRunner : public base::Runner {
 public:
  struct Reply {
    base::ExecResult result;
    base::Error startError;
  };
  void On(const std::string& key, base::ExecResult r);
  void OnOutput(const std::string& key, const std::string& out, int status = 0);
  void OnStartError(const std::string& key, base::Error e);
  // Called when no table entry matches; by default the program is "not found".
  std::function<base::Result<base::ExecResult>(const base::ExecRequest&)> fallback;
  base::Result<base::ExecResult> Exec(const base::ExecRequest& req) override;
  std::vector<base::ExecRequest> Calls() const;
  // Each call as "program arg arg ...".
  std::vector<std::string> CallLines() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<base::ExecRequest> calls_;
};

}  // namespace dorv::test
