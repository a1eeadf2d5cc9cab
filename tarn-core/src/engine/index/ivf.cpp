#include "engine/index/ivf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/doc_store.h"
#include "engine/index/farthest_points.h"
#include "engine/index/interleaved_rows.h"
#include "engine/simd/builder_kernels.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr size_t CHUNK = 1024;
// Centroids per task of the centroid sums.
constexpr size_t SUM_CENTROIDS = 8;

// Centroids of one length, interleaved for the wide kernel; none when their
// lengths differ.
std::optional<InterleavedRows> pack(std::span<const std::vector<float>> centroids) {
  const size_t dim = centroids[0].size();
  for (const auto& c : centroids) {
    if (c.size() != dim) return std::nullopt;
  }
  return InterleavedRows(centroids, dim);
}

// Rows ahead of the one being summed whose lines are requested early.
constexpr size_t PREFETCH_AHEAD = 4;

void prefetch_row(std::span<const float> x) {
  const char* p = reinterpret_cast<const char*>(x.data());
  for (size_t b = 0; b < x.size() * sizeof(float); b += 64) __builtin_prefetch(p + b);
}

// sum[d] += x[d] for d below both lengths: a member longer than its
// centroid adds its overlapping part only.
void add_overlap(std::span<const float> x, float* __restrict sum, size_t sum_len) {
  const float* __restrict v = x.data();
  const size_t len = std::min(x.size(), sum_len);
  for (size_t d = 0; d < len; ++d) sum[d] += v[d];
}

// Centroids that a row near centroid a need not be measured against. For
// computed squared distances m' (row to a) and D' (a to c) with D' >= F m',
// F = triangle_skip_factor(length) (farthest_points.h), the row's computed
// distance to c is strictly above m' (when m' >= TRIANGLE_SMALLEST): c is
// neither nearer than a nor tied with it, so the first nearest centroid is
// among those with D' < F m' (a itself included, D' = 0). Per centroid, the
// others ordered by D' (then by index), and whether all of its D' are
// finite (else it is never used).
struct Neighbourhoods {
  size_t k = 0;
  std::vector<float> dist;      // k x k, in each row's order
  std::vector<uint32_t> order;  // k x k
  std::vector<uint8_t> finite;
  double factor = 0.0;
};

Neighbourhoods neighbourhoods(std::span<const std::vector<float>> centroids) {
  Neighbourhoods h;
  h.k = centroids.size();
  h.dist.resize(h.k * h.k);
  h.order.resize(h.k * h.k);
  h.finite.assign(h.k, 1);
  h.factor = triangle_skip_factor(centroids[0].size());
  concurrency::worker_pool().parallel_for(h.k, [&](size_t a) {
    std::vector<std::pair<float, uint32_t>> row(h.k);
    for (size_t c = 0; c < h.k; ++c) {
      const float d = c == a ? 0.0f : simd::l2sq_f32(centroids[a], centroids[c]);
      if (!std::isfinite(d)) h.finite[a] = 0;
      row[c] = {d, static_cast<uint32_t>(c)};
    }
    if (!h.finite[a]) return;
    std::sort(row.begin(), row.end());
    for (size_t c = 0; c < h.k; ++c) {
      h.dist[a * h.k + c] = row[c].first;
      h.order[a * h.k + c] = row[c].second;
    }
  });
  return h;
}

