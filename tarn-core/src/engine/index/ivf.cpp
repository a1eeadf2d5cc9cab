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
#include "engine/index/projected_bounds.h"
#include "engine/simd/builder_kernels.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr size_t CHUNK = 1024;
// Rows shorter than this are assigned by the tiles over all centroids
// even when projections are at hand: the tile over a few projected
// coordinates costs nearly as much per pair as one over the whole row.
constexpr size_t MIN_PROJECTED_ASSIGNMENT = 256;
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

// The first nearest centroid of row `i` (`x`) measured only against the
// centroids that projected_bounds.h cannot prove farther than a first
// candidate (the previous centroid `owner`, else the projected nearest);
// none when that cannot be shown or would measure more than a quarter of
// the centroids. `projected` holds a distance per centroid; the vectors
// are scratch.
std::optional<uint32_t> nearest_projected(std::span<const float> x,
                                          std::span<const std::vector<float>> centroids,
                                          const Projection& proj, const ProjectedRows& cp, size_t i,
                                          std::optional<uint32_t> owner, const float* projected,
                                          std::vector<const float*>& todo,
                                          std::vector<uint32_t>& todo_at,
                                          std::vector<float>& todo_dist) {
  const double radius = proj.rows.radius[i];
  const size_t k = centroids.size();
  const uint32_t a = owner ? *owner : static_cast<uint32_t>(simd::first_min_index(projected, k));
  const float to_a = simd::l2sq_f32(x, centroids[a]);
  const double threshold = proj.bounds.threshold(to_a, radius + cp.max_radius);
  if (!(threshold <= std::numeric_limits<float>::max())) return std::nullopt;
  // The smallest float at or above the threshold: a float projected
  // distance above it is above the threshold.
  float above = static_cast<float>(threshold);
  if (static_cast<double>(above) < threshold) above = std::nextafter(above, INFINITY);
  // Every other centroid has a computed distance strictly above to_a, so
  // it is neither nearer than a nor tied with it. A centroid without
  // bounds is always measured.
  todo.clear();
  todo_at.clear();
  for (size_t c = 0; c < k; ++c) {
    if (projected[c] > above && cp.radius[c] >= 0.0) continue;
    if (c == a) continue;
    if (todo.size() == k / 4) return std::nullopt;
    todo.push_back(centroids[c].data());
    todo_at.push_back(static_cast<uint32_t>(c));
  }
  todo_dist.resize(todo.size());
  simd::l2sq_rows(x.data(), x.size(), todo.data(), todo.size(), todo_dist.data());
  // The row and `a` are finite and not huge, so to_a and every distance to
  // a finite centroid are finite; a NaN distance (a centroid that is not
  // finite) never wins. The first nearest is the smallest distance at the
  // lowest index.
  uint32_t best = a;
  float best_d = to_a;
  for (size_t t = 0; t < todo.size(); ++t) {
    const uint32_t c = todo_at[t];
    const float d = todo_dist[t];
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
                                 const std::vector<uint32_t>* owner = nullptr,
                                 const Projection* proj = nullptr) {
  constexpr size_t TILE = 8;
  const size_t k = centroids.size();
  std::vector<uint32_t> nearest(rows.size(), 0);
  if (k == 1) return nearest;  // no distance is needed
  const std::optional<InterleavedRows> packed = pack(centroids);
  // With projections: the centroids' own, transposed.
  std::optional<ProjectedRows> centroid_proj;
  TransposedCoords transposed;
  if (packed && proj && proj->bounds.len() == packed->dim() &&
      packed->dim() >= MIN_PROJECTED_ASSIGNMENT) {
    centroid_proj = project_vectors(proj->bounds, centroids);
    transposed = TransposedCoords(centroid_proj->coords.data(), k, proj->bounds.width());
  }
  std::optional<Neighbourhoods> near;
  if (packed && owner && !centroid_proj) near = neighbourhoods(centroids);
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
    std::vector<float> projected(centroid_proj ? 16 * transposed.blocks() : 0);
    std::vector<const float*> todo;
    std::vector<uint32_t> todo_at;
    std::vector<float> todo_dist;
    for (size_t i = c * CHUNK; i < std::min(rows.size(), (c + 1) * CHUNK); ++i) {
      // With many centroids one row is costly: look at the cancel flag often.
      if (i % 64 == 0 && concurrency::stop_requested()) return;
      if (!packed || rows.len(i) != packed->dim()) {
        nearest[i] = static_cast<uint32_t>(nearest_centroid(rows.row(i), centroids));
        continue;
      }
      if (centroid_proj && proj->rows.radius[i] >= 0.0) {
        const float* coords = proj->rows.coords.data() + i * proj->bounds.width();
        transposed.l2sq(coords, 0, transposed.blocks(), projected.data());
        if (auto n = nearest_projected(rows.row(i), centroids, *proj, *centroid_proj, i,
                                       owner ? std::optional<uint32_t>((*owner)[i]) : std::nullopt,
                                       projected.data(), todo, todo_at, todo_dist)) {
          nearest[i] = *n;
          continue;
        }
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

namespace {

// choose_diverse_dense_seeds with the caller's projections of `vectors`
// (or none).
std::vector<std::vector<float>> diverse_seeds(const NodeVectors& vectors, uint64_t k, size_t first,
                                              const Projection* proj) {
  std::vector<std::vector<float>> seeds;
  const size_t n = vectors.size();
  if (n == 0 || k == 0) return seeds;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, k));
  seeds.reserve(want);
  std::vector<uint32_t> members(n);
  for (size_t i = 0; i < n; ++i) members[i] = static_cast<uint32_t>(i);
  FarthestPoints fp(vectors, std::move(members), proj);
  std::optional<size_t> next = first;
  while (seeds.size() < want && next && !concurrency::stop_requested()) {
    const auto row = vectors.row(*next);
    seeds.emplace_back(row.begin(), row.end());
    if (seeds.size() == want) break;
    next = fp.choose(*next);
  }
  return seeds;
}

}  // namespace

std::vector<std::vector<float>> choose_diverse_dense_seeds(const NodeVectors& vectors, uint64_t k,
                                                           size_t first) {
  return diverse_seeds(vectors, k, first, nullptr);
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
  // Projections of the rows of the first seed's length, for the seeding
  // and every round.
  std::optional<Projection> proj;
  if (!vectors.empty() && first_seed < vectors.size()) {
    proj = project_all(vectors, vectors.len(first_seed));
  }
  const Projection* p = proj ? &*proj : nullptr;
  std::vector<std::vector<float>> centroids = diverse_seeds(vectors, n_list, first_seed, p);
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
    nearest = assign_all(vectors, centroids, round == 0 ? nullptr : &nearest, p);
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
  const size_t len = centroids[0].size();
  const std::optional<Projection> proj = project_all(rows, len);
  const std::vector<uint32_t> nearest =
      assign_all(rows, centroids, nullptr, proj ? &*proj : nullptr);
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
