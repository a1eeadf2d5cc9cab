/*
 * Builds a collection's statistics snapshot from the schema, the document store, each vector
 * column's index parameter JSON and the shared QueryTelemetry. collection_stats reads each
 * column's kind through index_kind_from_meta, then lets count_hnsw or count_ivf add that index's
 * sizes to totals summed over all columns. Each counter is loaded on its own and each window is
 * summarized under its own mutex in turn, so the figures need not describe one instant.
 */
#include "engine/stats/collection_stats.h"

#include "engine/collection_state.h"
#include "engine/index_settings.h"
#include "engine/stats/telemetry.h"
#include "model/stats.h"

namespace tarn_core::engine::stats {

std::string_view index_kind_from_meta(const model::JsonValue& param) {
  return read_index_settings(param).stats_kind();
}

namespace {

// Length of the JSON array `value`, or 0 for any other kind.
uint64_t array_len(const model::JsonValue* value) {
  // A null pointer or any non-array kind counts as 0, so an absent or malformed member adds
  // nothing.
  return value && value->is_array() ? value->size() : 0;
}

void count_ivf(const model::JsonValue& param, model::CollectionStats& out) {
  out.ivf_centroid_count += array_len(member(param, "coarse_centroids"));
  const model::JsonValue* postings = member(param, "postings");
  // Each posting list adds its length: lists of 3 and 5 ids add 8.
  if (postings && postings->is_array()) {
    for (const auto& list : *postings) out.ivf_posting_count += array_len(&list);
  }
}

void count_hnsw(const model::JsonValue& param, model::CollectionStats& out) {
  const model::JsonValue* graph = member(param, "graph");
  const model::JsonValue* adj = graph ? member(*graph, "adj") : nullptr;
  // With no "graph", no "adj", or an "adj" that is not an object, both HNSW totals stay unchanged.
  if (!adj || !adj->is_object()) return;
  out.hnsw_graph_node_count += adj->size();
  // Nodes are the keys of "adj" and edges the summed neighbour lengths: {"1":[2,3],"2":[1]} adds 2
  // nodes and 3 edges.
  for (const auto& [id, neighbours] : adj->items()) {
    out.hnsw_graph_edge_count += array_len(&neighbours);
  }
}

}  // namespace

model::CollectionStats collection_stats(const CollectionState& s, bool read_only) {
  model::CollectionStats out;
  out.collection_name = s.schema.name;
  out.doc_count = s.store.docs().size();
  out.read_only = read_only;

  for (const auto& column : s.schema.vectors) {
    // A column without an index parameter object counts toward none of the totals.
    if (!column.index_param || !column.index_param->is_object()) continue;
    const model::JsonValue& param = *column.index_param;
    ++out.indexed_field_count;
    // A kind of "" still counts in indexed_field_count but in no per-kind total.
    const std::string_view kind = index_kind_from_meta(param);
    if (kind == "diskann") {
      ++out.diskann_index_count;
    } else if (kind == "hnsw") {
      ++out.hnsw_index_count;
      count_hnsw(param, out);
    } else if (kind == "ivf") {
      ++out.ivf_index_count;
      count_ivf(param, out);
    }
  }

  QueryTelemetry& t = *s.telemetry;
  const auto load = [](const std::atomic<uint64_t>& c) {
    return c.load(std::memory_order_relaxed);
  };
  out.query_count = load(t.query_count);
  out.fts_query_count = load(t.fts_query_count);
  out.ann_hnsw_query_count = load(t.ann_hnsw_query_count);
  out.ann_ivf_query_count = load(t.ann_ivf_query_count);
  out.ann_linear_query_count = load(t.ann_linear_query_count);
  out.ann_queries_with_filter_count = load(t.ann_queries_with_filter_count);
  out.ann_queries_with_radius_count = load(t.ann_queries_with_radius_count);
  out.ann_queries_with_refiner_count = load(t.ann_queries_with_refiner_count);
  out.ann_prefetch_query_count = load(t.ann_prefetch_query_count);
  out.ann_candidates_scanned_total = load(t.ann_candidates_scanned_total);
  out.ann_candidates_scanned_max = load(t.ann_candidates_scanned_max);
  out.ann_diskann_query_count = load(t.ann_diskann_query_count);

  // Only the all-queries window reports its count; a window holding 3 and 4 gives mean 3 and max
  // 4, and an empty one gives zeros.
  const WindowStats all = window_stats(t.recent_all);
  const WindowStats hnsw = window_stats(t.recent_hnsw);
  const WindowStats ivf = window_stats(t.recent_ivf);
  const WindowStats linear = window_stats(t.recent_linear);
  const WindowStats diskann = window_stats(t.recent_diskann);
  out.ann_recent_window_size = all.count;
  out.ann_recent_candidates_avg = all.mean;
  out.ann_recent_candidates_max = all.max;
  out.ann_hnsw_recent_candidates_avg = hnsw.mean;
  out.ann_hnsw_recent_candidates_max = hnsw.max;
  out.ann_ivf_recent_candidates_avg = ivf.mean;
  out.ann_ivf_recent_candidates_max = ivf.max;
  out.ann_linear_recent_candidates_avg = linear.mean;
  out.ann_linear_recent_candidates_max = linear.max;
  out.ann_diskann_recent_candidates_avg = diskann.mean;
  out.ann_diskann_recent_candidates_max = diskann.max;
  return out;
}

}  // namespace tarn_core::engine::stats
