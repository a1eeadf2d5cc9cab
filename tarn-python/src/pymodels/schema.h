#pragma once
// FieldSchema, VectorSchema and CollectionSchema: the Python classes
// wrapping the engine's scalar column, vector column and collection schema.
// The constructors convert and check once; the objects never change, and the
// getters return new Python objects (copies of columns included).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include "model/schema.h"

namespace tarn_native::pymodels {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* field_schema_type();
PyTypeObject* vector_schema_type();
PyTypeObject* collection_schema_type();

// The record of an object of the class, or nullptr when `obj` is not one.
const tarn_core::model::FieldSchema* field_schema_record(PyObject* obj);
const tarn_core::model::VectorSchema* vector_schema_record(PyObject* obj);
const tarn_core::model::CollectionSchema* collection_schema_record(PyObject* obj);

// A new object holding the record, or nullptr with the error set.
PyObject* wrap_field_schema(tarn_core::model::FieldSchema field);
PyObject* wrap_vector_schema(tarn_core::model::VectorSchema vector);
PyObject* wrap_collection_schema(tarn_core::model::CollectionSchema schema);

}  // namespace tarn_native::pymodels
