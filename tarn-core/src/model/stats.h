#pragma once
// CollectionStats: a statistics snapshot of one collection - its size, the
// vector indexes its schema describes and the query telemetry. A copy: it
// does not follow later changes. Every count is unsigned 64-bit.
// Thread safety: a plain value.

#include <cstdint>
#include <string>

namespace tarn_core::model {

struct CollectionStats {
  std::string collection_name;
  uint64_t doc_count = 0;  // every document of the list, repeated ids included
  bool read_only = false;
  // Write-ahead-log figures: 0 here, filled in by the collection service.
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;
  // Vector columns by the index metadata of their schema.
  uint64_t indexed_field_count = 0;  // any index parameter object
  uint64_t ivf_index_count = 0;
  uint64_t hnsw_index_count = 0;
  uint64_t ivf_centroid_count = 0;
  uint64_t ivf_posting_count = 0;
  uint64_t hnsw_graph_node_count = 0;
  uint64_t hnsw_graph_edge_count = 0;
  // Query telemetry counters.
  uint64_t query_count = 0;
  uint64_t fts_query_count = 0;
  uint64_t ann_hnsw_query_count = 0;
  uint64_t ann_ivf_query_count = 0;
  uint64_t ann_linear_query_count = 0;
  uint64_t ann_queries_with_filter_count = 0;
  uint64_t ann_queries_with_radius_count = 0;
  uint64_t ann_queries_with_refiner_count = 0;
  uint64_t ann_prefetch_query_count = 0;
  uint64_t ann_candidates_scanned_total = 0;
  uint64_t ann_candidates_scanned_max = 0;
  // Recent-candidate windows: size of the all-queries window, then mean and
  // maximum of each window.
  uint64_t ann_recent_window_size = 0;
  uint64_t ann_recent_candidates_avg = 0;
  uint64_t ann_recent_candidates_max = 0;
  uint64_t ann_hnsw_recent_candidates_avg = 0;
  uint64_t ann_hnsw_recent_candidates_max = 0;
  uint64_t ann_ivf_recent_candidates_avg = 0;
  uint64_t ann_ivf_recent_candidates_max = 0;
  uint64_t ann_linear_recent_candidates_avg = 0;
  uint64_t ann_linear_recent_candidates_max = 0;
  uint64_t diskann_index_count = 0;  // DiskANN and Vamana columns
  uint64_t ann_diskann_query_count = 0;
  uint64_t ann_diskann_recent_candidates_avg = 0;
  uint64_t ann_diskann_recent_candidates_max = 0;

  friend bool operator==(const CollectionStats&, const CollectionStats&) = default;
};

}  // namespace tarn_core::model
