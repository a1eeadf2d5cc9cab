#pragma once
// InterleavedRows: a copy of some rows of one length in the layout of
// simd::l2sq_interleaved4 - four rows per group, their blocks of four
// elements interleaved - so that the wide kernels read four rows with one
// load. The builders' quadratic loops (exact nearest lists, medoid sums,
// farthest points, centroid assignment) run on it. A last partial group is
// padded with zero rows whose results the callers ignore.
// Thread safety: immutable after construction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

class InterleavedRows {
 public:
  // No rows; assign() fills it.
  InterleavedRows() : count_(0), dim_(0), blocks_(0) {}
  // The rows `members` of `rows`, in that order. REQUIRES: every member has
  // length `dim`.
  InterleavedRows(const NodeVectors& rows, std::span<const uint32_t> members, size_t dim);
  // The given vectors, each of length `dim`.
  InterleavedRows(std::span<const std::vector<float>> vectors, size_t dim);

  // Replaces the rows with `members` of `rows` as the first constructor
  // does, on the calling thread, reusing the storage: for small sets packed
  // again and again (a candidate pool per pruned list).
  void assign(const NodeVectors& rows, std::span<const uint32_t> members, size_t dim);

  size_t size() const { return count_; }
  size_t groups() const { return (count_ + 3) / 4; }
  size_t dim() const { return dim_; }

  // out[t] = squared distance (simd::l2sq_f32 order) of q[0..dim) to row
  // 4 first + t, for the rows of groups first .. last - 1 (padding rows
  // included).
  void l2sq(const float* q, size_t first, size_t last, float* out) const;
  // out[q * 4 groups() + t] = squared distance (simd::l2sq_f32 order) of
  // qs[q][0..dim) to row t, for every q < nq and every row (padding rows
  // included): the tile kernel, which reads each group once for up to four
  // query rows.
  void l2sq_tile(const float* const* qs, size_t nq, float* out) const;
  // out[t] = simd::dot_lanes of q[0..dim) and row 4 first + t.
  void dot(const float* q, size_t first, size_t last, float* out) const;

 private:
  void fill(size_t g, const float* const rows[4]);

  size_t count_;
  size_t dim_;
  size_t blocks_;
  std::vector<float> data_;   // groups() * blocks_ * 16 floats
  std::vector<float> tails_;  // groups() * 4 rows * (dim % 4) floats
};

}  // namespace tarn_core::engine::index
