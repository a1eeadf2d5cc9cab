/*
 * Computes the graph builders' distances and scores over the rows of one NodeVectors. vamana_dist
 * uses the squared distance for metric codes 1 and 4 and cosine distance for every other code.
 * NodeMetric computes each row's norm once, in parallel chunks, and only when a cosine score or
 * cosine distance needs it. score and dist then handle one pair each, while scores and dists
 * prefetch a batch of rows and push groups of equal-length rows through the four-row kernels. They
 * fall back to single-row calls where lengths differ.
 */
#include "engine/index/build_metric.h"

#include <algorithm>
#include <cmath>

#include "concurrency/worker_pool.h"
#include "engine/simd/builder_kernels.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr uint32_t METRIC_L2 = 1;
constexpr uint32_t METRIC_COSINE = 3;
constexpr uint32_t METRIC_MIPS_L2 = 4;

// Both L2 and MIPS-L2 rank by squared distance in vamana_dist; any other code, cosine included,
// gets the cosine distance.
bool metric_dist_is_l2(uint32_t metric) {
  return metric == METRIC_L2 || metric == METRIC_MIPS_L2;
}

// A zero norm gives 0, not a division by zero. For example, dot 6 with norms 2 and 3 gives 1.0.
inline float cosine_of(float dot, float na, float nb) {
  return (na == 0.0f || nb == 0.0f) ? 0.0f : dot / (na * nb);
}

// A zero norm counts as distance 1.0, the same as orthogonal vectors. For example, dot 3 with
// norms 2 and 3 gives 1 - 0.5 = 0.5.
inline float cosine_dist_of(float dot, float na, float nb) {
  return (na == 0.0f || nb == 0.0f) ? 1.0f : 1.0f - dot / (na * nb);
}

}  // namespace

// Both norms are recomputed on every call; NodeMetric::dist gives the same value from cached
// norms.
float vamana_dist(std::span<const float> a, std::span<const float> b, uint32_t metric) {
  if (metric_dist_is_l2(metric)) return simd::l2sq_f32(a, b);
  return cosine_dist_of(simd::dot_f32(a, b), NodeMetric::norm_of(a), NodeMetric::norm_of(b));
}

// The four-row kernel takes a single length n, so a group of four is used only when all four rows
// have q's length. Otherwise node k alone takes the single-row path, and grouping is retried from
// k + 1. With count 6 and equal lengths, nodes 0 to 3 go together and nodes 4 and 5 go singly,
// since k + 4 > count.
void l2sq_many(const NodeVectors& rows, std::span<const float> q, const uint32_t* nodes,
               size_t count, float* out) {
  const size_t n = q.size();
  size_t k = 0;
  while (k < count) {
    if (k + 4 <= count && rows.len(nodes[k]) == n && rows.len(nodes[k + 1]) == n &&
        rows.len(nodes[k + 2]) == n && rows.len(nodes[k + 3]) == n) {
      const float* four[4] = {rows.row(nodes[k]).data(), rows.row(nodes[k + 1]).data(),
                              rows.row(nodes[k + 2]).data(), rows.row(nodes[k + 3]).data()};
      simd::l2sq_rows4(q.data(), four, n, out + k);
      k += 4;
    } else {
      out[k] = simd::l2sq_f32(q, rows.row(nodes[k]));
      ++k;
    }
  }
}

float NodeMetric::norm_of(std::span<const float> v) {
  return std::sqrt(simd::sumsq_f32(v));
}

// rows_ is a reference member, so the NodeVectors passed in must outlive this object.
NodeMetric::NodeMetric(const NodeVectors& rows, uint32_t metric)
    : rows_(rows),
      metric_(metric),
      dist_is_l2_(metric_dist_is_l2(metric)),
      needs_norms_(metric == METRIC_COSINE || !metric_dist_is_l2(metric)) {
  // With L2 or MIPS-L2, norms_ stays empty and norm() returns 0.
  if (!needs_norms_) return;
  norms_.resize(rows.size());
  constexpr size_t CHUNK = 4096;
  // Rounds up, so 10000 rows give 3 chunks and the last covers rows 8192 to 9999. Each task writes
  // only its own indices of norms_.
  const size_t chunks = (rows.size() + CHUNK - 1) / CHUNK;
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    const size_t end = std::min(rows.size(), (c + 1) * CHUNK);
    for (size_t i = c * CHUNK; i < end; ++i) norms_[i] = norm_of(rows.row(i));
  });
}

// L2 is negated so that a higher score is closer. Cosine divides by the cached row norm, and
// MIPS-L2 and the other codes return the raw dot product.
float NodeMetric::score(std::span<const float> q, float q_norm, size_t node) const {
  const auto r = rows_.row(node);
  if (metric_ == METRIC_L2) return -simd::l2sq_f32(q, r);
  const float dot = simd::dot_f32(q, r);
  return metric_ == METRIC_COSINE ? cosine_of(dot, q_norm, norms_[node]) : dot;
}

