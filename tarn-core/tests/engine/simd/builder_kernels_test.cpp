#include "engine/simd/builder_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/simd/kernels.h"

namespace tarn_core::engine::simd {
namespace {

uint32_t bits(float x) {
  return std::bit_cast<uint32_t>(x);
}

std::vector<float> random_vector(std::mt19937& rng, size_t n, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Every fast path gives the bits of the scalar definition, for lengths
// around the block size and with magnitudes where rounding differs by order.
TEST(BuilderKernelsTest, FastPathsEqualTheScalarDefinitionBitForBit) {
  std::mt19937 rng(5);
  for (float scale : {1.0f, 1e-3f, 1e6f}) {
    for (size_t n = 0; n <= 37; ++n) {
      const auto q = random_vector(rng, n, scale);
      std::vector<std::vector<float>> rows;
      for (int r = 0; r < 7; ++r) rows.push_back(random_vector(rng, n, scale));
      const float* four[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
      float out[4];
      l2sq_rows4(q.data(), four, n, out);
      for (int r = 0; r < 4; ++r) ASSERT_EQ(bits(out[r]), bits(l2sq_scalar(q, rows[r]))) << n;
      dot_rows4(q.data(), four, n, out);
      for (int r = 0; r < 4; ++r) ASSERT_EQ(bits(out[r]), bits(dot_scalar(q, rows[r]))) << n;
    }
  }
}

// Rows laid out as l2sq_interleaved reads them: groups of four, blocks of
// four values interleaved, then the tails row after row.
void interleave(const std::vector<std::vector<float>>& rows, size_t n, std::vector<float>& groups,
                std::vector<float>& tails) {
  const size_t ngroups = rows.size() / 4, blocks = n / 4, rest = n % 4;
  groups.assign(ngroups * blocks * 16, 0.0f);
  tails.clear();
  for (size_t g = 0; g < ngroups; ++g) {
    for (size_t k = 0; k < blocks; ++k) {
      for (size_t r = 0; r < 4; ++r) {
        for (size_t j = 0; j < 4; ++j) {
          groups[g * blocks * 16 + 16 * k + 4 * r + j] = rows[4 * g + r][4 * k + j];
        }
      }
    }
  }
  for (const auto& row : rows) tails.insert(tails.end(), row.end() - rest, row.end());
}

// Rows interleaved four at a time: every lane-sum loop this processor runs
// (the scalar one, four lanes, AVX2, AVX-512) and the dispatched functions
// give the scalar definition's bits, for group counts around the wide
// loops' steps.
TEST(BuilderKernelsTest, InterleavedRowsEqualTheScalarDefinitionBitForBit) {
  std::mt19937 rng(12);
  const auto kernels = interleaved_kernels();
  ASSERT_GE(kernels.size(), 1u);
  for (float scale : {1.0f, 1e-3f, 1e6f}) {
    for (size_t n : {0u, 1u, 4u, 7u, 8u, 13u, 64u, 130u}) {
      for (size_t ngroups : {1u, 3u, 4u, 9u, 17u}) {
        const auto q = random_vector(rng, n, scale);
        std::vector<std::vector<float>> rows;
        for (size_t r = 0; r < 4 * ngroups; ++r) rows.push_back(random_vector(rng, n, scale));
        const size_t blocks = n / 4;
        std::vector<float> groups, tails;
        interleave(rows, n, groups, tails);
        std::vector<float> out(rows.size());
        l2sq_interleaved(q.data(), groups.data(), ngroups, n, tails.data(), out.data());
        for (size_t t = 0; t < rows.size(); ++t) {
          ASSERT_EQ(bits(out[t]), bits(l2sq_scalar(q, rows[t]))) << n << " " << ngroups;
        }
        dot_interleaved(q.data(), groups.data(), ngroups, n, tails.data(), out.data());
        for (size_t t = 0; t < rows.size(); ++t) {
          ASSERT_EQ(bits(out[t]), bits(dot_scalar(q, rows[t]))) << n << " " << ngroups;
        }
        std::vector<float> want_l2(16 * ngroups), want_dot(16 * ngroups), lanes(16 * ngroups);
        kernels[0].l2(q.data(), groups.data(), blocks, ngroups, want_l2.data());
        kernels[0].dot(q.data(), groups.data(), blocks, ngroups, want_dot.data());
        for (const auto& k : kernels) {
          k.l2(q.data(), groups.data(), blocks, ngroups, lanes.data());
          for (size_t t = 0; t < lanes.size(); ++t) {
            ASSERT_EQ(bits(lanes[t]), bits(want_l2[t])) << k.name << " " << n << " " << ngroups;
          }
          k.dot(q.data(), groups.data(), blocks, ngroups, lanes.data());
          for (size_t t = 0; t < lanes.size(); ++t) {
            ASSERT_EQ(bits(lanes[t]), bits(want_dot[t])) << k.name << " " << n << " " << ngroups;
          }
        }
      }
    }
  }
}

// Values drawn from a few small integers, so that equal distances (ties
// between centroids) and repeated rows are common.
std::vector<float> small_integers(std::mt19937& rng, size_t n, int top) {
  std::uniform_int_distribution<int> pick(0, top);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(pick(rng));
  return v;
}

// The tile form (several query rows at once, each of this processor's
// loops and the dispatched function) gives every pair the bits of the
// per-pair kernel, for lengths that are not multiples of the register
// width, query counts around the tile's four rows, group counts around the
// wide loops' steps, and rows that repeat each other and the queries.
TEST(BuilderKernelsTest, TilesGiveEveryPairThePerPairBits) {
  std::mt19937 rng(31);
  const auto kernels = kmeans_kernels();
  ASSERT_GE(kernels.size(), 1u);
  for (bool integers : {false, true}) {
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 13u, 64u, 130u}) {
      for (size_t ngroups : {1u, 3u, 4u, 5u, 17u}) {
        for (size_t nq : {1u, 2u, 3u, 4u, 5u, 9u}) {
          auto draw = [&] {
            return integers ? small_integers(rng, n, 2) : random_vector(rng, n, 1.0f);
          };
          std::vector<std::vector<float>> rows, queries;
          for (size_t r = 0; r < 4 * ngroups; ++r)
            rows.push_back(r % 3 == 2 ? rows[r - 1] : draw());
          for (size_t q = 0; q < nq; ++q) queries.push_back(q % 2 ? rows[q % rows.size()] : draw());
          std::vector<const float*> qs;
          for (const auto& q : queries) qs.push_back(q.data());
          std::vector<float> groups, tails;
          interleave(rows, n, groups, tails);
          std::vector<float> out(nq * rows.size());
          l2sq_interleaved_tile(qs.data(), nq, groups.data(), ngroups, n, tails.data(), out.data());
          for (size_t q = 0; q < nq; ++q) {
            for (size_t t = 0; t < rows.size(); ++t) {
              ASSERT_EQ(bits(out[q * rows.size() + t]), bits(l2sq_f32(queries[q], rows[t])))
                  << n << " " << ngroups << " " << nq << " " << q << " " << t;
            }
          }
          // Each loop's lane sums against the scalar loop's, four rows at
          // most per call as the dispatcher hands them out.
          const size_t m = std::min<size_t>(nq, 4);
          const size_t stride = 16 * ngroups + 3;  // not a multiple of the register width
          std::vector<float> want(m * stride), lanes(m * stride);
          kernels[0].tile(qs.data(), m, groups.data(), n / 4, ngroups, want.data(), stride);
          for (const auto& k : kernels) {
            std::fill(lanes.begin(), lanes.end(), 0.0f);
            k.tile(qs.data(), m, groups.data(), n / 4, ngroups, lanes.data(), stride);
            for (size_t q = 0; q < m; ++q) {
              for (size_t t = 0; t < 16 * ngroups; ++t) {
                ASSERT_EQ(bits(lanes[q * stride + t]), bits(want[q * stride + t]))
                    << k.name << " " << n << " " << ngroups << " " << q;
              }
            }
          }
        }
      }
    }
  }
}

// The first smallest value, as the sequential loop finds it: ties keep the
// earlier position, NaN never wins, a NaN at 0 keeps 0, infinities compare
// as numbers.
TEST(BuilderKernelsTest, FirstMinIndexIsTheSequentialLoopsAnswer) {
  std::mt19937 rng(4);
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  auto sequential = [](const std::vector<float>& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] < v[best]) best = i;
    }
    return best;
  };
  std::vector<std::vector<float>> cases = {{nan, 0, -1}, {inf, inf, 3}, {2, nan, 1, 1},
                                           {0},          {inf},         {nan, nan}};
  for (size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 256u, 261u}) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<float> v = small_integers(rng, n, 3);  // many equal minima
      if (trial == 1) v[n / 2] = nan;
      if (trial == 2) v[0] = nan;
      if (trial == 3) std::fill(v.begin(), v.end(), inf);
      if (trial == 4) v[n - 1] = -inf;
      if (trial == 5) v = random_vector(rng, n, 1.0f);
      cases.push_back(v);
    }
  }
  for (const auto& k : kmeans_kernels()) {
    for (const auto& v : cases) {
      ASSERT_EQ(k.first_min(v.data(), v.size()), sequential(v)) << k.name << " " << v.size();
    }
  }
  for (const auto& v : cases) EXPECT_EQ(first_min_index(v.data(), v.size()), sequential(v));
}

