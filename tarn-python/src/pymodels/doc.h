#pragma once
// Doc: the Python class wrapping one engine document (id, optional score,
// vectors, fields). The constructor converts the Python values once; the
// object never changes, and every getter returns new Python objects.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include "model/doc.h"

namespace tarn_native::pymodels {

// The class, built on first use and kept for the life of the process
// (borrowed), or nullptr with the error set.
PyTypeObject* doc_type();

// The record of a Doc object, or nullptr when `obj` is not one.
const tarn_core::model::Doc* doc_record(PyObject* obj);
// A new Doc holding `doc`, or nullptr with the error set.
PyObject* wrap_doc(tarn_core::model::Doc doc);

}  // namespace tarn_native::pymodels
