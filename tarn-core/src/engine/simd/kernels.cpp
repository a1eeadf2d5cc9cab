#include "engine/simd/kernels.h"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) && defined(__SSE2__)
// GCC's _mm512_broadcast_f32x4 and _mm512_permute_ps pass an undefined
// pass-through operand, which -Wmaybe-uninitialized (or, once inlined into
// a small kernel, -Wuninitialized) reports; every lane is written. (Clang
// has no such warning and refuses to ignore an unknown one.)
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#define TARN_SIMD_X86 1
#define TARN_AVX2 __attribute__((target("avx2")))
#define TARN_AVX512 __attribute__((target("avx512f")))
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define TARN_SIMD_NEON 1
#endif

namespace tarn_core::engine::simd {

namespace {

// What one position adds to its lane.
enum class Term { L2, DOT, SUMSQ };

template <Term T>
inline float term(float a, float b) {
  if constexpr (T == Term::L2) {
    const float d = a - b;
    return d * d;
  } else if constexpr (T == Term::DOT) {
    return a * b;
  } else {
    return b * b;
  }
}

// (s0 + s1) + (s2 + s3), then positions [from, n) in increasing order.
template <Term T>
inline float finish(const float s[4], const float* a, const float* b, size_t from, size_t n) {
  float total = (s[0] + s[1]) + (s[2] + s[3]);
  for (size_t k = from; k < n; ++k) total += term<T>(a[k], b[k]);
  return total;
}

// The rows of a batch: evenly spaced, or each at its own address.
struct Strided {
  const float* base;
  size_t stride;
  const float* operator[](size_t r) const { return base + r * stride; }
  Strided from(size_t r) const { return {base + r * stride, stride}; }
};
struct Pointers {
  const float* const* rows;
  const float* operator[](size_t r) const { return rows[r]; }
  Pointers from(size_t r) const { return {rows + r}; }
};

// The literal order, one lane at a time. For SUMSQ `a` is not read.
template <Term T>
float row_scalar(const float* a, const float* b, size_t n) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) s[j] += term<T>(a[i + j], b[i + j]);
  }
  return finish<T>(s, a, b, i, n);
}

template <Term T, class Rows>
void batch_scalar(const float* q, size_t n, Rows rows, size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const float* row = rows[r];
    out[r] = row_scalar<T>(T == Term::SUMSQ ? row : q, row, n);
  }
}

#if defined(TARN_SIMD_X86)

template <Term T>
inline __m128 step4(__m128 acc, __m128 a, __m128 b) {
  if constexpr (T == Term::L2) {
    const __m128 d = _mm_sub_ps(a, b);
    return _mm_add_ps(acc, _mm_mul_ps(d, d));
  } else if constexpr (T == Term::DOT) {
    return _mm_add_ps(acc, _mm_mul_ps(a, b));
  } else {
    return _mm_add_ps(acc, _mm_mul_ps(b, b));
  }
}

// One row in one 4-lane register: the lanes are the four lane sums.
template <Term T>
float row_sse(const float* a, const float* b, size_t n) {
  __m128 acc = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    acc = step4<T>(acc, T == Term::SUMSQ ? _mm_setzero_ps() : _mm_loadu_ps(a + i),
                   _mm_loadu_ps(b + i));
  }
  float s[4];
  _mm_storeu_ps(s, acc);
  return finish<T>(s, a, b, i, n);
}

// Four rows at a time, four independent accumulator chains.
template <Term T, class Rows>
void batch_sse(const float* q, size_t n, Rows rows, size_t count, float* out) {
  const size_t blocks = n / 4 * 4;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* p[4] = {rows[r], rows[r + 1], rows[r + 2], rows[r + 3]};
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (size_t i = 0; i < blocks; i += 4) {
      const __m128 qv = T == Term::SUMSQ ? _mm_setzero_ps() : _mm_loadu_ps(q + i);
      for (size_t k = 0; k < 4; ++k) acc[k] = step4<T>(acc[k], qv, _mm_loadu_ps(p[k] + i));
    }
    for (size_t k = 0; k < 4; ++k) {
      float s[4];
      _mm_storeu_ps(s, acc[k]);
      out[r + k] = finish<T>(s, T == Term::SUMSQ ? p[k] : q, p[k], blocks, n);
    }
  }
  for (; r < count; ++r) {
    const float* row = rows[r];
    out[r] = row_sse<T>(T == Term::SUMSQ ? row : q, row, n);
  }
}

