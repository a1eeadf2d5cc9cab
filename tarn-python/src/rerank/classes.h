#pragma once
// Rerankers: the Python objects that tell a multi-query how to fuse its
// per-query result lists. ReRanker is the base that user code may subclass
// (providing its own rerank); RrfReRanker (reciprocal-rank fusion),
// WeightedReRanker (weighted sum of min-max normalised scores) and
// CallbackReRanker (a Python callable) derive from it and cannot be
// subclassed. Each of the three fuses lists of Doc directly through its
// rerank method; a query lets the engine do the first two fusions itself.
// The objects never change after construction.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <optional>

#include "service/query_ops.h"

namespace tarn_native::rerank {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* reranker_type();
PyTypeObject* rrf_reranker_type();
PyTypeObject* weighted_reranker_type();
PyTypeObject* callback_reranker_type();

// The engine fusion that `reranker` asks for: none for nullptr or None, the
// weighted fusion with its weights for a WeightedReRanker, reciprocal-rank
// fusion with its rank constant for an RrfReRanker. Any other object - a
// CallbackReRanker, a user subclass of ReRanker, anything else - gives no
// value: the query calls its own rerank method.
std::optional<tarn_core::service::Fusion> native_fusion(PyObject* reranker);

}  // namespace tarn_native::rerank
