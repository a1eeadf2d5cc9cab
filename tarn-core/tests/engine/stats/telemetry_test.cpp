/*
 * Exercises the telemetry primitives: the atomic counters on QueryTelemetry, bounded RecentWindow
 * histories filled by push_recent and summarised by window_stats as {size, mean, max}, and
 * fetch_max, which only ever raises an atomic.
 */
#include "engine/stats/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace tarn_core::engine::stats {
namespace {

TEST(TelemetryTest, NewTelemetryIsEmpty) {
  QueryTelemetry t;
  for (auto* c :
       {&t.query_count, &t.fts_query_count, &t.ann_hnsw_query_count, &t.ann_ivf_query_count,
        &t.ann_linear_query_count, &t.ann_queries_with_filter_count,
        &t.ann_queries_with_radius_count, &t.ann_queries_with_refiner_count,
        &t.ann_prefetch_query_count, &t.ann_candidates_scanned_total, &t.ann_candidates_scanned_max,
        &t.ann_diskann_query_count}) {
    EXPECT_EQ(c->load(), 0u);
  }
  for (auto* w :
       {&t.recent_all, &t.recent_hnsw, &t.recent_ivf, &t.recent_linear, &t.recent_diskann}) {
    // An empty window reports all zeros rather than dividing by its zero size.
    EXPECT_EQ(window_stats(*w), (WindowStats{0, 0, 0}));
  }
}

TEST(TelemetryTest, WindowStatsTable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> pushed;
    uint64_t cap;
    WindowStats expected;
  };
  // Expected values read {size, mean, max}. Pushing {1, 2, 2} gives a mean of 5 / 3 = 1. Pushing
  // 100, 1, 2, 3 with cap 3 evicts 100, leaving mean 2 and max 3. UINT64_MAX + 3 wraps to 2, so
  // that mean is 1.
  const Case cases[] = {
      {"mean rounds down", {1, 2, 2}, 128, {3, 1, 2}},
      {"oldest values leave at capacity", std::vector<uint64_t>(200, 10), 128, {128, 10, 10}},
      {"front dropped, not back", {100, 1, 2, 3}, 3, {3, 2, 3}},
      {"sum wraps at 64 bits", {UINT64_MAX, 3}, 128, {2, 1, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    RecentWindow w;
    for (uint64_t v : c.pushed) push_recent(w, v, c.cap);
    EXPECT_EQ(window_stats(w), c.expected) << c.name;
  }
}

// fetch_max stores the new value only when it is larger than the current one.
TEST(TelemetryTest, FetchMaxNeverLowers) {
  std::atomic<uint64_t> m{7};
  fetch_max(m, 5);
  EXPECT_EQ(m.load(), 7u);
  fetch_max(m, 9);
  EXPECT_EQ(m.load(), 9u);
}

TEST(TelemetryTest, ConcurrentFetchMaxKeepsTheLargest) {
  // Two threads raise the maximum with interleaved, shuffled values; a lost
  // update (load then store) would let a smaller value overwrite a larger one.
  constexpr uint64_t N = 200000;
  for (int round = 0; round < 5; ++round) {
    std::atomic<uint64_t> m{0};
    std::vector<uint64_t> evens(N / 2), odds(N / 2);
    for (uint64_t i = 0; i < N / 2; ++i) {
      evens[i] = 2 * i;
      odds[i] = 2 * i + 1;
    }
    // Each round seeds the generator with its own number, so runs repeat exactly while the rounds
    // differ from each other.
    std::mt19937_64 rng(round);
    std::shuffle(evens.begin(), evens.end(), rng);
    std::shuffle(odds.begin(), odds.end(), rng);
    std::thread a([&] {
      for (uint64_t v : evens) fetch_max(m, v);
    });
    std::thread b([&] {
      for (uint64_t v : odds) fetch_max(m, v);
    });
    a.join();
    b.join();
    // The largest value pushed is the last odd one, 2 * (N / 2 - 1) + 1 = N - 1.
    EXPECT_EQ(m.load(), N - 1);
  }
}

}  // namespace
}  // namespace tarn_core::engine::stats
