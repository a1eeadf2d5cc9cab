/*
 * Holds the scalar rules for the fp16, int8 and int4 encodings. fp16 works on the float's sign,
 * exponent and mantissa bit fields directly. int8 and int4 share max_magnitude, which picks the
 * scale, and code_of, which rounds and clamps each value. The vector and *_into forms run the
 * one-value rules in a loop. The allocating decoders size their output, then fill it through the
 * *_into form, whose buffer must hold that many floats.
 */
#include "codec/encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarn_core::codec {

namespace {

// Largest magnitude, NaN ignored; 0 for an empty or all-NaN list.
float max_magnitude(std::span<const float> values) {
  // Starts at 0, so an empty list gives 0, and a 0 maximum makes the callers use scale 1.
  float max = 0.0f;
  for (float x : values) {
    const float m = std::fabs(x);
    if (m > max) max = m;  // false for NaN
  }
  return max;
}

// x * inv rounded half away from zero, clamped to [-limit, limit]; the clamp
// happens in float so the cast never sees an out-of-range or NaN value.
inline int code_of(float x, float inv, float limit) {
  const float v = x * inv;
  // A NaN input becomes code 0. An infinite v is not NaN and is clamped to ±limit below.
  if (std::isnan(v)) return 0;
  // Example: for {2, -1}, max is 2, scale is 2/127 and inv is 63.5, so -1 gives -63.5, which
  // rounds away from zero to -64.
  const float r = std::clamp(std::round(v), -limit, limit);
  return static_cast<int>(r);
}

}  // namespace

uint16_t encode_fp16_one(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exp = (bits >> 23) & 0xFFu;
  const uint32_t mant = bits & 0x7FFFFFu;
  // Biased exponent 142 is 2^15, so anything from 2^16 up, including infinity and NaN (exponent
  // 255), becomes the signed infinity pattern.
  if (exp > 142) return static_cast<uint16_t>(sign | 0x7C00u);
  // Below 2^-25 the value rounds to nothing in binary16, so only the sign is kept.
  if (exp < 102) return static_cast<uint16_t>(sign);
  // The subnormal range adds the implicit bit and shifts right, which truncates. Example: exponent
  // 112 (2^-15) shifts 0x800000 by 14 to 0x200, and 0x200 * 2^-24 is 2^-15.
  if (exp <= 112) return static_cast<uint16_t>(sign | ((mant | 0x800000u) >> (126 - exp)));
  // Adding the fields lets a rounding carry out of the mantissa raise the
  // exponent (and reach the infinity pattern from exponent 142).
  return static_cast<uint16_t>(sign | (((exp - 112) << 10) + ((mant + 0x1000u) >> 13)));
}

float decode_fp16_one(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t f = (h >> 10) & 0x1Fu;
  const uint32_t t = h & 0x3FFu;
  // Exponent 31 keeps the mantissa bits, so infinities stay infinite and NaN payloads move into
  // the float's top mantissa bits.
  if (f == 31) return std::bit_cast<float>(sign | 0x7F800000u | (t << 13));
  // A normal number is rebiased by 127 - 15 = 112, and its 10 mantissa bits become the float's top
  // 10 bits.
  if (f >= 1) return std::bit_cast<float>(sign | ((f + 112) << 23) | (t << 13));
  if (t == 0) return std::bit_cast<float>(sign);
  const float mag = static_cast<float>(t) * 0x1p-24f;  // exact: t < 2^10
  return sign ? -mag : mag;
}

std::vector<uint16_t> encode_fp16(std::span<const float> values) {
  std::vector<uint16_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = encode_fp16_one(values[i]);
  return out;
}

void decode_fp16_into(std::span<const uint16_t> patterns, float* out) {
  for (size_t i = 0; i < patterns.size(); ++i) out[i] = decode_fp16_one(patterns[i]);
}

std::vector<float> decode_fp16(std::span<const uint16_t> patterns) {
  std::vector<float> out(patterns.size());
  decode_fp16_into(patterns, out.data());
  return out;
}

Int8Codes quantize_i8(std::span<const float> values) {
  const float max = max_magnitude(values);
  // Example: a maximum magnitude of 254 gives scale 2, so 254 encodes as 127 and -3 as -2 (-1.5
  // rounded away from zero).
  const float scale = max == 0.0f ? 1.0f : max / 127.0f;
  const float inv = 1.0f / scale;
  Int8Codes out{std::vector<int8_t>(values.size()), scale};
  for (size_t i = 0; i < values.size(); ++i) {
    out.codes[i] = static_cast<int8_t>(code_of(values[i], inv, 127.0f));
  }
  return out;
}

void dequantize_i8_into(std::span<const int8_t> codes, float scale, float* out) {
  for (size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<float>(codes[i]) * scale;
}

std::vector<float> dequantize_i8(std::span<const int8_t> codes, float scale) {
  std::vector<float> out(codes.size());
  dequantize_i8_into(codes, scale, out.data());
  return out;
}

Int4Codes quantize_i4(std::span<const float> values) {
  const float max = max_magnitude(values);
  const float scale = max == 0.0f ? 1.0f : max / 7.0f;
  const float inv = 1.0f / scale;
  // The bytes start at zero so that each nibble can be ORed in. Three values take two bytes, and
  // the second byte's high nibble stays 0.
  Int4Codes out{std::vector<uint8_t>((values.size() + 1) / 2, 0), scale};
  for (size_t i = 0; i < values.size(); ++i) {
    // Masking keeps the low four bits of the two's-complement code, so -3 is stored as 0xD.
    const auto nibble = static_cast<uint8_t>(code_of(values[i], inv, 7.0f) & 0x0F);
    out.nibbles[i / 2] |= (i % 2 == 0) ? nibble : static_cast<uint8_t>(nibble << 4);
  }
  return out;
}

std::vector<float> dequantize_i4(std::span<const uint8_t> nibbles, uint64_t dim, float scale) {
  // Example: 3 bytes with dim 5 give 5 values, and with dim 9 they give 6.
  std::vector<float> out(dequantized_i4_size(nibbles.size(), dim));
  dequantize_i4_into(nibbles, dim, scale, out.data());
  return out;
}

void dequantize_i4_into(std::span<const uint8_t> nibbles, uint64_t dim, float scale, float* out) {
  const uint64_t n = dequantized_i4_size(nibbles.size(), dim);
  for (uint64_t i = 0; i < n; ++i) {
    // Example: the byte 0xD2 gives the low code 2 (0x20 as int8 is 32, shifted right by 4) and the
    // high code -3 (0xD2 as int8 is -46, arithmetic shift right by 4).
    const uint8_t byte = nibbles[i / 2];
    // Sign-extend the 4-bit two's-complement code.
    const int code =
        (i % 2 == 0) ? static_cast<int8_t>(byte << 4) >> 4 : static_cast<int8_t>(byte) >> 4;
    out[i] = static_cast<float>(code) * scale;
  }
}

}  // namespace tarn_core::codec
