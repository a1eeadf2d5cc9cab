/*
 * Computes squared L2 distances and dot products of a query against stored rows, for building
 * indexes. There are three kinds of kernel: one query against four rows, one query against groups
 * of four rows stored interleaved, and, for k-means, tiles of several queries against such groups
 * plus first-minimum, nearest and farthest picks over transposed data. Each kernel has a scalar
 * form, a four-lane SSE2 or NEON form, and on x86-64 AVX2 and AVX-512F forms that carry their own
 * target attributes and are chosen by run-time CPU checks. interleaved() picks its form once per
 * metric, and best_kmeans_kernel() picks once for all the k-means entry points. The vector forms
 * build per-lane sums in the scalar order of terms, fold them with finish_l2 or finish_dot, and
 * keep the scalar tie rules. kmeans_kernels() and interleaved_kernels() list every form this
 * processor can run.
 */
#include "engine/simd/builder_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>

#include "engine/simd/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Set on any x86-64 build. The AVX2 and AVX-512F code below carries its own target attribute, so
// the build flags need not enable those sets, and it is reached only after a run-time CPU check.
#define TARN_BK_X86_WIDE 1
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
// Only one of SSE2 and NEON is used, SSE2 first; with neither, the scalar forms below serve every
// entry point.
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

// Folds the lanes in the same order as finish_dot, then adds squared differences for the tail.
// With n = 10 and from = 8, the lane sums cover elements 0 to 7 and the loop adds the terms of
// elements 8 and 9.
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
// Lanes holds four float partial sums, and lane j accumulates the terms of elements 4k + j in
// increasing k.
inline Lanes lanes_zero() {
  return _mm_setzero_ps();
}
// Adds the four squared differences of a[0..3] and b[0..3] to acc with a separate subtract,
// multiply and add, so each lane adds its term as the scalar loops do.
inline Lanes l2_step(Lanes acc, const float* a, const float* b) {
  const Lanes d = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
  return _mm_add_ps(acc, _mm_mul_ps(d, d));
}
inline Lanes dot_step(Lanes acc, const float* a, const float* b) {
  return _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)));
}
// An unaligned store, since callers pass plain stack arrays.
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
  // Elements below blocks go through the vector steps and the last n % 4 go through Finish. For n
  // = 10, blocks = 8, which is two steps per row, and elements 8 and 9 go in the tail.
  const size_t blocks = n / 4 * 4;
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  // There is one accumulator per row, so the four chains of dependent adds can overlap.
  Lanes a0 = lanes_zero(), a1 = lanes_zero(), a2 = lanes_zero(), a3 = lanes_zero();
  for (size_t i = 0; i < blocks; i += 4) {
    a0 = Step(a0, q + i, r0 + i);
    a1 = Step(a1, q + i, r1 + i);
    a2 = Step(a2, q + i, r2 + i);
    a3 = Step(a3, q + i, r3 + i);
  }
  // s is reused: each row's lanes are stored, then folded with that row's tail before the next row
  // is stored.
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

// Writes the squared L2 distance from q to each of the four rows into out, in row order; every row
// is read for n floats.
void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  rows4<l2_step, finish_l2>(q, rows, n, out);
}

void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  rows4<dot_step, finish_dot>(q, rows, n, out);
}

// Returns true when the squared L2 distance of a and b is strictly below threshold, and stops
// early once a partial sum reaches it.
bool l2sq_below(const float* a, const float* b, size_t n, float threshold) {
  const size_t blocks = n / 4 * 4;
  Lanes acc = lanes_zero();
  float s[4];
  size_t i = 0;
  // Check the combined partial sum every 16 elements.
  while (i < blocks) {
    // Each pass covers up to four steps, and the last pass is shorter when blocks is not a
    // multiple of 16. For example, blocks = 40 checks after 16, 32 and 40 elements.
    const size_t stop = std::min(blocks, i + 16);
    for (; i < stop; i += 4) acc = l2_step(acc, a + i, b + i);
    lanes_store(s, acc);
    // Every term is a square, so each lane sum, and the combined sum, can only grow. A partial sum
    // at or above threshold therefore already decides the answer as false.
    if ((s[0] + s[1]) + (s[2] + s[3]) >= threshold) return false;
  }
  lanes_store(s, acc);
  // The full sum, tail included, is compared strictly: a sum equal to threshold gives false.
  return finish_l2(s, a, b, blocks, n) < threshold;
}

