/*
 * Records which candidate road a query took in the shared query telemetry: a per-road query count,
 * the total and the maximum of candidates scored, and two recent windows, the overall one and the
 * road's own. The counters are bumped with relaxed atomic adds, so concurrent queries only
 * accumulate, with no ordering between them.
 */
#include "engine/query/road_telemetry.h"

#include <atomic>

#include "engine/stats/telemetry.h"

namespace tarn_core::engine::query {

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;

}  // namespace

void record_road(stats::QueryTelemetry& t, Road road, uint64_t scored) {
  stats::RecentWindow* window = nullptr;
  switch (road) {
    case Road::HNSW:
      t.ann_hnsw_query_count.fetch_add(1, RELAXED);
      window = &t.recent_hnsw;
      break;
    case Road::IVF:
      t.ann_ivf_query_count.fetch_add(1, RELAXED);
      window = &t.recent_ivf;
      break;
    case Road::LINEAR:
      t.ann_linear_query_count.fetch_add(1, RELAXED);
      window = &t.recent_linear;
      break;
    case Road::DISKANN:
      t.ann_diskann_query_count.fetch_add(1, RELAXED);
      window = &t.recent_diskann;
      break;
  }
  t.ann_candidates_scanned_total.fetch_add(scored, RELAXED);
  stats::fetch_max(t.ann_candidates_scanned_max, scored);
  stats::push_recent(t.recent_all, scored, stats::RECENT_WINDOW_CAPACITY);
  // window is always set, since every Road case assigns it.
  stats::push_recent(*window, scored, stats::RECENT_WINDOW_CAPACITY);
}

void record_diskann_query(stats::QueryTelemetry& t, uint64_t candidates) {
  // Unlike record_road, this also counts the query itself before recording the road.
  t.query_count.fetch_add(1, RELAXED);
  record_road(t, Road::DISKANN, candidates);
}

}  // namespace tarn_core::engine::query
