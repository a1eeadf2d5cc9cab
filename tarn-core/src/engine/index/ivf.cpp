#include "engine/index/ivf.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/collection.h"
#include "engine/index/farthest_points.h"
#include "engine/index/interleaved_rows.h"
#include "engine/simd/builder_kernels.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr size_t CHUNK = 1024;

// Centroids of one length, interleaved for the wide kernel; none when their
// lengths differ.
std::optional<InterleavedRows> pack(std::span<const std::vector<float>> centroids) {
  const size_t dim = centroids[0].size();
  for (const auto& c : centroids) {
    if (c.size() != dim) return std::nullopt;
  }
  return InterleavedRows(centroids, dim);
}

// The nearest centroid of every row, in parallel chunks. Rows of the
// centroids' common length are measured TILE at a time with the tile kernel
// and take the first nearest as nearest_centroid does; other rows go pair by
// pair through nearest_centroid itself.
std::vector<uint32_t> assign_all(const NodeVectors& rows,
                                 std::span<const std::vector<float>> centroids) {
  constexpr size_t TILE = 8;
  const size_t k = centroids.size();
  std::vector<uint32_t> nearest(rows.size(), 0);
  if (k == 1) return nearest;  // no distance is needed
  const std::optional<InterleavedRows> packed = pack(centroids);
  const size_t chunks = (rows.size() + CHUNK - 1) / CHUNK;
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    const size_t per_row = packed ? 4 * packed->groups() : 0;
    std::vector<float> dist(TILE * per_row);
    const float* tile[TILE];
    size_t at[TILE];
    size_t filled = 0;
    auto flush = [&] {
      packed->l2sq_tile(tile, filled, dist.data());
      for (size_t r = 0; r < filled; ++r) {
        nearest[at[r]] = static_cast<uint32_t>(simd::first_min_index(dist.data() + r * per_row, k));
      }
      filled = 0;
    };
    for (size_t i = c * CHUNK; i < std::min(rows.size(), (c + 1) * CHUNK); ++i) {
      // With many centroids one row is costly: look at the cancel flag often.
      if (i % 64 == 0 && concurrency::stop_requested()) return;
      if (!packed || rows.len(i) != packed->dim()) {
        nearest[i] = static_cast<uint32_t>(nearest_centroid(rows.row(i), centroids));
        continue;
      }
      tile[filled] = rows.row(i).data();
      at[filled++] = i;
      if (filled == TILE) flush();
    }
    if (filled > 0) flush();
  });
  return nearest;
}

}  // namespace

std::vector<std::vector<float>> choose_diverse_dense_seeds(const NodeVectors& vectors, uint64_t k,
                                                           size_t first) {
  std::vector<std::vector<float>> seeds;
  const size_t n = vectors.size();
  if (n == 0 || k == 0) return seeds;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, k));
  seeds.reserve(want);
  std::vector<uint32_t> members(n);
  for (size_t i = 0; i < n; ++i) members[i] = static_cast<uint32_t>(i);
  FarthestPoints fp(vectors, std::move(members));
  std::optional<size_t> next = first;
  while (seeds.size() < want && next && !concurrency::stop_requested()) {
    const auto row = vectors.row(*next);
    seeds.emplace_back(row.begin(), row.end());
    if (seeds.size() == want) break;
    next = fp.choose(*next);
  }
  return seeds;
}

size_t nearest_centroid(std::span<const float> v, std::span<const std::vector<float>> centroids) {
  size_t best = 0;
  float best_dist = simd::l2sq_neon(v, centroids[0]);
  for (size_t c = 1; c < centroids.size(); ++c) {
    const float d = simd::l2sq_neon(v, centroids[c]);
    if (d < best_dist) {
      best = c;
      best_dist = d;
    }
  }
  return best;
}

std::vector<std::vector<float>> train_ivf_centroids(const NodeVectors& vectors, uint64_t n_list,
                                                    uint64_t rounds, size_t first_seed) {
  std::vector<std::vector<float>> centroids =
      choose_diverse_dense_seeds(vectors, n_list, first_seed);
  const size_t k = centroids.size();
  std::vector<std::vector<uint32_t>> members(k);
  for (uint64_t round = 0; round < rounds && !concurrency::stop_requested(); ++round) {
    const std::vector<uint32_t> nearest = assign_all(vectors, centroids);
    for (auto& m : members) m.clear();
    for (size_t i = 0; i < nearest.size(); ++i)
      members[nearest[i]].push_back(static_cast<uint32_t>(i));
    concurrency::worker_pool().parallel_for(k, [&](size_t c) {
      if (members[c].empty()) return;
      std::vector<float> sum(centroids[c].size(), 0.0f);
      for (uint32_t m : members[c]) {
        const auto x = vectors.row(m);
        // A member longer than the centroid adds its overlapping part only.
        const size_t len = std::min(x.size(), sum.size());
        for (size_t d = 0; d < len; ++d) sum[d] += x[d];
      }
      const float count = static_cast<float>(members[c].size());
      for (float& s : sum) s /= count;
      centroids[c] = std::move(sum);
    });
  }
  return centroids;
}

std::vector<std::vector<std::string>> assign_ivf_postings(
    const NodeVectors& rows, std::span<const std::vector<float>> centroids) {
  std::vector<std::vector<std::string>> postings(centroids.size());
  const std::vector<uint32_t> nearest = assign_all(rows, centroids);
  const size_t len = centroids[0].size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.len(i) == len) postings[nearest[i]].push_back(rows.id(i));
  }
  return postings;
}

}  // namespace tarn_core::engine::index

namespace tarn_core::engine {

Result<std::vector<std::vector<float>>> Collection::build_ivf_coarse_centroids(
    std::string_view field, uint64_t n_list, uint64_t n_iters) const {
  if (n_list == 0) return TarnError::invalid_argument("ivf n_list must be > 0");
  const index::NodeVectors vectors = index::gather_dense_rows(*this, field);
  if (vectors.empty()) {
    return TarnError::invalid_argument("no dense vectors found for field: " + std::string(field));
  }
  // The first seed, and with it the length the postings file against, is
  // the first vector of the column's own dimension.
  const size_t ref_len = index::reference_length(vectors, index::declared_dimension(*this, field));
  size_t first = 0;
  while (vectors.len(first) != ref_len) ++first;
  auto centroids = index::train_ivf_centroids(
      vectors, n_list, n_iters == 0 ? index::IVF_DEFAULT_ITERATIONS : n_iters, first);
  if (concurrency::stop_requested()) return error::cancelled_error();
  return centroids;
}

Result<std::vector<std::vector<std::string>>> Collection::build_ivf_postings(
    std::string_view field, std::span<const std::vector<float>> centroids) const {
  if (centroids.empty()) return TarnError::invalid_argument("ivf centroids must not be empty");
  auto postings = index::assign_ivf_postings(index::gather_dense_rows(*this, field), centroids);
  if (concurrency::stop_requested()) return error::cancelled_error();
  return postings;
}

}  // namespace tarn_core::engine