// Asks for the cache line at float `i` of each of `count` rows. The wide
// paths ask for the rows of their next pass, a line per step, while they
// work on the current one: the hardware prefetchers alone lose track of
// many interleaved rows when other cores compete for memory (measured: the
// median scan time halved on a loaded machine).
inline void prefetch_line(const float* const* rows, size_t count, size_t i) {
  for (size_t k = 0; k < count; ++k) {
    _mm_prefetch(reinterpret_cast<const char*>(rows[k] + i), _MM_HINT_T0);
  }
}

// The wide paths keep one row's four lane sums in one 128-bit quarter of a
// register and several rows side by side. They read each row a full
// register at a time (two or four blocks of four positions), compute the
// terms, and then transpose the 128-bit quarters across the rows' registers
// so that one register holds block j of every row; adding those registers
// into the accumulator in block order gives every lane the sum of its
// positions in the literal order. Several accumulators are in flight to
// hide the add latency.

template <Term T>
TARN_AVX2 inline __m256 term8(__m256 a, __m256 b) {
  if constexpr (T == Term::L2) {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  } else if constexpr (T == Term::DOT) {
    return _mm256_mul_ps(a, b);
  } else {
    return _mm256_mul_ps(b, b);
  }
}

TARN_AVX2 inline __m256 load_2rows(const float* p0, const float* p1) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p0)), _mm_loadu_ps(p1), 1);
}

// (s0 + s1) + (s2 + s3) of every 128-bit quarter, in its lane 0. The
// swapped pair sums are the same numbers (addition commutes exactly).
TARN_AVX2 inline __m256 quarter_totals8(__m256 acc) {
  const __m256 pairs = _mm256_add_ps(acc, _mm256_permute_ps(acc, 0xB1));
  return _mm256_add_ps(pairs, _mm256_permute_ps(pairs, 0x4E));
}

// AVX2: two rows per 8-lane register, REGS registers (four by default):
// eight rows per pass.
template <Term T, class Rows, size_t REGS = 4>
TARN_AVX2 void batch_avx2(const float* q, size_t n, Rows rows, size_t count, float* out) {
  constexpr size_t ROWS = 2 * REGS;
  const size_t wide = n / 8 * 8;
  const size_t blocks = n / 4 * 4;
  size_t r = 0;
  for (; r + ROWS <= count; r += ROWS) {
    const float* p[ROWS];
    for (size_t k = 0; k < ROWS; ++k) p[k] = rows[r + k];
    const float* ahead[ROWS];
    const bool prefetch = r + 2 * ROWS <= count;
    if (prefetch) {
      for (size_t k = 0; k < ROWS; ++k) ahead[k] = rows[r + ROWS + k];
    }
    __m256 acc[REGS];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (size_t i = 0; i < wide; i += 8) {
      if (prefetch && i % 16 == 0) prefetch_line(ahead, ROWS, i);
      const __m256 qv = T == Term::SUMSQ ? _mm256_setzero_ps() : _mm256_loadu_ps(q + i);
      for (size_t g = 0; g < REGS; ++g) {
        const __m256 d0 = term8<T>(qv, _mm256_loadu_ps(p[2 * g] + i));
        const __m256 d1 = term8<T>(qv, _mm256_loadu_ps(p[2 * g + 1] + i));
        acc[g] = _mm256_add_ps(acc[g], _mm256_permute2f128_ps(d0, d1, 0x20));
        acc[g] = _mm256_add_ps(acc[g], _mm256_permute2f128_ps(d0, d1, 0x31));
      }
    }
    if (wide < blocks) {
      const __m256 qv = T == Term::SUMSQ
                            ? _mm256_setzero_ps()
                            : _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + wide));
      for (size_t g = 0; g < REGS; ++g) {
        acc[g] =
            _mm256_add_ps(acc[g], term8<T>(qv, load_2rows(p[2 * g] + wide, p[2 * g + 1] + wide)));
      }
    }
    alignas(32) float s[8];
    for (size_t g = 0; g < REGS; ++g) {
      _mm256_store_ps(s, quarter_totals8(acc[g]));
      for (size_t h = 0; h < 2; ++h) {
        const float* row = p[2 * g + h];
        float total = s[4 * h];
        for (size_t k = blocks; k < n; ++k) total += term<T>(q[k], row[k]);
        out[r + 2 * g + h] = total;
      }
    }
  }
  batch_sse<T>(q, n, rows.from(r), count - r, out + r);
}