// The product-quantisation kernels against the training's definition: the
// distance summed from 0 in index order, the lowest centroid on ties and 0
// when nothing is below FLT_MAX; a seeding step lowers each running minimum
// only on a strictly smaller distance and picks the last largest one.
TEST(BuilderKernelsTest, TransposedKernelsKeepTheTrainingsSumsAndTies) {
  std::mt19937 rng(9);
  const float nan = std::nanf("");
  auto distance = [](const float* a, const float* b, size_t w) {
    float sum = 0.0f;
    for (size_t j = 0; j < w; ++j) {
      const float d = a[j] - b[j];
      sum += d * d;
    }
    return sum;
  };
  for (size_t w : {1u, 2u, 3u, 5u, 17u}) {
    for (size_t count : {1u, 15u, 16u, 17u, 40u, 256u}) {
      for (int trial = 0; trial < 3; ++trial) {
        // Row-major items and their transposed copy (with a wider stride).
        auto items = [&](size_t m) {
          std::vector<float> v =
              trial == 2 ? random_vector(rng, m * w, 1e3f) : small_integers(rng, m * w, 2);
          if (trial == 1 && m > 3) v[(m / 3) * w] = nan;
          return v;
        };
        auto transpose = [&](const std::vector<float>& v, size_t m, size_t stride) {
          std::vector<float> t(w * stride, -7.0f);
          for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < w; ++j) t[j * stride + i] = v[i * w + j];
          }
          return t;
        };
        const std::vector<float> cents = items(count);
        const size_t cstride = count + 5;
        const std::vector<float> cols = transpose(cents, count, cstride);
        for (int q = 0; q < 8; ++q) {
          const std::vector<float> x =
              q % 2 ? std::vector<float>(cents.begin(), cents.begin() + w) : items(1);
          uint32_t want = 0;
          float best = FLT_MAX;
          for (size_t t = 0; t < count; ++t) {
            const float d = distance(x.data(), &cents[t * w], w);
            if (d < best) {
              best = d;
              want = static_cast<uint32_t>(t);
            }
          }
          for (const auto& k : kmeans_kernels()) {
            ASSERT_EQ(k.nearest(x.data(), w, cols.data(), cstride, count), want)
                << k.name << " w " << w << " count " << count;
          }
          EXPECT_EQ(nearest_transposed(x.data(), w, cols.data(), cstride, count), want);
        }
        // Seeding steps over `count` sub-vectors from a few centres.
        const std::vector<float> subs = items(count);
        const size_t sstride = count + 3;
        const std::vector<float> by_value = transpose(subs, count, sstride);
        std::vector<float> want_near(count, FLT_MAX);
        std::vector<std::vector<float>> got_near(kmeans_kernels().size(),
                                                 std::vector<float>(count, FLT_MAX));
        for (size_t step = 0; step < 6; ++step) {
          const float* c = &subs[(step * 7 % count) * w];
          size_t want = 0;
          float pick_d = -std::numeric_limits<float>::infinity();
          for (size_t i = 0; i < count; ++i) {
            const float d = distance(&subs[i * w], c, w);
            if (d < want_near[i]) want_near[i] = d;
            if (want_near[i] >= pick_d) {
              pick_d = want_near[i];
              want = i;
            }
          }
          const auto kernels = kmeans_kernels();
          for (size_t kk = 0; kk < kernels.size(); ++kk) {
            ASSERT_EQ(
                kernels[kk].farthest(by_value.data(), sstride, count, w, c, got_near[kk].data()),
                want)
                << kernels[kk].name << " w " << w << " count " << count << " step " << step;
            for (size_t i = 0; i < count; ++i) {
              ASSERT_EQ(bits(got_near[kk][i]), bits(want_near[i])) << kernels[kk].name << " " << i;
            }
          }
        }
      }
    }
  }
}

