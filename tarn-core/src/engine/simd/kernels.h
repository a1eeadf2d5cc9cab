#pragma once
// Distance and list kernels of the scores, the index builders and the
// full-text index.
//
// Every float sum here is taken in one fixed order that is part of the
// result (it fixes the rounding):
//   four lane sums s0..s3 over the full blocks of four positions
//   (s_j += t(4i+j)), then total = (s0 + s1) + (s2 + s3), then the
//   remaining positions added to total one by one in increasing order,
// where t(k) is (a[k] - b[k])^2, a[k] * b[k] or b[k]^2. The scalar functions
// spell that order out; the vector paths (SSE on x86-64, NEON on arm64, and
// for the batch kernels AVX2 or AVX-512 when the CPU has them, chosen once at
// run time) give the same bits. A batch kernel never splits one row's lanes
// across a wider register: it places several rows side by side instead, one
// row's four lane sums per 128-bit quarter.
// Multiplies and adds are never fused (-ffp-contract=off).
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn_core::engine::simd {

// Squared Euclidean distance over the first min(|a|, |b|) positions.
float l2sq_f32(std::span<const float> a, std::span<const float> b);
// The scalar reference of l2sq_f32, with the same summation order.
float l2sq_scalar(std::span<const float> a, std::span<const float> b);
// Inner product over the first min(|a|, |b|) positions.
float dot_f32(std::span<const float> a, std::span<const float> b);
float dot_scalar(std::span<const float> a, std::span<const float> b);
// Sum of the squares of all elements of `a`.
float sumsq_f32(std::span<const float> a);
float sumsq_scalar(std::span<const float> a);

// Batch forms over `count` rows stored `stride` floats apart from `rows`:
// out[r] is the kernel of query[0..n) against row r's first n floats
// (sumsq_batch: of row r's first n floats), bit for bit equal to the
// single-vector function.
// REQUIRES: n <= stride (or count <= 1), rows holds (count - 1) * stride + n
// floats, out holds count, query holds n.
void l2sq_batch(const float* query, size_t n, const float* rows, size_t stride, size_t count,
                float* out);
void dot_batch(const float* query, size_t n, const float* rows, size_t stride, size_t count,
               float* out);
void sumsq_batch(const float* rows, size_t n, size_t stride, size_t count, float* out);

// The same over rows given by address: rows[r] holds at least n floats.
// REQUIRES: query holds n floats, out holds count.
void l2sq_rows(const float* query, size_t n, const float* const* rows, size_t count, float* out);
void dot_rows(const float* query, size_t n, const float* const* rows, size_t count, float* out);
void sumsq_rows(const float* const* rows, size_t n, size_t count, float* out);

// The original form: rows of exactly `dim` floats.
// REQUIRES: query.size() >= dim.
inline void l2sq_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
                       float* out) {
  l2sq_batch(query.data(), dim, rows, dim, count, out);
}

// Rows stored sixteen at a time, in slabs: a slab holds, for each full
// block k of four values (k < n / 4), block k of row 0, of row 1, ..., of
// row 15 (64 floats), so that one register of any width holds whole blocks
// of side-by-side rows and a scan reads one run of memory. `slabs` holds
// `nslabs` slabs of (n / 4) * 64 floats one after another; the last n % 4
// values of the rows are in `tails`, row after row (16 * nslabs rows of
// n % 4 floats). out[t] is l2sq_f32 (dot_f32) of query[0..n) and row t,
// bit for bit, for t < 16 * nslabs; every level of the batch kernels
// (set_batch_kernel_level_for_testing) has its own loop.
// REQUIRES: query holds n floats, out holds 16 * nslabs.
void l2sq_slabs(const float* query, size_t n, const float* slabs, size_t nslabs, const float* tails,
                float* out);
void dot_slabs(const float* query, size_t n, const float* slabs, size_t nslabs, const float* tails,
               float* out);
// Writes `row` (n floats) as row t of the slabs and tails above.
void put_slab_row(const float* row, size_t n, size_t t, float* slabs, float* tails);

// The widest batch path this CPU runs ("avx512", "avx2", "sse2", "neon" or
// "scalar"), chosen once.
const char* batch_kernel_name();
// Test hook: runs the batch kernels of a narrower level from now on
// (0 scalar, 1 the 4-lane SIMD, 2 AVX2, 3 AVX-512); a level the CPU lacks is
// lowered to the best one it has. Returns the level in force.
int set_batch_kernel_level_for_testing(int level);

// The values present in both ascending lists, ascending; a value repeated in
// both is kept once per matching pair. Skips runs by binary search.
std::vector<uint32_t> intersect_sorted_u32(std::span<const uint32_t> a,
                                           std::span<const uint32_t> b);

}  // namespace tarn_core::engine::simd
