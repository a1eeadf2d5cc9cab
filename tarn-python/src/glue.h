#pragma once
// Binding helpers shared by every entry point of the tarn_native module:
// owned references, argument binding and conversion, heap types built once
// per process, the internal-fault guard, and adding names to the module.
// Thread safety: everything here runs with the interpreter lock held; the
// once-only cells rely on it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn_native::glue {

// ---------------------------------------------------------------------------
// Owned references.

// Owns one strong reference (or none). A raw PyObject* anywhere else in the
// binding is borrowed.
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

// ---------------------------------------------------------------------------
// Internal faults.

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

// ---------------------------------------------------------------------------
// Argument binding.

// The parameters of an entry point whose arguments may be given by position
// or by keyword: their names in order, the first `required` without default.
// `function` names the callable in binding errors.
template <size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  size_t required = 0;
};

namespace detail {
struct SignatureView {
  const char* function;
  std::span<const char* const> names;
  size_t required;
};
template <size_t N>
SignatureView view(const Signature<N>& sig) {
  assert(sig.required <= N);
  return {sig.function, sig.names, sig.required};
}
}  // namespace detail

// Binds the arguments of a fast call (positional array, then the values of
// the names in `kwnames`) to the parameters: slots[i] becomes a borrowed
// reference to the argument of parameter i, or nullptr when it was omitted.
// Fails with TypeError for too many positional arguments, an unknown or
// repeated keyword, or a missing required argument.
bool bind_fast(const detail::SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** slots);
// The same for the tuple-and-dict convention of constructors; `kwargs` may
// be nullptr.
bool bind_tuple(const detail::SignatureView& sig, PyObject* args, PyObject* kwargs,
                PyObject** slots);

// ---------------------------------------------------------------------------
// Argument conversion.
//
// Each converter turns one argument into a C++ value. A value of the wrong
// kind raises TypeError "argument '{name}': {reason}"; an int outside the
// target's range raises OverflowError with the conversion's own message.
// They return false with the error set; `out` is then unspecified.

// True or False only (an int is refused), or a NumPy boolean scalar.
bool convert(PyObject* obj, const char* name, bool& out);
// An int (a bool or any object with __index__ counts) within the range.
bool convert(PyObject* obj, const char* name, int32_t& out);
bool convert(PyObject* obj, const char* name, int64_t& out);
bool convert(PyObject* obj, const char* name, uint32_t& out);
bool convert(PyObject* obj, const char* name, uint64_t& out);
// Anything the interpreter's float conversion takes (int, float, bool, ...);
// NaN and infinities pass unchanged. A float narrows to the nearest 32-bit
// float (narrow_to_f32).
bool convert(PyObject* obj, const char* name, double& out);
bool convert(PyObject* obj, const char* name, float& out);
// A str (or subclass), as UTF-8; lone surrogates fail with the interpreter's
// encoding error.
bool convert(PyObject* obj, const char* name, std::string& out);
// Any object, borrowed, for the entry point to inspect itself.
bool convert(PyObject* obj, const char* name, PyObject*& out);
// A dict (or subclass) whose keys are all str: its entries in the dict's
// order, each key as UTF-8 and its value held. Another object: TypeError
// "argument '{name}': expected dict, got {type}"; a key of another type:
// TypeError "argument '{name}': dict keys must be str, not {type}".
struct DictItems {
  std::vector<std::pair<std::string, PyRef>> items;
};
bool convert(PyObject* obj, const char* name, DictItems& out);
// The nearest 32-bit float to `value`; beyond the 32-bit range an infinity
// of the value's sign (from FLT_MAX plus half an ulp on), NaN kept. The one
// narrowing rule of the binding.
float narrow_to_f32(double value);

// Turns a pending TypeError (of the interpreter's own conversion) into
// TypeError "argument '{name}': {its text}"; any other pending error is left
// as it is. Returns false, for `return name_pending_type_error(name);`.
bool name_pending_type_error(const char* name);
// Sets TypeError "argument '{name}': expected {expected}, got {type of obj}";
// returns false.
bool wrong_kind(const char* name, const char* expected, PyObject* obj);
// None gives an empty optional; anything else converts as T.
template <class T>
bool convert(PyObject* obj, const char* name, std::optional<T>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!convert(obj, name, value)) return false;
  out = std::move(value);
  return true;
}

namespace detail {
template <size_t... I, class... T>
bool convert_slots(const char* const* names, PyObject* const* slots, std::index_sequence<I...>,
                   T&... outs) {
  // Left to right, stopping at the first failure: errors come in argument order.
  return ((slots[I] == nullptr || convert(slots[I], names[I], outs)) && ...);
}
}  // namespace detail

// Binds a fast call and converts its arguments into `outs`, one per
// parameter in order. An omitted argument leaves its out as it was, so outs
// start out holding the defaults. Returns false with the error set.
template <size_t N, class... T>
bool parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           T&... outs) {
  static_assert(sizeof...(T) == N, "one out per parameter");
  std::array<PyObject*, N> slots{};
  if (!bind_fast(detail::view(sig), args, nargs, kwnames, slots.data())) return false;
  return detail::convert_slots(sig.names.data(), slots.data(), std::index_sequence_for<T...>{},
                               outs...);
}
// The same for the tuple-and-dict convention of constructors.
template <size_t N, class... T>
bool parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs, T&... outs) {
  static_assert(sizeof...(T) == N, "one out per parameter");
  std::array<PyObject*, N> slots{};
  if (!bind_tuple(detail::view(sig), args, kwargs, slots.data())) return false;
  return detail::convert_slots(sig.names.data(), slots.data(), std::index_sequence_for<T...>{},
                               outs...);
}

// A new str holding the UTF-8 text `s`, or nullptr with the error set.
inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---------------------------------------------------------------------------
// Documentation and functions.

// The interpreter's text-signature convention: the signature line, a line
// "--" and an empty line, then the documentation text. Introspection reports
// the signature as __text_signature__ and the rest as __doc__.
#define TARN_SIGNATURE_DOC(signature, text) signature "\n--\n\n" text

// A method-table entry point of any calling convention, typed as the table wants it.
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---------------------------------------------------------------------------
// Types.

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

// A named integer: a module constant or a class attribute.
struct IntConstant {
  const char* name;
  long long value;
};

// Sets each constant as a class attribute of `type`, in order.
bool set_class_ints(PyTypeObject* type, std::span<const IntConstant> constants);

// A class of integer constants: no constructor (see no_constructor_new), not
// subclassable, with `constants` as class attributes in order. `doc` may be
// nullptr (no documentation). A new reference or nullptr with the error set.
PyTypeObject* make_namespace_type(const char* qualified_name, const char* doc,
                                  std::span<const IntConstant> constants);

// ---------------------------------------------------------------------------
// Module registration. Each add appends the name to the module's __all__
// (created empty on first use) and then sets the attribute, so __all__ lists
// the names in the order they were added. They return false with the error set.

// Adds `value` (borrowed) under `name`.
bool add_object(PyObject* module, const char* name, PyObject* value);
// Adds a built-in function bound to the module; `def` must have static storage.
bool add_function(PyObject* module, PyMethodDef& def);
bool add_int_constant(PyObject* module, const IntConstant& constant);

}  // namespace tarn_native::glue
