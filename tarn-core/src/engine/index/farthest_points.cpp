#include "engine/index/farthest_points.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "concurrency/worker_pool.h"
#include "engine/index/build_metric.h"

namespace tarn_core::engine::index {

namespace {
constexpr size_t CHUNK = 2048;  // a multiple of 4: chunks start on a group
}

FarthestPoints::FarthestPoints(const NodeVectors& rows, std::vector<uint32_t> members)
    : rows_(rows),
      members_(std::move(members)),
      min_dist_(members_.size(), std::numeric_limits<float>::infinity()),
      chosen_(members_.size(), 0) {
  if (members_.empty()) return;
  const size_t len = rows.len(members_[0]);
  for (uint32_t m : members_) {
    if (rows.len(m) != len) return;
  }
  packed_.emplace(rows, members_, len);
}

std::optional<size_t> FarthestPoints::choose(size_t pos) {
  chosen_[pos] = 1;
  const auto seed = rows_.row(members_[pos]);
  const size_t count = members_.size();
  const size_t chunks = (count + CHUNK - 1) / CHUNK;
  struct Best {
    size_t pos = SIZE_MAX;
    float dist = 0.0f;
  };
  std::vector<Best> best(chunks);
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    const size_t begin = c * CHUNK;
    const size_t end = std::min(count, begin + CHUNK);
    float dist[CHUNK];
    if (packed_) {
      packed_->l2sq(seed.data(), begin / 4, (end + 3) / 4, dist);
    } else {
      l2sq_many(rows_, seed, members_.data() + begin, end - begin, dist);
    }
    Best b;
    for (size_t j = begin; j < end; ++j) {
      if (chosen_[j]) continue;
      const float d = dist[j - begin];
      if (!std::isnan(d) && d < min_dist_[j]) min_dist_[j] = d;
      if (b.pos == SIZE_MAX || min_dist_[j] > b.dist) b = {j, min_dist_[j]};
    }
    best[c] = b;
  });
  Best winner;
  for (const Best& b : best) {
    if (b.pos != SIZE_MAX && (winner.pos == SIZE_MAX || b.dist > winner.dist)) winner = b;
  }
  if (winner.pos == SIZE_MAX) return std::nullopt;
  return winner.pos;
}

}  // namespace tarn_core::engine::index
