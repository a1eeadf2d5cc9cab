#pragma once
// Helpers of the C++ tests that drive the module inside an embedded
// interpreter: the interpreter is started once for the test binary (never
// finalised, like the module's own process-wide state), the module is
// imported from the objects linked into the binary, and Python expressions
// are evaluated in a namespace holding the module's names.

#include "glue/python.h"

#include <string>

#include "glue/py_ref.h"

extern "C" PyObject* PyInit_tarn_native(void);

namespace tarn_native::testing {

// The evaluation namespace (borrowed): builtins plus every name of tarn_native.
inline PyObject* globals() {
  static PyObject* dict = nullptr;
  if (dict != nullptr) return dict;
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  glue::PyRef module(PyInit_tarn_native());
  if (!module) {
    PyErr_Print();
    return nullptr;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyDict_SetItemString(modules, "tarn_native", module.get());
  dict = PyDict_New();
  PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
  PyDict_Update(dict, PyModule_GetDict(module.get()));
  return dict;
}

// The value of `expr`, or an empty reference with the error set.
inline glue::PyRef eval(const std::string& expr) {
  return glue::PyRef(PyRun_String(expr.c_str(), Py_eval_input, globals(), globals()));
}

// Runs the statements `code`; false with the error set.
inline bool exec(const std::string& code) {
  glue::PyRef r(PyRun_String(code.c_str(), Py_file_input, globals(), globals()));
  return static_cast<bool>(r);
}

inline std::string str_of(PyObject* obj) {
  glue::PyRef s(PyObject_Str(obj));
  const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  return utf8 != nullptr ? utf8 : "<str failed>";
}

inline std::string repr_of(PyObject* obj) {
  glue::PyRef r(PyObject_Repr(obj));
  return r ? str_of(r.get()) : "<repr failed>";
}

// The pending error as "ClassName: text" (or "" when none), cleared.
inline std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  glue::PyRef t(type), v(value), tb(traceback);
  return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
         (value != nullptr ? str_of(value) : "");
}

// repr of the value of `expr`, or "!" followed by take_error() when it raises.
inline std::string outcome(const std::string& expr) {
  glue::PyRef v = eval(expr);
  return v ? repr_of(v.get()) : "!" + take_error();
}

}  // namespace tarn_native::testing
