#include "engine/index/ivf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "codec/encoding.h"
#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {
namespace {

using Centroids = std::vector<std::vector<float>>;
using Postings = std::vector<std::vector<std::string>>;
using model::Dense;
using testing::twelve_points;
using testing::vector_collection;

Centroids centroids_ok(const Collection& c, uint64_t n_list, uint64_t n_iters) {
  auto r = c.build_ivf_coarse_centroids("v", n_list, n_iters);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Centroids{};
}

Postings postings_ok(const Collection& c, const Centroids& centroids) {
  auto r = c.build_ivf_postings("v", centroids);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Postings{};
}

std::vector<float> floats(const Dense& v) {
  return {v.begin(), v.end()};
}

// Bit patterns, so that equal means identical floats.
std::vector<std::vector<uint32_t>> bits(const Centroids& cs) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& c : cs) {
    auto& b = out.emplace_back();
    for (float x : c) b.push_back(std::bit_cast<uint32_t>(x));
  }
  return out;
}

TEST(IvfTest, SmallBuildEqualsTheReference) {
  // Expected values from the plain reference of the builder rules.
  const Collection c = twelve_points();
  const Centroids cs = centroids_ok(c, 3, 2);
  EXPECT_EQ(
      cs, (Centroids{{-0.3125f, -0.6875f, 0.625f}, {9, 9, 9}, {16.0f / 3.0f, 16.0f / 3.0f, 1.0f}}));
  EXPECT_EQ(
      postings_ok(c, cs),
      (Postings{{"p0", "p1", "p2", "p6", "p7", "p8", "p9", "p10"}, {"p11"}, {"p3", "p4", "p5"}}));
}

TEST(IvfTest, RefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    Result<Centroids> (*run)();
    std::string message;
  };
  const Case cases[] = {
      {"n_list 0 with vectors",
       [] { return twelve_points().build_ivf_coarse_centroids("v", 0, 1); },
       "ivf n_list must be > 0"},
      {"n_list 0 without vectors",
       [] { return vector_collection(2, {}).build_ivf_coarse_centroids("v", 0, 1); },
       "ivf n_list must be > 0"},
      {"only sparse vectors",
       [] {
         return vector_collection(2, {{"s", model::Sparse{{"k", 1.0}}}})
             .build_ivf_coarse_centroids("v", 4, 1);
       },
       "no dense vectors found for field: v"},
  };
  for (const Case& k : cases) {
    auto r = k.run();
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << k.name;
    EXPECT_EQ(r.error().message(), k.message) << k.name;
  }
  auto p = twelve_points().build_ivf_postings("v", Centroids{});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "ivf centroids must not be empty");
}

TEST(IvfTest, SeedsAndRounds) {
  // More lists than vectors: one centroid per vector, each seeded from a
  // distinct one; with every vector its own centroid the rounds move none.
  const Collection c = twelve_points();
  const Centroids all = centroids_ok(c, 100, 1);
  ASSERT_EQ(all.size(), 12u);
  Centroids seen;
  for (const auto& doc : c.docs()) seen.push_back(floats(std::get<Dense>(*doc.vector("v"))));
  std::sort(seen.begin(), seen.end());
  Centroids sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, seen);
  EXPECT_EQ(all[0], floats(std::get<Dense>(*c.docs()[0].vector("v"))));
  // 0 rounds means 3; a single round is not the same as three here.
  const Collection many = vector_collection(6, testing::clustered_docs(400, 6, 3));
  EXPECT_EQ(bits(centroids_ok(many, 5, 0)), bits(centroids_ok(many, 5, 3)));
  EXPECT_NE(bits(centroids_ok(many, 5, 1)), bits(centroids_ok(many, 5, 3)));
}

TEST(IvfTest, IdenticalVectorsSeedFromTheLowestPositions) {
  std::vector<std::pair<std::string, model::StoredVector>> docs;
  for (int i = 0; i < 5; ++i) docs.emplace_back("d" + std::to_string(i), Dense{2, 2});
  const Collection c = vector_collection(2, std::move(docs));
  const Centroids cs = centroids_ok(c, 3, 2);
  EXPECT_EQ(cs, (Centroids{{2, 2}, {2, 2}, {2, 2}}));
  // Ties keep the earlier centroid: everything is filed under the first.
  EXPECT_EQ(postings_ok(c, cs), (Postings{{"d0", "d1", "d2", "d3", "d4"}, {}, {}}));
}

TEST(IvfTest, EmptyVectorsGiveEmptyCentroids) {
  std::vector<std::pair<std::string, model::StoredVector>> docs;
  for (int i = 0; i < 4; ++i) docs.emplace_back("e" + std::to_string(i), Dense{});
  const Collection c = vector_collection(0, std::move(docs));
  const Centroids cs = centroids_ok(c, 2, 1);
  EXPECT_EQ(cs, (Centroids{{}, {}}));
  EXPECT_EQ(postings_ok(c, cs), (Postings{{"e0", "e1", "e2", "e3"}, {}}));
}

