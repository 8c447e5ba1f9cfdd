/*
 * Records each exec request and answers it with a canned reply keyed by "program args" or by the
 * program alone. On, OnOutput and OnStartError fill the table, Exec consults it, and Calls and
 * CallLines read back the log, all guarded by one mutex.
 */
#include "support/fakerunner.h"

#include "base/strfmt.h"

namespace dorv::test {

void FakeRunner::On(const std::string& key, base::ExecResult r) {
  std::lock_guard l(mu_);
  // Registering the same key again replaces the earlier reply.
  replies_[key] = Reply{std::move(r), base::Error()};
}

void FakeRunner::OnOutput(const std::string& key, const std::string& out, int status) {
  base::ExecResult r;
  r.out = r.combined = out;
  r.status = status;
  On(key, r);
}

void FakeRunner::OnStartError(const std::string& key, base::Error e) {
  std::lock_guard l(mu_);
  replies_[key] = Reply{base::ExecResult{}, std::move(e)};
}

base::Result<base::ExecResult> FakeRunner::Exec(const base::ExecRequest& req) {
  std::unique_lock l(mu_);
  calls_.push_back(req);
  std::string full = req.program;
  for (const auto& a : req.args) full += " " + a;
  auto it = replies_.find(full);
  // An exact "nft -f -" entry wins over a plain "nft" entry.
  if (it == replies_.end()) it = replies_.find(req.program);
  if (it == replies_.end()) {
    // Unlocked first, so the fallback can call Calls() without deadlocking on the non-recursive
    // mutex.
    l.unlock();
    if (fallback) return fallback(req);
    return base::Errorf("exec: %q: executable file not found in $PATH", req.program);
  }
  if (it->second.startError) return it->second.startError;
  return it->second.result;
}

std::vector<base::ExecRequest> FakeRunner::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::vector<std::string> out;
  // Calls() copies the log under the lock, so joining runs unlocked.
  for (const auto& c : Calls()) {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    out.push_back(s);
  }
  return out;
}

}  // namespace dorv::test