template <Term T>
TARN_AVX512 inline __m512 term16(__m512 a, __m512 b) {
  if constexpr (T == Term::L2) {
    const __m512 d = _mm512_sub_ps(a, b);
    return _mm512_mul_ps(d, d);
  } else if constexpr (T == Term::DOT) {
    return _mm512_mul_ps(a, b);
  } else {
    return _mm512_mul_ps(b, b);
  }
}

TARN_AVX512 inline __m512 load_4rows(const float* const* p, size_t i) {
  __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(p[0] + i));
  v = _mm512_insertf32x4(v, _mm_loadu_ps(p[1] + i), 1);
  v = _mm512_insertf32x4(v, _mm_loadu_ps(p[2] + i), 2);
  return _mm512_insertf32x4(v, _mm_loadu_ps(p[3] + i), 3);
}

TARN_AVX512 inline __m512 quarter_totals16(__m512 acc) {
  const __m512 pairs = _mm512_add_ps(acc, _mm512_permute_ps(acc, 0xB1));
  return _mm512_add_ps(pairs, _mm512_permute_ps(pairs, 0x4E));
}

// AVX-512: four rows per 16-lane register, one 128-bit quarter per row.
// REGS registers (four by default): sixteen rows per pass. Each step reads
// sixteen positions (four blocks) of four rows, transposes the quarters
// (register j then holds block j of the four rows) and adds the four in
// block order.
template <Term T, class Rows, size_t REGS = 4>
TARN_AVX512 void batch_avx512(const float* q, size_t n, Rows rows, size_t count, float* out) {
  constexpr size_t ROWS = 4 * REGS;
  const size_t wide = n / 16 * 16;
  const size_t blocks = n / 4 * 4;
  size_t r = 0;
  for (; r + ROWS <= count; r += ROWS) {
    const float* p[ROWS];
    for (size_t k = 0; k < ROWS; ++k) p[k] = rows[r + k];
    const float* ahead[ROWS];
    const bool prefetch = r + 2 * ROWS <= count;
    if (prefetch) {
      for (size_t k = 0; k < ROWS; ++k) ahead[k] = rows[r + ROWS + k];
    }
    __m512 acc[REGS];
    for (auto& a : acc) a = _mm512_setzero_ps();
    for (size_t i = 0; i < wide; i += 16) {
      if (prefetch) prefetch_line(ahead, ROWS, i);
      const __m512 qv = T == Term::SUMSQ ? _mm512_setzero_ps() : _mm512_loadu_ps(q + i);
      for (size_t g = 0; g < REGS; ++g) {
        const float* const* pg = p + 4 * g;
        const __m512 d0 = term16<T>(qv, _mm512_loadu_ps(pg[0] + i));
        const __m512 d1 = term16<T>(qv, _mm512_loadu_ps(pg[1] + i));
        const __m512 d2 = term16<T>(qv, _mm512_loadu_ps(pg[2] + i));
        const __m512 d3 = term16<T>(qv, _mm512_loadu_ps(pg[3] + i));
        const __m512 lo01 = _mm512_shuffle_f32x4(d0, d1, 0x44);  // d0.0 d0.1 d1.0 d1.1
        const __m512 hi01 = _mm512_shuffle_f32x4(d0, d1, 0xEE);  // d0.2 d0.3 d1.2 d1.3
        const __m512 lo23 = _mm512_shuffle_f32x4(d2, d3, 0x44);
        const __m512 hi23 = _mm512_shuffle_f32x4(d2, d3, 0xEE);
        __m512 a = acc[g];
        a = _mm512_add_ps(a, _mm512_shuffle_f32x4(lo01, lo23, 0x88));  // block 0 of each row
        a = _mm512_add_ps(a, _mm512_shuffle_f32x4(lo01, lo23, 0xDD));  // block 1
        a = _mm512_add_ps(a, _mm512_shuffle_f32x4(hi01, hi23, 0x88));  // block 2
        a = _mm512_add_ps(a, _mm512_shuffle_f32x4(hi01, hi23, 0xDD));  // block 3
        acc[g] = a;
      }
    }
    for (size_t i = wide; i < blocks; i += 4) {
      const __m512 qv =
          T == Term::SUMSQ ? _mm512_setzero_ps() : _mm512_broadcast_f32x4(_mm_loadu_ps(q + i));
      for (size_t g = 0; g < REGS; ++g) {
        acc[g] = _mm512_add_ps(acc[g], term16<T>(qv, load_4rows(p + 4 * g, i)));
      }
    }
    alignas(64) float s[16];
    for (size_t g = 0; g < REGS; ++g) {
      _mm512_store_ps(s, quarter_totals16(acc[g]));
      for (size_t h = 0; h < 4; ++h) {
        const float* row = p[4 * g + h];
        float total = s[4 * h];
        for (size_t k = blocks; k < n; ++k) total += term<T>(q[k], row[k]);
        out[r + 4 * g + h] = total;
      }
    }
  }
  batch_avx2<T>(q, n, rows.from(r), count - r, out + r);
}

