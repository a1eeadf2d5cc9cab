/*
 * Turns one Python argument at a time into a C++ value: a bool, a fixed-width integer, a double or
 * float, a UTF-8 string, the entries of a str-keyed dict, or the object itself. Each overload
 * returns false with a Python exception set on failure. The integer overloads share a signed and
 * an unsigned template that read the value through __index__ as 64 bits, then check it against the
 * target's range. Type errors raised by the interpreter's own conversions get the argument's name
 * through name_pending_type_error, while wrong_kind writes the message when a type is refused
 * outright.
 */
#include "glue/converters.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarn_native::glue {

namespace {

bool is_numpy_bool(PyObject* obj) {
  // NumPy's boolean scalar is no int subclass; it is recognised by its type
  // name so that NumPy need not be imported.
  const char* type_name = Py_TYPE(obj)->tp_name;
  return std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0;
}

// The int value of `obj` through __index__, as a new reference.
PyRef index_of(PyObject* obj, const char* name) {
  PyRef index(PyNumber_Index(obj));
  // Only a TypeError gets the argument name; other errors stay as they are.
  if (!index) name_pending_type_error(name);
  return index;
}

template <class T>
bool convert_signed(PyObject* obj, const char* name, T& out) {
  PyRef index = index_of(obj, name);
  if (!index) return false;
  // Read as 64-bit before the range check; e.g. 2**31 for int32_t passes here but is refused
  // below.
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a legitimate value; only with an error pending is it a failure.
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%lld is out of range for a %zu-bit signed integer", value,
                 sizeof(T) * 8);
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

template <class T>
bool convert_unsigned(PyObject* obj, const char* name, T& out) {
  PyRef index = index_of(obj, name);
  if (!index) return false;
  // Negative ints already fail here with the interpreter's OverflowError.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // Never true for uint64_t; for uint32_t, 4294967296 is the first refused value.
  if (value > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%llu is out of range for a %zu-bit unsigned integer", value,
                 sizeof(T) * 8);
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

}  // namespace

bool wrong_kind(const char* name, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected,
               Py_TYPE(obj)->tp_name);
  return false;
}

bool name_pending_type_error(const char* name) {
  // Other pending errors, such as OverflowError, stay unchanged; the result is false either way.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  // If str() of the old error fails, that error is left pending instead.
  PyRef reason(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (!reason) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, reason.get());
  return false;
}

bool convert(PyObject* obj, const char* name, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return wrong_kind(name, "bool", obj);
}

bool convert(PyObject* obj, const char* name, int32_t& out) {
  return convert_signed(obj, name, out);
}
bool convert(PyObject* obj, const char* name, int64_t& out) {
  return convert_signed(obj, name, out);
}
bool convert(PyObject* obj, const char* name, uint32_t& out) {
  return convert_unsigned(obj, name, out);
}
bool convert(PyObject* obj, const char* name, uint64_t& out) {
  return convert_unsigned(obj, name, out);
}

bool convert(PyObject* obj, const char* name, double& out) {
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is a valid result, so only a pending error marks failure; an OverflowError from a huge
  // int is left unrenamed.
  if (value == -1.0 && PyErr_Occurred()) return name_pending_type_error(name);
  out = value;
  return true;
}

float narrow_to_f32(double value) {
  // Doubles from FLT_MAX plus half its unit in the last place round to
  // infinity; below that, to the nearest float. The cast alone is undefined
  // outside the float range, so that range is handled first.
  constexpr double ROUNDS_TO_INFINITY = 0x1.ffffffp127;
  // The threshold sits half an ulp above FLT_MAX, where the cast would round to infinity; NaN
  // fails both tests and stays NaN through the cast.
  if (value >= ROUNDS_TO_INFINITY) return std::numeric_limits<float>::infinity();
  if (value <= -ROUNDS_TO_INFINITY) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool convert(PyObject* obj, const char* name, float& out) {
  double value = 0.0;
  if (!convert(obj, name, value)) return false;
  out = narrow_to_f32(value);
  return true;
}

bool convert(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) return wrong_kind(name, "str", obj);
  // Falsy on failure, e.g. when the str holds a lone surrogate, with the encoding error left set.
  const auto text = utf8_view(obj);
  if (!text) return false;
  out.assign(*text);
  return true;
}

bool convert(PyObject* obj, const char* name, DictItems& out) {
  if (!PyDict_Check(obj)) return wrong_kind(name, "dict", obj);
  // Earlier contents are dropped; a later failure leaves only the entries read so far.
  out.items.clear();
  out.items.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  Py_ssize_t pos = 0;
  PyObject* key;    // borrowed
  PyObject* value;  // borrowed
  while (PyDict_Next(obj, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': dict keys must be str, not %s", name,
                   Py_TYPE(key)->tp_name);
      return false;
    }
    // Both held before anything that may run a finaliser touches the dict.
    PyRef hold_key = PyRef::borrow(key);
    // The key's extra reference keeps it alive while it is encoded and is dropped at the end of
    // the iteration.
    PyRef held_value = PyRef::borrow(value);
    const auto text = utf8_view(key);
    if (!text) return false;
    // The text is copied out and the value's reference moves into the vector, so each entry owns
    // what it holds.
    out.items.emplace_back(std::string(*text), std::move(held_value));
  }
  return true;
}

bool convert(PyObject* obj, const char* /*name*/, PyObject*& out) {
  // No check and no new reference; the object stays borrowed from the caller.
  out = obj;
  return true;
}

}  // namespace tarn_native::glue
