#pragma once
// Kernels of the index builders beside those of kernels.h, in the same
// four-lane summation order: rows picked by pointer four at a time, rows
// interleaved four at a time, and an early-exit "closer than" test. Every function gives the same
// bits as its scalar definition; several rows computed side by side only hide the latency of each
// row's fixed summation chain. Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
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

// ---- k-means: tiles of training rows against centroids, nearest picks ----
// Lloyd rounds measure every training row against every centroid. The tile
// form reads each interleaved group once for up to four query rows (AVX-512:
// four rows by four groups in sixteen independent chains), so the centroids
// leave the cache a quarter as often; every pair keeps its own lanes and its
// own order of adds. out[q * 4 ngroups + t] is l2sq_f32 of qs[q][0..dim) and
// row t, bit for bit, for q < nq (any count: tiles of four are taken in
// turn).
void l2sq_interleaved_tile(const float* const* qs, size_t nq, const float* groups, size_t ngroups,
                           size_t dim, const float* tails, float* out);

// The position that `best = 0; for i in 1 .. n-1: if v[i] < v[best], best = i`
// ends with: the first position of the smallest value, where NaN never wins
// and a NaN at position 0 keeps 0. REQUIRES: n > 0.
size_t first_min_index(const float* v, size_t n);

// Product-quantisation training over short sub-vectors, with both sides
// stored transposed (value j of item t at p[j * stride + t]) so that one
// register holds the same value of 8 or 16 items. Distances are summed from
// 0 in index order (sum += (a_j - b_j)^2), as the scalar definition does.
//
// nearest_transposed: the centroid nearest to x[0..w) among the `count`
// columns of `cols` (columns from count up to the stride are ignored),
// starting from the largest finite float and replacing only on a strictly
// smaller distance: the lowest index wins ties, and 0 is returned when no
// distance is below FLT_MAX.
uint32_t nearest_transposed(const float* x, size_t w, const float* cols, size_t stride,
                            size_t count);
// farthest_step_transposed: one step of farthest-point seeding. For every
// sub-vector i < n, nearest[i] = its distance to c[0..w) when that is
// strictly smaller (NaN never lowers it); returns the last i with the
// largest nearest[i]. REQUIRES: n > 0 and no NaN in nearest.
size_t farthest_step_transposed(const float* subs, size_t stride, size_t n, size_t w,
                                const float* c, float* nearest);

// The loops behind the functions of this section that this processor can
// run (scalar first); tests hold every one to the scalar definition.
struct KmeansKernel {
  const char* name;
  // Lane sums of tile rows (nq <= 4) against `ngroups` groups:
  // lanes[q * lane_stride + 16 g + 4 r + j].
  void (*tile)(const float* const* qs, size_t nq, const float* groups, size_t blocks,
               size_t ngroups, float* lanes, size_t lane_stride);
  size_t (*first_min)(const float* v, size_t n);
  uint32_t (*nearest)(const float* x, size_t w, const float* cols, size_t stride, size_t count);
  size_t (*farthest)(const float* subs, size_t stride, size_t n, size_t w, const float* c,
                     float* nearest);
};
std::vector<KmeansKernel> kmeans_kernels();

// The lane-sum loops behind l2sq_interleaved and dot_interleaved that this
// processor can run, each filling lanes[16 g + 4 r + j] with lane j of row r of group
// g over `blocks` full blocks; tests hold every one to the scalar
// definition.
struct InterleavedKernel {
  const char* name;
  void (*l2)(const float* q, const float* groups, size_t blocks, size_t ngroups, float* lanes);
  void (*dot)(const float* q, const float* groups, size_t blocks, size_t ngroups, float* lanes);
};
std::vector<InterleavedKernel> interleaved_kernels();

}  // namespace tarn_core::engine::simd
