#pragma once
// Fts, Query and VectorQuery: the Python classes wrapping the engine's
// full-text part and one search on one field. The constructors convert and
// check the values once (parameter object, filter values, filter text); the
// objects never change. Query may be subclassed from Python; VectorQuery is
// its deprecated three-argument form.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include "model/query.h"

namespace tarn_native::pymodels {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* fts_type();
PyTypeObject* query_type();
PyTypeObject* vector_query_type();

// The record of an Fts object, or nullptr when `obj` is not one.
const tarn_core::model::Fts* fts_record(PyObject* obj);
// The record of a Query object (VectorQuery and Python subclasses
// included), or nullptr when `obj` is not one.
const tarn_core::model::Query* query_record(PyObject* obj);

}  // namespace tarn_native::pymodels
