#pragma once
// IVF data: coarse centroids trained by k-means with farthest-point seeds,
// and posting lists filing each vector under its nearest centroid. No
// random numbers; ties go to the lower index.
//
// Seeding, every Lloyd assignment and the postings' assignment run on the
// worker pool, each vector's answer written to its own slot; centroid sums
// add their members in document order. Results do not depend on the pool's
// size. Distances are simd::l2sq_f32 over the shorter of the two lengths.
// They are computed in tiles (several vectors against the interleaved
// centroids, simd::l2sq_interleaved_tile) and, from the second Lloyd round
// on, only against the centroids near a vector's last one that the
// triangle inequality cannot rule out; rows of 256 values or more are
// measured only against the centroids that their projected distances
// (projected_bounds.h) cannot prove farther than a first candidate. All of
// them give every pair the per-pair kernel's bits and keep the tie rule, so
// the results are those of the plain per-pair loops. The seeding and every
// round share one set of row projections.
// Cancelled work (concurrency/cancel.h) stops early with partial results
// the caller drops.
// Thread safety: pure functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/node_vectors.h"
#include "result.h"

namespace tarn_core::engine::index {

inline constexpr uint64_t IVF_DEFAULT_ITERATIONS = 3;

// min(|vectors|, k) seeds (copies): vector `first` (0 unless a caller
// skips leading vectors of another length), then farthest points
// (farthest_points.h). None when vectors or k is empty.
std::vector<std::vector<float>> choose_diverse_dense_seeds(const NodeVectors& vectors, uint64_t k,
                                                           size_t first = 0);

// The index of the centroid nearest to v: centroid 0 unless a later one is
// strictly closer (NaN distances never win).
// REQUIRES: centroids non-empty.
size_t nearest_centroid(std::span<const float> v, std::span<const std::vector<float>> centroids);

// min(|vectors|, n_list) centroids: seeds from `first_seed`, then exactly
// `rounds` Lloyd rounds. A round files every vector under its nearest
// centroid, then replaces each centroid that has members by their mean (a
// member adds to the centroid's leading components only, as far as both
// lengths reach; the mean divides by the member count); a centroid without
// members stays where it is. REQUIRES: vectors non-empty, n_list > 0.
std::vector<std::vector<float>> train_ivf_centroids(const NodeVectors& vectors, uint64_t n_list,
                                                    uint64_t rounds, size_t first_seed);

// One id list per centroid: every row of exactly centroid 0's length, in
// row order, under its nearest centroid. REQUIRES: centroids non-empty.
std::vector<std::vector<std::string>> assign_ivf_postings(
    const NodeVectors& rows, std::span<const std::vector<float>> centroids);

// train_ivf_centroids over column `field` of `store` (gather_dense_rows),
// seeded from the first row of the column's declared dimension
// (reference_length); `n_iters` 0 means IVF_DEFAULT_ITERATIONS. Errors
// (invalid argument): "ivf n_list must be > 0", "no dense vectors found for
// field: {}"; error::cancelled_error() when the thread's work was cancelled.
Result<std::vector<std::vector<float>>> build_ivf_coarse_centroids(
    const DocStore& store, const model::CollectionSchema& schema, std::string_view field,
    uint64_t n_list, uint64_t n_iters);
// assign_ivf_postings over column `field` of `store`. Errors (invalid
// argument): "ivf centroids must not be empty"; error::cancelled_error().
Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const DocStore& store, std::string_view field, std::span<const std::vector<float>> centroids);

}  // namespace tarn_core::engine::index
