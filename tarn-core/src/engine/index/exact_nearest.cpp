/*
 * Builds and queries a clustered index that returns the same k nearest rows as a full scan by the
 * 32-bit squared-distance kernel. build checks that every member has length dim and finite values,
 * then seeds about sqrt(m) centres evenly. It runs two nearest-centre assignments with a mean
 * update between them, and drops centres that drew no members. For each cluster it stores its
 * positions, its interleaved rows and a rounded-up radius. A query turns its kernel distances to
 * the centres into lower bounds, visits clusters in ascending bound order, and stops once its heap
 * of k is full and the next bound exceeds the k-th distance. nearest_many shares each cluster scan
 * among several queries.
 */
#include "engine/index/exact_nearest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "concurrency/worker_pool.h"

namespace tarn_core::engine::index {

namespace {

constexpr size_t CHUNK = 1024;      // members per parallel task
constexpr int ASSIGN_ROUNDS = 2;    // nearest-centre assignments; means between them
constexpr double MARGIN = 0x1p-40;  // covers the roundings of the bound arithmetic in doubles

// For example, dim 128 gives 48 roundings: 48·2^-24 / (1 − 48·2^-24). An infinite result makes
// build refuse the index.
double kernel_gamma(size_t dim) {
  const double ku = static_cast<double>(dim / 4 + 16) * 0x1p-24;
  return ku >= 0.5 ? std::numeric_limits<double>::infinity() : ku / (1.0 - ku);
}

// The nearest of `centres` to each member (the lowest number on ties).
std::vector<uint32_t> assign(const NodeVectors& rows, std::span<const uint32_t> members,
                             const InterleavedRows& centres) {
  std::vector<uint32_t> of(members.size());
  const size_t chunks = (members.size() + CHUNK - 1) / CHUNK;
  concurrency::worker_pool().parallel_for(chunks, [&](size_t t) {
    // Sized for the kernel's padded groups of four; only the first centres.size() entries are
    // read.
    std::vector<float> dist(4 * centres.groups());
    for (size_t p = t * CHUNK; p < std::min(members.size(), (t + 1) * CHUNK); ++p) {
      centres.l2sq(rows.row(members[p]).data(), 0, centres.groups(), dist.data());
      uint32_t best = 0;
      for (size_t c = 1; c < centres.size(); ++c) {
        // The strict < keeps the lowest centre number on ties.
        if (dist[c] < dist[best]) best = static_cast<uint32_t>(c);
      }
      of[p] = best;
    }
  });
  return of;
}

}  // namespace

ExactNearest::ExactNearest(size_t dim, size_t member_count)
    : dim_(dim), member_count_(member_count) {
  const double g = kernel_gamma(dim);
  // The header's bound keeps d²(1 − gamma) − tiny; shrink_ also folds in MARGIN.
  shrink_ = (1.0 - g) * (1.0 - MARGIN);
  tiny_ = static_cast<double>(dim) * 0x1p-140;
}

std::optional<ExactNearest> ExactNearest::build(const NodeVectors& rows,
                                                std::span<const uint32_t> members, size_t dim) {
  const size_t m = members.size();
  // No index for zero members, or when gamma is not below 0.25, which happens for a large enough
  // dim.
  if (m == 0 || !(kernel_gamma(dim) < 0.25)) return std::nullopt;
  auto& pool = concurrency::worker_pool();
  const size_t chunks = (m + CHUNK - 1) / CHUNK;
  std::vector<uint8_t> fit(chunks, 1);
  pool.parallel_for(chunks, [&](size_t t) {
    for (size_t p = t * CHUNK; p < std::min(m, (t + 1) * CHUNK); ++p) {
      const auto r = rows.row(members[p]);
      if (r.size() != dim) {
        // The task stops at its first unfit row; a single cleared flag makes build return nothing.
        fit[t] = 0;
        return;
      }
      for (float v : r) {
        if (!std::isfinite(v)) {
          fit[t] = 0;
          return;
        }
      }
    }
  });
  if (std::find(fit.begin(), fit.end(), 0) != fit.end()) return std::nullopt;

  ExactNearest index(dim, m);
  // Evenly spaced seeds, then means of what each centre drew.
  const size_t count =
      std::clamp<size_t>(static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(m)))), 1, m);
  std::vector<std::vector<float>> centres(count);
  for (size_t c = 0; c < count; ++c) {
    const auto r = rows.row(members[c * m / count]);
    centres[c].assign(r.begin(), r.end());
  }
  std::vector<uint32_t> of;
  // Round 0 assigns members to the seeds. Round 1 replaces each centre with the double mean of
  // what it drew and then assigns again. A centre that drew nothing keeps its old values.
  for (int round = 0; round < ASSIGN_ROUNDS; ++round) {
    if (round > 0) {
      std::vector<double> sum(count * dim, 0.0);
      std::vector<size_t> size(count, 0);
      for (size_t p = 0; p < m; ++p) {
        const auto r = rows.row(members[p]);
        double* s = sum.data() + of[p] * dim;
        for (size_t d = 0; d < dim; ++d) s[d] += r[d];
        ++size[of[p]];
      }
      for (size_t c = 0; c < count; ++c) {
        if (size[c] == 0) continue;
        for (size_t d = 0; d < dim; ++d) {
          centres[c][d] = static_cast<float>(sum[c * dim + d] / static_cast<double>(size[c]));
        }
      }
    }
    of = assign(rows, members, InterleavedRows(centres, dim));
  }

  // The clusters that drew members, members in position order.
  std::vector<std::vector<uint32_t>> drawn(count);
  // Positions are pushed in ascending order, so each cluster lists its members in position order.
  for (size_t p = 0; p < m; ++p) drawn[of[p]].push_back(static_cast<uint32_t>(p));
  std::vector<std::vector<float>> kept;
  std::vector<std::vector<uint32_t>> positions;
  for (size_t c = 0; c < count; ++c) {
    if (drawn[c].empty()) continue;
    kept.push_back(std::move(centres[c]));
    positions.push_back(std::move(drawn[c]));
  }
  const size_t k = kept.size();
  std::vector<std::optional<InterleavedRows>> packed(k);
  index.radius_.assign(k, 0.0);
  const double round_up = 1.0 + static_cast<double>(dim + 8) * 0x1p-50;
  // Each task writes only radius_[c] and packed[c].
  pool.parallel_for(k, [&](size_t c) {
    std::vector<uint32_t> rows_of(positions[c].size());
    double far = 0.0;
    for (size_t t = 0; t < rows_of.size(); ++t) {
      rows_of[t] = members[positions[c][t]];
      const auto r = rows.row(rows_of[t]);
      double sq = 0.0;
      for (size_t d = 0; d < dim; ++d) {
        const double e = static_cast<double>(r[d]) - static_cast<double>(kept[c][d]);
        sq += e * e;
      }
      far = std::max(far, sq);
    }
    // The largest distance is taken in doubles, and the relative round_up makes the radius no
    // smaller than the real one.
    index.radius_[c] = std::sqrt(far) * round_up;
    packed[c].emplace(rows, rows_of, dim);
  });
  index.centres_.emplace(kept, dim);
  index.clusters_.reserve(k);
  for (size_t c = 0; c < k; ++c) {
    // The largest padded cluster size, so s.dist can hold any cluster's kernel output.
    index.largest_ = std::max(index.largest_, 4 * packed[c]->groups());
    index.cluster_order_.insert(index.cluster_order_.end(), positions[c].begin(),
                                positions[c].end());
    index.clusters_.push_back(Cluster{std::move(positions[c]), std::move(*packed[c])});
  }
  return index;
}