int detect_level() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 3;
  if (__builtin_cpu_supports("avx2")) return 2;
  return 1;
}

#elif defined(TARN_SIMD_NEON)

template <Term T>
inline float32x4_t step4(float32x4_t acc, float32x4_t a, float32x4_t b) {
  // Separate multiply and add: no fusion.
  if constexpr (T == Term::L2) {
    const float32x4_t d = vsubq_f32(a, b);
    return vaddq_f32(acc, vmulq_f32(d, d));
  } else if constexpr (T == Term::DOT) {
    return vaddq_f32(acc, vmulq_f32(a, b));
  } else {
    return vaddq_f32(acc, vmulq_f32(b, b));
  }
}

template <Term T>
float row_sse(const float* a, const float* b, size_t n) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    acc = step4<T>(acc, T == Term::SUMSQ ? vdupq_n_f32(0.0f) : vld1q_f32(a + i), vld1q_f32(b + i));
  }
  float s[4];
  vst1q_f32(s, acc);
  return finish<T>(s, a, b, i, n);
}

template <Term T, class Rows>
void batch_sse(const float* q, size_t n, Rows rows, size_t count, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const float* row = rows[r];
    out[r] = row_sse<T>(T == Term::SUMSQ ? row : q, row, n);
  }
}

int detect_level() {
  return 1;
}

#else

template <Term T>
float row_sse(const float* a, const float* b, size_t n) {
  return row_scalar<T>(a, b, n);
}
template <Term T, class Rows>
void batch_sse(const float* q, size_t n, Rows rows, size_t count, float* out) {
  batch_scalar<T>(q, n, rows, count, out);
}
int detect_level() {
  return 0;
}

#endif

// ---- slabs: sixteen rows interleaved block by block ----
// Each fills lanes[4 r + j] with lane j of row r of one slab over `blocks`
// blocks, every lane summed in block order.

template <Term T>
void slab_lanes_scalar(const float* q, const float* slab, size_t blocks, float* lanes) {
  for (size_t t = 0; t < 64; ++t) lanes[t] = 0.0f;
  for (size_t k = 0; k < blocks; ++k) {
    const float* b = slab + 64 * k;
    for (size_t t = 0; t < 64; ++t) lanes[t] += term<T>(q[4 * k + t % 4], b[t]);
  }
}

