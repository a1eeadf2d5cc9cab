// The pipeline against the literal reference on random collections: with
// no cache, with a cache shared by many queries, and at every batch kernel
// level. Ids, scores (bit for bit) and order must be equal.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>

#include "engine/query/cache.h"
#include "engine/query/pipeline.h"
#include "engine/query/query_fixture.h"
#include "engine/query/reference_query.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::query {
namespace {

std::string describe(const std::vector<model::Doc>& docs) {
  std::string s;
  for (const auto& d : docs) s += d.id + "=" + std::to_string(d.score.value_or(-999)) + " ";
  return s;
}

bool same(const std::vector<model::Doc>& a, const std::vector<model::Doc>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || !a[i].score || !b[i].score) return false;
    const double x = *a[i].score, y = *b[i].score;
    if (std::isnan(x) != std::isnan(y)) return false;
    if (!std::isnan(x) && std::bit_cast<uint64_t>(x) != std::bit_cast<uint64_t>(y)) return false;
    if (!(a[i].fields == b[i].fields) || !(a[i].vectors == b[i].vectors)) return false;
  }
  return true;
}

TEST(PipelineDifferentialTest, FastPathsEqualTheLiteralSteps) {
  std::mt19937 rng(20240611);
  // The comparison means little unless every road ran and found something.
  uint64_t hnsw = 0, ivf = 0, linear = 0, fts = 0, non_empty = 0, queries = 0;
  for (int world = 0; world < 300; ++world) {
    const int variant = world % 5;
    const int level = simd::set_batch_kernel_level_for_testing(static_cast<int>(rng() % 4));
    testing::RandomWorld w = testing::random_world(rng, variant);
    QueryCache cache;
    for (int i = 0; i < 25; ++i) {
      const model::Query q = testing::random_query(rng, w);
      uint64_t topk = rng() % 16;
      if (rng() % 20 == 0) topk = uint64_t{1} << 62;
      const uint32_t metric = static_cast<uint32_t>(rng() % 5);
      const auto expect = reference::reference_query(*w.c, q, topk, metric);
      const auto uncached = run_query(*w.c, q, topk, metric, nullptr);
      auto snap = cache.snapshot(7);
      const auto cached = run_query(*w.c, q, topk, metric, snap.get());
      ASSERT_TRUE(same(expect, uncached))
          << "world " << world << " variant " << variant << " query " << i << " level " << level
          << "\nexpect " << describe(expect) << "\ngot    " << describe(uncached);
      ASSERT_TRUE(same(expect, cached))
          << "world " << world << " variant " << variant << " query " << i << " level " << level
          << "\nexpect " << describe(expect) << "\ngot    " << describe(cached);
      non_empty += expect.empty() ? 0 : 1;
      ++queries;
    }
    const auto& t = *w.c->telemetry();
    hnsw += t.ann_hnsw_query_count;
    ivf += t.ann_ivf_query_count;
    linear += t.ann_linear_query_count;
    fts += t.fts_query_count;
  }
  EXPECT_GT(hnsw, 100u);
  EXPECT_GT(ivf, 100u);
  EXPECT_GT(linear, 100u);
  EXPECT_GT(fts, 100u);
  EXPECT_GT(non_empty, queries / 2);
  std::printf("roads: hnsw %lu ivf %lu linear %lu fts %lu; %lu of %lu non-empty\n", hnsw, ivf,
              linear, fts, non_empty, queries);
  simd::set_batch_kernel_level_for_testing(3);
}

}  // namespace
}  // namespace tarn_core::engine::query
