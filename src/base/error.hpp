#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// An error value. A default-constructed Error means success. Every error made
// by make() or database() has an identity of its own, which is() recognises,
// also through wrapping: a sentinel (ErrCanceled, ...) is one made once and kept.
class Error {
 public:
  Error() noexcept = default;

  // A fresh error with its own identity.
  static Error make(std::string text);
  // "prefix" + cause.text(); cause stays recognisable through is() and dbCode().
  static Error wrap(std::string prefix, const Error& cause);
  // An error that reports an integer database result code.
  static Error database(std::string text, int code);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }
  const std::string& text() const noexcept;

  // True when this error is target or wraps target.
  bool is(const Error& target) const noexcept;
  // The database result code of the first error in the chain that has one.
  std::optional<int> dbCode() const noexcept;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::optional<int> dbCode;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const noexcept { return !err_; }
  const Error& error() const noexcept { return err_; }
  T& value() noexcept { return value_; }
  const T& value() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  T& operator*() noexcept { return value_; }

 private:
  T value_{};
  Error err_;
};

// Deadline and cancellation, as seen by the store.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

}  // namespace velmora