#else

// Without SSE2 or NEON, the four rows are done one by one through the scalar kernels of kernels.h.
void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = l2sq_scalar({q, n}, {rows[r], n});
}

void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = dot_scalar({q, n}, {rows[r], n});
}

// This form has no early exit; it computes the whole sum first.
bool l2sq_below(const float* a, const float* b, size_t n, float threshold) {
  return l2sq_scalar({a, n}, {b, n}) < threshold;
}

#endif

namespace {

// Lane sums of rows interleaved four at a time, in the same per-lane order
// as l2sq_f32: for `ngroups` consecutive groups of `blocks` blocks each,
// lanes[16 g + 4 r + j] is lane j of row r of group g.
using InterleavedFn = void (*)(const float*, const float*, size_t, size_t, float*);

// The plain-loop form of the layout above. For dim 8 (blocks = 2), row 1 of a group reads its
// elements 0 to 3 at group[4..7] and its elements 4 to 7 at group[20..23].
template <bool L2>
void interleaved_scalar(const float* q, const float* groups, size_t blocks, size_t ngroups,
                        float* lanes) {
  for (size_t g = 0; g < ngroups; ++g) {
    // Each group is blocks * 16 floats: four rows of 4 * blocks floats each, interleaved block by
    // block.
    const float* group = groups + g * blocks * 16;
    float* out = lanes + 16 * g;
    // Lane sums start at zero for every group, so the caller's buffer needs no clearing.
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
  // Accumulator r takes floats 4r to 4r + 3 of each 16-float block, which belong to row r. It is
  // stored at 16 gi + 4r, giving the same layout as interleaved_scalar.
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
  // Unrolled, so that the accumulators stay in registers.
  __m256 acc[2 * NG];
#pragma GCC unroll 8
  for (size_t t = 0; t < 2 * NG; ++t) acc[t] = _mm256_setzero_ps();
  const size_t stride = blocks * 16;
  for (size_t k = 0; k < blocks; ++k) {
    // The query's four floats of block k fill both 128-bit halves, so they line up with the two
    // rows held in each 256-bit register.
    const __m256 qk = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * k));
#pragma GCC unroll 4
    for (size_t g = 0; g < NG; ++g) {
#pragma GCC unroll 2
      for (size_t h = 0; h < 2; ++h) {
        // h = 0 reads rows 0 and 1 of the block, and h = 1 reads rows 2 and 3.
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
#pragma GCC unroll 8
  // acc[2g + h] goes to lanes + 16g + 8h, which is the 16g + 4r + j layout of interleaved_scalar.
  for (size_t t = 0; t < 2 * NG; ++t) _mm256_storeu_ps(lanes + 8 * t, acc[t]);
}

template <bool L2>
__attribute__((target("avx2"))) void interleaved_avx2(const float* q, const float* groups,
                                                      size_t blocks, size_t ngroups, float* lanes) {
  size_t g = 0;
  // Runs four groups per call while at least four remain, then one at a time. For example, ngroups
  // = 10 makes calls for groups 0-3 and 4-7, then single calls for groups 8 and 9.
  for (; g + 4 <= ngroups; g += 4)
    avx2_groups<L2, 4>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
  for (; g < ngroups; ++g) avx2_groups<L2, 1>(q, groups + g * blocks * 16, blocks, lanes + 16 * g);
}

template <bool L2, size_t NG>
__attribute__((target("avx512f"))) inline void avx512_groups(const float* q, const float* groups,
                                                             size_t blocks, float* lanes) {
  // Unrolled, so that the accumulators stay in registers.
  __m512 acc[NG];
#pragma GCC unroll 4
  for (size_t t = 0; t < NG; ++t) acc[t] = _mm512_setzero_ps();
  const size_t stride = blocks * 16;
  for (size_t k = 0; k < blocks; ++k) {
    // Zero-masked form of the broadcast: same result, and g++ 12 does not
    // warn about the unmasked form's undefined source.
    const __m512 qk = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(q + 4 * k));
#pragma GCC unroll 4
    for (size_t g = 0; g < NG; ++g) {
      // One 512-bit register holds all four rows of block k, matched by the query's four floats
      // repeated in each 128-bit quarter.
      const __m512 v = _mm512_loadu_ps(groups + g * stride + 16 * k);
      if constexpr (L2) {
        const __m512 d = _mm512_sub_ps(qk, v);
        acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(d, d));
      } else {
        acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(qk, v));
      }
    }
  }
#pragma GCC unroll 4
  // Register g holds the 16 lane sums of group g and is stored at lanes + 16g.
  for (size_t t = 0; t < NG; ++t) _mm512_storeu_ps(lanes + 16 * t, acc[t]);
}

