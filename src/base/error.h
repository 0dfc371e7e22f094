// Errors as values.
//
// An Error is either empty (success) or a shared, immutable node holding the
// full message, an optional typed detail and an optional cause. Wrapping keeps
// the cause reachable, so callers can still recognise a sentinel (`Is`) or read
// a typed detail such as an API error code or an OS error number (`As`) after
// any number of layers added their "prefix: " to the text.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qb::base {

// Base of typed error details. A detail type derives from this and is
// retrieved with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// errno-style code from the C library or POSIX calls.
struct SysErrorDetail : ErrorDetail {
  explicit SysErrorDetail(int c) : code(c) {}
  int code;
};

// Windows error code (GetLastError) of a failed system call.
struct WinErrorDetail : ErrorDetail {
  explicit WinErrorDetail(unsigned long c) : code(c) {}
  unsigned long code;
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // A new error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // "prefix: <cause text>", keeping cause reachable. Wrapping the empty error
  // yields the empty error, so `return Wrap("x", maybeErr)` is safe.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error whose text is given in full (for formats where the cause's
  // text is not simply appended), keeping cause reachable.
  static Error WrapWithText(std::string message, const Error& cause);
  // An error for an errno value: "<what>: <strerror>".
  static Error FromErrno(std::string_view what, int err);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for the empty error.
  const std::string& Message() const;
  // The directly wrapped error (empty when none).
  Error Cause() const;

  // True when this error or any error it wraps is `target` (identity: the
  // same New() call). Used for sentinels.
  bool Is(const Error& target) const;

  // The first detail of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const {
    static_assert(std::is_base_of_v<ErrorDetail, T>);
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Value or error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // An empty error would make a Result with neither a value nor an error: a
  // fault of the caller's, stopped in debug builds and named in others.
  Result(Error err) : v_(std::move(err)) {  // NOLINT: implicit by design
    assert(std::get<1>(v_) && "a Result is made of a value or of a non-empty error");
    if (!std::get<1>(v_)) v_ = Error::New("internal error: a result with no value and no error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qb::base
