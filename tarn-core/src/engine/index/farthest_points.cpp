#include "engine/index/farthest_points.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "concurrency/worker_pool.h"
#include "engine/index/build_metric.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {
// A multiple of 16: chunks start on a group of packed rows and on a block
// of projected ones.
constexpr size_t CHUNK = 2048;
// Fewer members than this are measured with the packed rows.
constexpr size_t MIN_PROJECTED = 64;

// Runs fold(begin, end) on the worker pool for every chunk of the `count`
// members (it folds the newest choice into the chunk's minima), then
// returns the first member not chosen with the largest minimum: each
// chunk's winner, merged in list order.
template <class Fold>
std::optional<size_t> fold_and_pick(size_t count, const std::vector<uint8_t>& chosen,
                                    const std::vector<float>& min_dist, Fold fold) {
  struct Best {
    size_t pos = SIZE_MAX;
    float dist = 0.0f;
  };
  const size_t chunks = (count + CHUNK - 1) / CHUNK;
  std::vector<Best> best(chunks);
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    const size_t begin = c * CHUNK;
    const size_t end = std::min(count, begin + CHUNK);
    fold(begin, end);
    Best b;
    for (size_t j = begin; j < end; ++j) {
      if (chosen[j]) continue;
      if (b.pos == SIZE_MAX || min_dist[j] > b.dist) b = {j, min_dist[j]};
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

}  // namespace

double triangle_skip_factor(size_t len) {
  const double g = (static_cast<double>(len) + 8.0) * 0x1p-23;
  return 4.0 * (1.0 + 2.0 * g) * (1.0 + 2.0 * g) * (1.0 + g) / (1.0 - g);
}

FarthestPoints::FarthestPoints(const NodeVectors& rows, std::vector<uint32_t> members,
                               const Projection* shared)
    : rows_(rows),
      members_(std::move(members)),
      min_dist_(members_.size(), std::numeric_limits<float>::infinity()),
      chosen_(members_.size(), 0),
      measured_to_(members_.size(), NO_CHOICE) {
  if (members_.empty()) return;
  const size_t len = rows.len(members_[0]);
  for (uint32_t m : members_) {
    if (rows.len(m) != len) return;
  }
  if (shared && shared->bounds.len() == len) {
    proj_ = shared;
  } else if (len >= ProjectedBounds::MIN_LEN && members_.size() >= MIN_PROJECTED) {
    own_ = project_all(rows, len);
    if (own_) proj_ = &*own_;
  }
  if (proj_) {
    // The members' projections in member order, so a chunk reads them as
    // one run.
    const size_t w = proj_->bounds.width();
    std::vector<float> coords(members_.size() * w);
    radius_.resize(members_.size());
    for (size_t j = 0; j < members_.size(); ++j) {
      std::copy_n(proj_->rows.coords.data() + size_t{members_[j]} * w, w, coords.data() + j * w);
      radius_[j] = proj_->rows.radius[members_[j]];
    }
    coords_ = TransposedCoords(coords.data(), members_.size(), w);
    stay_above_.assign(members_.size(), std::numeric_limits<double>::infinity());
    return;
  }
  packed_.emplace(rows, members_, len);
  skip_factor_ = triangle_skip_factor(len);
}

std::optional<size_t> FarthestPoints::choose(size_t pos) {
  if (proj_) return choose_projected(pos);
  chosen_[pos] = 1;
  const auto seed = rows_.row(members_[pos]);
  const size_t count = members_.size();
  const uint32_t choice = static_cast<uint32_t>(choices_.size());
  // Squared distances of the new choice to the earlier ones (same length:
  // the packed case only), for the skip test.
  std::vector<float> to_choice;
  if (packed_) {
    to_choice.resize(choices_.size());
    constexpr size_t PER_TASK = 64;
    concurrency::worker_pool().parallel_for(
        (choices_.size() + PER_TASK - 1) / PER_TASK, [&](size_t t) {
          for (size_t c = t * PER_TASK; c < std::min(choices_.size(), (t + 1) * PER_TASK); ++c) {
            to_choice[c] = simd::l2sq_f32(seed, rows_.row(members_[choices_[c]]));
          }
        });
  }
  choices_.push_back(pos);
  // Whether member j's minimum provably stays as it is.
  auto stays = [&](size_t j) {
    if (chosen_[j]) return true;
    const uint32_t c = measured_to_[j];
    if (c == NO_CHOICE) return false;
    const float m = min_dist_[j];
    if (m == 0.0f) return true;  // no distance is below 0
    const float d = to_choice[c];
    if (!(m >= TRIANGLE_SMALLEST) || !std::isfinite(m) || !std::isfinite(d)) return false;
    return static_cast<double>(d) >= skip_factor_ * static_cast<double>(m);
  };
  return fold_and_pick(count, chosen_, min_dist_, [&](size_t begin, size_t end) {
    float dist[CHUNK];
    // Groups of four with a member that may come closer; the others keep
    // their minima unmeasured.
    uint8_t measured[CHUNK / 4];
    if (packed_) {
      const size_t first = begin / 4, last = (end + 3) / 4;
      for (size_t g = first; g < last; ++g) {
        bool all_stay = true;
        for (size_t j = 4 * g; j < std::min(end, 4 * g + 4) && all_stay; ++j) all_stay = stays(j);
        measured[g - first] = !all_stay;
      }
      // Measure runs of consecutive groups at once.
      for (size_t g = first; g < last;) {
        if (!measured[g - first]) {
          ++g;
          continue;
        }
        size_t h = g;
        while (h < last && measured[h - first]) ++h;
        packed_->l2sq(seed.data(), g, h, dist + 4 * (g - first));
        g = h;
      }
    } else {
      std::fill(measured, measured + CHUNK / 4, 1);
      l2sq_many(rows_, seed, members_.data() + begin, end - begin, dist);
    }
    for (size_t j = begin; j < end; ++j) {
      if (chosen_[j]) continue;
      const float d = dist[j - begin];
      if (measured[(j - begin) / 4] && !std::isnan(d) && d < min_dist_[j]) {
        min_dist_[j] = d;
        measured_to_[j] = choice;
      }
    }
  });
}

std::optional<size_t> FarthestPoints::choose_projected(size_t pos) {
  chosen_[pos] = 1;
  const auto seed = rows_.row(members_[pos]);
  const size_t count = members_.size();
  const size_t w = proj_->bounds.width();
  const float* seed_coords = proj_->rows.coords.data() + size_t{members_[pos]} * w;
  // Every member's threshold is taken with the largest radius, which also
  // covers the new choice's.
  const double radii = 2.0 * proj_->rows.max_radius;
  const bool seed_bounded = radius_[pos] >= 0.0;
  return fold_and_pick(count, chosen_, min_dist_, [&](size_t begin, size_t end) {
    float projected[CHUNK];
    float dist[CHUNK];
    const float* todo[CHUNK];
    size_t at[CHUNK];
    size_t n = 0;
    if (seed_bounded) coords_.l2sq(seed_coords, begin / 16, (end + 15) / 16, projected);
    for (size_t j = begin; j < end; ++j) {
      if (chosen_[j] || min_dist_[j] == 0.0f) continue;  // no distance is below 0
      if (seed_bounded && static_cast<double>(projected[j - begin]) > stay_above_[j]) continue;
      todo[n] = rows_.row(members_[j]).data();
      at[n++] = j;
    }
    simd::l2sq_rows(seed.data(), seed.size(), todo, n, dist);
    for (size_t t = 0; t < n; ++t) {
      const size_t j = at[t];
      const float d = dist[t];
      if (!std::isnan(d) && d < min_dist_[j]) {
        min_dist_[j] = d;
        stay_above_[j] = radius_[j] >= 0.0 ? proj_->bounds.threshold(d, radii)
                                           : std::numeric_limits<double>::infinity();
      }
    }
  });
}

}  // namespace tarn_core::engine::index