// As L2sqTest.ProductsAreRoundedBeforeTheyAreAdded: a product rounded to
// 1 + 2^-11 before it is added gives want; fused with the add it gives
// 1 + 2^-11 + 2^-23. Eight elements add it in a lane, five in the tail.
TEST(BuilderKernelsTest, ProductsAreRoundedBeforeTheyAreAdded) {
  const float lane = 0x1p-13f, square = 1.0f + 0x1p-12f, want = 1.0f + 0x1p-11f;
  for (const std::vector<float>& a : {std::vector<float>{lane, 0, 0, 0, square, 0, 0, 0},
                                      std::vector<float>{lane, 0, 0, 0, square}}) {
    const size_t n = a.size();
    const std::vector<float> z(n, 0.0f);
    const float* four[4] = {a.data(), a.data(), a.data(), a.data()};
    float out[4];
    l2sq_rows4(z.data(), four, n, out);
    for (float x : out) EXPECT_EQ(x, want) << "l2sq_rows4 " << n;
    dot_rows4(a.data(), four, n, out);
    for (float x : out) EXPECT_EQ(x, want) << "dot_rows4 " << n;
    EXPECT_TRUE(l2sq_below(a.data(), z.data(), n, std::nextafter(want, 2.0f))) << n;
    EXPECT_FALSE(l2sq_below(a.data(), z.data(), n, want)) << n;
    // Interleaved groups of four copies, for group counts around the wide
    // loops' steps.
    const size_t blocks = n / 4, rest = n % 4;
    for (size_t ngroups : {1u, 4u, 5u}) {
      std::vector<float> groups, tails;
      for (size_t g = 0; g < ngroups; ++g) {
        for (size_t k = 0; k < blocks; ++k) {
          for (size_t r = 0; r < 4; ++r) groups.insert(groups.end(), &a[4 * k], &a[4 * k + 4]);
        }
      }
      for (size_t r = 0; r < 4 * ngroups; ++r) tails.insert(tails.end(), a.end() - rest, a.end());
      std::vector<float> got(4 * ngroups);
      l2sq_interleaved(z.data(), groups.data(), ngroups, n, tails.data(), got.data());
      for (float x : got) EXPECT_EQ(x, want) << "l2sq_interleaved " << n << " " << ngroups;
      dot_interleaved(a.data(), groups.data(), ngroups, n, tails.data(), got.data());
      for (float x : got) EXPECT_EQ(x, want) << "dot_interleaved " << n << " " << ngroups;
    }
  }
}

