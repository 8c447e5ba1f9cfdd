/*
 * Creates and reads immutable error nodes held by shared pointers. New, Wrap and WithDetail each
 * allocate one node; Wrap and WithDetail take over the cause's node, so the chain is shared rather
 * than copied.
 */
#include "base/error.h"

namespace dorv::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), nullptr}));
}

Error Error::WithDetail(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), std::move(detail)}));
}

const std::string& Error::Message() const {
  // Lets an empty Error still return a reference.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Is(const Error& err, const Error& target) {
  // The match is by node identity, so an empty target never matches.
  for (Error e = err; e; e = e.Cause())
    if (e.Same(target)) return true;
  return false;
}

std::string CodeOf(const Error& err) {
  if (auto* t = As<Tagged>(err)) return t->code;
  return "";
}

}  // namespace dorv::base
