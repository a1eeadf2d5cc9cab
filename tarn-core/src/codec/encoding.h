#pragma once
// Compact encodings of dense 32-bit vectors and their decoders:
//   fp16  - IEEE 754 binary16 bit patterns;
//   int8  - codes in -127..127 with one scale (element = code * scale);
//   int4  - two's-complement nibbles, two per byte, element 2k in the low
//           nibble of byte k, with one scale (the encoder writes -7..7).
// Every rule is exact (rounding and special values are part of the stored
// data), so the vectorised paths must give the scalar rules' results.
// Thread safety: pure functions.

#include <cstdint>
#include <span>
#include <vector>

namespace tarn_core::codec {

// One float to its binary16 pattern. Magnitudes from 65520 on, infinities
// and NaN become an infinity of the same sign; the subnormal range truncates.
uint16_t encode_fp16_one(float x);
// One binary16 pattern to the float it denotes, exactly.
float decode_fp16_one(uint16_t h);

std::vector<uint16_t> encode_fp16(std::span<const float> values);
std::vector<float> decode_fp16(std::span<const uint16_t> patterns);
// The same into out[0 .. patterns.size()).
void decode_fp16_into(std::span<const uint16_t> patterns, float* out);

struct Int8Codes {
  std::vector<int8_t> codes;
  float scale;
};
// scale = max|x| / 127 (NaN ignored; 1.0 when that is 0); each code is
// x / scale rounded half away from zero and clamped, NaN giving 0.
Int8Codes quantize_i8(std::span<const float> values);
// code * scale per element, in 32-bit arithmetic.
std::vector<float> dequantize_i8(std::span<const int8_t> codes, float scale);
// The same into out[0 .. codes.size()).
void dequantize_i8_into(std::span<const int8_t> codes, float scale, float* out);

struct Int4Codes {
  std::vector<uint8_t> nibbles;
  float scale;
};
// As int8 with 7 in place of 127; ceil(n / 2) bytes, the last high nibble 0
// for an odd count.
Int4Codes quantize_i4(std::span<const float> values);
// min(dim, 2 * bytes) values: low nibble then high nibble of each byte.
std::vector<float> dequantize_i4(std::span<const uint8_t> nibbles, uint64_t dim, float scale);
// The number of values dequantize_i4 gives, and the same into out[0 .. that).
inline uint64_t dequantized_i4_size(size_t bytes, uint64_t dim) {
  return dim < 2 * static_cast<uint64_t>(bytes) ? dim : 2 * static_cast<uint64_t>(bytes);
}
void dequantize_i4_into(std::span<const uint8_t> nibbles, uint64_t dim, float scale, float* out);

}  // namespace tarn_core::codec
