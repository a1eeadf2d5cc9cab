#pragma once
// Internal faults: the exception a broken invariant raises, and the guard
// that keeps every C++ exception from unwinding through interpreter frames.
// Thread safety: call with the interpreter lock held; the exception type is
// built once, which the lock makes safe.

#include "glue/python.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace tarn_native::glue {

// The exception type of internal faults, "tarn_native.InternalFault", derived
// from BaseException so that `except Exception` does not swallow a broken
// invariant. Built on first use and kept for the life of the process; it is
// deliberately not a module attribute. Borrowed; nullptr with the error set
// if it cannot be built.
PyObject* internal_fault_type();

// Writes one short line naming the fault on standard error and sets the
// internal-fault exception carrying `what`.
void raise_internal_fault(const char* what) noexcept;

// Runs an entry point's body so that no C++ exception unwinds through
// interpreter frames: an escaping exception becomes the internal-fault
// exception. Returns the body's result, or the failure value of its type
// (nullptr for pointers, -1 for integers) after a fault.
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  static_assert(std::is_pointer_v<R> || std::is_integral_v<R>,
                "entry points return a pointer or an integer status");
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace tarn_native::glue
