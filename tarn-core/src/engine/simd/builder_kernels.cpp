#include "engine/simd/builder_kernels.h"

#include <algorithm>

#include "engine/simd/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TARN_BK_X86_WIDE 1
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARN_BK_SSE 1
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define TARN_BK_NEON 1
#endif

namespace tarn_core::engine::simd {

namespace {

// (s0 + s1) + (s2 + s3), then the tail products in increasing order.
inline float finish_dot(const float s[4], const float* a, const float* b, size_t from, size_t n) {
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (size_t k = from; k < n; ++k) total += a[k] * b[k];
  return total;
}

inline float finish_l2(const float s[4], const float* a, const float* b, size_t from, size_t n) {
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (size_t k = from; k < n; ++k) {
    const float d = a[k] - b[k];
    total += d * d;
  }
  return total;
}

#if defined(TARN_BK_SSE)
using Lanes = __m128;
inline Lanes lanes_zero() {
  return _mm_setzero_ps();
}
inline Lanes l2_step(Lanes acc, const float* a, const float* b) {
  const Lanes d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
  return _mm_add_ps(acc, _mm_mul_ps(d, d));
}
inline Lanes dot_step(Lanes acc, const float* a, const float* b) {
  return _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)));
}
inline void lanes_store(float* s, Lanes v) {
  _mm_storeu_ps(s, v);
}
#elif defined(TARN_BK_NEON)
using Lanes = float32x4_t;
inline Lanes lanes_zero() {
  return vdupq_n_f32(0.0f);
}
inline Lanes l2_step(Lanes acc, const float* a, const float* b) {
  const Lanes d = vsubq_f32(vld1q_f32(a), vld1q_f32(b));
  return vaddq_f32(acc, vmulq_f32(d, d));  // separate multiply and add: no fusion
}
inline Lanes dot_step(Lanes acc, const float* a, const float* b) {
  return vaddq_f32(acc, vmulq_f32(vld1q_f32(a), vld1q_f32(b)));
}
inline void lanes_store(float* s, Lanes v) {
  vst1q_f32(s, v);
}
#endif

}  // namespace

float dot_lanes_scalar(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) s[j] += a[i + j] * b[i + j];
  }
  return finish_dot(s, a.data(), b.data(), i, n);
}

#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)

float dot_lanes(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  Lanes acc = lanes_zero();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) acc = dot_step(acc, a.data() + i, b.data() + i);
  float s[4];
  lanes_store(s, acc);
  return finish_dot(s, a.data(), b.data(), i, n);
}

// Four rows side by side: four independent accumulator chains.
template <Lanes (*Step)(Lanes, const float*, const float*),
          float (*Finish)(const float*, const float*, const float*, size_t, size_t)>
inline void rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  const size_t blocks = n / 4 * 4;
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  Lanes a0 = lanes_zero(), a1 = lanes_zero(), a2 = lanes_zero(), a3 = lanes_zero();
  for (size_t i = 0; i < blocks; i += 4) {
    a0 = Step(a0, q + i, r0 + i);
    a1 = Step(a1, q + i, r1 + i);
    a2 = Step(a2, q + i, r2 + i);
    a3 = Step(a3, q + i, r3 + i);
  }
  float s[4];
  lanes_store(s, a0);
  out[0] = Finish(s, q, r0, blocks, n);
  lanes_store(s, a1);
  out[1] = Finish(s, q, r1, blocks, n);
  lanes_store(s, a2);
  out[2] = Finish(s, q, r2, blocks, n);
  lanes_store(s, a3);
  out[3] = Finish(s, q, r3, blocks, n);
}

void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  rows4<l2_step, finish_l2>(q, rows, n, out);
}

void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  rows4<dot_step, finish_dot>(q, rows, n, out);
}

void dot_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
               float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* four[4] = {rows + r * dim, rows + (r + 1) * dim, rows + (r + 2) * dim,
                            rows + (r + 3) * dim};
    dot_rows4(query.data(), four, dim, out + r);
  }
  for (; r < count; ++r) out[r] = dot_lanes(query.first(dim), {rows + r * dim, dim});
}

bool l2sq_below(const float* a, const float* b, size_t n, float threshold) {
  const size_t blocks = n / 4 * 4;
  Lanes acc = lanes_zero();
  float s[4];
  size_t i = 0;
  // Check the combined partial sum every 16 elements.
  while (i < blocks) {
    const size_t stop = std::min(blocks, i + 16);
    for (; i < stop; i += 4) acc = l2_step(acc, a + i, b + i);
    lanes_store(s, acc);
    if ((s[0] + s[1]) + (s[2] + s[3]) >= threshold) return false;
  }
  lanes_store(s, acc);
  return finish_l2(s, a, b, blocks, n) < threshold;
}

#else

float dot_lanes(std::span<const float> a, std::span<const float> b) {
  return dot_lanes_scalar(a, b);
}

void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = l2sq_scalar({q, n}, {rows[r], n});
}

void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_lanes_scalar({q, n}, {rows[r], n});
}

void dot_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
               float* out) {
  for (size_t r = 0; r < count; ++r)
    out[r] = dot_lanes_scalar(query.first(dim), {rows + r * dim, dim});
}

bool l2sq_below(const float* a, const float* b, size_t n, float threshold) {
  return l2sq_scalar({a, n}, {b, n}) < threshold;
}

#endif

