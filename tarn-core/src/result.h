#pragma once
// Result<T>: a value of T or a TarnError, shaped like std::expected (which
// g++ 12 does not offer in C++20 mode).
//
// There is no default constructor, so `return {}` cannot pass for success;
// Result<void> succeeds only through `ok()`. Accessing the value of an error
// (or the error of a value) is a broken invariant, checked by assert.
// Thread safety: a plain value.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace tarn_core {

// The success tag of Result<void>.
struct Ok {};
inline constexpr Ok ok() {
  return {};
}

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, TarnError>, "Result of an error");

 public:
  Result() = delete;
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, TarnError> &&
           !std::is_same_v<std::decay_t<U>, Result<T>>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}                // NOLINT
  Result(TarnError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const TarnError& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  TarnError&& error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, TarnError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = delete;
  Result(Ok) {}  // NOLINT: implicit by design
  Result(TarnError error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const TarnError& error() const& {
    assert(failed_);
    return error_;
  }
  TarnError&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  TarnError error_{ErrorKind::Unknown, {}};
  bool failed_ = false;
};

}  // namespace tarn_core

// Returns the error of `expr` (a Result) from the enclosing function unchanged.
#define TARN_RETURN_IF_ERROR(expr)                             \
  do {                                                         \
    auto tarn_result_ = (expr);                                \
    if (!tarn_result_) return std::move(tarn_result_).error(); \
  } while (0)
