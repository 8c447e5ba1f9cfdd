// Errors are values: an Error is either empty (no error) or a shared, immutable node
// with a message, an optional wrapped cause and an optional typed detail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dorv::base {

// A typed payload that an error may carry; As<T> finds it anywhere in the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An Error returned by a call must be looked at: handle it, or discard it with
// `(void)` and a comment saying why that is safe.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A plain error with a message and no cause.
  static Error New(std::string message);
  // An error whose message is given and whose cause is `cause` (the "%w" form).
  static Error Wrap(std::string message, Error cause);
  // An error with a detail; `cause` may be empty.
  static Error WithDetail(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  // The full message (the wrapped cause's text is already part of it).
  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  const ErrorDetail* Detail() const { return node_ ? node_->detail.get() : nullptr; }
  // Identity: two errors are the same when they share one node (Go's sentinel errors).
  bool Same(const Error& o) const { return node_ && node_ == o.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` or any error in its cause chain.
bool Is(const Error& err, const Error& target);

// The first detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause())
    if (auto* d = dynamic_cast<const T*>(e.Detail())) return d;
  return nullptr;
}

// A tagged error: a machine-readable code with text arguments, raised by lower layers
// so that the step error above them can take the code over.
struct Tagged : ErrorDetail {
  std::string code;
  std::vector<std::string> args;
};

// The code of the first tagged error in the chain, or "".
std::string CodeOf(const Error& err);

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  // The error; empty when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace dorv::base
