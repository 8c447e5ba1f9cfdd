// Failures a user may see carry a machine-readable code with its arguments as texts,
// and usually a suggested fix with its own hint code, so that interfaces can show
// their own wording and the journal can group failures by step.
//
// Lower layers raise tagged errors (base::Tagged, made by base::Tagf or the Tagf
// below); the engine raises step errors with fail(...), which take over the code of
// a tagged error they merely pass through.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strfmt.h"
#include "config/model.h"
#include "fault/log.h"

namespace dorv::fault {

// Arguments as texts: a text stays, an error becomes its message, anything else its
// natural form.
std::vector<std::string> textArgs(base::Args args);

// The tag arguments of a tagged error, when they differ from the message's arguments
// (for example a reason as text where the message wraps the error itself).
struct TagArgs {
  explicit TagArgs(std::initializer_list<base::Arg> args) : texts(textArgs(args)) {}
  std::vector<std::string> texts;
};

base::Error TagfArgs(std::string code, TagArgs tagArgs, std::string_view format, base::Args args);
// A tagged error with the code, the given tag arguments and the formatted message
// (an error under "%w" stays in the chain).
template <class... A>
base::Error Tagf(std::string code, TagArgs tagArgs, std::string_view format, const A&... args) {
  return TagfArgs(std::move(code), std::move(tagArgs), format, {base::Arg(args)...});
}

// The English templates of the codes and hints; nullptr for an uncatalogued code.
const char* stepText(std::string_view code);
const char* hintText(std::string_view hintCode);
// Every catalogued code / hint code, in catalogue order.
std::vector<std::string> stepCodes();
std::vector<std::string> hintCodes();

// A failed step: its message is err's message and its cause is err. Built with
// fail(...) and the with* calls; turned into an error with Err() (or implicitly).
// As<stepError>(e) finds it anywhere in a chain.
struct stepError : base::ErrorDetail {
  fault::Step step;
  fault::Source source = kSourceDorv;
  base::Error err;
  std::string detail;
  std::string hint;
  std::string code;
  std::vector<std::string> args;
  std::string hintCode;
  std::vector<std::string> hintArgs;

  // An empty hint code leaves the error as it is.
  template <class... A>
  stepError& withHint(std::string_view code, const A&... args) {
    return withHintArgs(code, {base::Arg(args)...});
  }
  stepError& withHintArgs(std::string_view code, base::Args args);
  // The lines joined with "\n", trailing newlines removed.
  stepError& withLines(const std::vector<std::string>& lines);
  stepError& withDetail(std::string_view text);
  stepError& from(fault::Source s);

  const std::string& Message() const { return err.Message(); }
  base::Error Err() const;
  operator base::Error() const { return Err(); }  // NOLINT: a step error is an error
};

stepError failArgs(fault::Step step, std::string_view code, base::Args args);
// The step error for code with its template formatted with args. A code whose
// template is exactly "%w", given one error that carries a tagged code, takes over
// that tagged code and its arguments.
template <class... A>
stepError fail(fault::Step step, std::string_view code, const A&... args) {
  return failArgs(std::move(step), code, {base::Arg(args)...});
}

// Files err in the ring's journal: a step error with all it carries, any other
// error with source dorv and no step. An empty error is ignored.
void record(LogRing& ring, const base::Error& err);

// The hint for a tunnel that would not start, chosen from the tunnel's error and the
// configured tunnel program (hev_bin as written in the settings).
stepError tunnelHint(stepError e, const base::Error& tunnelErr, const config::Settings& settings);

// The hint for a core that started but carries no data; profile and group may be null.
stepError noDataHint(stepError e, const config::Profile* profile, const config::Group* group);

}  // namespace dorv::fault
