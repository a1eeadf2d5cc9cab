/*
 * Gives each error kind the text prefix that TarnError::to_string puts before the bare message.
 */
#include "error.h"

namespace tarn_core::error {

std::string_view kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not found: ";
    case ErrorKind::AlreadyExists:
      return "already exists: ";
    case ErrorKind::InvalidArgument:
      return "invalid argument: ";
    case ErrorKind::PermissionDenied:
      return "permission denied: ";
    case ErrorKind::FailedPrecondition:
      return "failed precondition: ";
    case ErrorKind::ResourceExhausted:
      return "resource exhausted: ";
    case ErrorKind::Unavailable:
      return "unavailable: ";
    case ErrorKind::Internal:
      return "internal error: ";
    case ErrorKind::NotSupported:
      return "not supported: ";
    case ErrorKind::Unknown:
      return "unknown: ";
  }
  // Reached only for a value outside the listed enumerators, which then reads as Unknown.
  return "unknown: ";
}

// not_found("doc 7") gives "not found: doc 7".
std::string TarnError::to_string() const {
  std::string out(kind_prefix(kind_));
  out += message_;
  return out;
}

}  // namespace tarn_core::error
