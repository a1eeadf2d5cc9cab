#pragma once
// The similarity and the distance the graph builders compare vectors with.
//
//   score: scoring::score (engine/query/scores.h), the query side's score,
//     higher is closer.
//   vamana_dist(a, b, metric): smaller is closer. L2 (1) and MIPS-L2 (4):
//     the squared distance; every other code: 1 - dot / (sqrt(A) * sqrt(B)),
//     1.0 when A or B is exactly 0.
// Dot products and squared distances run over the shorter of the two
// lengths, the squared norms A and B over each vector's full length; every
// sum uses the four-lane order of simd::l2sq_f32, so a build gives the
// same bits on every machine and for every thread count.
// Thread safety: pure functions; NodeMetric is immutable after construction.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

float vamana_dist(std::span<const float> a, std::span<const float> b, uint32_t metric);

// out[k] = simd::l2sq_f32(q, rows.row(nodes[k])) for k < count, four rows
// at a time where their lengths equal q's.
void l2sq_many(const NodeVectors& rows, std::span<const float> q, const uint32_t* nodes,
               size_t count, float* out);

// A distance beside a position (a node number, or a place in a list).
// ranked_before: ascending distance, NaN after every number, ties by
// position - the order of a stable sort by distance, and a strict weak
// order even with NaN.
struct Ranked {
  float dist;
  uint32_t pos;
};
inline bool ranked_before(const Ranked& a, const Ranked& b) {
  const bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
  if (an != bn) return bn;
  if (!an && a.dist != b.dist) return a.dist < b.dist;
  return a.pos < b.pos;
}

// scoring::score and vamana_dist on the rows of one NodeVectors, with each row's
// norm computed once (the same value the functions above compute each
// time), and several rows at a time where lengths agree.
class NodeMetric {
 public:
  NodeMetric(const NodeVectors& rows, uint32_t metric);

  const NodeVectors& rows() const { return rows_; }
  uint32_t metric() const { return metric_; }
  // sqrt of the four-lane squared norm of row i (or of any vector).
  float norm(size_t i) const { return norms_.empty() ? 0.0f : norms_[i]; }
  static float norm_of(std::span<const float> v);

  // scoring::score(q, row(node)), where q_norm = norm_of(q).
  float score(std::span<const float> q, float q_norm, size_t node) const;
  // vamana_dist(row(a), row(b)).
  float dist(size_t a, size_t b) const;
  // out[k] = score(q, row(nodes[k])) for k < count.
  void scores(std::span<const float> q, float q_norm, const uint32_t* nodes, size_t count,
              float* out) const;
  // True when vamana_dist is the squared distance; else it is derived from
  // the inner product by dist_from_dot.
  bool dist_is_l2() const { return dist_is_l2_; }
  // vamana_dist of rows a and b from their simd::dot_lanes product.
  // REQUIRES: !dist_is_l2().
  float dist_from_dot(float dot, size_t a, size_t b) const;
  // out[k] = dist(base, nodes[k]) for k < count.
  void dists(size_t base, const uint32_t* nodes, size_t count, float* out) const;

 private:
  const NodeVectors& rows_;
  uint32_t metric_;
  bool dist_is_l2_;   // vamana_dist is the squared distance
  bool needs_norms_;  // cosine score or a cosine vamana_dist
  std::vector<float> norms_;
};

}  // namespace tarn_core::engine::index
