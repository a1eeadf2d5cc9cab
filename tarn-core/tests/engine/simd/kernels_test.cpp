#include "engine/simd/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>

namespace tarn_core::engine::simd {
namespace {

TEST(L2sqTest, SmallCases) {
  EXPECT_EQ(l2sq_f32({}, {}), 0.0f);
  const std::vector<float> a = {1, 2, 3}, b = {1, 2, 5};
  EXPECT_EQ(l2sq_f32(a, b), 4.0f);
  // Unequal lengths use the shorter one.
  const std::vector<float> longer = {1, 2, 3, 100};
  EXPECT_EQ(l2sq_f32(a, longer), 0.0f);
  EXPECT_EQ(l2sq_f32(longer, a), 0.0f);
}

// The literal order: four lane sums over the full blocks, (s0 + s1) + (s2 + s3),
// then the tail one position at a time.
float four_lane_order(const std::vector<float>& t) {
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= t.size(); i += 4) {
    for (size_t j = 0; j < 4; ++j) s[j] += t[i + j];
  }
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < t.size(); ++i) total += t[i];
  return total;
}

uint32_t bits(float x) {
  return std::bit_cast<uint32_t>(x);
}

TEST(L2sqTest, SummationOrderIsFourLanesThenTail) {
  // Lane 0 gets 1e8 from the first block; lane 1 gets 1 from each of eight
  // blocks. Four lanes keep the 8 (1e8 + 8 is exact); a left-to-right sum
  // loses every 1 against 1e8, and eight lanes lose the two 4s to rounding
  // (1e8 + 4 is a tie that rounds to even, back to 1e8). The tail (3, 3)
  // adds 9 twice after the lanes are combined.
  std::vector<float> a(34, 0.0f);
  a[0] = 1e4f;
  for (size_t block = 0; block < 8; ++block) a[4 * block + 1] = 1.0f;
  a[32] = 3.0f;
  a[33] = 3.0f;
  const std::vector<float> z(a.size(), 0.0f);
  std::vector<float> squares;
  for (float x : a) squares.push_back(x * x);

  float sequential = 0.0f;
  for (float t : squares) sequential += t;
  float eight[8] = {};
  for (size_t i = 0; i < 32; ++i) eight[i % 8] += squares[i];
  float eight_lanes = ((eight[0] + eight[1]) + (eight[2] + eight[3])) +
                      ((eight[4] + eight[5]) + (eight[6] + eight[7]));
  eight_lanes += squares[32];
  eight_lanes += squares[33];
  const float expect = four_lane_order(squares);
  ASSERT_NE(bits(expect), bits(sequential));
  ASSERT_NE(bits(expect), bits(eight_lanes));

  EXPECT_EQ(bits(l2sq_scalar(a, z)), bits(expect));
  EXPECT_EQ(bits(l2sq_f32(a, z)), bits(expect));
  EXPECT_EQ(bits(sumsq_scalar(a)), bits(expect));
  EXPECT_EQ(bits(sumsq_f32(a)), bits(expect));
  const std::vector<float> ones(a.size(), 1.0f);
  EXPECT_EQ(bits(dot_f32(squares, ones)), bits(expect));
  EXPECT_EQ(bits(dot_scalar(squares, ones)), bits(expect));
  // The same rows side by side in every batch path.
  for (int level = 0; level <= 3; ++level) {
    const int used = set_batch_kernel_level_for_testing(level);
    std::vector<float> rows;
    for (int r = 0; r < 37; ++r) rows.insert(rows.end(), a.begin(), a.end());
    std::vector<float> out(37);
    l2sq_batch(z.data(), a.size(), rows.data(), a.size(), 37, out.data());
    for (float x : out) EXPECT_EQ(bits(x), bits(expect)) << "level " << used;
    sumsq_batch(rows.data(), a.size(), a.size(), 37, out.data());
    for (float x : out) EXPECT_EQ(bits(x), bits(expect)) << "level " << used;
  }
  set_batch_kernel_level_for_testing(3);
}