TEST(IvfTest, QuantisedVectorsTrainAndAreFiled) {
  const Dense a{1, 0, 0}, b{0, 4, 0};
  auto q = codec::quantize_i8(b);
  const Collection c = vector_collection(3, {{"a", a},
                                             {"b8", model::DenseInt8{q.codes, q.scale}},
                                             {"b16", model::DenseFp16{codec::encode_fp16(b)}}});
  const Centroids cs = centroids_ok(c, 2, 1);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0], floats(a));
  EXPECT_EQ(postings_ok(c, cs), (Postings{{"a"}, {"b8", "b16"}}));
}

TEST(IvfTest, VectorsOfAnotherLength) {
  // A stray first vector does not decide the length the postings use; a
  // member longer than its centroid adds its overlapping part only, a
  // shorter one its leading components, and both count in the mean.
  const Collection c = vector_collection(2, {{"long0", Dense{100, 100, 100}},
                                             {"a", Dense{1, 1}},
                                             {"b", Dense{3, 5}},
                                             {"short", Dense{4}},
                                             {"long1", Dense{5, 7, 1000}}});
  const Centroids cs = centroids_ok(c, 1, 1);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0], (std::vector<float>{(100 + 1 + 3 + 4 + 5) / 5.0f, (100 + 1 + 5 + 7) / 5.0f}));
  EXPECT_EQ(postings_ok(c, cs), (Postings{{"a", "b"}}));
}

TEST(IvfTest, SameResultForOneAndSeveralThreads) {
  const Collection c = vector_collection(16, testing::clustered_docs(6000, 16, 2));
  concurrency::WorkerPool one(1), several(4);
  Centroids c1, c4;
  Postings p1, p4;
  {
    concurrency::ScopedPoolOverride use(one);
    c1 = centroids_ok(c, 40, 4);
    p1 = postings_ok(c, c1);
  }
  {
    concurrency::ScopedPoolOverride use(several);
    c4 = centroids_ok(c, 40, 4);
    p4 = postings_ok(c, c4);
  }
  EXPECT_EQ(bits(c1), bits(c4));
  EXPECT_EQ(p1, p4);
}

// Farthest-point seeds as a plain loop: every step measures every member
// against every seed chosen so far (NaN distances ignored) and takes the
// first member with the largest smallest distance.
Centroids plain_seeds(const NodeVectors& rows, uint64_t n_list) {
  std::vector<size_t> chosen = {0};
  std::vector<uint8_t> taken(rows.size(), 0);
  taken[0] = 1;
  while (chosen.size() < std::min<uint64_t>(n_list, rows.size())) {
    size_t best = SIZE_MAX;
    float best_d = 0.0f;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (taken[j]) continue;
      float m = std::numeric_limits<float>::infinity();
      for (size_t c : chosen) {
        const float d = simd::l2sq_f32(rows.row(j), rows.row(c));
        if (!std::isnan(d) && d < m) m = d;
      }
      if (best == SIZE_MAX || m > best_d) {
        best = j;
        best_d = m;
      }
    }
    chosen.push_back(best);
    taken[best] = 1;
  }
  Centroids seeds;
  for (size_t c : chosen) seeds.emplace_back(rows.row(c).begin(), rows.row(c).end());
  return seeds;
}

// Training and filing as plain per-pair loops: every row measured against
// every centroid with nearest_centroid, each mean summed in row order.
Centroids plain_training(const NodeVectors& rows, uint64_t n_list, uint64_t rounds) {
  Centroids cs = plain_seeds(rows, n_list);
  for (uint64_t round = 0; round < rounds; ++round) {
    std::vector<std::vector<size_t>> members(cs.size());
    for (size_t i = 0; i < rows.size(); ++i)
      members[nearest_centroid(rows.row(i), cs)].push_back(i);
    for (size_t c = 0; c < cs.size(); ++c) {
      if (members[c].empty()) continue;
      std::vector<float> sum(cs[c].size(), 0.0f);
      for (size_t m : members[c]) {
        const auto x = rows.row(m);
        for (size_t d = 0; d < std::min(x.size(), sum.size()); ++d) sum[d] += x[d];
      }
      for (float& s : sum) s /= static_cast<float>(members[c].size());
      cs[c] = std::move(sum);
    }
  }
  return cs;
}

// Filing as a plain loop: every row of centroid 0's length under
// nearest_centroid.
Postings plain_lists(const std::vector<std::string>& ids,
                     const std::vector<std::vector<float>>& data, const Centroids& centroids) {
  Postings lists(centroids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (data[i].size() == centroids[0].size()) {
      lists[nearest_centroid(data[i], centroids)].push_back(ids[i]);
    }
  }
  return lists;
}