template <bool L2>
__attribute__((target("avx512f"))) void interleaved_avx512(const float* q, const float* groups,
                                                           size_t blocks, size_t ngroups,
                                                           float* lanes) {
  // Uses the same chunking as interleaved_avx2: four groups per call, then the rest singly.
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
  // Initializes the CPU data that __builtin_cpu_supports reads. AVX-512F is tested before AVX2, so
  // the widest supported form is returned.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return interleaved_avx512<L2>;
  if (__builtin_cpu_supports("avx2")) return interleaved_avx2<L2>;
#endif
#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
  // On x86-64 without AVX2, and on any SSE2 or NEON build, the four-lane form is used.
  return interleaved_lanes<L2>;
#else
  return interleaved_scalar<L2>;
#endif
}

template <bool L2>
void interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                 const float* tails, float* out) {
  // Chosen on the first call for each metric and then kept for the process as a function-local
  // static.
  static const InterleavedFn lanes_of = pick_interleaved<L2>();
  constexpr size_t STEP = 16;  // groups per call: 1 KiB of lane sums on the stack
  // For dim = 10, blocks = 2 go through the lane kernel and rest = 2. Those last two floats of
  // each row are in tails, and the query's are at q + 8.
  const size_t blocks = dim / 4;
  const size_t rest = dim - blocks * 4;
  const float* qt = q + blocks * 4;
  float lanes[16 * STEP];
  // Groups are processed 16 at a time so the sums fit the lanes array. ngroups = 20 takes a chunk
  // of 16, then a chunk of 4.
  for (size_t g0 = 0; g0 < ngroups; g0 += STEP) {
    const size_t n = std::min(STEP, ngroups - g0);
    lanes_of(q, groups + g0 * blocks * 16, blocks, n, lanes);
    for (size_t t = 0; t < 4 * n; ++t) {
      // Row 4 * g0 + t counts rows across chunks. Tails holds rest floats per row, packed one row
      // after another in row order.
      const float* tail = tails + (4 * g0 + t) * rest;
      if constexpr (L2) {
        // Lanes 4t to 4t + 3 are the four partial sums of row t within this chunk.
        out[4 * g0 + t] = finish_l2(lanes + 4 * t, qt, tail, 0, rest);
      } else {
        out[4 * g0 + t] = finish_dot(lanes + 4 * t, qt, tail, 0, rest);
      }
    }
  }
}

}  // namespace

// Writes 4 * ngroups distances, one per row in group order. groups holds the dim / 4 full blocks
// of every row, and tails holds each row's last dim % 4 floats.
void l2sq_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                      const float* tails, float* out) {
  interleaved<true>(q, groups, ngroups, dim, tails, out);
}

void dot_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                     const float* tails, float* out) {
  interleaved<false>(q, groups, ngroups, dim, tails, out);
}

// ---- k-means: tiles of training rows against centroids, nearest picks ----

namespace {

using TileFn = void (*)(const float* const*, size_t, const float*, size_t, size_t, float*, size_t);

// One query row after another through a single-row lane loop: the path of
// processors without a wide tile.
template <InterleavedFn LANES>
void tile_by_rows(const float* const* qs, size_t nq, const float* groups, size_t blocks,
                  size_t ngroups, float* lanes, size_t lane_stride) {
  // Each query's lane sums start lane_stride floats after the previous query's, each in the
  // single-query layout.
  for (size_t q = 0; q < nq; ++q) LANES(qs[q], groups, blocks, ngroups, lanes + q * lane_stride);
}

// Returns the index of the first smallest value: strict < keeps the earlier of equal values, and a
// NaN never replaces the best, so v[0] = NaN gives 0. It returns 0 when n is 0 or 1.
size_t first_min_scalar(const float* v, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    if (v[i] < v[best]) best = i;
  }
  return best;
}

