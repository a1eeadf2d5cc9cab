#include "engine/index/ivf.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/doc_store.h"
#include "engine/index/farthest_points.h"
#include "engine/index/interleaved_rows.h"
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

// nearest_centroid(v, centroids) through the packed centroids when the
// lengths allow; `dist` is scratch of at least the centroid count + 3.
size_t nearest_of(std::span<const float> v, std::span<const std::vector<float>> centroids,
                  const std::optional<InterleavedRows>& packed, std::vector<float>& dist) {
  if (centroids.size() == 1) return 0;
  if (!packed || v.size() != packed->dim()) return nearest_centroid(v, centroids);
  packed->l2sq(v.data(), 0, packed->groups(), dist.data());
  size_t best = 0;
  for (size_t c = 1; c < centroids.size(); ++c) {
    if (dist[c] < dist[best]) best = c;
  }
  return best;
}

// The nearest centroid of every row, in parallel chunks.
std::vector<uint32_t> assign_all(const NodeVectors& rows,
                                 std::span<const std::vector<float>> centroids) {
  const std::optional<InterleavedRows> packed = pack(centroids);
  std::vector<uint32_t> nearest(rows.size());
  const size_t chunks = (rows.size() + CHUNK - 1) / CHUNK;
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    std::vector<float> dist(centroids.size() + 3);
    for (size_t i = c * CHUNK; i < std::min(rows.size(), (c + 1) * CHUNK); ++i) {
      // With many centroids one row is costly: look at the cancel flag often.
      if (i % 64 == 0 && concurrency::stop_requested()) return;
      nearest[i] = static_cast<uint32_t>(nearest_of(rows.row(i), centroids, packed, dist));
    }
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
  float best_dist = simd::l2sq_f32(v, centroids[0]);
  for (size_t c = 1; c < centroids.size(); ++c) {
    const float d = simd::l2sq_f32(v, centroids[c]);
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

Result<std::vector<std::vector<float>>> build_ivf_coarse_centroids(
    const DocStore& store, const model::CollectionSchema& schema, std::string_view field,
    uint64_t n_list, uint64_t n_iters) {
  if (n_list == 0) return TarnError::invalid_argument("ivf n_list must be > 0");
  const NodeVectors vectors = gather_dense_rows(store, field);
  if (vectors.empty()) {
    return TarnError::invalid_argument("no dense vectors found for field: " + std::string(field));
  }
  // The first seed, and with it the length the postings file against, is
  // the first vector of the column's own dimension.
  const size_t ref_len = reference_length(vectors, declared_dimension(schema, field));
  size_t first = 0;
  while (vectors.len(first) != ref_len) ++first;
  auto centroids =
      train_ivf_centroids(vectors, n_list, n_iters == 0 ? IVF_DEFAULT_ITERATIONS : n_iters, first);
  if (concurrency::stop_requested()) return error::cancelled_error();
  return centroids;
}

Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const DocStore& store, std::string_view field, std::span<const std::vector<float>> centroids) {
  if (centroids.empty()) return TarnError::invalid_argument("ivf centroids must not be empty");
  auto postings = assign_ivf_postings(gather_dense_rows(store, field), centroids);
  if (concurrency::stop_requested()) return error::cancelled_error();
  return postings;
}

}  // namespace tarn_core::engine::index