// This reads norms_, which is filled only when the distance is not L2.
float NodeMetric::dist_from_dot(float dot, size_t a, size_t b) const {
  return cosine_dist_of(dot, norms_[a], norms_[b]);
}

float NodeMetric::dist(size_t a, size_t b) const {
  const auto ra = rows_.row(a);
  const auto rb = rows_.row(b);
  if (dist_is_l2_) return simd::l2sq_f32(ra, rb);
  return cosine_dist_of(simd::dot_f32(ra, rb), norms_[a], norms_[b]);
}

namespace {
// Asks for the rows' cache lines ahead of the kernels: the rows a graph
// build compares are scattered over the whole column, and without this
// each one is a serial memory miss.
inline void prefetch_rows(const NodeVectors& rows, const uint32_t* nodes, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const auto r = rows.row(nodes[k]);
    const char* p = reinterpret_cast<const char*>(r.data());
    const char* end = p + r.size() * sizeof(float);
    // One prefetch for each 64-byte step over the row's bytes.
    for (; p < end; p += 64) __builtin_prefetch(p);
  }
}

// Fills group with nodes[0..take) (1 <= take <= 4), the last repeated up
// to four, and returns true when those rows all have length n. Each lane
// of the four-row kernels is summed on its own, so a repeated row changes
// no other lane's result, and a short tail costs one kernel call instead
// of one single-row call per node.
inline bool four_padded(const NodeVectors& rows, const uint32_t* nodes, size_t take, size_t n,
                        uint32_t group[4]) {
  for (size_t j = 0; j < 4; ++j) {
    // With take 2, group becomes {n0, n1, n1, n1}.
    group[j] = nodes[std::min(j, take - 1)];
    if (j < take && rows.len(group[j]) != n) return false;
  }
  // A lone node (take 1) returns false, so it takes the single-row path.
  return take > 1;
}
}  // namespace

void NodeMetric::scores(std::span<const float> q, float q_norm, const uint32_t* nodes, size_t count,
                        float* out) const {
  prefetch_rows(rows_, nodes, count);
  const size_t n = q.size();
  size_t k = 0;
  while (k < count) {
    const size_t take = std::min<size_t>(4, count - k);
    uint32_t group[4];
    // If any row in the group has another length, only node k is scored singly, and the next pass
    // regroups from k + 1.
    if (!four_padded(rows_, nodes + k, take, n, group)) {
      out[k] = score(q, q_norm, nodes[k]);
      ++k;
      continue;
    }
    const float* four[4] = {rows_.row(group[0]).data(), rows_.row(group[1]).data(),
                            rows_.row(group[2]).data(), rows_.row(group[3]).data()};
    float got[4];
    if (metric_ == METRIC_L2) {
      simd::l2sq_rows4(q.data(), four, n, got);
      // Only the first take lanes are copied out; padded lanes are dropped.
      for (size_t j = 0; j < take; ++j) out[k + j] = -got[j];
    } else {
      simd::dot_rows4(q.data(), four, n, got);
      for (size_t j = 0; j < take; ++j) {
        out[k + j] =
            metric_ == METRIC_COSINE ? cosine_of(got[j], q_norm, norms_[group[j]]) : got[j];
      }
    }
    k += take;
  }
}

// The base row serves as the query. L2 results are the plain squared distances, not negated as in
// scores.
void NodeMetric::dists(size_t base, const uint32_t* nodes, size_t count, float* out) const {
  prefetch_rows(rows_, nodes, count);
  const auto q = rows_.row(base);
  const size_t n = q.size();
  size_t k = 0;
  while (k < count) {
    const size_t take = std::min<size_t>(4, count - k);
    uint32_t group[4];
    if (!four_padded(rows_, nodes + k, take, n, group)) {
      out[k] = dist(base, nodes[k]);
      ++k;
      continue;
    }
    const float* four[4] = {rows_.row(group[0]).data(), rows_.row(group[1]).data(),
                            rows_.row(group[2]).data(), rows_.row(group[3]).data()};
    float got[4];
    if (dist_is_l2_) {
      simd::l2sq_rows4(q.data(), four, n, got);
      for (size_t j = 0; j < take; ++j) out[k + j] = got[j];
    } else {
      simd::dot_rows4(q.data(), four, n, got);
      for (size_t j = 0; j < take; ++j) {
        // The base row's norm comes from the cache like the others.
        out[k + j] = cosine_dist_of(got[j], norms_[base], norms_[group[j]]);
      }
    }
    k += take;
  }
}

}  // namespace tarn_core::engine::index