#if defined(TARN_SIMD_X86) || defined(TARN_SIMD_NEON)
// Four lanes a register: eight rows at a time in eight chains, twice.
template <Term T>
void slab_lanes_4(const float* q, const float* slab, size_t blocks, float* lanes) {
#if defined(TARN_SIMD_X86)
  using V = __m128;
  const auto load = [](const float* p) { return _mm_loadu_ps(p); };
  const auto store = [](float* p, V v) { _mm_storeu_ps(p, v); };
  const V zero = _mm_setzero_ps();
#else
  using V = float32x4_t;
  const auto load = [](const float* p) { return vld1q_f32(p); };
  const auto store = [](float* p, V v) { vst1q_f32(p, v); };
  const V zero = vdupq_n_f32(0.0f);
#endif
  for (size_t half = 0; half < 2; ++half) {
    V acc[8];
    for (auto& a : acc) a = zero;
    for (size_t k = 0; k < blocks; ++k) {
      const V qv = load(q + 4 * k);
      const float* b = slab + 64 * k + 32 * half;
#pragma GCC unroll 8
      for (size_t r = 0; r < 8; ++r) acc[r] = step4<T>(acc[r], qv, load(b + 4 * r));
    }
    for (size_t r = 0; r < 8; ++r) store(lanes + 32 * half + 4 * r, acc[r]);
  }
}
#endif

#if defined(TARN_SIMD_X86)
// AVX2: two rows a register, eight chains.
template <Term T>
TARN_AVX2 void slab_lanes_avx2(const float* q, const float* slab, size_t blocks, float* lanes) {
  __m256 acc[8];
#pragma GCC unroll 8
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (size_t k = 0; k < blocks; ++k) {
    const float* b = slab + 64 * k;
    const __m256 qv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * k));
#pragma GCC unroll 8
    for (size_t h = 0; h < 8; ++h) {
      acc[h] = _mm256_add_ps(acc[h], term8<T>(qv, _mm256_loadu_ps(b + 8 * h)));
    }
  }
#pragma GCC unroll 8
  for (size_t h = 0; h < 8; ++h) _mm256_storeu_ps(lanes + 8 * h, acc[h]);
}

// AVX-512: four rows a register, NS slabs side by side (4 NS chains, NS
// runs of memory read at once).
template <Term T, size_t NS>
TARN_AVX512 void slab_lanes_avx512(const float* q, const float* slab, size_t blocks, float* lanes) {
  __m512 acc[4 * NS];
#pragma GCC unroll 16
  for (auto& a : acc) a = _mm512_setzero_ps();
  const size_t stride = blocks * 64;
  for (size_t k = 0; k < blocks; ++k) {
    const float* b = slab + 64 * k;
    const __m512 qv = _mm512_broadcast_f32x4(_mm_loadu_ps(q + 4 * k));
#pragma GCC unroll 4
    for (size_t s = 0; s < NS; ++s) {
#pragma GCC unroll 4
      for (size_t g = 0; g < 4; ++g) {
        acc[4 * s + g] =
            _mm512_add_ps(acc[4 * s + g], term16<T>(qv, _mm512_loadu_ps(b + s * stride + 16 * g)));
      }
    }
  }
#pragma GCC unroll 16
  for (size_t t = 0; t < 4 * NS; ++t) _mm512_storeu_ps(lanes + 16 * t, acc[t]);
}
#endif

const int DETECTED_LEVEL = detect_level();
std::atomic<int> g_level{DETECTED_LEVEL};

