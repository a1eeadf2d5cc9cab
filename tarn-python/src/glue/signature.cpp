/*
 * Binds the arguments of a call to parameter slots for both calling conventions. Positional
 * arguments fill the slots in order, each keyword is matched by name to an empty slot, and then
 * every required slot is checked. Slots hold borrowed references, and nullptr marks an omitted
 * argument, which the conversion step skips.
 */
#include "glue/signature.h"

#include <algorithm>

namespace tarn_native::glue {

namespace {

// A function without parameters gets its own wording, as in "f() takes no arguments (2 given)".
bool too_many_positional(const detail::SignatureView& sig, Py_ssize_t given) {
  if (sig.names.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", sig.function,
                 sig.names.size(), given);
  }
  return false;
}

// Puts `value` into the slot of the parameter called `keyword`.
bool place_keyword(const detail::SignatureView& sig, PyObject* keyword, PyObject* value,
                   PyObject** slots) {
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
    return false;
  }
  for (size_t i = 0; i < sig.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) != 0) continue;
    // A keyword naming a slot already filled, by position or by an earlier keyword, is a repeat:
    // with names (a, b), f(1, a=2) fails here.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   sig.names[i]);
      return false;
    }
    slots[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
               keyword);
  return false;
}

bool check_required(const detail::SignatureView& sig, PyObject* const* slots) {
  // Only the first `required` slots must be filled; the position is reported from 1, so a missing
  // first parameter reads "pos 1".
  for (size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_fast(const detail::SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** slots) {
  // Every slot is cleared first, because nullptr is what place_keyword and check_required read as
  // "not given".
  std::fill(slots, slots + sig.names.size(), nullptr);
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the fast convention the keyword values follow the positional ones in args, so the value
      // of keyword k is args[nargs + k].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(sig, slots);
}

bool bind_tuple(const detail::SignatureView& sig, PyObject* args, PyObject* kwargs,
                PyObject** slots) {
  std::fill(slots, slots + sig.names.size(), nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

}  // namespace tarn_native::glue
