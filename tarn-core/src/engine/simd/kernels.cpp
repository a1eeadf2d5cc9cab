#include "engine/simd/kernels.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARN_SIMD_SSE 1
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define TARN_SIMD_NEON 1
#endif

namespace tarn_core::engine::simd {

namespace {

// (s0 + s1) + (s2 + s3), then the tail in increasing order.
inline float finish(const float s[4], const float* a, const float* b, size_t from, size_t n) {
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (size_t k = from; k < n; ++k) {
    const float d = a[k] - b[k];
    total += d * d;
  }
  return total;
}

#if defined(TARN_SIMD_SSE)
using Lanes = __m128;
inline Lanes lanes_zero() {
  return _mm_setzero_ps();
}
inline Lanes lanes_step(Lanes acc, const float* a, const float* b) {
  const Lanes d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
  return _mm_add_ps(acc, _mm_mul_ps(d, d));
}
inline void lanes_store(float* s, Lanes v) {
  _mm_storeu_ps(s, v);
}
#elif defined(TARN_SIMD_NEON)
using Lanes = float32x4_t;
inline Lanes lanes_zero() {
  return vdupq_n_f32(0.0f);
}
inline Lanes lanes_step(Lanes acc, const float* a, const float* b) {
  const Lanes d = vsubq_f32(vld1q_f32(a), vld1q_f32(b));
  return vaddq_f32(acc, vmulq_f32(d, d));  // separate multiply and add: no fusion
}
inline void lanes_store(float* s, Lanes v) {
  vst1q_f32(s, v);
}
#endif

}  // namespace

float l2sq_scalar(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const float d = a[i + j] - b[i + j];
      s[j] += d * d;
    }
  }
  return finish(s, a.data(), b.data(), i, n);
}

#if defined(TARN_SIMD_SSE) || defined(TARN_SIMD_NEON)

float l2sq_neon(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  Lanes acc = lanes_zero();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) acc = lanes_step(acc, a.data() + i, b.data() + i);
  float s[4];
  lanes_store(s, acc);
  return finish(s, a.data(), b.data(), i, n);
}

void l2sq_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
                float* out) {
  const float* q = query.data();
  const size_t blocks = dim / 4 * 4;
  size_t r = 0;
  // Four rows at a time: four independent accumulator chains hide the add
  // latency while each row keeps its own fixed summation order.
  for (; r + 4 <= count; r += 4) {
    const float* r0 = rows + (r + 0) * dim;
    const float* r1 = rows + (r + 1) * dim;
    const float* r2 = rows + (r + 2) * dim;
    const float* r3 = rows + (r + 3) * dim;
    Lanes a0 = lanes_zero(), a1 = lanes_zero(), a2 = lanes_zero(), a3 = lanes_zero();
    for (size_t i = 0; i < blocks; i += 4) {
      a0 = lanes_step(a0, q + i, r0 + i);
      a1 = lanes_step(a1, q + i, r1 + i);
      a2 = lanes_step(a2, q + i, r2 + i);
      a3 = lanes_step(a3, q + i, r3 + i);
    }
    float s[4];
    lanes_store(s, a0);
    out[r + 0] = finish(s, q, r0, blocks, dim);
    lanes_store(s, a1);
    out[r + 1] = finish(s, q, r1, blocks, dim);
    lanes_store(s, a2);
    out[r + 2] = finish(s, q, r2, blocks, dim);
    lanes_store(s, a3);
    out[r + 3] = finish(s, q, r3, blocks, dim);
  }
  for (; r < count; ++r) out[r] = l2sq_neon(query.first(dim), {rows + r * dim, dim});
}

#else

float l2sq_neon(std::span<const float> a, std::span<const float> b) {
  return l2sq_scalar(a, b);
}

void l2sq_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
                float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = l2sq_scalar(query.first(dim), {rows + r * dim, dim});
}

#endif

std::vector<uint32_t> intersect_sorted_u32(std::span<const uint32_t> a,
                                           std::span<const uint32_t> b) {
  std::vector<uint32_t> out;
  out.reserve(std::min(a.size(), b.size()));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (b[j] < a[i]) {
      j = static_cast<size_t>(std::lower_bound(b.begin() + j, b.end(), a[i]) - b.begin());
    } else {
      i = static_cast<size_t>(std::lower_bound(a.begin() + i, a.end(), b[j]) - a.begin());
    }
  }
  return out;
}

}  // namespace tarn_core::engine::simd
