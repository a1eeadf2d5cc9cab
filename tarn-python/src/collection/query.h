#pragma once
// The query methods of Collection: query and query_status (one query, a
// natively fused multi-query, or a multi-query fused by a reranker of the
// caller's own) and GroupByQuery. The arguments are converted first; the
// engine part of every query runs in the collection service
// (service/query_ops.h) with the interpreter lock released, and the Python
// results are built after the collection's lock is given back. A custom
// reranker's rerank method runs with no collection lock held.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::collection {

// Entry points of the method table (fast-call convention).
PyObject* collection_query(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* collection_query_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                  PyObject* kw);
PyObject* collection_group_by_query(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                    PyObject* kw);

}  // namespace tarn_native::collection