#if defined(TARN_SIMD_X86)
// The last rows of a batch given by address, fewer than one full pass of
// the level's kernel: padded with copies of the last row up to a whole
// number of row slots (four rows a register for AVX-512, two for AVX2, one
// register per row for SSE), so that they are still computed side by side
// instead of one after another. Every row's lanes are its own, so the
// padding changes no bit of the others.
template <Term T>
void tail_padded(int level, const float* q, size_t n, const float* const* rows, size_t count,
                 float* out) {
  const float* p[16];
  float tmp[16];
  const size_t per_reg = level == 3 ? 4 : level == 2 ? 2 : 1;
  const size_t regs = (count + per_reg - 1) / per_reg;
  // SSE computes four rows at a time, so its slots are four.
  const size_t slots = level >= 2 ? regs * per_reg : count > 1 ? 4 : 1;
  for (size_t k = 0; k < slots; ++k) p[k] = rows[std::min(k, count - 1)];
  const Pointers padded{p};
  const float* query = T == Term::SUMSQ ? p[0] : q;
  if (level == 3) {
    switch (regs) {
      case 1:
        batch_avx512<T, Pointers, 1>(query, n, padded, 4, tmp);
        break;
      case 2:
        batch_avx512<T, Pointers, 2>(query, n, padded, 8, tmp);
        break;
      case 3:
        batch_avx512<T, Pointers, 3>(query, n, padded, 12, tmp);
        break;
      default:
        batch_avx512<T, Pointers, 4>(query, n, padded, 16, tmp);
        break;
    }
  } else if (level == 2) {
    switch (regs) {
      case 1:
        batch_avx2<T, Pointers, 1>(query, n, padded, 2, tmp);
        break;
      case 2:
        batch_avx2<T, Pointers, 2>(query, n, padded, 4, tmp);
        break;
      case 3:
        batch_avx2<T, Pointers, 3>(query, n, padded, 6, tmp);
        break;
      default:
        batch_avx2<T, Pointers, 4>(query, n, padded, 8, tmp);
        break;
    }
  } else {
    batch_sse<T>(query, n, padded, slots, tmp);
  }
  std::copy(tmp, tmp + count, out);
}
#endif

// Rows by address: full passes of the level's kernel, then the padded tail.
template <Term T>
void batch_pointers(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
  const int level = g_level.load(std::memory_order_relaxed);
#if defined(TARN_SIMD_X86)
  if (level >= 1) {
    const size_t pass = level == 3 ? 16 : level == 2 ? 8 : 4;
    const size_t full = count / pass * pass;
    if (level == 3) {
      batch_avx512<T>(q, n, Pointers{rows}, full, out);
    } else if (level == 2) {
      batch_avx2<T>(q, n, Pointers{rows}, full, out);
    } else {
      batch_sse<T>(q, n, Pointers{rows}, full, out);
    }
    if (full < count) tail_padded<T>(level, q, n, rows + full, count - full, out + full);
    return;
  }
#endif
  if (level == 0) return batch_scalar<T>(q, n, Pointers{rows}, count, out);
  batch_sse<T>(q, n, Pointers{rows}, count, out);
}

template <Term T, class Rows>
void batch(const float* q, size_t n, Rows rows, size_t count, float* out) {
  switch (g_level.load(std::memory_order_relaxed)) {
    case 0:
      return batch_scalar<T>(q, n, rows, count, out);
#if defined(TARN_SIMD_X86)
    case 2:
      return batch_avx2<T>(q, n, rows, count, out);
    case 3:
      return batch_avx512<T>(q, n, rows, count, out);
#endif
    default:
      return batch_sse<T>(q, n, rows, count, out);
  }
}

// Every slab through the level's lane loop, then each row's lanes combined
// and its tail added, as finish() does.
template <Term T>
void scan_slabs(const float* q, size_t n, const float* slabs, size_t nslabs, const float* tails,
                float* out) {
  const size_t blocks = n / 4, rest = n % 4;
  const float* qt = q + 4 * blocks;
  const int level = g_level.load(std::memory_order_relaxed);
  alignas(64) float lanes[64 * 4];
  for (size_t s = 0; s < nslabs;) {
    const float* slab = slabs + s * blocks * 64;
    size_t done = 1;
    switch (level) {
      case 0:
        slab_lanes_scalar<T>(q, slab, blocks, lanes);
        break;
#if defined(TARN_SIMD_X86)
      case 2:
        slab_lanes_avx2<T>(q, slab, blocks, lanes);
        break;
      case 3:
        if (s + 4 <= nslabs) {
          slab_lanes_avx512<T, 4>(q, slab, blocks, lanes);
          done = 4;
        } else {
          slab_lanes_avx512<T, 1>(q, slab, blocks, lanes);
        }
        break;
#endif
      default:
#if defined(TARN_SIMD_X86) || defined(TARN_SIMD_NEON)
        slab_lanes_4<T>(q, slab, blocks, lanes);
#else
        slab_lanes_scalar<T>(q, slab, blocks, lanes);
#endif
        break;
    }
    for (size_t r = 0; r < 16 * done; ++r) {
      const float* l = lanes + 4 * r;
      const float* tail = tails + (16 * s + r) * rest;
      float total = (l[0] + l[1]) + (l[2] + l[3]);
      for (size_t i = 0; i < rest; ++i) total += term<T>(qt[i], tail[i]);
      out[16 * s + r] = total;
    }
    s += done;
  }
}

}  // namespace

