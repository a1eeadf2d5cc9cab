#pragma once
// Adding names to the module. Each add appends the name to the module's
// __all__ (created empty on first use) and then sets the attribute, so
// __all__ lists the names in the order they were added. They return false
// with the error set.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include "glue/int_constants.h"

namespace tarn_native::glue {

// Adds `value` (borrowed) under `name`.
bool add_object(PyObject* module, const char* name, PyObject* value);
// Adds a built-in function bound to the module; `def` must have static storage.
bool add_function(PyObject* module, PyMethodDef& def);
bool add_int_constant(PyObject* module, const IntConstant& constant);

}  // namespace tarn_native::glue
