/*
 * Checks the fp16, int8 and int4 codecs against tables of expected values and, for fp16, against
 * every 16-bit pattern. The int8 and int4 cases pin how the shared scale is chosen, how codes
 * round and clamp, and what NaN, infinite, zero and empty inputs give.
 */
#include "codec/encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace tarn_core::codec {
namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

TEST(Fp16Test, EncodeTable) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // Large magnitudes saturate: 65519 encodes as the largest finite half, while 65520 and -70000
  // become infinities, and NaN of either sign becomes the infinity of its sign.
  const Case cases[] = {
      {1.0f, 0x3C00},     {0.1f, 0x2E66},      {1.9999f, 0x4000},  {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00}, {-70000.0f, 0xFC00}, {NaN, 0x7C00},      {-NaN, 0xFC00},
      {Inf, 0x7C00},      {-Inf, 0xFC00},      {6e-8f, 0x0001},    {3e-8f, 0x0000},
      {-0.0f, 0x8000},    {0.0f, 0x0000},      {65504.0f, 0x7BFF}, {-2.0f, 0xC000},
      {0x1p-14f, 0x0400},  // smallest normal
      {0x1p-15f, 0x0200},  // subnormal, exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_fp16_one(c.value), c.bits) << c.value;
  }
}

TEST(Fp16Test, DecodeTable) {
  EXPECT_EQ(decode_fp16_one(0x0001), 0x1p-24f);
  EXPECT_EQ(decode_fp16_one(0x7BFF), 65504.0f);
  EXPECT_EQ(decode_fp16_one(0xFC00), -Inf);
  EXPECT_TRUE(std::isnan(decode_fp16_one(0x7E00)));
  EXPECT_EQ(decode_fp16_one(0x2E66), 0.0999755859375f);
  // EXPECT_EQ on floats treats -0 and +0 as equal, so the sign bit is checked through bit_cast.
  EXPECT_EQ(std::bit_cast<uint32_t>(decode_fp16_one(0x8000)), 0x80000000u);
  EXPECT_EQ(decode_fp16_one(0x83FF), -1023.0f * 0x1p-24f);
}

TEST(Fp16Test, EveryFinitePatternRoundTrips) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = decode_fp16_one(static_cast<uint16_t>(h));
    // NaN patterns are skipped because NaN encodes as an infinity; every other pattern, -0 and
    // both infinities included, must come back bit for bit.
    if (std::isnan(f)) continue;
    EXPECT_EQ(encode_fp16_one(f), h) << std::hex << h;
  }
}

TEST(Int8Test, EncodeTable) {
  auto a = quantize_i8(std::vector<float>{1.0f, -2.0f, 0.5f});
  // The scale is the largest magnitude over 127, here 2/127: 1.0 becomes 63.5 and rounds to 64,
  // and 0.5 becomes 31.75 and rounds to 32.
  EXPECT_EQ(a.scale, 2.0f / 127.0f);
  EXPECT_EQ(a.codes, (std::vector<int8_t>{64, -127, 32}));

  auto zero = quantize_i8(std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(zero.scale, 1.0f);
  EXPECT_EQ(zero.codes, (std::vector<int8_t>{0, 0}));

  auto empty = quantize_i8({});
  EXPECT_EQ(empty.scale, 1.0f);
  EXPECT_TRUE(empty.codes.empty());

  auto nan = quantize_i8(std::vector<float>{NaN, 127.0f, -NaN});
  EXPECT_EQ(nan.scale, 1.0f);
  EXPECT_EQ(nan.codes, (std::vector<int8_t>{0, 127, 0}));

  // An infinite element makes the scale infinite: every code is 0, no UB.
  auto inf = quantize_i8(std::vector<float>{Inf, 1.0f});
  EXPECT_EQ(inf.codes, (std::vector<int8_t>{0, 0}));

  // A subnormal maximum gives an infinite inverse; codes still clamp.
  auto tiny = quantize_i8(std::vector<float>{1e-45f, 0.0f, -1e-45f});
  EXPECT_EQ(tiny.codes, (std::vector<int8_t>{127, 0, -127}));

  EXPECT_EQ(dequantize_i8(std::vector<int8_t>{-127, 0, 127}, 0.5f),
            (std::vector<float>{-63.5f, 0.0f, 63.5f}));
}

TEST(Int4Test, EncodeDecodeTable) {
  auto q = quantize_i4(std::vector<float>{7.0f, -7.0f, 3.5f, 0.2f, 1.0f});
  EXPECT_EQ(q.scale, 1.0f);
  // Scale 7/7 = 1, so 3.5 rounds to 4 and 0.2 to 0. Two codes go in each byte, the first in the
  // low nibble, with negatives in two's complement: 7 and -7 give 0x97, and the odd fifth code
  // leaves the last high nibble 0.
  EXPECT_EQ(q.nibbles, (std::vector<uint8_t>{0x97, 0x04, 0x01}));
  EXPECT_EQ(dequantize_i4(q.nibbles, 5, q.scale),
            (std::vector<float>{7.0f, -7.0f, 4.0f, 0.0f, 1.0f}));

  const std::vector<uint8_t> f8 = {0xF8};
  // Read low nibble first, 8 and 15 are -8 and -1, times 0.5. A count beyond the two codes the
  // byte holds is cut to what it holds.
  EXPECT_EQ(dequantize_i4(f8, 2, 0.5f), (std::vector<float>{-4.0f, -0.5f}));
  EXPECT_EQ(dequantize_i4(f8, 1, 0.5f), (std::vector<float>{-4.0f}));
  EXPECT_TRUE(dequantize_i4(f8, 0, 0.5f).empty());
  EXPECT_EQ(dequantize_i4(f8, 4, 0.5f).size(), 2u);
  EXPECT_EQ(dequantize_i4({}, 3, 1.0f).size(), 0u);

  auto nan = quantize_i4(std::vector<float>{NaN, -14.0f});
  EXPECT_EQ(nan.scale, 2.0f);
  EXPECT_EQ(nan.nibbles, (std::vector<uint8_t>{0x90}));
}

}  // namespace
}  // namespace tarn_core::codec