// Every product is rounded before it is added. Fused multiply-adds (which
// the compiler forms on its own on processors that have them, such as every
// arm64 one, unless -ffp-contract=off) give other bits, in the scalar
// reference as much as in the vector paths, so comparing the two cannot see
// it. In both vectors the square of 1 + 2^-12, 1 + 2^-11 + 2^-24, lies
// half-way between two floats and rounds down to 1 + 2^-11, to which the
// 2^-26 already summed adds nothing; fused, the 2^-26 tips the exact sum
// over the half-way point to 1 + 2^-11 + 2^-23. The first vector adds the
// square to its lane, the second to the total as part of the tail.
TEST(L2sqTest, ProductsAreRoundedBeforeTheyAreAdded) {
  const float lane = 0x1p-13f, square = 1.0f + 0x1p-12f, want = 1.0f + 0x1p-11f;
  for (const std::vector<float>& a : {std::vector<float>{lane, 0, 0, 0, square, 0, 0, 0},
                                      std::vector<float>{lane, 0, 0, 0, square}}) {
    const std::vector<float> z(a.size(), 0.0f);
    EXPECT_EQ(l2sq_scalar(a, z), want) << a.size();
    EXPECT_EQ(l2sq_f32(a, z), want) << a.size();
    EXPECT_EQ(dot_scalar(a, a), want) << a.size();
    EXPECT_EQ(dot_f32(a, a), want) << a.size();
    EXPECT_EQ(sumsq_scalar(a), want) << a.size();
    EXPECT_EQ(sumsq_f32(a), want) << a.size();
    for (int level = 0; level <= 3; ++level) {
      const int used = set_batch_kernel_level_for_testing(level);
      const size_t count = 37;
      std::vector<float> rows;
      for (size_t r = 0; r < count; ++r) rows.insert(rows.end(), a.begin(), a.end());
      const std::vector<const float*> ptrs(count, a.data());
      std::vector<float> out(count);
      const auto expect_all = [&](const char* kernel) {
        for (float x : out) EXPECT_EQ(x, want) << kernel << " level " << used << " " << a.size();
      };
      l2sq_batch(z.data(), a.size(), rows.data(), a.size(), count, out.data());
      expect_all("l2sq_batch");
      dot_batch(a.data(), a.size(), rows.data(), a.size(), count, out.data());
      expect_all("dot_batch");
      sumsq_batch(rows.data(), a.size(), a.size(), count, out.data());
      expect_all("sumsq_batch");
      l2sq_rows(z.data(), a.size(), ptrs.data(), count, out.data());
      expect_all("l2sq_rows");
      dot_rows(a.data(), a.size(), ptrs.data(), count, out.data());
      expect_all("dot_rows");
      sumsq_rows(ptrs.data(), a.size(), count, out.data());
      expect_all("sumsq_rows");
    }
  }
  set_batch_kernel_level_for_testing(3);
}

// The comparisons of the vector paths with the scalar ones test nothing if
// the vector paths are not built: on x86-64 and arm64 the 4-lane batch
// kernel must be there (SSE2 and NEON are part of both base instruction
// sets), so a preprocessor test that stopped matching shows here.
TEST(L2sqTest, FourLaneBatchKernelIsBuiltOnX86AndArm) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  const std::string want = "sse2";
#else
  const std::string want = "neon";
#endif
  EXPECT_EQ(set_batch_kernel_level_for_testing(1), 1);
  EXPECT_EQ(batch_kernel_name(), want);
  set_batch_kernel_level_for_testing(3);
#else
  GTEST_SKIP() << "no 4-lane SIMD path for this processor";
#endif
}

TEST(L2sqTest, SimdEqualsScalarBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-1000.0f, 1000.0f);
  std::uniform_int_distribution<size_t> len(0, 300);
  for (int round = 0; round < 2000; ++round) {
    std::vector<float> a(len(rng)), b(len(rng));
    for (auto& x : a) x = val(rng);
    for (auto& x : b) x = val(rng) * 1e-3f;
    EXPECT_EQ(bits(l2sq_f32(a, b)), bits(l2sq_scalar(a, b))) << a.size() << " " << b.size();
    EXPECT_EQ(bits(dot_f32(a, b)), bits(dot_scalar(a, b))) << a.size() << " " << b.size();
    EXPECT_EQ(bits(sumsq_f32(a)), bits(sumsq_scalar(a))) << a.size();
  }
}

