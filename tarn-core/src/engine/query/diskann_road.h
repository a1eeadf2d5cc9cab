#pragma once
// The DiskANN road: a dense query answered through a column's DiskANN index
// file. The file proposes candidates (the nodes its beam search re-ranks);
// every candidate is then scored exactly with its document's current vector
// in memory, under the column's metric and with the same scoring as the
// other roads, and the documents the file does not hold (written after the
// build) are scored exactly beside them. So a document updated since the
// build ranks by its new vector, a deleted one never returns, a new one is
// found at once, and a score means the same on every road (a cosine column
// scores by the cosine, not by the file's inner-product estimate).
//
// Candidates are ranked by score, highest first, a NaN below every number,
// ties in arrival order: the file's candidates in the order the search
// returned them, then the documents beyond the file in list order. The walk
// down that order keeps, among the documents that pass the query's
// exact-match map and filter expression, the first of each id, until
// `topk` are kept.
//
// Under a filter the road answers with the admitted documents (see
// allow_set.h): when scoring them all costs no more than the search, they
// are scored exactly instead of searching; otherwise the file search passes
// through refused nodes and counts only admitted ones toward its list, and
// when it still yields fewer than `topk` documents, every admitted document
// is scored exactly.
//
// Thread safety: as the pipeline (the collection's shared lock held); the
// index is immutable and may serve any number of queries at once.

#include <cstdint>
#include <vector>

#include "model/doc.h"
#include "model/query.h"

namespace tarn_core::engine {
struct CollectionState;
}
namespace tarn_core::engine::diskann {
class DiskAnnIndex;
}

namespace tarn_core::engine::query {

class CacheSnapshot;

// How many candidates the road asks the file for: max(4 x topk, topk + 16),
// saturating.
uint64_t diskann_candidate_count(uint64_t topk);

// Answers `query` through `index`, searched with the list size `list_size`
// and a beam of 2, and counts one DiskANN query with the number of nodes the
// search visited (or of the admitted documents scored in its place) in the
// state's telemetry. `metric` is the column's MetricType code. A query
// without a dense vector gives nothing (and is not counted). `snapshot` as
// for run_query (pipeline.h). REQUIRES: the collection's lock held, shared
// at least.
std::vector<model::Doc> run_diskann_query(const CollectionState& s,
                                          const diskann::DiskAnnIndex& index,
                                          const model::Query& query, uint64_t topk, uint32_t metric,
                                          uint64_t list_size, CacheSnapshot* snapshot);

}  // namespace tarn_core::engine::query
