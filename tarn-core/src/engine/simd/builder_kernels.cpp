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

#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)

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

void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = l2sq_scalar({q, n}, {rows[r], n});
}

void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_scalar({q, n}, {rows[r], n});
}

bool l2sq_below(const float* a, const float* b, size_t n, float threshold) {
  return l2sq_scalar({a, n}, {b, n}) < threshold;
}

#endif

namespace {

// Lane sums of rows interleaved four at a time, in the same per-lane order
// as l2sq_f32: for `ngroups` consecutive groups of `blocks` blocks each,
// lanes[16 g + 4 r + j] is lane j of row r of group g.
using InterleavedFn = void (*)(const float*, const float*, size_t, size_t, float*);

template <bool L2>
void interleaved_scalar(const float* q, const float* groups, size_t blocks, size_t ngroups,
                        float* lanes) {
  for (size_t g = 0; g < ngroups; ++g) {
    const float* group = groups + g * blocks * 16;
    float* out = lanes + 16 * g;
    for (size_t t = 0; t < 16; ++t) out[t] = 0.0f;
    for (size_t k = 0; k < blocks; ++k) {
      const float* b = group + 16 * k;
      for (size_t r = 0; r < 4; ++r) {
        for (size_t j = 0; j < 4; ++j) {
          if constexpr (L2) {
            const float d = q[4 * k + j] - b[4 * r + j];
            out[4 * r + j] += d * d;
          } else {
            out[4 * r + j] += q[4 * k + j] * b[4 * r + j];
          }
        }
      }
    }
  }
}

#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
// One group at a time: its four rows are four independent chains already.
template <bool L2>
void interleaved_lanes(const float* q, const float* groups, size_t blocks, size_t ngroups,
                       float* lanes) {
  for (size_t gi = 0; gi < ngroups; ++gi) {
    const float* group = groups + gi * blocks * 16;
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
    float* out = lanes + 16 * gi;
    lanes_store(out, a0);
    lanes_store(out + 4, a1);
    lanes_store(out + 8, a2);
    lanes_store(out + 12, a3);
  }
}
#endif

#if defined(TARN_BK_X86_WIDE)
// NG groups side by side: 2 NG (AVX2) or NG (AVX-512) independent chains
// hide the latency of each lane's sequential adds.
template <bool L2, size_t NG>
__attribute__((target("avx2"))) inline void avx2_groups(const float* q, const float* groups,
                                                        size_t blocks, float* lanes) {
  __m256 acc[2 * NG];
  for (size_t t = 0; t < 2 * NG; ++t) acc[t] = _mm256_setzero_ps();
  const size_t stride = blocks * 16;
  for (size_t k = 0; k < blocks; ++k) {
    const __m256 qk = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * k));
    for (size_t g = 0; g < NG; ++g) {
      for (size_t h = 0; h < 2; ++h) {
        const __m256 v = _mm256_loadu_ps(groups + g * stride + 16 * k + 8 * h);
        if constexpr (L2) {
          const __m256 d = _mm256_sub_ps(qk, v);
          acc[2 * g + h] = _mm256_add_ps(acc[2 * g + h], _mm256_mul_ps(d, d));
        } else {
          acc[2 * g + h] = _mm256_add_ps(acc[2 * g + h], _mm256_mul_ps(qk, v));
        }
      }
    }
  }
  for (size_t t = 0; t < 2 * NG; ++t) _mm256_storeu_ps(lanes + 8 * t, acc[t]);
}

template <bool L2>
__attribute__((target("avx2"))) void interleaved_avx2(const float* q, const float* groups,
                                                      size_t blocks, size_t ngroups, float* lanes) {
  size_t g = 0;
  for (; g + 4 <= ngroups; g += 4)
    avx2_groups<L2, 4>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
  for (; g < ngroups; ++g) avx2_groups<L2, 1>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
}

template <bool L2, size_t NG>
__attribute__((target("avx512f"))) inline void avx512_groups(const float* q, const float* groups,
                                                             size_t blocks, float* lanes) {
  __m512 acc[NG];
  for (size_t t = 0; t < NG; ++t) acc[t] = _mm512_setzero_ps();
  const size_t stride = blocks * 16;
  for (size_t k = 0; k < blocks; ++k) {
    // Zero-masked form of the broadcast: same result, and g++ 12 does not
    // warn about the unmasked form's undefined source.
    const __m512 qk = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(q + 4 * k));
    for (size_t g = 0; g < NG; ++g) {
      const __m512 v = _mm512_loadu_ps(groups + g * stride + 16 * k);
      if constexpr (L2) {
        const __m512 d = _mm512_sub_ps(qk, v);
        acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(d, d));
      } else {
        acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(qk, v));
      }
    }
  }
  for (size_t t = 0; t < NG; ++t) _mm512_storeu_ps(lanes + 16 * t, acc[t]);
}

template <bool L2>
__attribute__((target("avx512f"))) void interleaved_avx512(const float* q, const float* groups,
                                                           size_t blocks, size_t ngroups,
                                                           float* lanes) {
  size_t g = 0;
  for (; g + 4 <= ngroups; g += 4) {
    avx512_groups<L2, 4>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
  }
  for (; g < ngroups; ++g)
    avx512_groups<L2, 1>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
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
void interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                 const float* tails, float* out) {
  static const InterleavedFn lanes_of = pick_interleaved<L2>();
  constexpr size_t STEP = 16;  // groups per call: 1 KiB of lane sums on the stack
  const size_t blocks = dim / 4;
  const size_t rest = dim - blocks * 4;
  const float* qt = q + blocks * 4;
  float lanes[16 * STEP];
  for (size_t g0 = 0; g0 < ngroups; g0 += STEP) {
    const size_t n = std::min(STEP, ngroups - g0);
    lanes_of(q, groups + g0 * blocks * 16, blocks, n, lanes);
    for (size_t t = 0; t < 4 * n; ++t) {
      const float* tail = tails + (4 * g0 + t) * rest;
      if constexpr (L2) {
        out[4 * g0 + t] = finish_l2(lanes + 4 * t, qt, tail, 0, rest);
      } else {
        out[4 * g0 + t] = finish_dot(lanes + 4 * t, qt, tail, 0, rest);
      }
    }
  }
}

}  // namespace

void l2sq_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                      const float* tails, float* out) {
  interleaved<true>(q, groups, ngroups, dim, tails, out);
}

void dot_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                     const float* tails, float* out) {
  interleaved<false>(q, groups, ngroups, dim, tails, out);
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