namespace {

// Lane sums of four interleaved rows, four floats per row, in the same
// per-lane order as l2sq_neon: lanes[4r + j] is row r's lane j.
using InterleavedFn = void (*)(const float*, const float*, size_t, float*);

template <bool L2>
void interleaved_scalar(const float* q, const float* group, size_t blocks, float* lanes) {
  for (size_t t = 0; t < 16; ++t) lanes[t] = 0.0f;
  for (size_t k = 0; k < blocks; ++k) {
    const float* g = group + 16 * k;
    for (size_t r = 0; r < 4; ++r) {
      for (size_t j = 0; j < 4; ++j) {
        if constexpr (L2) {
          const float d = q[4 * k + j] - g[4 * r + j];
          lanes[4 * r + j] += d * d;
        } else {
          lanes[4 * r + j] += q[4 * k + j] * g[4 * r + j];
        }
      }
    }
  }
}

#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
template <bool L2>
void interleaved_lanes(const float* q, const float* group, size_t blocks, float* lanes) {
  Lanes a0 = lanes_zero(), a1 = lanes_zero(), a2 = lanes_zero(), a3 = lanes_zero();
  for (size_t k = 0; k < blocks; ++k) {
    const float* g = group + 16 * k;
    const float* qk = q + 4 * k;
    if constexpr (L2) {
      a0 = l2_step(a0, qk, g);
      a1 = l2_step(a1, qk, g + 4);
      a2 = l2_step(a2, qk, g + 8);
      a3 = l2_step(a3, qk, g + 12);
    } else {
      a0 = dot_step(a0, qk, g);
      a1 = dot_step(a1, qk, g + 4);
      a2 = dot_step(a2, qk, g + 8);
      a3 = dot_step(a3, qk, g + 12);
    }
  }
  lanes_store(lanes, a0);
  lanes_store(lanes + 4, a1);
  lanes_store(lanes + 8, a2);
  lanes_store(lanes + 12, a3);
}
#endif

#if defined(TARN_BK_X86_WIDE)
template <bool L2>
__attribute__((target("avx2"))) void interleaved_avx2(const float* q, const float* group,
                                                      size_t blocks, float* lanes) {
  __m256 a01 = _mm256_setzero_ps(), a23 = _mm256_setzero_ps();
  for (size_t k = 0; k < blocks; ++k) {
    const float* g = group + 16 * k;
    const __m256 qk = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * k));
    const __m256 g01 = _mm256_loadu_ps(g);
    const __m256 g23 = _mm256_loadu_ps(g + 8);
    if constexpr (L2) {
      const __m256 d01 = _mm256_sub_ps(qk, g01);
      const __m256 d23 = _mm256_sub_ps(qk, g23);
      a01 = _mm256_add_ps(a01, _mm256_mul_ps(d01, d01));
      a23 = _mm256_add_ps(a23, _mm256_mul_ps(d23, d23));
    } else {
      a01 = _mm256_add_ps(a01, _mm256_mul_ps(qk, g01));
      a23 = _mm256_add_ps(a23, _mm256_mul_ps(qk, g23));
    }
  }
  _mm256_storeu_ps(lanes, a01);
  _mm256_storeu_ps(lanes + 8, a23);
}

template <bool L2>
__attribute__((target("avx512f"))) void interleaved_avx512(const float* q, const float* group,
                                                           size_t blocks, float* lanes) {
  __m512 acc = _mm512_setzero_ps();
  for (size_t k = 0; k < blocks; ++k) {
    // Zero-masked form of the broadcast: same result, and g++ 12 does not
    // warn about the unmasked form's undefined source.
    const __m512 qk = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(q + 4 * k));
    const __m512 g = _mm512_loadu_ps(group + 16 * k);
    if constexpr (L2) {
      const __m512 d = _mm512_sub_ps(qk, g);
      acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
    } else {
      acc = _mm512_add_ps(acc, _mm512_mul_ps(qk, g));
    }
  }
  _mm512_storeu_ps(lanes, acc);
}
#endif

template <bool L2>
InterleavedFn pick_interleaved() {
#if defined(TARN_BK_X86_WIDE)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return interleaved_avx512<L2>;
  if (__builtin_cpu_supports("avx2")) return interleaved_avx2<L2>;
#endif
#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
  return interleaved_lanes<L2>;
#else
  return interleaved_scalar<L2>;
#endif
}

template <bool L2>
void interleaved4(const float* q, const float* group, size_t dim, const float* const tails[4],
                  float out[4]) {
  static const InterleavedFn lanes_of = pick_interleaved<L2>();
  const size_t blocks = dim / 4;
  float lanes[16];
  lanes_of(q, group, blocks, lanes);
  const float* qt = q + blocks * 4;
  const size_t rest = dim - blocks * 4;
  for (size_t r = 0; r < 4; ++r) {
    if constexpr (L2) {
      out[r] = finish_l2(lanes + 4 * r, qt, tails[r], 0, rest);
    } else {
      out[r] = finish_dot(lanes + 4 * r, qt, tails[r], 0, rest);
    }
  }
}

}  // namespace

void l2sq_interleaved4(const float* q, const float* group, size_t dim, const float* const tails[4],
                       float out[4]) {
  interleaved4<true>(q, group, dim, tails, out);
}

void dot_interleaved4(const float* q, const float* group, size_t dim, const float* const tails[4],
                      float out[4]) {
  interleaved4<false>(q, group, dim, tails, out);
}

std::vector<InterleavedKernel> interleaved_kernels() {
  std::vector<InterleavedKernel> out = {
      {"scalar", interleaved_scalar<true>, interleaved_scalar<false>}};
#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
  out.push_back({"four lanes", interleaved_lanes<true>, interleaved_lanes<false>});
#endif
#if defined(TARN_BK_X86_WIDE)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    out.push_back({"avx2", interleaved_avx2<true>, interleaved_avx2<false>});
  }
  if (__builtin_cpu_supports("avx512f")) {
    out.push_back({"avx512", interleaved_avx512<true>, interleaved_avx512<false>});
  }
#endif
  return out;
}

}  // namespace tarn_core::engine::simd
