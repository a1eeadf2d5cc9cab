#pragma once
// Distance and list kernels of the index builders and the full-text index.
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn_core::engine::simd {

// Squared Euclidean distance over the first min(|a|, |b|) positions, summed
// in a fixed order that is part of the result:
//   four lane sums s0..s3 over the full blocks of four (s_j += (a[4i+j] - b[4i+j])^2),
//   total = (s0 + s1) + (s2 + s3),
//   then the remaining positions added to total in increasing order.
// The SIMD path (SSE on x86-64, NEON on arm64) and the scalar path give the
// same bits.
float l2sq_neon(std::span<const float> a, std::span<const float> b);
// The scalar reference of l2sq_neon, with the same summation order.
float l2sq_scalar(std::span<const float> a, std::span<const float> b);

// l2sq_neon of `query` against `count` rows of `dim` floats stored one after
// another from `rows`, written to out[0..count). Each result equals
// l2sq_neon(query, row) bit for bit; several rows are computed side by side
// so the fixed per-row order does not bound throughput.
// REQUIRES: query.size() >= dim, rows holds count * dim floats, out holds count.
void l2sq_batch(std::span<const float> query, const float* rows, size_t dim, size_t count,
                float* out);

// The values present in both ascending lists, ascending; a value repeated in
// both is kept once per matching pair. Skips runs by binary search.
std::vector<uint32_t> intersect_sorted_u32(std::span<const uint32_t> a,
                                           std::span<const uint32_t> b);

}  // namespace tarn_core::engine::simd
