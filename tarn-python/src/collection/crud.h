#pragma once
// The write methods of Collection: insert, upsert, update and delete (each
// returning a Status in both forms), and delete_by_filter. Every write goes
// through the service's logged write road (service/write_road.h) with the
// interpreter lock released; the documents are converted before and the
// Status built after.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::collection {

// Entry points of the method table (fast-call convention).
PyObject* collection_insert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* collection_upsert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* collection_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* collection_delete(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* collection_insert_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw);
PyObject* collection_upsert_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw);
PyObject* collection_update_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw);
PyObject* collection_delete_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw);
PyObject* collection_delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                      PyObject* kw);
PyObject* collection_delete_by_filter_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                             PyObject* kw);

}  // namespace tarn_native::collection