TEST(L2sqTest, BatchEqualsSingleRowBitForBitAtEveryLevel) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  for (int level = 0; level <= 3; ++level) {
    const int used = set_batch_kernel_level_for_testing(level);
    for (size_t stride : {0, 1, 3, 4, 7, 16, 23, 44, 129}) {
      for (size_t n : {stride, stride / 2}) {
        for (size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 16, 17, 22, 31, 35, 50}) {
          std::vector<float> q(n), rows(stride * count), out(count);
          for (auto& x : q) x = val(rng);
          for (auto& x : rows) x = val(rng);
          auto row = [&](size_t r) { return std::span<const float>(rows).subspan(r * stride, n); };
          l2sq_batch(q.data(), n, rows.data(), stride, count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(l2sq_scalar(q, row(r))))
                << used << " " << stride << " " << n << " " << count << " " << r;
          }
          dot_batch(q.data(), n, rows.data(), stride, count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(dot_scalar(q, row(r)))) << used << " " << r;
          }
          sumsq_batch(rows.data(), n, stride, count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(sumsq_scalar(row(r)))) << used << " " << r;
          }
          // The address form, rows in shuffled order, each of exactly n
          // floats in its own allocation (a read past n would show in ASan).
          std::vector<std::vector<float>> own(count);
          std::vector<const float*> ptrs(count);
          std::vector<size_t> order(count);
          for (size_t r = 0; r < count; ++r) order[r] = r;
          std::shuffle(order.begin(), order.end(), rng);
          for (size_t r = 0; r < count; ++r) {
            const auto src = row(order[r]);
            own[r].assign(src.begin(), src.end());
            ptrs[r] = own[r].data();
          }
          l2sq_rows(q.data(), n, ptrs.data(), count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(l2sq_scalar(q, own[r]))) << used << " " << r;
          }
          dot_rows(q.data(), n, ptrs.data(), count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(dot_scalar(q, own[r]))) << used << " " << r;
          }
          sumsq_rows(ptrs.data(), n, count, out.data());
          for (size_t r = 0; r < count; ++r) {
            EXPECT_EQ(bits(out[r]), bits(sumsq_scalar(own[r]))) << used << " " << r;
          }
        }
      }
    }
  }
  set_batch_kernel_level_for_testing(3);
}

// Rows in slabs: every level's loop gives each row the single-row
// functions' bits, for lengths with and without a tail and slab counts
// around the prefetch distance; put_slab_row places each row where the
// kernels read it.
TEST(L2sqTest, SlabsEqualSingleRowBitForBitAtEveryLevel) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  for (int level = 0; level <= 3; ++level) {
    const int used = set_batch_kernel_level_for_testing(level);
    for (size_t n : {0, 1, 3, 4, 7, 16, 30, 129}) {
      for (size_t nslabs : {1, 2, 5}) {
        const size_t count = 16 * nslabs;
        std::vector<float> q(n), slabs(count * (n / 4 * 4)), tails(count * (n % 4));
        std::vector<std::vector<float>> rows(count, std::vector<float>(n));
        for (auto& x : q) x = val(rng);
        for (size_t t = 0; t < count; ++t) {
          for (auto& x : rows[t]) x = val(rng);
          put_slab_row(rows[t].data(), n, t, slabs.data(), tails.data());
        }
        std::vector<float> out(count);
        l2sq_slabs(q.data(), n, slabs.data(), nslabs, tails.data(), out.data());
        for (size_t t = 0; t < count; ++t) {
          EXPECT_EQ(bits(out[t]), bits(l2sq_scalar(q, rows[t])))
              << used << " " << n << " " << nslabs << " " << t;
        }
        dot_slabs(q.data(), n, slabs.data(), nslabs, tails.data(), out.data());
        for (size_t t = 0; t < count; ++t) {
          EXPECT_EQ(bits(out[t]), bits(dot_scalar(q, rows[t])))
              << used << " " << n << " " << nslabs << " " << t;
        }
      }
    }
  }
  set_batch_kernel_level_for_testing(3);
}

TEST(IntersectTest, Table) {
  struct Case {
    std::vector<uint32_t> a, b, out;
  };
  const Case cases[] = {
      {{1, 3, 5, 7}, {2, 3, 4, 7, 9}, {3, 7}},
      {{1, 3, 5, 7}, {}, {}},
      {{}, {1}, {}},
      {{1, 1, 2}, {1, 1, 1}, {1, 1}},
      {{0, 100, 200, 300}, {50, 300, 400}, {300}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intersect_sorted_u32(c.a, c.b), c.out);
    EXPECT_EQ(intersect_sorted_u32(c.b, c.a), c.out);
  }
}

}  // namespace
}  // namespace tarn_core::engine::simd