// The interleaved lane sums have a 4-lane vector loop wherever SSE2 or NEON
// is part of the base instruction set; the bit-for-bit comparison above
// tests it only if it is built.
TEST(BuilderKernelsTest, FourLaneInterleavedKernelIsBuiltOnX86AndArm) {
#if defined(__x86_64__) || defined(__aarch64__)
  std::vector<std::string> names;
  for (const auto& k : interleaved_kernels()) names.emplace_back(k.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "four lanes"), names.end());
#else
  GTEST_SKIP() << "no 4-lane SIMD path for this processor";
#endif
}

TEST(BuilderKernelsTest, BelowTestAnswersExactlyWhetherTheDistanceIsBelow) {
  std::mt19937 rng(8);
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  for (size_t n : {0u, 3u, 4u, 15u, 16u, 17u, 33u, 64u, 70u}) {
    const std::vector<float> a = random_vector(rng, n, 1.0f);
    std::vector<float> b = a;
    for (float& x : b) x += 1e-3f;
    const std::vector<float> far = random_vector(rng, n, 1.0f);
    for (const std::vector<float>* other : {&a, static_cast<const std::vector<float>*>(&b), &far}) {
      const float d =
          l2sq_f32(std::span<const float>(a.data(), n), std::span<const float>(other->data(), n));
      // Thresholds at, just above and just below the distance, and far off.
      for (float t : {d, std::nextafter(d, inf), std::nextafter(d, -inf), 1e-4f, 0.0f, 1e30f}) {
        EXPECT_EQ(l2sq_below(a.data(), other->data(), n, t), d < t) << n << " " << t;
      }
    }
  }
  // Non-finite elements: the full sum is NaN or infinite, never below.
  for (float bad : {nan, inf}) {
    std::vector<float> a(40, 0.0f), b(40, 0.0f);
    a[37] = bad;
    b[37] = bad;  // inf - inf is NaN
    EXPECT_FALSE(l2sq_below(a.data(), b.data(), 40, 1e30f)) << bad;
    a[37] = 0.0f;
    a[2] = bad;
    EXPECT_FALSE(l2sq_below(a.data(), b.data(), 40, 1e30f)) << bad;
  }
}

}  // namespace
}  // namespace tarn_core::engine::simd
