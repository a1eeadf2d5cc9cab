#include "engine/diskann/pq.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/worker_pool.h"
#include "engine/diskann/diskann_fixture.h"

namespace tarn_core::engine::diskann::pq {
namespace {

using testing::clustered;

TEST(PqCodebookTest, ChunkGeometry) {
  struct Case {
    uint32_t dim, chunks;
    uint32_t m, chunk_dim, last_chunk_dim;
  };
  const Case cases[] = {
      {8, 0, 1, 8, 8},   // 0 asks for one chunk over the whole vector
      {4, 10, 4, 1, 1},  // more chunks than values: one value per chunk
      {10, 3, 3, 3, 4},  // the last chunk takes the remainder
      {10, 5, 5, 2, 2}, {0, 0, 1, 0, 0}, {0, 7, 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> v(3, std::vector<float>(c.dim, 1.0f));
    PqCodebook cb = PqCodebook::train(v, c.dim, c.chunks);
    EXPECT_EQ(cb.dim, c.dim);
    EXPECT_EQ(cb.num_chunks, c.m) << c.dim << "/" << c.chunks;
    EXPECT_EQ(cb.chunk_dim, c.chunk_dim) << c.dim << "/" << c.chunks;
    EXPECT_EQ(cb.last_chunk_dim, c.last_chunk_dim) << c.dim << "/" << c.chunks;
    ASSERT_EQ(cb.centroids.size(), c.m);
    ASSERT_EQ(cb.centroids_per_chunk.size(), c.m);
    for (uint32_t j = 0; j < c.m; ++j) {
      EXPECT_EQ(cb.centroids[j].size(), size_t{cb.centroids_per_chunk[j]} * cb.chunk_width(j));
    }
    EXPECT_EQ(cb.encode(v[0]).size(), c.m);
  }
}

TEST(PqCodebookTest, FewDistinctSubVectorsBecomeTheCentroidsAndEncodeExactly) {
  // 300 vectors of 3 values in 3 chunks (widths 1, 1, 1): 256 distinct points
  // per chunk plus 44 repeats. Farthest-point choice takes every distinct
  // point once (a repeat is at distance 0 once its twin is chosen), and the
  // Lloyd rounds leave each centroid on its point.
  std::vector<std::vector<float>> v;
  for (int i = 0; i < 300; ++i) {
    float x = static_cast<float>(i % 256);
    v.push_back({x, -x * 0.5f, x * x});
  }
  PqCodebook cb = PqCodebook::train(v, 3, 3);
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(cb.centroids_per_chunk[c], 256u);
    std::set<float> points(cb.centroids[c].begin(), cb.centroids[c].end());
    EXPECT_EQ(points.size(), 256u) << "chunk " << c;
  }
  // The first centroid is the first sub-vector.
  EXPECT_EQ(cb.centroids[0][0], 0.0f);
  for (const auto& x : v) {
    Code code = cb.encode(x);
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(cb.centroids[c][code[c]], x[c]);
  }
}

TEST(PqCodebookTest, ReconstructionErrorIsSmallOnClusteredData) {
  // 2000 vectors around 8 centres in 8 chunks: 256 centroids per chunk must
  // reproduce each vector far better than its cluster's spread.
  auto v = clustered(2000, 16, 8, 7);
  PqCodebook cb = PqCodebook::train(v, 16, 8);
  double err = 0, spread = 0;
  for (const auto& x : v) {
    Code code = cb.encode(x);
    for (uint32_t j = 0; j < 16; ++j) {
      const uint32_t c = j / 2;
      const float r = cb.centroids[c][size_t{code[c]} * 2 + j % 2];
      err += (r - x[j]) * (r - x[j]);
    }
  }
  for (size_t i = 0; i < v.size(); ++i) {
    for (uint32_t j = 0; j < 16; ++j) {
      const float d = v[i][j] - v[i % 8][j];
      spread += d * d;
    }
  }
  EXPECT_LT(err, 0.1 * spread);
}

TEST(PqCodebookTest, ResultDoesNotDependOnThreadCount) {
  auto v = clustered(3000, 24, 5, 11);
  concurrency::WorkerPool one(1), several(5);
  PqCodebook a, b;
  {
    concurrency::ScopedPoolOverride use(one);
    a = PqCodebook::train(v, 24, 12);
  }
  {
    concurrency::ScopedPoolOverride use(several);
    b = PqCodebook::train(v, 24, 12);
  }
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.centroids_per_chunk, b.centroids_per_chunk);
}

// The training as written, pair by pair: sub-vectors of the samples,
// farthest-point seeds, 12 Lloyd rounds, every distance summed in index
// order with its tie rule.
PqCodebook plain_training(const std::vector<std::vector<float>>& v, uint32_t dim, uint32_t m) {
  PqCodebook cb;
  cb.dim = dim;
  cb.num_chunks = m;
  cb.chunk_dim = dim / m;
  cb.last_chunk_dim = dim - cb.chunk_dim * (m - 1);
  auto l2 = [](const float* a, const float* b, size_t w) {
    float sum = 0.0f;
    for (size_t j = 0; j < w; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return sum;
  };
  for (uint32_t c = 0; c < m; ++c) {
    const size_t start = size_t{c} * cb.chunk_dim, w = cb.chunk_width(c);
    std::vector<std::vector<float>> subs;
    for (const auto& x : v) {
      if (x.size() >= start + w) subs.emplace_back(x.begin() + start, x.begin() + start + w);
    }
    const size_t k = std::min<size_t>(subs.size(), MAX_CENTROIDS);
    std::vector<std::vector<float>> cents;
    if (k > 0) cents.push_back(subs[0]);
    while (cents.size() < k) {
      size_t pick = 0;
      float pick_d = -INFINITY;
      for (size_t i = 0; i < subs.size(); ++i) {
        float d = FLT_MAX;
        for (const auto& t : cents) {
          const float e = l2(subs[i].data(), t.data(), w);
          if (e < d) d = e;
        }
        if (d >= pick_d) {
          pick_d = d;
          pick = i;
        }
      }
      cents.push_back(subs[pick]);
    }
    for (int round = 0; round < LLOYD_ROUNDS; ++round) {
      std::vector<std::vector<float>> sums(k, std::vector<float>(w, 0.0f));
      std::vector<uint32_t> members(k, 0);
      for (const auto& s : subs) {
        size_t best = 0;
        float best_d = FLT_MAX;
        for (size_t t = 0; t < k; ++t) {
          const float d = l2(s.data(), cents[t].data(), w);
          if (d < best_d) {
            best_d = d;
            best = t;
          }
        }
        for (size_t j = 0; j < w; ++j) sums[best][j] += s[j];
        ++members[best];
      }
      for (size_t t = 0; t < k; ++t) {
        if (members[t] == 0) continue;
        for (size_t j = 0; j < w; ++j) cents[t][j] = sums[t][j] / static_cast<float>(members[t]);
      }
    }
    std::vector<float>& flat = cb.centroids.emplace_back();
    for (const auto& t : cents) flat.insert(flat.end(), t.begin(), t.end());
    cb.centroids_per_chunk.push_back(static_cast<uint32_t>(k));
  }
  return cb;
}

std::vector<std::vector<uint32_t>> bits(const std::vector<std::vector<float>>& vs) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& v : vs) {
    auto& b = out.emplace_back();
    for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
  }
  return out;
}