void ExactNearest::bounds(const float* q, std::vector<float>& centre_dist, double* bound) const {
  centre_dist.resize(4 * centres_->groups());
  centres_->l2sq(q, 0, centres_->groups(), centre_dist.data());
  const double g = kernel_gamma(dim_);
  for (size_t c = 0; c < clusters_.size(); ++c) {
    const double computed = centre_dist[c];
    // The real distance to the centre is at least this (no bound when the
    // 32-bit sum overflowed).
    double to_centre = 0.0;
    if (std::isfinite(computed)) {
      // Removing tiny_ and dividing by (1 + g) gives a lower bound on the real squared distance. A
      // non-finite kernel sum leaves to_centre at 0.
      to_centre = std::sqrt(std::max(0.0, computed - tiny_) / (1.0 + g)) * (1.0 - MARGIN);
    }
    const double gap = std::max(0.0, to_centre - radius_[c]);
    // By the triangle inequality no member is closer than gap. When gap is 0 the bound is −tiny_,
    // which is negative and can never be skippable against a non-negative k-th distance.
    bound[c] = gap * gap * shrink_ - tiny_;
  }
}

void ExactNearest::visit_order(const float* q, Scratch& s) const {
  const size_t k = clusters_.size();
  s.bound.resize(k);
  s.order.resize(k);
  s.dist.resize(largest_);
  bounds(q, s.centre_dist, s.bound.data());
  for (size_t c = 0; c < k; ++c) s.order[c] = static_cast<uint32_t>(c);
  // Ties are broken by cluster number, so the visit order is fully determined.
  std::sort(s.order.begin(), s.order.end(), [&](uint32_t a, uint32_t b) {
    return s.bound[a] != s.bound[b] ? s.bound[a] < s.bound[b] : a < b;
  });
}

