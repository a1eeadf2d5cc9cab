#pragma once
// The index and column methods of Collection: create_index, optimize,
// add_column, alter_column, drop_index and drop_column with their status
// twins. Arguments are converted and the Python-side objects (index
// parameters, column schemas, options) read with the interpreter lock held;
// the operation itself (service/index_ops.h) runs without it. Ctrl-C
// cancels create_index and optimize while they build: both forms then raise
// KeyboardInterrupt (what the signal handler raised), with the collection
// as it was.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::collection {

// Bodies of the method pairs: `status_form` picks the twin, which returns a
// Status instead of raising (a conversion failure is raised by both).
PyObject* create_index_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            bool status_form);
PyObject* optimize_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                        bool status_form);
PyObject* add_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                          bool status_form);
PyObject* alter_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            bool status_form);
PyObject* drop_index_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                          bool status_form);
PyObject* drop_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                           bool status_form);

}  // namespace tarn_native::collection