// Returns the index of the centroid closest to x in squared L2, where coordinate j of centroid t
// is at cols[j * stride + t]. Ties go to the lower index, and the result is 0 when no sum is below
// FLT_MAX.
uint32_t nearest_scalar(const float* x, size_t w, const float* cols, size_t stride, size_t count) {
  uint32_t best = 0;
  float best_d = FLT_MAX;
  for (size_t t = 0; t < count; ++t) {
    float sum = 0.0f;
    for (size_t j = 0; j < w; ++j) {
      const float d = cols[j * stride + t] - x[j];
      sum += d * d;
    }
    if (sum < best_d) {
      best_d = sum;
      best = static_cast<uint32_t>(t);
    }
  }
  return best;
}

// The farthest-point step from position `from` on, continuing a pick of
// (pick, pick_d) made over the positions before it.
size_t farthest_from(const float* subs, size_t stride, size_t from, size_t n, size_t w,
                     const float* c, float* nearest, size_t pick, float pick_d) {
  // nearest[i] holds sub-vector i's smallest squared distance to the centroids so far, where
  // coordinate j of sub-vector i is at subs[j * stride + i]. It is lowered in place when c is
  // closer.
  for (size_t i = from; i < n; ++i) {
    float sum = 0.0f;
    for (size_t j = 0; j < w; ++j) {
      const float d = subs[j * stride + i] - c[j];
      sum += d * d;
    }
    if (sum < nearest[i]) nearest[i] = sum;
    if (nearest[i] >= pick_d) {  // a later sub-vector wins ties
      pick_d = nearest[i];
      pick = i;
    }
  }
  return pick;
}

size_t farthest_scalar(const float* subs, size_t stride, size_t n, size_t w, const float* c,
                       float* nearest) {
  // Starting from -infinity, the first non-NaN nearest value is always taken. With n of 0, or with
  // every entry NaN, the result is 0.
  return farthest_from(subs, stride, 0, n, w, c, nearest, 0,
                       -std::numeric_limits<float>::infinity());
}

#if defined(TARN_BK_X86_WIDE)
// A tile loop for a fixed count of query rows (by_count[r - 1] for r rows).
using TileRowsFn = void (*)(const float* const*, const float*, size_t, size_t, float*, size_t);

// The query rows four at a time, the last tile through the loop for its
// own count.
void tile_in_fours(const TileRowsFn by_count[4], const float* const* qs, size_t nq,
                   const float* groups, size_t blocks, size_t ngroups, float* lanes,
                   size_t lane_stride) {
  // Runs the query rows in tiles of up to four, using by_count[m - 1] for a tile of m rows. For
  // example, nq = 7 runs a four-row tile for queries 0-3, then a three-row tile for queries 4-6.
  for (size_t q = 0; q < nq; q += 4) {
    by_count[std::min<size_t>(4, nq - q) - 1](qs + q, groups, blocks, ngroups,
                                              lanes + q * lane_stride, lane_stride);
  }
}

// R query rows against NG groups: R * NG independent chains, each group
// loaded once for all R rows.
template <size_t R, size_t NG>
__attribute__((target("avx512f"))) inline void avx512_tile_groups(const float* const* qs,
                                                                  const float* groups,
                                                                  size_t blocks, float* lanes,
                                                                  size_t lane_stride) {
  // The loops over R and NG are unrolled so that the accumulators stay in
  // registers.
  __m512 acc[R][NG];
  const float* q[R];
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
    q[r] = qs[r];
#pragma GCC unroll 4
    for (size_t g = 0; g < NG; ++g) acc[r][g] = _mm512_setzero_ps();
  }
  const size_t stride = blocks * 16;
  for (size_t k = 0; k < blocks; ++k) {
    __m512 v[NG];
#pragma GCC unroll 4
    // The NG group registers of block k are loaded once and reused by all R queries.
    for (size_t g = 0; g < NG; ++g) v[g] = _mm512_loadu_ps(groups + g * stride + 16 * k);
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      const __m512 qk = _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(q[r] + 4 * k));
#pragma GCC unroll 4
      for (size_t g = 0; g < NG; ++g) {
        const __m512 d = _mm512_sub_ps(qk, v[g]);
        // This tile computes squared L2 only, the metric that l2sq_interleaved_tile uses.
        acc[r][g] = _mm512_add_ps(acc[r][g], _mm512_mul_ps(d, d));
      }
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    // Query r's lane sums start at r * lane_stride, and group g's sums sit at 16g within them.
    for (size_t g = 0; g < NG; ++g) _mm512_storeu_ps(lanes + r * lane_stride + 16 * g, acc[r][g]);
  }
}