// The blocked assignment (rows measured in tiles against the packed
// centroids) gives what the per-pair loop gives, bit for bit and list for
// list, on data full of ties: coordinates from {0, 1, 2}, repeated rows,
// more lists than distinct points in the narrow case (so repeated
// centroids), lengths that are not multiples of the register width, a few
// rows of other lengths, and any pool size.
TEST(IvfTest, TiledAssignmentEqualsThePerPairLoop) {
  struct Case {
    size_t dim, n, n_list;
    bool other_lengths;
  };
  const Case cases[] = {
      {3, 500, 40, false}, {5, 700, 33, true}, {17, 600, 64, false}, {130, 400, 21, true}};
  auto check = [](const std::vector<std::string>& ids, const std::vector<std::vector<float>>& data,
                  uint64_t n_list, const std::string& label) {
    NodeVectors rows;
    for (size_t i = 0; i < ids.size(); ++i) rows.push_borrowed(&ids[i], data[i]);
    const Centroids want = plain_training(rows, n_list, 4);
    const Postings want_lists = plain_lists(ids, data, want);
    for (unsigned threads : {1u, 3u, 8u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      EXPECT_EQ(bits(train_ivf_centroids(rows, n_list, 4, 0)), bits(want))
          << label << ", " << threads << " threads";
      EXPECT_EQ(assign_ivf_postings(rows, want), want_lists)
          << label << ", " << threads << " threads";
    }
  };
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> value(0, 2);
  for (const Case& k : cases) {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> data;
    for (size_t i = 0; i < k.n; ++i) {
      ids.push_back("r" + std::to_string(i));
      size_t len = k.dim;
      if (k.other_lengths && i % 97 == 50) len = k.dim + 1;
      if (k.other_lengths && i % 89 == 60) len = k.dim - 1;
      if (i % 4 == 3 && data[i - 2].size() == len) {
        data.push_back(data[i - 2]);
        continue;
      }
      std::vector<float>& row = data.emplace_back(len);
      for (float& x : row) x = static_cast<float>(value(rng));
    }
    check(ids, data, k.n_list, "dim " + std::to_string(k.dim));
  }
  // Rows of one value, where in a later round a row lies exactly halfway
  // between two centroids and must go to the lower one.
  const std::vector<float> line = {7, 3, 6, 5, 8, 4, 3, 0, 1, 8, 5, 2, 8};
  std::vector<std::string> ids;
  std::vector<std::vector<float>> data;
  for (size_t i = 0; i < line.size(); ++i) {
    ids.push_back("l" + std::to_string(i));
    data.push_back({line[i]});
  }
  check(ids, data, 4, "a line with a tie");
}

// Long rows are seeded and assigned with projected bounds that skip most
// pairs (projected_bounds.h); seeds, centroids and lists stay those of the
// plain loops: on clusters (where most pairs are skipped), on values from
// {0, 1, 2} with repeated rows (ties everywhere), with rows that get no
// bounds (a NaN row, a row of huge values) and with rows of other lengths
// among them, for any pool size.
TEST(IvfTest, ProjectedBoundsKeepThePlainLoopsResults) {
  struct Case {
    const char* label;
    size_t dim, n, n_list;
    bool ties, unbounded_rows, other_lengths;
  };
  const Case cases[] = {{"clusters, 300 dims", 300, 1500, 40, false, false, false},
                        {"ties, 300 dims", 300, 900, 30, true, false, false},
                        {"clusters, 72 dims", 72, 1200, 33, false, false, false},
                        {"clusters and rows without bounds", 260, 1000, 25, false, true, false},
                        {"clusters and rows of other lengths", 280, 1000, 25, false, false, true}};
  for (const Case& k : cases) {
    std::mt19937 rng(29);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> value(0, 2);
    Centroids centres(12, std::vector<float>(k.dim));
    for (auto& c : centres) {
      for (float& x : c) x = 3.0f * normal(rng);
    }
    std::vector<std::string> ids;
    std::vector<std::vector<float>> data;
    for (size_t i = 0; i < k.n; ++i) {
      ids.push_back("r" + std::to_string(i));
      if (k.ties && i % 4 == 3) {
        data.push_back(data[i - 2]);
        continue;
      }
      size_t len = k.dim;
      if (k.other_lengths && i % 97 == 50) len = k.dim + 1;
      if (k.other_lengths && i % 89 == 60) len = k.dim - 1;
      std::vector<float>& row = data.emplace_back(len);
      for (size_t d = 0; d < len; ++d) {
        row[d] = k.ties ? static_cast<float>(value(rng))
                        : centres[i % 12][std::min(d, k.dim - 1)] + normal(rng);
      }
    }
    if (k.unbounded_rows) {
      data[k.n / 2][7] = std::numeric_limits<float>::quiet_NaN();
      for (float& x : data[k.n / 3]) x *= 1e30f;
    }
    NodeVectors rows;
    for (size_t i = 0; i < ids.size(); ++i) rows.push_borrowed(&ids[i], data[i]);
    const Centroids want_seeds = plain_seeds(rows, k.n_list);
    const Centroids want = plain_training(rows, k.n_list, 3);
    const Postings want_lists = plain_lists(ids, data, want);
    for (unsigned threads : {1u, 3u, 8u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      EXPECT_EQ(bits(choose_diverse_dense_seeds(rows, k.n_list)), bits(want_seeds))
          << k.label << ", " << threads << " threads";
      EXPECT_EQ(bits(train_ivf_centroids(rows, k.n_list, 3, 0)), bits(want))
          << k.label << ", " << threads << " threads";
      EXPECT_EQ(assign_ivf_postings(rows, want), want_lists)
          << k.label << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::index
