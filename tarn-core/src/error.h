#pragma once
// TarnError: the engine's one error type, a kind and a message.
// Thread safety: a plain value; const methods are safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_core::error {

// The kinds in their fixed order; the numbers are stable.
enum class ErrorKind : uint8_t {
  NotFound = 0,
  AlreadyExists = 1,
  InvalidArgument = 2,
  PermissionDenied = 3,
  FailedPrecondition = 4,
  ResourceExhausted = 5,
  Unavailable = 6,
  Internal = 7,
  NotSupported = 8,
  Unknown = 9,
};

// The prefix of a kind's text form, such as "not found: ".
std::string_view kind_prefix(ErrorKind kind);

class TarnError {
 public:
  TarnError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static TarnError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static TarnError already_exists(std::string m) {
    return {ErrorKind::AlreadyExists, std::move(m)};
  }
  static TarnError invalid_argument(std::string m) {
    return {ErrorKind::InvalidArgument, std::move(m)};
  }
  static TarnError permission_denied(std::string m) {
    return {ErrorKind::PermissionDenied, std::move(m)};
  }
  static TarnError failed_precondition(std::string m) {
    return {ErrorKind::FailedPrecondition, std::move(m)};
  }
  static TarnError resource_exhausted(std::string m) {
    return {ErrorKind::ResourceExhausted, std::move(m)};
  }
  static TarnError unavailable(std::string m) { return {ErrorKind::Unavailable, std::move(m)}; }
  static TarnError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  static TarnError not_supported(std::string m) { return {ErrorKind::NotSupported, std::move(m)}; }
  static TarnError unknown(std::string m) { return {ErrorKind::Unknown, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // The bare message, never carrying the kind's prefix.
  const std::string& message() const { return message_; }
  // The text form: the kind's prefix immediately followed by the message.
  std::string to_string() const;

  friend bool operator==(const TarnError&, const TarnError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

// The error of work stopped on request before it changed anything
// (concurrency/cancel.h): unavailable "operation cancelled". The caller may
// run it again.
inline TarnError cancelled_error() {
  return TarnError::unavailable("operation cancelled");
}

}  // namespace tarn_core::error

namespace tarn_core {
using error::ErrorKind;
using error::TarnError;
}  // namespace tarn_core
