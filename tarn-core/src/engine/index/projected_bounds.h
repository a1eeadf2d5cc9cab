#pragma once
// ProjectedBounds: proofs that a computed squared distance (simd::l2sq_f32)
// of two rows of one length lies above a given value, read from a few
// coordinates per row instead of the whole rows.
//
// The rows are projected onto `width()` orthonormal directions (the
// leading principal directions of a sample of the rows, found by two
// rounds of subspace iteration in double). For real vectors the squared
// distance of the projections is at most that of the rows, so a large
// projected distance shows a large row distance. Every rounding is bounded
// in the proof:
// - the basis is stored in float and is only nearly orthonormal: with
//   E = max |B^T B - I| (measured in double), |B^T v|^2 <= s |v|^2 for
//   s = 1 + width E (Gershgorin);
// - a computed coordinate (simd::dot_f32 of the row and a basis vector)
//   is within gamma(len) |basis vector| |row| of the exact one, so the
//   computed projection of a row x lies within radius(x) of the exact one;
// - a computed squared distance of `k` floats, summed in any order, is
//   within a relative (k + 8) 2^-23 of the exact one (farthest_points.h).
// From a computed projected squared distance p of x and y:
//   |x - y| >= (sqrt(p / (1 + g_w)) - radius(x) - radius(y)) / sqrt(s),
// and proves_above() turns that into "the computed l2sq_f32 of x and y is
// strictly above m". A row of non-finite values has no bounds (has_bounds
// fails), and m below TRIANGLE_SMALLEST proves nothing.
// Callers re-score every pair that is not proved far with the exact kernel,
// so their results are those of measuring every pair.
// Thread safety: immutable after construction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

class ProjectedBounds {
 public:
  // Rows shorter than this are cheap enough to measure in full.
  static constexpr size_t MIN_LEN = 64;

  // A basis for rows of length `len` from a sample of `members` of `rows`
  // (each of length `len`). None when len < MIN_LEN, members is empty, a
  // sampled row is not finite, or the basis fails its orthonormality check.
  static std::optional<ProjectedBounds> make(const NodeVectors& rows,
                                             std::span<const uint32_t> members, size_t len);

  size_t width() const { return width_; }
  size_t len() const { return len_; }

  // The coordinates of v[0..len) into out[0..width) and the radius of their
  // error; a negative radius when v is not finite (no bounds then).
  double project(const float* v, float* out) const;

  // The value a computed projected squared distance p of two rows whose
  // radii add to `radii` must exceed (p > threshold) to prove that the
  // computed l2sq_f32 of the rows is strictly above m. Infinity (nothing is
  // proved) when m is not finite, below TRIANGLE_SMALLEST, or radii < 0.
  double threshold(float m, double radii) const;

 private:
  ProjectedBounds() = default;

  size_t len_ = 0;
  size_t width_ = 0;
  std::vector<float> basis_;  // width_ rows of len_ floats
  double gamma_ = 0.0;        // radius per unit of row norm
  double scale_ = 1.0;        // s above
  double row_rel_ = 0.0;      // (len + 8) 2^-23
  double proj_rel_ = 0.0;     // (width + 8) 2^-23
};

// Projections of rows: coordinates row after row and each row's radius
// (negative for a row without bounds: another length, or not finite).
struct ProjectedRows {
  std::vector<float> coords;  // rows x width
  std::vector<double> radius;
  double max_radius = 0.0;  // over the rows with bounds
};

// A basis and the projections of every row of `rows`, indexed by row
// number; rows of a length other than `len` get no bounds. None when
// ProjectedBounds::make gives none for the rows of length `len`. The
// projections run in parallel on the worker pool.
struct Projection {
  ProjectedBounds bounds;
  ProjectedRows rows;
};
std::optional<Projection> project_all(const NodeVectors& rows, size_t len);

// Projected coordinates of many rows, sixteen rows at a time with their
// coordinates interleaved (coordinate j of the rows of block b at
// 16 (b width + j)), so that one row's projected squared distances to many
// rows are summed sixteen rows at once. The sums add the squares in
// coordinate order, which the error bound above allows (any order).
class TransposedCoords {
 public:
  TransposedCoords() = default;
  // From `rows` rows of `width` coordinates each, row after row; padding
  // rows are zero.
  TransposedCoords(const float* coords, size_t rows, size_t width);

  size_t blocks() const { return (rows_ + 15) / 16; }

  // out[16 (b - first) + l] = computed squared distance of q[0..width) to
  // row 16 b + l, for blocks first .. last - 1 (padding rows included).
  void l2sq(const float* q, size_t first, size_t last, float* out) const;

 private:
  size_t rows_ = 0;
  size_t width_ = 0;
  std::vector<float> data_;
};

// The projections of the given vectors (rows without bounds as above), on
// this thread.
ProjectedRows project_vectors(const ProjectedBounds& b,
                              std::span<const std::vector<float>> vectors);

}  // namespace tarn_core::engine::index
