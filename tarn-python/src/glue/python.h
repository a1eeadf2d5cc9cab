#pragma once
// The one way the binding includes the interpreter's C API: Py_ssize_t
// lengths for "#" formats, and <Python.h> before any standard header, as the
// interpreter asks. Every header of the binding includes this one first.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