void l2sq_slabs(const float* query, size_t n, const float* slabs, size_t nslabs, const float* tails,
                float* out) {
  scan_slabs<Term::L2>(query, n, slabs, nslabs, tails, out);
}
void dot_slabs(const float* query, size_t n, const float* slabs, size_t nslabs, const float* tails,
               float* out) {
  scan_slabs<Term::DOT>(query, n, slabs, nslabs, tails, out);
}
void put_slab_row(const float* row, size_t n, size_t t, float* slabs, float* tails) {
  const size_t blocks = n / 4, rest = n % 4;
  float* slab = slabs + (t / 16) * blocks * 64 + 4 * (t % 16);
  for (size_t k = 0; k < blocks; ++k) std::copy(row + 4 * k, row + 4 * k + 4, slab + 64 * k);
  std::copy(row + 4 * blocks, row + n, tails + t * rest);
}

float l2sq_scalar(std::span<const float> a, std::span<const float> b) {
  return row_scalar<Term::L2>(a.data(), b.data(), std::min(a.size(), b.size()));
}
float l2sq_f32(std::span<const float> a, std::span<const float> b) {
  return row_sse<Term::L2>(a.data(), b.data(), std::min(a.size(), b.size()));
}
float dot_scalar(std::span<const float> a, std::span<const float> b) {
  return row_scalar<Term::DOT>(a.data(), b.data(), std::min(a.size(), b.size()));
}
float dot_f32(std::span<const float> a, std::span<const float> b) {
  return row_sse<Term::DOT>(a.data(), b.data(), std::min(a.size(), b.size()));
}
float sumsq_scalar(std::span<const float> a) {
  return row_scalar<Term::SUMSQ>(a.data(), a.data(), a.size());
}
float sumsq_f32(std::span<const float> a) {
  return row_sse<Term::SUMSQ>(a.data(), a.data(), a.size());
}

void l2sq_batch(const float* query, size_t n, const float* rows, size_t stride, size_t count,
                float* out) {
  batch<Term::L2>(query, n, Strided{rows, stride}, count, out);
}
void dot_batch(const float* query, size_t n, const float* rows, size_t stride, size_t count,
               float* out) {
  batch<Term::DOT>(query, n, Strided{rows, stride}, count, out);
}
void sumsq_batch(const float* rows, size_t n, size_t stride, size_t count, float* out) {
  batch<Term::SUMSQ>(rows, n, Strided{rows, stride}, count, out);
}

void l2sq_rows(const float* query, size_t n, const float* const* rows, size_t count, float* out) {
  batch_pointers<Term::L2>(query, n, rows, count, out);
}
void dot_rows(const float* query, size_t n, const float* const* rows, size_t count, float* out) {
  batch_pointers<Term::DOT>(query, n, rows, count, out);
}
void sumsq_rows(const float* const* rows, size_t n, size_t count, float* out) {
  // The query pointer is never read for SUMSQ; any row will do, or none.
  batch_pointers<Term::SUMSQ>(count > 0 ? rows[0] : nullptr, n, rows, count, out);
}

const char* batch_kernel_name() {
  switch (g_level.load(std::memory_order_relaxed)) {
    case 0:
      return "scalar";
    case 2:
      return "avx2";
    case 3:
      return "avx512";
    default:
#if defined(TARN_SIMD_NEON)
      return "neon";
#else
      return "sse2";
#endif
  }
}

int set_batch_kernel_level_for_testing(int level) {
  const int chosen = std::clamp(level, 0, DETECTED_LEVEL);
  g_level.store(chosen, std::memory_order_relaxed);
  return chosen;
}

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