template <size_t R>
__attribute__((target("avx512f"))) void avx512_tile_rows(const float* const* qs,
                                                         const float* groups, size_t blocks,
                                                         size_t ngroups, float* lanes,
                                                         size_t lane_stride) {
  // Groups are taken four at a time, then singly, as in interleaved_avx512.
  size_t g = 0;
  for (; g + 4 <= ngroups; g += 4) {
    avx512_tile_groups<R, 4>(qs, groups + g * blocks * 16, blocks, lanes + 16 * g, lane_stride);
  }
  for (; g < ngroups; ++g) {
    avx512_tile_groups<R, 1>(qs, groups + g * blocks * 16, blocks, lanes + 16 * g, lane_stride);
  }
}

void tile_avx512(const float* const* qs, size_t nq, const float* groups, size_t blocks,
                 size_t ngroups, float* lanes, size_t lane_stride) {
  // Entry r - 1 serves a tile of r query rows. Because the row count is a template argument, each
  // form's inner loops have fixed trip counts.
  static constexpr TileRowsFn BY_COUNT[4] = {avx512_tile_rows<1>, avx512_tile_rows<2>,
                                             avx512_tile_rows<3>, avx512_tile_rows<4>};
  tile_in_fours(BY_COUNT, qs, nq, groups, blocks, ngroups, lanes, lane_stride);
}

// R query rows against one group, half a group per register.
template <size_t R>
__attribute__((target("avx2"))) void avx2_tile_rows(const float* const* qs, const float* groups,
                                                    size_t blocks, size_t ngroups, float* lanes,
                                                    size_t lane_stride) {
  const size_t stride = blocks * 16;
  for (size_t g = 0; g < ngroups; ++g) {
    __m256 acc[R][2];
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (size_t k = 0; k < blocks; ++k) {
      // v0 holds rows 0 and 1 of block k and v1 holds rows 2 and 3; both are shared by the R
      // queries.
      const __m256 v0 = _mm256_loadu_ps(groups + g * stride + 16 * k);
      const __m256 v1 = _mm256_loadu_ps(groups + g * stride + 16 * k + 8);
#pragma GCC unroll 4
      for (size_t r = 0; r < R; ++r) {
        const __m256 qk = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(qs[r] + 4 * k));
        const __m256 d0 = _mm256_sub_ps(qk, v0);
        const __m256 d1 = _mm256_sub_ps(qk, v1);
        acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(d0, d0));
        acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(d1, d1));
      }
    }
#pragma GCC unroll 4
    for (size_t r = 0; r < R; ++r) {
      // Uses the layout of avx512_tile_rows: lanes + r * lane_stride + 16g, with rows 2 and 3 in
      // the upper eight floats.
      _mm256_storeu_ps(lanes + r * lane_stride + 16 * g, acc[r][0]);
      _mm256_storeu_ps(lanes + r * lane_stride + 16 * g + 8, acc[r][1]);
    }
  }
}

void tile_avx2(const float* const* qs, size_t nq, const float* groups, size_t blocks,
               size_t ngroups, float* lanes, size_t lane_stride) {
  static constexpr TileRowsFn BY_COUNT[4] = {avx2_tile_rows<1>, avx2_tile_rows<2>,
                                             avx2_tile_rows<3>, avx2_tile_rows<4>};
  tile_in_fours(BY_COUNT, qs, nq, groups, blocks, ngroups, lanes, lane_stride);
}

