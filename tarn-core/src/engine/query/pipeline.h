#pragma once
// The single-query pipeline: parameters merged over the column's index
// parameters, a scan plan, the filter compiled, candidates from the first
// road that answers (exact-match narrowing through inverted indexes, then
// the stored graph, the IVF lists, or the linear window), each candidate
// filtered and scored with the column's metric and optional radius, and the
// best `topk` returned as scored copies. A full-text query takes the
// full-text branch instead (BM25 through the field's full-text index, or
// the term-count score without one).
//
// Roads, beyond the plain candidate sources:
// - documents that the stored graph or postings do not hold (written after
//   the index was built) are candidates too, scored exactly;
// - under a filter (exact-match map or filter text) the graph and IVF
//   roads answer with the documents it admits (allow_set.h): when scoring
//   them all costs no more than the walk or probe would, they are scored
//   exactly instead; otherwise the walk passes through refused documents
//   and the probe reads further lists, counting only admitted documents
//   toward the width, and when that still yields fewer than `topk`
//   documents, every admitted one is scored exactly;
// - a window that came from graph parameters without a stored graph does
//   not cut the linear road, nor the full-text term-count road: they scan
//   every document (explicit linear windows - is_linear, prefetch, refiner
//   - keep their meaning);
// - a radius of exactly 0 is no radius; under L2 the radius bounds the
//   squared distance.
// Never fails: unusable input gives an empty result.
// Thread safety: runs under the collection's shared lock; several queries
// may run at once (telemetry is atomic, the snapshot locks its own fills).

#include <cstdint>
#include <vector>

#include "model/doc.h"
#include "model/query.h"
#include "model/schema.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::query {

class CacheSnapshot;

// The column parameters of `field_name`: the first vector column of that
// name with index parameters, else the first scalar column of that name's
// parameters; null when neither has any.
const model::JsonValue* column_params(const model::CollectionSchema& schema,
                                      std::string_view field_name);

// The metric of the first vector column named `field_name` in `s`: its
// "metric_type" (as the state's index settings read it) when that names a
// metric (types.h), else `fallback`.
uint32_t column_metric(const CollectionState& s, std::string_view field_name, uint32_t fallback);

// Answers `query` over the state `s`, counting it in the state's telemetry.
// `snapshot`, when given, must describe the state as it is (see cache.h);
// without one every derived structure is built for this query alone.
// REQUIRES: the collection's lock held, shared at least.
std::vector<model::Doc> run_query(const CollectionState& s, const model::Query& query,
                                  uint64_t topk, uint32_t metric, CacheSnapshot* snapshot);

}  // namespace tarn_core::engine::query
