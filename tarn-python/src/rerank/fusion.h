#pragma once
// The fusion behind RrfReRanker.rerank and WeightedReRanker.rerank: the
// lists of Doc read from Python sequences, fused by the service's rule for
// the reranker classes (service::rerank_lists), and the fused documents
// returned as a new list of Doc.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <cstdint>

#include "service/query_ops.h"

namespace tarn_native::rerank {

// `query_results`, a sequence other than a str of sequences other than a
// str of Doc, fused by `fusion`: a new list of at most `topn` Doc, best
// first, each a copy of the first document met under its id with its fused
// score. Errors: TypeError naming the argument 'query_results' for another
// kind of object or item, nothing fused; nullptr with the error set.
PyObject* fuse_query_results(const tarn_core::service::Fusion& fusion, PyObject* query_results,
                             uint64_t topn);

}  // namespace tarn_native::rerank