// The smallest value of 16 lanes and, among the lanes holding it, the
// lowest position (the largest value and the highest position when
// `LARGEST`). REQUIRES: no NaN in `value`.
template <bool LARGEST>
__attribute__((target("avx512f"))) inline void reduce_lanes(__m512 value, __m512i pos, float& best,
                                                            size_t& at) {
  // Folded by shuffles, in the zero-masked forms (g++ 12 warns about the
  // undefined source of the unmasked ones and of its reduce intrinsics).
  __m512 all = value;
  // Sentinels that no real position can beat: INT32_MAX when seeking the smallest and -1 when
  // seeking the largest, since positions are non-negative.
  __m512i found = _mm512_set1_epi32(LARGEST ? -1 : INT32_MAX);
  // Four rounds of max (or min) against shuffled copies, first across the 128-bit quarters and
  // then within them, leave the overall extreme in every lane.
  if constexpr (LARGEST) {
    all = _mm512_maskz_max_ps(0xFFFF, all, _mm512_maskz_shuffle_f32x4(0xFFFF, all, all, 0x4E));
    all = _mm512_maskz_max_ps(0xFFFF, all, _mm512_maskz_shuffle_f32x4(0xFFFF, all, all, 0xB1));
    all = _mm512_maskz_max_ps(0xFFFF, all, _mm512_maskz_permute_ps(0xFFFF, all, 0x4E));
    all = _mm512_maskz_max_ps(0xFFFF, all, _mm512_maskz_permute_ps(0xFFFF, all, 0xB1));
  } else {
    all = _mm512_maskz_min_ps(0xFFFF, all, _mm512_maskz_shuffle_f32x4(0xFFFF, all, all, 0x4E));
    all = _mm512_maskz_min_ps(0xFFFF, all, _mm512_maskz_shuffle_f32x4(0xFFFF, all, all, 0xB1));
    all = _mm512_maskz_min_ps(0xFFFF, all, _mm512_maskz_permute_ps(0xFFFF, all, 0x4E));
    all = _mm512_maskz_min_ps(0xFFFF, all, _mm512_maskz_permute_ps(0xFFFF, all, 0xB1));
  }
  best = _mm512_cvtss_f32(all);
  // Only lanes equal to the extreme keep their position; the rest hold the sentinel. The no-NaN
  // rule ensures at least one lane compares equal, and the later rounds pick the lowest (or
  // highest) position among the ties.
  found = _mm512_mask_mov_epi32(found, _mm512_cmp_ps_mask(value, all, _CMP_EQ_OQ), pos);
  if constexpr (LARGEST) {
    found = _mm512_maskz_max_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_i32x4(0xFFFF, found, found, 0x4E));
    found = _mm512_maskz_max_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_i32x4(0xFFFF, found, found, 0xB1));
    found = _mm512_maskz_max_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_epi32(0xFFFF, found, _MM_PERM_BADC));
    found = _mm512_maskz_max_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_epi32(0xFFFF, found, _MM_PERM_CDAB));
  } else {
    found = _mm512_maskz_min_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_i32x4(0xFFFF, found, found, 0x4E));
    found = _mm512_maskz_min_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_i32x4(0xFFFF, found, found, 0xB1));
    found = _mm512_maskz_min_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_epi32(0xFFFF, found, _MM_PERM_BADC));
    found = _mm512_maskz_min_epi32(0xFFFF, found,
                                   _mm512_maskz_shuffle_epi32(0xFFFF, found, _MM_PERM_CDAB));
  }
  // _mm512_store_si512 needs 64-byte alignment. After the rounds every lane holds the same
  // position, so lane 0 is read.
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, found);
  at = static_cast<size_t>(lanes[0]);
}

// 16 positions per register; each lane keeps the first position of its own
// smallest value, and the lanes are merged at the end.
__attribute__((target("avx512f"))) size_t first_min_avx512(const float* v, size_t n) {
  if (v[0] != v[0]) return 0;  // NaN at 0: nothing is smaller
  // Every lane starts at v[0] with position 0. A lane that never finds a strictly smaller value
  // reports v[0] at 0, and the lowest-position tie rule still returns the first minimum. n must be
  // at least 1.
  __m512 best = _mm512_set1_ps(v[0]);
  __m512i best_at = _mm512_setzero_si512();
  __m512i at = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(v + i);
    // Uses a strict, ordered compare, so equal values keep the earlier position. A NaN never
    // enters best, which upholds the no-NaN rule of reduce_lanes.
    const __mmask16 lt = _mm512_cmp_ps_mask(x, best, _CMP_LT_OQ);
    best = _mm512_mask_mov_ps(best, lt, x);
    best_at = _mm512_mask_mov_epi32(best_at, lt, at);
    at = _mm512_add_epi32(at, step);
  }
  float b;
  size_t a;
  reduce_lanes<false>(best, best_at, b, a);
  // The last n % 16 values come after every vector position, so strict < keeps the first-minimum
  // rule. For n = 40, positions 0-31 are scanned in vectors and 32-39 here.
  for (; i < n; ++i) {
    if (v[i] < b) {
      b = v[i];
      a = i;
    }
  }
  return a;
}

