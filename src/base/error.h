// Errors as values. The text is exactly what a user may see; wrapping keeps
// the inner text behind a prefix so no message is composed in two places.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace chainpeek {

// What kind of failure an error stands for, where callers must tell them
// apart (a deadline that expired is reported differently from its symptom).
enum class ErrorKind {
  Generic,
  Timeout,  // a deadline expired during the operation
  Eof,      // the peer closed the stream at a clean boundary
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Generic;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Generic) : text(std::move(t)), kind(k) {}

  // "prefix: inner", keeping the inner error's kind.
  static Error wrap(const std::string& prefix, const Error& inner) {
    return Error(prefix + ": " + inner.text, inner.kind);
  }
};

// A value or an error. Small on purpose: the project has no exceptions across
// module boundaries and g++ 12 has no std::expected. A module may carry more
// than the text in its own error type E (the TLS engine adds the alert).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}          // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success, or an error.
template <class E = Error>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static BasicStatus success() { return BasicStatus(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<E> error_;
};
using Status = BasicStatus<>;

}  // namespace chainpeek
