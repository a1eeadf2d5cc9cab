#pragma once
// QueryTelemetry: per-collection query counters and windows of the candidate
// counts of recent queries.
// Thread safety: safe for concurrent use. Counters are relaxed atomics (a
// snapshot may mix values from before and after a concurrent query); each
// window has its own mutex, held only for one push or one statistics pass.

#include <atomic>
#include <cstdint>
#include <deque>

#include "concurrency/mutex.h"

namespace tarn_core::engine::stats {

inline constexpr uint64_t RECENT_WINDOW_CAPACITY = 128;

struct RecentWindow {
  concurrency::Mutex mu;
  std::deque<uint64_t> values TARN_GUARDED_BY(mu);
};

struct WindowStats {
  uint64_t count = 0;
  uint64_t mean = 0;  // wrapping sum / count, remainder discarded
  uint64_t max = 0;
  friend bool operator==(const WindowStats&, const WindowStats&) = default;
};

// Appends `value`, then drops values from the front while more than `cap`
// remain. Takes the window's mutex.
void push_recent(RecentWindow& window, uint64_t value, uint64_t cap) TARN_EXCLUDES(window.mu);
// (0, 0, 0) for an empty window. Takes the window's mutex.
WindowStats window_stats(RecentWindow& window) TARN_EXCLUDES(window.mu);

// Raises `counter` to `value` when it is smaller (relaxed compare-and-swap loop).
void fetch_max(std::atomic<uint64_t>& counter, uint64_t value);

struct QueryTelemetry {
  std::atomic<uint64_t> query_count{0};
  std::atomic<uint64_t> fts_query_count{0};
  std::atomic<uint64_t> ann_hnsw_query_count{0};
  std::atomic<uint64_t> ann_ivf_query_count{0};
  std::atomic<uint64_t> ann_linear_query_count{0};
  std::atomic<uint64_t> ann_queries_with_filter_count{0};
  std::atomic<uint64_t> ann_queries_with_radius_count{0};
  std::atomic<uint64_t> ann_queries_with_refiner_count{0};
  std::atomic<uint64_t> ann_prefetch_query_count{0};
  std::atomic<uint64_t> ann_candidates_scanned_total{0};
  std::atomic<uint64_t> ann_candidates_scanned_max{0};
  std::atomic<uint64_t> ann_diskann_query_count{0};

  RecentWindow recent_all;      // every vector and DiskANN query
  RecentWindow recent_hnsw;     // graph road
  RecentWindow recent_ivf;      // IVF road
  RecentWindow recent_linear;   // linear road
  RecentWindow recent_diskann;  // DiskANN file road
};

}  // namespace tarn_core::engine::stats
