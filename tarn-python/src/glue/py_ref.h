#pragma once
// PyRef: an owned strong reference. A raw PyObject* anywhere else in the
// binding is borrowed.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <utility>

namespace tarn_native::glue {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  // Takes over `owned`, a new reference or nullptr.
  explicit PyRef(PyObject* owned) : obj_(owned) {}
  // A second reference to `borrowed`.
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(PyRef&& other) noexcept : obj_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  // Drops the held reference and takes over `owned`.
  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(obj_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace tarn_native::glue
