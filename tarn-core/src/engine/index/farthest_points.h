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
// Thread safety: one object per build, used from the calling thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/index/interleaved_rows.h"
#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

class FarthestPoints {
 public:
  // `members`: row numbers of `rows`, in the order ties are broken by.
  // REQUIRES: `rows` outlives this object.
  FarthestPoints(const NodeVectors& rows, std::vector<uint32_t> members);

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
};

}  // namespace tarn_core::engine::index
