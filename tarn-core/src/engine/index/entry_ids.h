#pragma once
// Entry ids of a graph: the medoid of the rows of the reference length,
// then farthest points from it.
// Thread safety: pure functions of their arguments; they run loops on the
// process-wide worker pool with results independent of its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

// The row (an element of `members`) whose sum of squared distances to all
// members, accumulated in 32-bit floats in member order, is smallest; the
// first in member order on ties, and a NaN sum never replaces the current
// best. REQUIRES: members non-empty, all of one length.
//
// The sums are not all computed: each member's sum is bracketed first from
// an exact decomposition of the real sum (n |x_i - c|^2 - 2 (x_i - c) . r
// + Q around the mean c, in doubles) widened by a proven bound on the
// rounding of the 32-bit distances and of their sequential sum; only the
// members whose lower bound does not exceed the smallest upper bound can
// win, and only their sums are computed exactly, in member order. Any
// non-finite value turns the filter off.
uint32_t medoid(const NodeVectors& rows, const std::vector<uint32_t>& members);

// The positions (into `members`) of the members the bound filter of
// medoid() keeps: all of them when the bounds cannot be trusted.
std::vector<uint32_t> medoid_candidates(const NodeVectors& rows,
                                        const std::vector<uint32_t>& members);

// The same answer by computing every member's sum (the reference the
// filtered search must equal; quadratic).
uint32_t medoid_full(const NodeVectors& rows, const std::vector<uint32_t>& members);

// Entry ids of a graph over `rows`:
// 1. V = the rows of length `ref_len`, ascending; none gives no ids.
// 2. k = min(|V|, max(8, ceil(sqrt(|V|)))).
// 3. The medoid of V; the first row of V with the medoid's document id is
//    chosen first.
// 4. Farthest points over V (farthest_points.h) until k rows are chosen.
// Returns the document ids of the chosen rows in choice order (fewer when
// the thread's work is cancelled, concurrency/cancel.h).
std::vector<std::string> choose_hnsw_entry_ids(const NodeVectors& rows, size_t ref_len);

}  // namespace tarn_core::engine::index
