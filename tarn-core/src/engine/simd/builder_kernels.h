#pragma once
// Kernels of the index builders beside those of kernels.h, in the same
// four-lane summation order: rows picked by pointer four at a time, rows
// interleaved four at a time, and an early-exit "closer than" test. Every function gives the same
// bits as its scalar definition; several rows computed side by side only hide the latency of each
// row's fixed summation chain. Thread safety: pure functions.

#include <cstddef>
#include <span>
#include <vector>

namespace tarn_core::engine::simd {

// out[r] = l2sq_f32 of q[0..n) and rows[r][0..n), for r < 4.
void l2sq_rows4(const float* q, const float* const rows[4], size_t n, float out[4]);
// out[r] = dot_f32 of q[0..n) and rows[r][0..n), for r < 4.
void dot_rows4(const float* q, const float* const rows[4], size_t n, float out[4]);

// Exactly l2sq_f32(a[0..n), b[0..n)) < threshold, usually without reading
// every element: a lane sum never decreases when a square is added, so once
// the combined partial sum reaches the threshold the answer is false (a NaN
// total is not below any threshold either).
bool l2sq_below(const float* a, const float* b, size_t n, float threshold);

// Rows stored four at a time, interleaved: a group of four rows holds, for
// each full block of four elements (k = 0 .. dim/4 - 1), 16 floats - that
// block of row 0, of row 1, of row 2, of row 3. `groups` holds `ngroups`
// such groups one after another; the last dim % 4 elements of the rows are
// in `tails`, row after row (4 * ngroups rows of dim % 4 floats). out[t] is
// l2sq_f32 (or dot_f32) of q[0..dim) and row t, bit for bit; the wide
// paths (AVX-512: a group per register, AVX2: half a group) are chosen once
// per process by the processor's features.
void l2sq_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                      const float* tails, float* out);
void dot_interleaved(const float* q, const float* groups, size_t ngroups, size_t dim,
                     const float* tails, float* out);

// The lane-sum loops behind the two functions above that this processor
// can run, each filling lanes[16 g + 4 r + j] with lane j of row r of group
// g over `blocks` full blocks; tests hold every one to the scalar
// definition.
struct InterleavedKernel {
  const char* name;
  void (*l2)(const float* q, const float* groups, size_t blocks, size_t ngroups, float* lanes);
  void (*dot)(const float* q, const float* groups, size_t blocks, size_t ngroups, float* lanes);
};
std::vector<InterleavedKernel> interleaved_kernels();

}  // namespace tarn_core::engine::simd
