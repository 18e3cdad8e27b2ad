// The one error type of the core: a message and an optional wrapped cause,
// rendered "step: cause". Errors are values; nothing here throws.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnok {

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A failure with this text.
  static Error New(std::string message) { return Error(std::move(message), nullptr, 0); }

  // A failure with a formatted text (fmt syntax).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // "step: cause". Wrapping no error gives no error. The cause stays reachable
  // through Cause() and its errno through Code().
  static Error Wrap(std::string_view step, const Error& cause);

  // A failure carrying an errno value; the text is "<what>: <strerror>".
  static Error FromErrno(std::string_view what, int errnum);

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when failed

  const std::string& message() const { return message_; }
  // The errno of this error or of the innermost cause that has one; 0 otherwise.
  int Code() const;
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any wrapped cause has exactly this text.
  bool Is(std::string_view message) const;

 private:
  Error(std::string message, std::shared_ptr<const Error> cause, int code)
      : failed_(true), message_(std::move(message)), cause_(std::move(cause)), code_(code) {}

  bool failed_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

// Result<T>: a value or an error (C++20 has no std::expected).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; the empty error when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace varnok
