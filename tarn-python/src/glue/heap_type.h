#pragma once
// Heap types built once per process, the classes Python code may not
// construct, and value-holding instances (Holder<T>): an object that holds
// one C++ value after its header.
// Thread safety: call with the interpreter lock held; the once-only cells
// rely on it.

#include "glue/python.h"

#include <new>
#include <type_traits>
#include <utility>

namespace tarn_native::glue {

// tp_new of the classes that Python code may not construct: calling the
// class, or ClassName.__new__(ClassName), raises TypeError
// "No constructor defined for {name}".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A heap type built on first use and kept for the life of the process: the
// module object is kept too, and every use of a class anywhere must see the
// same type object. A failed build is retried on the next use.
class TypeCell {
 public:
  constexpr TypeCell() = default;
  TypeCell(const TypeCell&) = delete;
  TypeCell& operator=(const TypeCell&) = delete;

  // The type, built by `build` (returning a new reference, or nullptr with
  // the error set) if this is the first successful use. Borrowed.
  template <class Build>
  PyTypeObject* get(Build&& build) {
    if (type_ == nullptr) type_ = std::forward<Build>(build)();
    return type_;
  }

 private:
  PyTypeObject* type_ = nullptr;  // strong, never released
};

// Creates a heap type from `spec` with base `base`, or object when nullptr.
// The type keeps pointing at spec.name, which must therefore outlive it (a
// literal); slots and documentation are copied. A new reference or nullptr
// with the error set.
PyTypeObject* make_type(PyType_Spec& spec, PyTypeObject* base = nullptr);

// An instance of a heap type that holds one C++ value by value, after the
// object header. The value is built before the object is allocated and moved
// in, so a failed conversion never leaves a half-made object behind.
template <class T>
struct Holder {
  PyObject_HEAD T value;
};

// The value held by `self`. REQUIRES: self is an instance of a type whose
// instances are Holder<T> (that type or a subclass of it).
template <class T>
T& held(PyObject* self) {
  return reinterpret_cast<Holder<T>*>(self)->value;
}

// The value held by `obj` when it is an instance of `type` (exactly, or of a
// subclass too when `subclasses`), else nullptr. A `type` of nullptr (a class
// that could not be built) matches nothing; its error is cleared.
template <class T>
const T* held_by(PyObject* obj, PyTypeObject* type, bool subclasses = false) {
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const bool match = subclasses ? PyObject_TypeCheck(obj, type) : Py_IS_TYPE(obj, type);
  return match ? &held<T>(obj) : nullptr;
}

// A new instance of `type` holding `value`: a new reference, or nullptr with
// the error set (and `value` dropped).
template <class T>
PyObject* new_holder(PyTypeObject* type, T&& value) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Holder<T>*>(self)->value) T(std::move(value));
  return self;
}

// tp_dealloc of Holder<T> types. Also right for a Python subclass: the
// interpreter's subclass dealloc untracks the object and calls this, and
// tp_free is then the subclass's.
template <class T>
void holder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Holder<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

}  // namespace tarn_native::glue
