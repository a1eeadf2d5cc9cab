#pragma once
// The index parameter classes (InvertIndexParam, FlatIndexParam,
// HnswIndexParam, IVFIndexParam, FtsIndexParam, DiskAnnIndexParam,
// VamanaIndexParam, HnswRabitqIndexParam) and parse_index_param, which turns
// an instance into the column's index-parameter object: "type" (the class's
// IndexType code) and one key per stored value, named like the argument.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <optional>

#include "model/doc.h"

namespace tarn_native::params {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* invert_index_param_type();
PyTypeObject* flat_index_param_type();
PyTypeObject* hnsw_index_param_type();
PyTypeObject* ivf_index_param_type();
PyTypeObject* fts_index_param_type();
PyTypeObject* diskann_index_param_type();
PyTypeObject* vamana_index_param_type();
PyTypeObject* hnsw_rabitq_index_param_type();

// The index-parameter object of `obj`: none for None; the object of an
// instance of one of the eight classes (tested by exact class, in the order
// above); anything else, a dict included, raises ValueError "unsupported
// index_param type". Returns false with the error set.
bool parse_index_param(PyObject* obj, std::optional<tarn_core::model::JsonValue>& out);

}  // namespace tarn_native::params
