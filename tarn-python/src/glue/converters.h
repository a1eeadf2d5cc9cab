#pragma once
// Argument conversion: each converter turns one argument into a C++ value
// (glue/signature.h applies them parameter by parameter), with the errors
// that name the argument; and a str made from UTF-8 text.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glue/py_ref.h"

namespace tarn_native::glue {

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

// The UTF-8 text of `str` (a str), borrowed from the object's own UTF-8 copy
// and valid while `str` lives; nullopt with the error set for a text that
// has no UTF-8 form (a lone surrogate).
inline std::optional<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<size_t>(size));
}

// A new str holding the UTF-8 text `s`, or nullptr with the error set.
inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace tarn_native::glue