void ExactNearest::nearest_many(const float* const* qs, const size_t* skips, size_t count, size_t k,
                                GroupScratch& s, std::vector<std::vector<Ranked>>& out) const {
  const size_t nc = clusters_.size();
  out.resize(count);
  for (auto& heap : out) heap.clear();
  // k 0 or count 0 leaves every result empty.
  if (k == 0 || count == 0) return;
  s.bound.resize(count * nc);
  s.least.assign(nc, std::numeric_limits<double>::infinity());
  s.order.resize(nc);
  s.dist.resize(largest_);
  for (size_t i = 0; i < count; ++i) {
    double* b = s.bound.data() + i * nc;
    bounds(qs[i], s.centre_dist, b);
    // least[c] is the smallest bound any of the queries has for cluster c.
    for (size_t c = 0; c < nc; ++c) s.least[c] = std::min(s.least[c], b[c]);
  }
  for (size_t c = 0; c < nc; ++c) s.order[c] = static_cast<uint32_t>(c);
  std::sort(s.order.begin(), s.order.end(), [&](uint32_t a, uint32_t b) {
    return s.least[a] != s.least[b] ? s.least[a] < s.least[b] : a < b;
  });
  for (uint32_t c : s.order) {
    // No query can use this cluster or any later one (their bounds are at
    // least this one's smallest) once every heap is full and beyond it.
    bool any_open = false;
    for (size_t i = 0; i < count && !any_open; ++i) {
      // An empty heap front is never read here, because size() < k short-circuits first.
      any_open = out[i].size() < k || !skippable(s.least[c], out[i].front().dist);
    }
    if (!any_open) break;
    const Cluster& cl = clusters_[c];
    for (size_t i = 0; i < count; ++i) {
      auto& heap = out[i];
      // This query skips the cluster when its own bound exceeds its own k-th distance, even if
      // other queries still scan it.
      if (heap.size() == k && skippable(s.bound[i * nc + c], heap.front().dist)) continue;
      cl.rows.l2sq(qs[i], 0, cl.rows.groups(), s.dist.data());
      for (size_t t = 0; t < cl.positions.size(); ++t) {
        const uint32_t pos = cl.positions[t];
        // Excludes the query's own position, as skip does in nearest.
        if (pos == skips[i]) continue;
        keep_first(heap, k, Ranked{s.dist[t], pos});
      }
    }
  }
  // Turns each max-heap into ascending ranked_before order.
  for (auto& heap : out) std::sort_heap(heap.begin(), heap.end(), ranked_before);
}

}  // namespace tarn_core::engine::index
