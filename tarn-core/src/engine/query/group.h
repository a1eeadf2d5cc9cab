#pragma once
// Grouped queries: one enlarged query whose results are split by the value
// of a field, each group cut to its best documents, and the groups cut to
// those with the best leading scores.
// Thread safety: as the pipeline (the collection's shared lock held).

#include <cstdint>
#include <string>
#include <vector>

#include "model/doc.h"
#include "model/query.h"
#include "model/string_map.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::query {

class CacheSnapshot;

// max(256, group_topk x (max_groups, or 128 for 0) x 4), saturating.
uint64_t group_fetch_size(uint64_t group_topk, uint64_t max_groups);

// The group key of a document: its field's string, the compact JSON text
// of any other value, or "__null__" without the field.
std::string group_key(const model::Doc& doc, std::string_view group_field);

// Runs the grouped query (a query without parameters gets {"type": "hnsw"})
// and returns group key -> documents, best first.
model::StringMap<std::vector<model::Doc>> run_group_by_query(const CollectionState& s,
                                                             const model::GroupByQuery& g,
                                                             uint32_t metric,
                                                             CacheSnapshot* snapshot);

}  // namespace tarn_core::engine::query
