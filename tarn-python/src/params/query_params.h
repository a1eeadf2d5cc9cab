#pragma once
// The query parameter classes (HnswQueryParam, IVFQueryParam, FtsQueryParam,
// DiskAnnQueryParam, VamanaQueryParam, HnswRabitqQueryParam) and
// parse_query_param, which turns an instance into the query's parameter
// object: a string "type" ("hnsw" for every graph kind, "ivf", "fts") with
// the search settings. At query time its keys are laid over a copy of the
// column's index-parameter object.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <optional>

#include "model/doc.h"

namespace tarn_native::params {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* hnsw_query_param_type();
PyTypeObject* ivf_query_param_type();
PyTypeObject* fts_query_param_type();
PyTypeObject* diskann_query_param_type();
PyTypeObject* vamana_query_param_type();
PyTypeObject* hnsw_rabitq_query_param_type();

// The query-parameter object of `obj`: none for None; the object of an
// instance of one of the six classes (tested by exact class, in the order
// above); anything else, a dict or an index parameter object included,
// raises ValueError "unsupported query param type". Returns false with the
// error set.
bool parse_query_param(PyObject* obj, std::optional<tarn_core::model::JsonValue>& out);

}  // namespace tarn_native::params