// Two trackers (even and odd blocks of 16 centroids) shorten the chain of
// compares; each keeps, per lane, the first position of its smallest value.
__attribute__((target("avx512f"))) uint32_t nearest_avx512(const float* x, size_t w,
                                                           const float* cols, size_t stride,
                                                           size_t count) {
  // Starts at FLT_MAX with position 0, as nearest_scalar does. With fewer than 16 centroids the
  // reduction yields (FLT_MAX, 0) and the scalar tail alone decides.
  __m512 best[2] = {_mm512_set1_ps(FLT_MAX), _mm512_set1_ps(FLT_MAX)};
  __m512i best_at[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  size_t t = 0;
  for (; t + 16 <= count; t += 16) {
    __m512 sum = _mm512_setzero_ps();
    for (size_t j = 0; j < w; ++j) {
      // Sums run over j in increasing order as column minus x, the order of nearest_scalar. NaN
      // sums fail the ordered compare and never enter a tracker.
      const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(cols + j * stride + t), _mm512_set1_ps(x[j]));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(d, d));
    }
    // Even blocks of 16 go to tracker 0 and odd blocks to tracker 1. For example, t = 32 uses
    // tracker 0 and t = 48 uses tracker 1.
    const size_t h = (t / 16) & 1;
    const __mmask16 lt = _mm512_cmp_ps_mask(sum, best[h], _CMP_LT_OQ);
    best[h] = _mm512_mask_mov_ps(best[h], lt, sum);
    best_at[h] = _mm512_mask_mov_epi32(
        best_at[h], lt, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(t))));
  }
  // Lane by lane, the odd tracker's entry wins when smaller, or equal at a
  // lower position.
  const __mmask16 odd = _mm512_cmp_ps_mask(best[1], best[0], _CMP_LT_OQ) |
                        (_mm512_cmp_ps_mask(best[1], best[0], _CMP_EQ_OQ) &
                         _mm512_cmp_epi32_mask(best_at[1], best_at[0], _MM_CMPINT_LT));
  float b;
  size_t a;
  reduce_lanes<false>(_mm512_mask_mov_ps(best[0], odd, best[1]),
                      _mm512_mask_mov_epi32(best_at[0], odd, best_at[1]), b, a);
  // Centroids past the last full block of 16 are checked one by one with strict <, keeping the
  // lower index on ties.
  for (; t < count; ++t) {
    float sum = 0.0f;
    for (size_t j = 0; j < w; ++j) {
      const float d = cols[j * stride + t] - x[j];
      sum += d * d;
    }
    if (sum < b) {
      b = sum;
      a = t;
    }
  }
  return static_cast<uint32_t>(a);
}

__attribute__((target("avx512f"))) size_t farthest_avx512(const float* subs, size_t stride,
                                                          size_t n, size_t w, const float* c,
                                                          float* nearest) {
  // Starts at -infinity with position 0. Using >= then gives each lane the last position of its
  // largest nearest value, the tie rule of farthest_from.
  __m512 best = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512i best_at = _mm512_setzero_si512();
  __m512i at = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 sum = _mm512_setzero_ps();
    for (size_t j = 0; j < w; ++j) {
      const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(subs + j * stride + i), _mm512_set1_ps(c[j]));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(d, d));
    }
    // nearest is updated in place block by block, as farthest_from does element by element.
    __m512 near = _mm512_loadu_ps(nearest + i);
    near = _mm512_mask_mov_ps(near, _mm512_cmp_ps_mask(sum, near, _CMP_LT_OQ), sum);
    _mm512_storeu_ps(nearest + i, near);
    const __mmask16 ge = _mm512_cmp_ps_mask(near, best, _CMP_GE_OQ);
    best = _mm512_mask_mov_ps(best, ge, near);
    best_at = _mm512_mask_mov_epi32(best_at, ge, at);
    at = _mm512_add_epi32(at, step);
  }
  // With n below 16, no block ran, and the whole step goes through farthest_scalar.
  if (i == 0) return farthest_scalar(subs, stride, n, w, c, nearest);
  float b;
  size_t a;
  // Takes the largest value and the highest position among ties, then the scalar loop carries that
  // pick through the last n % 16 sub-vectors.
  reduce_lanes<true>(best, best_at, b, a);
  return farthest_from(subs, stride, i, n, w, c, nearest, a, b);
}
#endif

