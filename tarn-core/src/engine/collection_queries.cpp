// The query members of Collection: each a call into its module over the
// collection's state, with the query cache's snapshot of the state's
// generation.

#include "engine/collection.h"
#include "engine/query/cache.h"
#include "engine/query/diskann_road.h"
#include "engine/query/fusion.h"
#include "engine/query/group.h"
#include "engine/query/pipeline.h"
#include "engine/query/road_telemetry.h"

namespace tarn_core::engine {

std::vector<model::Doc> Collection::query(const model::Query& query, uint64_t topk,
                                          uint32_t metric) const {
  // The snapshot is taken for the state's current generation, so derived data built before the
  // last change is not reused; the temporary that .get() points into lives until run_query
  // returns, as the call ends the full expression.
  return query::run_query(s_, query, topk, metric, query_cache_.snapshot(generation()).get());
}

model::StringMap<std::vector<model::Doc>> Collection::group_by_query(
    const model::GroupByQuery& query, uint32_t metric) const {
  return query::run_group_by_query(s_, query, metric, query_cache_.snapshot(generation()).get());
}

std::vector<model::Doc> Collection::multi_query(const model::MultiQuery& query,
                                                uint32_t metric) const {
  return query::run_multi_query(s_, query, metric, query_cache_.snapshot(generation()).get());
}

// Same pattern as query, with the caller's DiskANN index and list_size handed through unchanged.
std::vector<model::Doc> Collection::diskann_query(const diskann::DiskAnnIndex& index,
                                                  const model::Query& query, uint64_t topk,
                                                  uint32_t metric, uint64_t list_size) const {
  return query::run_diskann_query(s_, index, query, topk, metric, list_size,
                                  query_cache_.snapshot(generation()).get());
}

void Collection::record_diskann_query(uint64_t candidates) const {
  // The method is const yet records, because telemetry is reached through a shared_ptr whose
  // pointee const does not cover; the service reads the same object without the collection's lock.
  query::record_diskann_query(*s_.telemetry, candidates);
}

}  // namespace tarn_core::engine