// The vectorised seeding and assignment give the pair-by-pair training's
// codebook bit for bit, on data full of ties (coordinates from {0, 1, 2},
// repeated vectors, fewer distinct sub-vectors than centroids in narrow
// chunks), chunk widths that are not multiples of the register width, a
// few vectors too short for the last chunk, and any pool size.
TEST(PqCodebookTest, VectorisedTrainingEqualsThePairByPairDefinition) {
  struct Case {
    uint32_t dim, chunks;
    size_t n;
  };
  const Case cases[] = {{7, 3, 300}, {40, 20, 600}, {33, 2, 400}, {5, 1, 150}};
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> value(0, 2);
  for (const Case& k : cases) {
    std::vector<std::vector<float>> v;
    for (size_t i = 0; i < k.n; ++i) {
      if (i % 5 == 4) {
        v.push_back(v[i - 3]);
        continue;
      }
      auto& x = v.emplace_back(i % 61 == 30 ? k.dim - 1 : k.dim);
      for (float& e : x) e = static_cast<float>(value(rng));
    }
    const PqCodebook want = plain_training(v, k.dim, k.chunks);
    for (unsigned threads : {1u, 4u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      const PqCodebook got = PqCodebook::train(v, k.dim, k.chunks);
      EXPECT_EQ(got.centroids_per_chunk, want.centroids_per_chunk) << k.dim << "/" << k.chunks;
      EXPECT_EQ(bits(got.centroids), bits(want.centroids))
          << k.dim << "/" << k.chunks << ", " << threads << " threads";
    }
  }
}

TEST(PqCodebookTest, SamplingAboveTwoHundredThousandTakesEveryStepthVector) {
  // Every vector is 0 except marked ones; a marked vector is in the sample
  // exactly when its value becomes a centroid (farthest-point choice takes a
  // lone far point at once).
  struct Case {
    size_t count;
    std::vector<size_t> used, unused;
  };
  const Case cases[] = {
      {250000, {249999}, {}},          // s = 1: all used
      {1000000, {5, 999995}, {7, 3}},  // s = 5: every 5th from the first
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> v(c.count, std::vector<float>{0.0f});
    float mark = 1000.0f;
    std::vector<float> used, unused;
    for (size_t i : c.used) used.push_back(v[i][0] = (mark += 1000.0f));
    for (size_t i : c.unused) unused.push_back(v[i][0] = -(mark += 1000.0f));
    PqCodebook cb = PqCodebook::train(v, 1, 1);
    std::set<float> centroids(cb.centroids[0].begin(), cb.centroids[0].end());
    for (float x : used) EXPECT_TRUE(centroids.contains(x)) << c.count << " " << x;
    for (float x : unused) EXPECT_FALSE(centroids.contains(x)) << c.count << " " << x;
  }
}

TEST(PqCodebookTest, ChunkWithoutSubVectorsHasNoCentroids) {
  // dim 4 in 2 chunks, but every sample holds 3 values: chunk 1 (positions 2
  // and 3) gets nothing, its code is 0 and its table row is empty.
  std::vector<std::vector<float>> v = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  PqCodebook cb = PqCodebook::train(v, 4, 2);
  EXPECT_EQ(cb.centroids_per_chunk, (std::vector<uint32_t>{3, 0}));
  EXPECT_TRUE(cb.centroids[1].empty());
  Code code = cb.encode(std::vector<float>{4, 5, 6, 7});
  EXPECT_EQ(code, (Code{2, 0}));  // centroids (1,2), (7,8), (4,5): farthest first
  DistanceTable t = cb.adc_table(std::vector<float>{4, 5, 6, 7}, 1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].size(), 3u);
  EXPECT_TRUE(t[1].empty());
}

