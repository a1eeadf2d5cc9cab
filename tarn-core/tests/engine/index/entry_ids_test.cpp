#include "engine/index/entry_ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "concurrency/worker_pool.h"

namespace tarn_core::engine::index {
namespace {

const std::string ID = "x";

NodeVectors rows_of(const std::vector<std::vector<float>>& vs) {
  NodeVectors rows;
  for (const auto& v : vs) rows.push(&ID, v);
  return rows;
}

std::vector<uint32_t> all_of(size_t n) {
  std::vector<uint32_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint32_t>(i);
  return m;
}

// The filtered medoid search must pick exactly the row the full quadratic
// search picks, including where the bounds are loose or cannot be trusted.
TEST(EntryIdsTest, FilteredMedoidEqualsTheFullSearch) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto make = [&](size_t n, size_t dim, auto value) {
    std::vector<std::vector<float>> vs(n, std::vector<float>(dim));
    for (size_t i = 0; i < n; ++i) {
      for (size_t d = 0; d < dim; ++d) vs[i][d] = value(i, d);
    }
    return vs;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases = {
      {"gaussian", make(3000, 16, [&](size_t, size_t) { return normal(rng); })},
      {"far from the origin", make(2000, 8, [&](size_t, size_t) { return 1e4f + normal(rng); })},
      {"clusters",
       make(3000, 5, [&](size_t i, size_t) { return float(i % 7) * 10 + normal(rng); })},
      // Every row at the same distance from the centre: the bounds overlap
      // for all rows and every sum is computed.
      {"on a circle", make(720, 2,
                           [&](size_t i, size_t d) {
                             const double a = double(i) * 3.14159265358979 / 360.0;
                             return float(d == 0 ? std::cos(a) : std::sin(a));
                           })},
      {"identical", make(500, 4, [](size_t, size_t) { return 3.0f; })},
      {"two values", make(501, 3, [](size_t i, size_t) { return i % 2 ? 1.0f : -1.0f; })},
      {"subnormal squares", make(400, 4, [&](size_t, size_t) { return 1e-25f * normal(rng); })},
      {"sums overflow", make(300, 4, [&](size_t, size_t) { return 1e18f * normal(rng); })},
      {"non-finite values", make(300, 4,
                                 [&](size_t i, size_t) {
                                   return i == 7 ? inf : (i == 9 ? std::nanf("") : normal(rng));
                                 })},
  };
  for (const Case& k : cases) {
    const NodeVectors rows = rows_of(k.rows);
    const auto members = all_of(rows.size());
    EXPECT_EQ(medoid(rows, members), medoid_full(rows, members)) << k.name;
  }
  // On ordinary data the filter leaves few sums to compute.
  const NodeVectors gaussian = rows_of(cases[0].rows);
  EXPECT_LT(medoid_candidates(gaussian, all_of(gaussian.size())).size(), 150u);
}

TEST(EntryIdsTest, MedoidThenFarthestPointsOverRowsOfTheReferenceLength) {
  // Row 0 has another length: it is neither medoid nor entry.
  const std::vector<std::string> ids = {"stray", "a", "b", "c", "d", "a"};
  const std::vector<std::vector<float>> vs = {{0}, {0, 0}, {1, 0}, {10, 0}, {-5, 0}, {0.5f, 0}};
  NodeVectors rows;
  for (size_t i = 0; i < vs.size(); ++i) rows.push(&ids[i], vs[i]);
  // Sums of squared distances: a 126.25, b 118.25, c 496.25, d 316.25,
  // second a 121: b is the medoid. Then farthest from b: c (81) over d
  // (36); then d (36 from b); then the two a's, 1 and 0.25 from b: the row
  // at 0 first.
  EXPECT_EQ(choose_hnsw_entry_ids(rows, 2), (std::vector<std::string>{"b", "c", "d", "a", "a"}));
  // The medoid is looked up again by id and the first row with that id is
  // chosen: here the medoid is the second "m" at (0, 0), but the walk starts
  // from the first "m" at (5, 5) (from (0, 0) it would go to "b" first).
  const std::vector<std::vector<float>> ws = {{5, 5}, {9, 9}, {-9, -9}, {0, 0}};
  const std::vector<std::string> wid = {"m", "b", "c", "m"};
  NodeVectors again;
  for (size_t i = 0; i < ws.size(); ++i) again.push(&wid[i], ws[i]);
  EXPECT_EQ(choose_hnsw_entry_ids(again, 2), (std::vector<std::string>{"m", "c", "m", "b"}));
  EXPECT_TRUE(choose_hnsw_entry_ids(NodeVectors{}, 2).empty());
  EXPECT_TRUE(choose_hnsw_entry_ids(rows, 3).empty());
}

TEST(EntryIdsTest, SameIdsForOneAndSeveralThreads) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vs(9000, std::vector<float>(6));
  for (auto& v : vs) {
    for (float& x : v) x = normal(rng);
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < vs.size(); ++i) ids.push_back(std::to_string(i));
  NodeVectors rows;
  for (size_t i = 0; i < vs.size(); ++i) rows.push(&ids[i], vs[i]);
  concurrency::WorkerPool one(1), several(5);
  std::vector<std::string> e1, e5;
  {
    concurrency::ScopedPoolOverride use(one);
    e1 = choose_hnsw_entry_ids(rows, 6);
  }
  {
    concurrency::ScopedPoolOverride use(several);
    e5 = choose_hnsw_entry_ids(rows, 6);
  }
  EXPECT_EQ(e1.size(), 95u);
  EXPECT_EQ(e1, e5);
}

}  // namespace
}  // namespace tarn_core::engine::index