// The kernels of kmeans_kernels() that this processor runs fastest.
const KmeansKernel& best_kmeans_kernel() {
  // kmeans_kernels lists its forms in the order scalar, four lanes, AVX2, AVX-512F, each only if
  // available, so the last entry is the widest this processor supports. The choice is made once,
  // on the first call.
  static const KmeansKernel best = kmeans_kernels().back();
  return best;
}

}  // namespace

void l2sq_interleaved_tile(const float* const* qs, size_t nq, const float* groups, size_t ngroups,
                           size_t dim, const float* tails, float* out) {
  const TileFn tile_of = best_kmeans_kernel().tile;
  constexpr size_t ROWS = 4;   // query rows per tile
  constexpr size_t STEP = 16;  // groups per call: 4 KiB of lane sums on the stack
  const size_t blocks = dim / 4;
  const size_t rest = dim - blocks * 4;
  // out has one row of 4 * ngroups distances per query, which is the layout of l2sq_interleaved
  // repeated for each query.
  const size_t row_out = 4 * ngroups;
  float lanes[ROWS * 16 * STEP];
  for (size_t q0 = 0; q0 < nq; q0 += ROWS) {
    // Takes up to four queries per tile and 16 groups per call. For example, nq = 5 and ngroups =
    // 20 make tiles {0-3} and {4}, each run over group chunks of 16 and 4.
    const size_t m = std::min(ROWS, nq - q0);
    for (size_t g0 = 0; g0 < ngroups; g0 += STEP) {
      const size_t n = std::min(STEP, ngroups - g0);
      // A lane stride of 16 * STEP keeps the queries' lane sums apart in lanes, whatever the
      // chunk's group count n.
      tile_of(qs + q0, m, groups + g0 * blocks * 16, blocks, n, lanes, 16 * STEP);
      for (size_t r = 0; r < m; ++r) {
        const float* qt = qs[q0 + r] + blocks * 4;
        const float* l = lanes + r * 16 * STEP;
        float* o = out + (q0 + r) * row_out + 4 * g0;
        for (size_t t = 0; t < 4 * n; ++t) {
          // Each distance is the four lane sums of row 4 * g0 + t, plus the terms of the query's
          // and that row's last dim % 4 floats.
          o[t] = finish_l2(l + 4 * t, qt, tails + (4 * g0 + t) * rest, 0, rest);
        }
      }
    }
  }
}

// Returns the first index of the smallest value in v[0..n). The AVX-512F form reads v[0], so n
// must be at least 1.
size_t first_min_index(const float* v, size_t n) {
  return best_kmeans_kernel().first_min(v, n);
}

// Every form returns the lowest index among equally near centroids.
uint32_t nearest_transposed(const float* x, size_t w, const float* cols, size_t stride,
                            size_t count) {
  return best_kmeans_kernel().nearest(x, w, cols, stride, count);
}

// Lowers nearest in place with the distances to c and returns the position of the largest result,
// the last one on ties, in every form.
size_t farthest_step_transposed(const float* subs, size_t stride, size_t n, size_t w,
                                const float* c, float* nearest) {
  return best_kmeans_kernel().farthest(subs, stride, n, w, c, nearest);
}

// Builds a fresh list and reruns the CPU checks on every call. The four-lane and AVX2 entries use
// the scalar picks and differ from the scalar entry only in the tile.
std::vector<KmeansKernel> kmeans_kernels() {
  std::vector<KmeansKernel> out = {{"scalar", tile_by_rows<interleaved_scalar<true>>,
                                    first_min_scalar, nearest_scalar, farthest_scalar}};
#if defined(TARN_BK_SSE) || defined(TARN_BK_NEON)
  out.push_back({"four lanes", tile_by_rows<interleaved_lanes<true>>, first_min_scalar,
                 nearest_scalar, farthest_scalar});
#endif
#if defined(TARN_BK_X86_WIDE)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    out.push_back({"avx2", tile_avx2, first_min_scalar, nearest_scalar, farthest_scalar});
  }
  if (__builtin_cpu_supports("avx512f")) {
    out.push_back({"avx512", tile_avx512, first_min_avx512, nearest_avx512, farthest_avx512});
  }
#endif
  return out;
}

// Follows the same order and checks as kmeans_kernels. Each entry pairs the squared-L2 and dot
// forms of one InterleavedFn.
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
