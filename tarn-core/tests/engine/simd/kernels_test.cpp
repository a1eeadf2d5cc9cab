#include "engine/simd/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace tarn_core::engine::simd {
namespace {

TEST(L2sqTest, SmallCases) {
  EXPECT_EQ(l2sq_neon({}, {}), 0.0f);
  const std::vector<float> a = {1, 2, 3}, b = {1, 2, 5};
  EXPECT_EQ(l2sq_neon(a, b), 4.0f);
  // Unequal lengths use the shorter one.
  const std::vector<float> longer = {1, 2, 3, 100};
  EXPECT_EQ(l2sq_neon(a, longer), 0.0f);
  EXPECT_EQ(l2sq_neon(longer, a), 0.0f);
}

TEST(L2sqTest, SummationOrderIsLanesThenTail) {
  // Lane sums 1e8 and 1 would lose the 1 if added in another order.
  const std::vector<float> a = {1e4f, 1, 0, 0, 1, 1};
  const std::vector<float> z(6, 0.0f);
  float s[4] = {1e8f, 1.0f, 0.0f, 0.0f};
  float expect = (s[0] + s[1]) + (s[2] + s[3]);
  expect += 1.0f;
  expect += 1.0f;
  EXPECT_EQ(std::bit_cast<uint32_t>(l2sq_neon(a, z)), std::bit_cast<uint32_t>(expect));
}

TEST(L2sqTest, SimdEqualsScalarBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-1000.0f, 1000.0f);
  std::uniform_int_distribution<size_t> len(0, 300);
  for (int round = 0; round < 2000; ++round) {
    std::vector<float> a(len(rng)), b(len(rng));
    for (auto& x : a) x = val(rng);
    for (auto& x : b) x = val(rng) * 1e-3f;
    EXPECT_EQ(std::bit_cast<uint32_t>(l2sq_neon(a, b)), std::bit_cast<uint32_t>(l2sq_scalar(a, b)))
        << a.size() << " " << b.size();
  }
}

TEST(L2sqTest, BatchEqualsSingleRowBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> val(-1.0f, 1.0f);
  for (size_t dim : {0, 1, 3, 4, 7, 16, 129}) {
    for (size_t count : {0, 1, 4, 5, 11}) {
      std::vector<float> q(dim), rows(dim * count), out(count);
      for (auto& x : q) x = val(rng);
      for (auto& x : rows) x = val(rng);
      l2sq_batch(q, rows.data(), dim, count, out.data());
      for (size_t r = 0; r < count; ++r) {
        const float single = l2sq_scalar(q, std::span<const float>(rows).subspan(r * dim, dim));
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(single))
            << dim << " " << count << " " << r;
      }
    }
  }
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