// A hand-made codebook: dim 5 in 2 chunks (widths 2, 3), two centroids each.
PqCodebook small_codebook() {
  PqCodebook cb;
  cb.dim = 5;
  cb.num_chunks = 2;
  cb.chunk_dim = 2;
  cb.last_chunk_dim = 3;
  cb.centroids = {{1, 0, 0, 2}, {1, 1, 1, -1, 0, 2}};
  cb.centroids_per_chunk = {2, 2};
  return cb;
}

TEST(PqCodebookTest, DistanceTablePerMetric) {
  const std::vector<float> q = {1, 2, 3, 0, -1};
  struct Case {
    uint32_t metric;
    DistanceTable expected;
  };
  const Case cases[] = {
      // squared L2 for 0, 1 and 4
      {0, {{4, 1}, {9, 25}}},
      {1, {{4, 1}, {9, 25}}},
      {4, {{4, 1}, {9, 25}}},
      // negated raw dot product for inner product and cosine
      {2, {{-1, -4}, {-2, 5}}},
      {3, {{-1, -4}, {-2, 5}}},
  };
  const PqCodebook cb = small_codebook();
  for (const Case& c : cases) EXPECT_EQ(cb.adc_table(q, c.metric), c.expected) << c.metric;
}

TEST(PqCodebookTest, ShortVectorsUseTheValuesTheyHave) {
  const PqCodebook cb = small_codebook();
  // Reaching into the last chunk: its part is the values present.
  EXPECT_EQ(cb.encode(std::vector<float>{0, 2, -1}), (Code{1, 1}));
  EXPECT_EQ(cb.adc_table(std::vector<float>{0, 2, -1}, 1), (DistanceTable{{5, 0}, {4, 0}}));
  // Ending before the last chunk starts: that chunk's row is all zeros and
  // its code 0, rather than a read past the query.
  EXPECT_EQ(cb.encode(std::vector<float>{1}), (Code{0, 0}));
  DistanceTable t = cb.adc_table(std::vector<float>{1}, 2);
  EXPECT_EQ(t[1], (std::vector<float>{0, 0}));
  EXPECT_EQ(cb.adc_table(std::vector<float>{}, 1), (DistanceTable{{0, 0}, {0, 0}}));
}

TEST(PqCodebookTest, EncodeTiesGoToTheLowerIndexAndNaNGivesZero) {
  PqCodebook cb = small_codebook();
  cb.centroids[0] = {1, 1, 1, 1};  // two equal centroids
  EXPECT_EQ(cb.encode(std::vector<float>{1, 1, 0, 0, 0})[0], 0);
  EXPECT_EQ(cb.encode(std::vector<float>{NAN, 1, 1, -1, 0})[0], 0);
  EXPECT_EQ(cb.encode(std::vector<float>{INFINITY, 1, 1, -1, 0})[0], 0);
}

TEST(PqCodebookTest, DefaultChunkCount) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1},      {3, 1},      {4, 2},     {10, 5},
                                                 {1978, 989}, {1980, 989}, {4096, 989}};
  for (auto [dim, chunks] : cases) EXPECT_EQ(default_chunk_count(dim), chunks) << dim;
}

}  // namespace
}  // namespace tarn_core::engine::diskann::pq
