#pragma once
// Multi-query fusion: several sub-queries, each run on its own column with
// that column's metric, their result lists optionally normalised and fused
// by reciprocal rank ("rrf") or by summed weighted scores.
// Thread safety: as the pipeline (the collection's shared lock held).

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/query.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::query {

class CacheSnapshot;

// True when the column parameters of `field_name` hold a stored graph
// ("graph" an object whose "adj" is an object).
bool column_has_graph(const CollectionState& s, std::string_view field_name);

// Runs every sub-query (inheriting the multi-query's exact-match map and
// filter text, with its parse, when it has none of its own; a sub-query
// without parameters on a column with a stored graph gets {"type": "hnsw",
// "ef": max(topk, 1)}), each scored with its own column's metric, or
// `metric` where the column names none (column_metric), and fuses the
// results by document id, keeping the first copy met.
std::vector<model::Doc> run_multi_query(const CollectionState& s, const model::MultiQuery& m,
                                        uint32_t metric, CacheSnapshot* snapshot);

}  // namespace tarn_core::engine::query
