#include "capture/ipbatch.h"

#include <algorithm>
#include <map>

#include "base/strfmt.h"
#include "base/text.h"
#include "capture/backend.h"

namespace dorv::capture {

namespace b = dorv::base;

namespace {

constexpr std::string_view kFailedMarker = "Command failed -:";

// `ip` splits batch lines at blanks and reads quotes, backslashes and '#'; an
// argument it would read differently goes the one-by-one way instead.
bool batchSafe(const std::string& arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '/' || c == '-';
  });
}

// The failed lines of a forced batch and what `ip` said before each: it reports
// "Command failed -:N" after the messages of line N.
std::map<int, std::string> failedLines(const std::string& err) {
  std::map<int, std::string> failed;
  std::vector<std::string> said;
  for (const auto& line : SplitLines(err)) {
    long long n = 0;
    if (b::HasPrefix(line, kFailedMarker) && b::ParseInt(b::Trim(line.substr(kFailedMarker.size())), n) && n > 0) {
      failed[static_cast<int>(n)] = b::Trim(b::Join(said, "\n"));
      said.clear();
    } else {
      said.push_back(line);
    }
  }
  return failed;
}

b::Error strictFailure(const IPCommand& c, const std::string& said, const b::ExecResult& r) {
  std::string cmd = "ip " + b::Join(c.args, " ");
  if (said.empty()) return b::Errorf("%s: %w", c.what, b::Errorf("%s: %w", cmd, b::ExitError(r)));
  return b::Errorf("%s: %w", c.what, b::Errorf("%s: %s", cmd, said));
}

}  // namespace

void IPScript::Quiet(std::vector<std::string> args) {
  cmds_.push_back(IPCommand{IPCommand::Kind::Quiet, std::move(args), "", 1});
}

void IPScript::Strict(std::string what, std::vector<std::string> args) {
  cmds_.push_back(IPCommand{IPCommand::Kind::Strict, std::move(args), std::move(what), 1});
}

void IPScript::Repeat(int times, std::vector<std::string> args) {
  cmds_.push_back(IPCommand{IPCommand::Kind::Repeat, std::move(args), "", times});
}

b::Error IPRunner::runOneByOne(const IPScript& script) {
  for (const auto& c : script.commands()) {
    switch (c.kind) {
      case IPCommand::Kind::Quiet:
        RunQuiet(r_, "ip", c.args);
        break;
      case IPCommand::Kind::Strict:
        if (auto err = capture::Run(r_, "ip", c.args)) return b::Errorf("%s: %w", c.what, err);
        break;
      case IPCommand::Kind::Repeat:
        for (int i = 0; i < c.times; i++)
          if (capture::Run(r_, "ip", c.args)) break;
        break;
    }
  }
  return {};
}

b::Error IPRunner::Run(const IPScript& script) {
  const auto& cmds = script.commands();
  if (cmds.empty()) return {};
  bool safe = batch_;
  for (const auto& c : cmds)
    if (!std::all_of(c.args.begin(), c.args.end(), batchSafe)) safe = false;
  if (!safe) return runOneByOne(script);

  // One line per run; a repeated command gets all its lines, and the ones after
  // its first failure fail too, having nothing left to act on.
  std::string input;
  std::vector<int> firstLine;  // per command, its first line number (from 1)
  int line = 0;
  for (const auto& c : cmds) {
    firstLine.push_back(line + 1);
    for (int i = 0; i < (c.kind == IPCommand::Kind::Repeat ? c.times : 1); i++, line++)
      input += b::Join(c.args, " ") + "\n";
  }
  auto res = r_.Exec(b::ExecRequest{"ip", {"-force", "-batch", "-"}, input, {}, {}, {}});
  if (!res) {
    batch_ = false;
    return runOneByOne(script);
  }
  if (res->status == 0) return {};
  auto failed = failedLines(res->err);
  if (failed.empty()) {
    // It failed without naming a line: this `ip` has no batch mode.
    batch_ = false;
    return runOneByOne(script);
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (cmds[i].kind != IPCommand::Kind::Strict) continue;
    auto it = failed.find(firstLine[i]);
    if (it != failed.end()) return strictFailure(cmds[i], it->second, *res);
  }
  return {};
}

}  // namespace dorv::capture
