#pragma once
// Farthest-point choice over a list of rows: every step picks, among the
// members not chosen yet, the one whose smallest squared distance
// (simd::l2sq_f32, over the shorter length) to the members chosen so far
// is largest. NaN distances are ignored, so a member with only NaN
// distances counts as infinitely far; on equal values the member earlier
// in the list wins.
//
// Instead of measuring every member against every chosen one at each step,
// each member keeps its running minimum, and a step folds in the distances
// to the newest choice only (the minimum of a set does not depend on the
// order it is taken in, so the choices are the same). A step runs on the
// worker pool in chunks of members; the chunks' winners are merged in list
// order, so the result does not depend on the pool's size.
//
// When all members share one length, a step also skips the members the
// newest choice cannot come closer to: a member whose running minimum m was
// measured to chosen member c, with |new - c|^2 >= 4 m (times a margin that
// covers the rounding of all three float distances), is at least as far
// from the new choice as from c (triangle inequality), so its computed
// distance could not be below m and its minimum would not change. Groups of
// four members that are all skipped are not measured; the result is the
// same as measuring everything.
//
// With projections of the rows (projected_bounds.h, for rows long enough),
// that test is replaced by a stronger one: a member whose projected
// distance to the new choice proves its computed distance above its running
// minimum is not measured, and the others are measured pair by pair with
// the same kernel.
// Thread safety: one object per build, used from the calling thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/index/interleaved_rows.h"
#include "engine/index/node_vectors.h"
#include "engine/index/projected_bounds.h"

namespace tarn_core::engine::index {

// The triangle test both the seeding here and the IVF assignment use: for
// rows of `len` values and computed squared distances m' (x to c) and D'
// (c to y) with D' >= triangle_skip_factor(len) * m' and m' >=
// TRIANGLE_SMALLEST, the computed squared distance of x to y is strictly
// above m'. A squared distance of float values summed in any order is
// within a relative error g = (len + 8) 2^-23 of the exact one (rounding of
// the difference, the square and every add, with room to spare); the
// factor is 4 (1 + 2g)^2 (1 + g) / (1 - g), which makes the exact D >= 4 m
// (1 + 2g)^2, so the exact distance of x to y is >= m (1 + 4g)^2 and the
// computed one above m'. Below TRIANGLE_SMALLEST, squares that underflow
// would void the relative bound.
inline constexpr float TRIANGLE_SMALLEST = 0x1p-60f;
double triangle_skip_factor(size_t len);

class FarthestPoints {
 public:
  // `members`: row numbers of `rows`, in the order ties are broken by.
  // REQUIRES: `rows` outlives this object.
  // `shared`: projections of `rows` indexed by row number, made for the
  // members' length, when the caller has them; else they are made here
  // when worthwhile. REQUIRES: `shared` outlives this object.
  FarthestPoints(const NodeVectors& rows, std::vector<uint32_t> members,
                 const Projection* shared = nullptr);

  // Marks member position `pos` chosen, folds its distances into the
  // running minima and returns the position of the next farthest member,
  // or none when every member is chosen.
  std::optional<size_t> choose(size_t pos);

  const std::vector<uint32_t>& members() const { return members_; }

 private:
  const NodeVectors& rows_;
  std::vector<uint32_t> members_;
  std::optional<InterleavedRows> packed_;  // when all members share one length
  std::vector<float> min_dist_;
  std::vector<uint8_t> chosen_;
  // Per member, the number (in choice order) of the choice its running
  // minimum was measured to, NO_CHOICE before the first; and the member
  // positions chosen so far, in order.
  static constexpr uint32_t NO_CHOICE = UINT32_MAX;
  std::vector<uint32_t> measured_to_;
  std::vector<size_t> choices_;
  double skip_factor_ = 0.0;  // the margin times 4, for one length
  // The projections used (own_ or the caller's), and per member the
  // projected distance above which its minimum provably stays.
  std::optional<Projection> own_;
  const Projection* proj_ = nullptr;
  TransposedCoords coords_;     // in member order
  std::vector<double> radius_;  // per member
  std::vector<double> stay_above_;
  std::optional<size_t> choose_projected(size_t pos);
};

}  // namespace tarn_core::engine::index
