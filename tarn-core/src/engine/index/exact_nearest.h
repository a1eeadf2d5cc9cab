#pragma once
// ExactNearest: the k nearest of a set of rows to a query vector by the
// builders' squared distance (simd::l2sq_f32, bit for bit), exactly as a
// scan over every row ranks them, without scanning every row.
//
// The rows are split into clusters (a few rounds of nearest-centre
// assignment from evenly spaced seeds); each cluster keeps its centre, its
// radius (the largest real distance of a member to the centre, rounded
// up) and its members interleaved for the wide kernels. A query measures
// its distance to every centre, visits the clusters by ascending lower
// bound (distance to the centre minus radius, by the triangle inequality)
// and scores every member of a visited cluster with the exact kernel. Once
// k rows are kept, a cluster whose lower bound cannot reach the k-th kept
// distance is skipped, with every later one. Several queries may go
// together (nearest_many), each cluster's rows then read once for all of
// them: on data where few clusters can be skipped the rows are still read
// from cache, as a tiled scan of all pairs reads them.
//
// Why a skipped row cannot belong to the answer: a 32-bit squared distance
// of dim elements in the four-lane order is at least d^2 (1 - gamma) - tiny,
// where d is the real distance, gamma = k u / (1 - k u) for k = dim / 4 + 16
// roundings of unit roundoff u = 2^-24 (the subtractions, squares, lane sums
// and the final adds, all of non-negative terms), and tiny = dim 2^-140
// covers gradual underflow. The centre distances come from the same 32-bit
// kernel and are widened the same way; the radii are computed in doubles
// and rounded up by a relative dim 2^-50. A cluster is skipped only when
// lower_bound^2 (1 - gamma) - tiny, shrunk by another 2^-40, is strictly
// above the k-th kept distance: every member then has a computed distance
// strictly greater, so it ranks after all k kept rows whatever its number.
// The answer is therefore the k first rows by ranked_before on (kernel
// distance, position), the full scan's answer. The bounds hold for finite
// values only: build() refuses rows with a NaN or an infinity, and callers
// keep their full scan for those.
//
// Which clusters there are changes only the speed, never the answer.
// Thread safety: immutable after construction; queries from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/index/build_metric.h"
#include "engine/index/interleaved_rows.h"
#include "engine/index/node_vectors.h"

namespace tarn_core::engine::index {

// Adds `item` to `heap`, the `k` first items by ranked_before so far (a
// max-heap by ranked_before: the last of them on top).
inline void keep_first(std::vector<Ranked>& heap, size_t k, const Ranked& item) {
  if (k == 0) return;
  if (heap.size() < k) {
    heap.push_back(item);
    std::push_heap(heap.begin(), heap.end(), ranked_before);
    return;
  }
  // Most items lose to the last kept one on distance alone.
  if (item.dist > heap.front().dist || !ranked_before(item, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), ranked_before);
  heap.back() = item;
  std::push_heap(heap.begin(), heap.end(), ranked_before);
}

class ExactNearest {
 public:
  // The index over rows `members` of `rows` (position p names members[p]),
  // or nothing when some member's length is not `dim` or some value is not
  // finite. Runs its loops on the worker pool; the index does not depend
  // on the pool's size.
  static std::optional<ExactNearest> build(const NodeVectors& rows,
                                           std::span<const uint32_t> members, size_t dim);

  size_t size() const { return member_count_; }

  // Per-query scratch; one per thread.
  struct Scratch {
    std::vector<float> centre_dist;
    std::vector<double> bound;
    std::vector<uint32_t> order;
    std::vector<float> dist;
    std::vector<Ranked> heap;
  };

  // The k first members by ranked_before on (l2sq_f32(q, member), position)
  // among those at positions other than `skip` for which admit(position)
  // holds, ascending, as Ranked{distance, position}. REQUIRES: q has dim
  // finite values.
  template <class Admit>
  std::vector<Ranked> nearest(const float* q, size_t k, size_t skip, Admit&& admit,
                              Scratch& s) const {
    s.heap.clear();
    if (k > 0) {
      visit_order(q, s);
      for (uint32_t c : s.order) {
        if (s.heap.size() == k && skippable(s.bound[c], s.heap.front().dist)) break;
        const Cluster& cl = clusters_[c];
        cl.rows.l2sq(q, 0, cl.rows.groups(), s.dist.data());
        for (size_t t = 0; t < cl.positions.size(); ++t) {
          const uint32_t pos = cl.positions[t];
          if (pos == skip || !admit(pos)) continue;
          keep_first(s.heap, k, Ranked{s.dist[t], pos});
        }
      }
    }
    std::sort_heap(s.heap.begin(), s.heap.end(), ranked_before);
    return s.heap;
  }
  std::vector<Ranked> nearest(const float* q, size_t k, size_t skip, Scratch& s) const {
    return nearest(
        q, k, skip, [](uint32_t) { return true; }, s);
  }

  // nearest(qs[i], k, skips[i]) into out[i] for i < count, with each
  // visited cluster's rows read once for all the queries (while they are in
  // cache): clusters in ascending order of the smallest of the queries'
  // bounds, each scored for every query it can still serve. Queries close
  // to each other (neighbours in cluster_order()) visit the same clusters.
  struct GroupScratch {
    std::vector<float> centre_dist;
    std::vector<double> bound;  // count * clusters
    std::vector<double> least;  // per cluster, the smallest bound
    std::vector<uint32_t> order;
    std::vector<float> dist;
  };
  void nearest_many(const float* const* qs, const size_t* skips, size_t count, size_t k,
                    GroupScratch& s, std::vector<std::vector<Ranked>>& out) const;

  // Every position, cluster after cluster: queries taken in this order find
  // the clusters they visit in cache.
  const std::vector<uint32_t>& cluster_order() const { return cluster_order_; }

 private:
  struct Cluster {
    std::vector<uint32_t> positions;
    InterleavedRows rows;
  };

  ExactNearest(size_t dim, size_t member_count);
  // s.bound[c]: a lower bound of the squared distance the kernel gives from
  // q to any member of cluster c; s.order: clusters by ascending bound.
  void visit_order(const float* q, Scratch& s) const;
  // bound[c] for c < clusters as above; centre_dist is scratch.
  void bounds(const float* q, std::vector<float>& centre_dist, double* bound) const;
  bool skippable(double bound, float kth) const { return bound > static_cast<double>(kth); }

  size_t dim_;
  size_t member_count_;
  double shrink_;  // (1 - gamma), slightly less
  double tiny_;
  std::optional<InterleavedRows> centres_;
  std::vector<double> radius_;  // rounded up
  std::vector<Cluster> clusters_;
  std::vector<uint32_t> cluster_order_;
  size_t largest_ = 0;  // members of the largest cluster, padded to groups of 4
};

}  // namespace tarn_core::engine::index
