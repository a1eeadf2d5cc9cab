#include "engine/simd/builder_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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
        const size_t blocks = n / 4, rest = n % 4;
        std::vector<float> groups(ngroups * blocks * 16), tails;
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
