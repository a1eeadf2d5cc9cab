#include "engine/index/build_metric.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "engine/query/scores.h"

namespace tarn_core::engine::index {
namespace {

// The builders' cached-norm and batched paths give exactly the query side's
// score and the rows' vamana_dist, so a graph is built with the similarity
// it is searched with.
TEST(BuildMetricTest, RowPathsEqualTheDefinitions) {
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  const std::string id = "x";
  NodeVectors rows;
  std::vector<std::vector<float>> vs;
  for (size_t i = 0; i < 40; ++i) {
    // Mostly length 9; a few shorter or longer rows and a zero row.
    const size_t len = i % 11 == 5 ? 6 : (i % 13 == 7 ? 12 : 9);
    std::vector<float> v(len);
    for (float& x : v) x = i == 20 ? 0.0f : normal(rng);
    vs.push_back(v);
  }
  for (const auto& v : vs) rows.push(&id, v);
  std::vector<uint32_t> all(vs.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (uint32_t metric : {0u, 1u, 2u, 3u, 4u, 9u}) {
    const NodeMetric m(rows, metric);
    for (size_t a = 0; a < vs.size(); ++a) {
      const float qn = NodeMetric::norm_of(vs[a]);
      std::vector<float> scores(vs.size()), dists(vs.size());
      m.scores(vs[a], qn, all.data(), all.size(), scores.data());
      m.dists(a, all.data(), all.size(), dists.data());
      for (size_t b = 0; b < vs.size(); ++b) {
        const float want_score = scoring::score(vs[a], vs[b], metric);
        const float want_dist = vamana_dist(vs[a], vs[b], metric);
        ASSERT_EQ(std::bit_cast<uint32_t>(scores[b]), std::bit_cast<uint32_t>(want_score))
            << metric << " " << a << " " << b;
        ASSERT_EQ(std::bit_cast<uint32_t>(m.score(vs[a], qn, b)),
                  std::bit_cast<uint32_t>(want_score));
        ASSERT_EQ(std::bit_cast<uint32_t>(dists[b]), std::bit_cast<uint32_t>(want_dist))
            << metric << " " << a << " " << b;
        ASSERT_EQ(std::bit_cast<uint32_t>(m.dist(a, b)), std::bit_cast<uint32_t>(want_dist));
      }
    }
  }
  // vamana_dist: cosine distance for codes other than 1 and 4, 1.0 for a
  // zero vector.
  EXPECT_EQ(vamana_dist(std::vector<float>{0, 0}, std::vector<float>{1, 1}, 3), 1.0f);
  EXPECT_EQ(vamana_dist(std::vector<float>{3, 4}, std::vector<float>{3, 4}, 2), 0.0f);
  EXPECT_EQ(vamana_dist(std::vector<float>{1, 2}, std::vector<float>{3, 5}, 4), 13.0f);
}

}  // namespace
}  // namespace tarn_core::engine::index
