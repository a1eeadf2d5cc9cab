/*
 * Adds names to the module so that __all__ and the attributes follow one order: each add appends
 * the name to __all__ first, creating the list in the module dict when absent, then sets the
 * attribute. Functions are bound to the module, and constants become int objects first.
 */
#include "glue/module_names.h"

#include "glue/py_ref.h"

namespace tarn_native::glue {

namespace {

// Appends `name` to the module's __all__, creating the list on first use.
bool append_to_all(PyObject* module, PyObject* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) return false;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef fresh(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();  // the module dict now holds it
  }
  // An __all__ already holding something other than a list is refused, not replaced.
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "module __all__ is not a list");
    return false;
  }
  return PyList_Append(all, name) == 0;
}

}  // namespace

bool add_object(PyObject* module, const char* name, PyObject* value) {
  PyRef key(PyUnicode_FromString(name));
  if (!key || !append_to_all(module, key.get())) return false;
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

bool add_function(PyObject* module, PyMethodDef& def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module's name object becomes the function's __module__; the function keeps `def` by
  // pointer, which is why `def` must have static storage.
  PyRef function(PyCFunction_NewEx(&def, module, module_name.get()));
  return function && add_object(module, def.ml_name, function.get());
}

bool add_int_constant(PyObject* module, const IntConstant& constant) {
  PyRef value(PyLong_FromLongLong(constant.value));
  return value && add_object(module, constant.name, value.get());
}

}  // namespace tarn_native::glue