// The first nearest centroid of `x` measured only against the centroids
// near `a` (see Neighbourhoods), or none when that cannot be shown or would
// take more than `limit` measures.
std::optional<uint32_t> nearest_among_neighbours(std::span<const float> x,
                                                 std::span<const std::vector<float>> centroids,
                                                 const Neighbourhoods& h, uint32_t a,
                                                 size_t limit) {
  if (!h.finite[a]) return std::nullopt;
  const float to_a = simd::l2sq_f32(x, centroids[a]);
  if (!std::isfinite(to_a) || !(to_a >= TRIANGLE_SMALLEST)) return std::nullopt;
  const double reach = h.factor * static_cast<double>(to_a);
  const float* dist = h.dist.data() + size_t{a} * h.k;
  const uint32_t* order = h.order.data() + size_t{a} * h.k;
  // The centroids within reach (a itself among them), a prefix of a's order.
  const size_t within = static_cast<size_t>(
      std::partition_point(dist, dist + h.k,
                           [&](float d) { return static_cast<double>(d) < reach; }) -
      dist);
  if (within > limit) return std::nullopt;
  uint32_t best = a;
  float best_d = to_a;
  for (size_t t = 0; t < within; ++t) {
    const uint32_t c = order[t];
    if (c == a) continue;
    // Every distance here is finite: the first nearest is the smallest
    // distance at the lowest index.
    const float d = simd::l2sq_f32(x, centroids[c]);
    if (d < best_d || (d == best_d && c < best)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

// The nearest centroid of every row, in parallel chunks. Rows of the
// centroids' common length are measured TILE at a time with the tile kernel
// and take the first nearest as nearest_centroid does; a row with a
// previous centroid (`owner`, from the last round) is first measured only
// against that centroid's neighbourhood. Other rows go pair by pair through
// nearest_centroid itself. Every distance is the per-pair kernel's.
std::vector<uint32_t> assign_all(const NodeVectors& rows,
                                 std::span<const std::vector<float>> centroids,
                                 const std::vector<uint32_t>* owner = nullptr) {
  constexpr size_t TILE = 8;
  const size_t k = centroids.size();
  std::vector<uint32_t> nearest(rows.size(), 0);
  if (k == 1) return nearest;  // no distance is needed
  const std::optional<InterleavedRows> packed = pack(centroids);
  std::optional<Neighbourhoods> near;
  if (packed && owner) near = neighbourhoods(centroids);
  // Beyond this many measures pair by pair, the tile over all centroids is
  // cheaper.
  const size_t limit = k / 8;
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
      if (near) {
        if (auto n = nearest_among_neighbours(rows.row(i), centroids, *near, (*owner)[i], limit)) {
          nearest[i] = *n;
          continue;
        }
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
  // The sums of all centroids side by side: centroid c at offset[c].
  std::vector<size_t> offset(k + 1, 0);
  for (size_t c = 0; c < k; ++c) {
    offset[c + 1] = offset[c] + centroids[c].size();
  }
  std::vector<float> sums(offset[k]);
  std::vector<uint32_t> count(k);
  std::vector<uint32_t> nearest;
  for (uint64_t round = 0; round < rounds && !concurrency::stop_requested(); ++round) {
    nearest = assign_all(vectors, centroids, round == 0 ? nullptr : &nearest);
    // The members of every centroid in row order, centroid after centroid
    // (a counting sort), so each sum adds its members in row order, as the
    // mean is defined.
    std::fill(count.begin(), count.end(), 0u);
    for (uint32_t c : nearest) ++count[c];
    std::vector<size_t> start(k + 1, 0);
    for (size_t c = 0; c < k; ++c) start[c + 1] = start[c] + count[c];
    std::vector<uint32_t> members(nearest.size());
    {
      std::vector<size_t> next(start.begin(), start.end() - 1);
      for (size_t i = 0; i < nearest.size(); ++i)
        members[next[nearest[i]]++] = static_cast<uint32_t>(i);
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    const size_t tasks = (k + SUM_CENTROIDS - 1) / SUM_CENTROIDS;
    concurrency::worker_pool().parallel_for(tasks, [&](size_t t) {
      const size_t to = std::min(k, (t + 1) * SUM_CENTROIDS);
      for (size_t c = t * SUM_CENTROIDS; c < to; ++c) {
        float* sum = sums.data() + offset[c];
        for (size_t j = start[c]; j < start[c + 1]; ++j) {
          // The members are scattered over the rows: ask for a later one early.
          if (j + PREFETCH_AHEAD < start[to])
            prefetch_row(vectors.row(members[j + PREFETCH_AHEAD]));
          add_overlap(vectors.row(members[j]), sum, centroids[c].size());
        }
      }
    });
    for (size_t c = 0; c < k; ++c) {
      if (count[c] == 0) continue;  // a centroid without members stays
      const float members = static_cast<float>(count[c]);
      for (size_t d = 0; d < centroids[c].size(); ++d)
        centroids[c][d] = sums[offset[c] + d] / members;
    }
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
