// The query members of Collection: thin calls into the pipeline, each with
// the query cache's snapshot of the collection's current generation.

#include "engine/collection.h"
#include "engine/index_settings.h"
#include "engine/query/diskann_road.h"
#include "engine/query/fusion.h"
#include "engine/query/group.h"
#include "engine/query/pipeline.h"

namespace tarn_core::engine {

std::vector<model::Doc> Collection::query(const model::Query& query, uint64_t topk,
                                          uint32_t metric) const {
  // Taking the snapshot of the generation read now means the pieces the pipeline fills or reads
  // describe exactly the state this query sees, and later queries of the same generation reuse
  // them.
  const auto snapshot = s_.query_cache.snapshot(generation());
  return query::run_query(*this, query, topk, metric, snapshot.get());
}

model::StringMap<std::vector<model::Doc>> Collection::group_by_query(
    const model::GroupByQuery& query, uint32_t metric) const {
  const auto snapshot = s_.query_cache.snapshot(generation());
  return query::run_group_by_query(*this, query, metric, snapshot.get());
}

std::vector<model::Doc> Collection::multi_query(const model::MultiQuery& query,
                                                uint32_t metric) const {
  // A field's metric is its vector column's "metric_type" index parameter when that is a
  // non-negative integer no greater than 4; otherwise the call's `metric` serves, e.g. a code of 7
  // or a missing index_param gives `metric`.
  auto metric_of = [this, metric](std::string_view field) -> uint32_t {
    for (const auto& v : schema().vectors) {
      if (v.name != field) continue;
      // Each break ends the search at the first column with this name, so a later column of the
      // same name is never consulted.
      if (!v.index_param) break;
      const model::JsonValue* m = member(*v.index_param, "metric_type");
      const auto code = m ? non_negative_integer(*m) : std::nullopt;
      if (code && *code <= 4) return static_cast<uint32_t>(*code);
      break;
    }
    return metric;
  };
  const auto snapshot = s_.query_cache.snapshot(generation());
  return query::run_multi_query(*this, query, metric_of, snapshot.get());
}

std::vector<model::Doc> Collection::diskann_query(const diskann::DiskAnnIndex& index,
                                                  const model::Query& query, uint64_t topk,
                                                  uint32_t metric, uint64_t list_size) const {
  // The DiskANN road keeps its node positions and unheld documents in this snapshot per column and
  // index serial.
  const auto snapshot = s_.query_cache.snapshot(generation());
  return query::run_diskann_query(*this, index, query, topk, metric, list_size, snapshot.get());
}

}  // namespace tarn_core::engine
