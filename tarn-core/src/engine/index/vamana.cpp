#include "engine/index/vamana.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/doc_store.h"
#include "engine/index/entry_ids.h"
#include "engine/index/exact_nearest.h"
#include "engine/index/interleaved_rows.h"

namespace tarn_core::engine::index {

namespace {

// The entries of a list with their distances to its node (`dist`, entry by
// entry), sorted by distance, into `out`.
void rank_list(const std::vector<uint32_t>& list, const std::vector<float>& dist,
               std::vector<Ranked>& order, std::vector<VamanaCandidate>& out) {
  order.resize(list.size());
  for (size_t k = 0; k < list.size(); ++k) order[k] = {dist[k], static_cast<uint32_t>(k)};
  std::sort(order.begin(), order.end(),
            [](const Ranked& a, const Ranked& b) { return ranked_before(a, b); });
  out.resize(list.size());
  for (size_t k = 0; k < order.size(); ++k) out[k] = {list[order[k].pos], order[k].dist};
}

// The values robust_prune compares occlusion factors with: its round
// thresholds and alpha, ascending, each once.
std::vector<double> prune_breakpoints(double alpha) {
  std::vector<double> out;
  for (double t = 1.0; alpha + 1e-6 >= t && std::isfinite(t) && out.size() <= 2; t *= 1.2) {
    out.push_back(t);
  }
  out.push_back(alpha);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// What the reverse-edge pass remembers of one list between its prunes.
// robust_prune compares each occlusion factor only with its breakpoints,
// so a factor is known well enough by how many of them it exceeds (its
// class), and so is each ratio dist(l, p) / dist(s, l) that raises one: a
// raise takes the larger class. A pair's ratio is the same whichever of
// the two is pruned first (the distance is symmetric, and dist(l, p) is
// the larger of the two distances to p, or they are equal), so one class
// per pair of entries serves every later prune of the list, and a list
// pruned again measures only the pairs with an entry that is new since.
// Entries sit in slots; codes are 2 bits per pair of slots (upper
// triangle), which holds the classes of up to two breakpoints and
// "unknown".
class ListPairs {
 public:
  static constexpr uint8_t UNKNOWN = 3;
  static constexpr uint8_t NO_SLOT = 0xFF;

  explicit ListPairs(size_t slots)
      : slots_(slots), codes_((slots * (slots - 1) / 2 + 3) / 4, 0xFF), used_(slots, 0) {}

  uint8_t get(size_t a, size_t b) const {
    const size_t i = index(a, b);
    return static_cast<uint8_t>((codes_[i / 4] >> (2 * (i % 4))) & 3);
  }
  void set(size_t a, size_t b, uint8_t code) {
    const size_t i = index(a, b);
    uint8_t& byte = codes_[i / 4];
    byte = static_cast<uint8_t>((byte & ~(3 << (2 * (i % 4)))) | (code << (2 * (i % 4))));
  }
  // A free slot, its pairs unknown.
  uint8_t take() {
    size_t a = 0;
    while (used_[a]) ++a;
    used_[a] = 1;
    for (size_t b = 0; b < slots_; ++b) {
      if (b != a) set(a, b, UNKNOWN);
    }
    return static_cast<uint8_t>(a);
  }
  void release(uint8_t a) { used_[a] = 0; }

  // The slot of each list entry, entry by entry; entries past its end
  // came after the last prune and have none yet.
  std::vector<uint8_t> slot_of;

 private:
  size_t index(size_t a, size_t b) const {
    if (a > b) std::swap(a, b);
    return a * (2 * slots_ - a - 1) / 2 + (b - a - 1);
  }

  size_t slots_;
  std::vector<uint8_t> codes_;
  std::vector<uint8_t> used_;
};

// robust_prune of list `list` of node p (entries ranked as `cands`, entry
// cands_pos[k] of the list at rank k) with the classes of `pairs`: the same
// chosen entries, in the same order, as positions into the ranked
// candidates (`chosen`). The pairs not known yet are those of the entries
// marked in `is_new` (by rank), or all when `fresh`; they are measured and
// remembered, so that after the call every pair of the first candidates is
// known.
// REQUIRES: breakpoints.size() <= 2, every entry has a slot.
void prune_by_classes(uint32_t p, std::span<const VamanaCandidate> cands,
                      const std::vector<uint8_t>& slot, const NodeMetric& metric,
                      const PruneParams& params, const std::vector<double>& breakpoints,
                      ListPairs& pairs, bool fresh, const std::vector<uint8_t>& is_new,
                      PruneScratch& scratch, std::vector<uint32_t>& chosen) {
  chosen.clear();
  if (cands.empty()) return;
  const size_t count = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(params.max_candidates, 1), cands.size()));
  const uint64_t r = params.max_degree;
  const double alpha = params.alpha;
  // Class of a factor or ratio: how many breakpoints it exceeds; a used-up
  // candidate is above every class.
  constexpr uint8_t USED = 0xFF;
  const uint8_t alpha_class = static_cast<uint8_t>(
      std::find(breakpoints.begin(), breakpoints.end(), alpha) - breakpoints.begin());
  auto class_of = [&](float u, float to_p) -> uint8_t {
    if (u <= 0.0f) return static_cast<uint8_t>(breakpoints.size());
    const double ratio = static_cast<double>(to_p) / static_cast<double>(u);
    uint8_t c = 0;
    for (double b : breakpoints) c = static_cast<uint8_t>(c + (ratio > b ? 1 : 0));
    return c;
  };
  // Every pair not known yet is measured first, an entry against all its
  // unknown partners at once, entries with the most of them first: a new
  // entry's pairs then take one batch instead of one call per partner.
  // (The pair's ratio takes the distance to p of the later of the two.)
  bool measured = false;  // every pair
  if (fresh) {
    // Nothing known yet: every pair, in interleaved blocks.
    auto& nodes = scratch.nodes;
    nodes.resize(count);
    bool packed = true;
    const size_t dim = metric.rows().len(p);
    for (size_t k = 0; k < count; ++k) {
      nodes[k] = cands[k].node;
      packed = packed && metric.rows().len(nodes[k]) == dim;
    }
    if (packed && dim > 0) {
      measured = true;
      scratch.packed.assign(metric.rows(), nodes, dim);
      const bool l2 = metric.dist_is_l2();
      auto& got = scratch.later_dist;
      for (size_t a = 0; a + 1 < count; ++a) {
        const size_t first_group = (a + 1) / 4;
        const size_t end_group = (count + 3) / 4;
        got.resize(4 * (end_group - first_group));
        const float* q = metric.rows().row(nodes[a]).data();
        if (l2) {
          scratch.packed.l2sq(q, first_group, end_group, got.data());
        } else {
          scratch.packed.dot(q, first_group, end_group, got.data());
        }
        for (size_t b = a + 1; b < count; ++b) {
          const float raw = got[b - 4 * first_group];
          const float u = l2 ? raw : metric.dist_from_dot(raw, nodes[a], nodes[b]);
          pairs.set(slot[a], slot[b], class_of(u, cands[b].dist));
        }
      }
    }
  }
  // Otherwise the pairs of the new entries are the unknown ones (all the
  // others were measured by earlier prunes): each new entry is measured
  // against all other candidates at once.
  auto& partners = scratch.later_nodes;
  auto& partner_rank = scratch.unknown_rank;
  auto& partner_dist = scratch.later_dist;
  for (size_t a = 0; a < count; ++a) {
    if (measured || !is_new[a]) continue;
    partners.clear();
    partner_rank.clear();
    for (size_t b = 0; b < count; ++b) {
      // A pair of new entries is measured once, from the earlier one.
      if (b == a || (is_new[b] && b < a)) continue;
      partners.push_back(cands[b].node);
      partner_rank.push_back(static_cast<uint32_t>(b));
    }
    partner_dist.resize(partners.size());
    metric.dists(cands[a].node, partners.data(), partners.size(), partner_dist.data());
    for (size_t t = 0; t < partners.size(); ++t) {
      const size_t b = partner_rank[t];
      pairs.set(slot[a], slot[b], class_of(partner_dist[t], cands[std::max<size_t>(a, b)].dist));
    }
  }
  auto& factor = scratch.classes;
  factor.assign(count, 0);
  double threshold = 1.0;
  while (alpha + 1e-6 >= threshold && std::isfinite(threshold)) {
    if (chosen.size() >= r) break;
    const uint8_t round_class = static_cast<uint8_t>(
        std::find(breakpoints.begin(), breakpoints.end(), threshold) - breakpoints.begin());
    for (size_t k = 0; k < count && chosen.size() < r; ++k) {
      if (factor[k] > round_class) continue;
      factor[k] = USED;
      if (cands[k].node == p) continue;
      chosen.push_back(static_cast<uint32_t>(k));
      for (size_t l = k + 1; l < count; ++l) {
        if (factor[l] > alpha_class) continue;
        const uint8_t c = pairs.get(slot[k], slot[l]);
        if (c > factor[l]) factor[l] = c;
      }
    }
    threshold *= 1.2;
  }
  if (alpha > 1.0 && params.saturate) {
    for (size_t k = 0; k < count && chosen.size() < r; ++k) {
      if (cands[k].node == p) continue;
      bool twice = false;  // the node is chosen already
      for (uint32_t c : chosen) twice = twice || cands[c].node == cands[k].node;
      if (!twice) chosen.push_back(static_cast<uint32_t>(k));
    }
  }
}

// Pass 1 for the members v[first..last): the `pool` nearest other members of
// each (stable by member order), pruned, into lists. The group is compared
// with the interleaved members a chunk at a time, so each chunk is read from
// cache by all of the group.
void nearest_and_prune(const NodeMetric& metric, const InterleavedRows& packed,
                       const std::vector<uint32_t>& v, size_t first, size_t last, size_t pool,
                       const PruneParams& params, std::vector<std::vector<uint32_t>>& lists,
                       std::vector<std::vector<float>>& list_dist) {
  // 16 groups of 4 rows of up to 128 floats fit the first-level cache, where
  // the whole group of queries then reads them.
  constexpr size_t CHUNK_GROUPS = 16;
  const size_t group = last - first;
  std::vector<std::vector<Ranked>> heaps(group);
  for (auto& h : heaps) h.reserve(pool + 1);
  const bool l2 = metric.dist_is_l2();
  std::vector<float> dist(4 * CHUNK_GROUPS);
  for (size_t begin = 0; begin < packed.groups(); begin += CHUNK_GROUPS) {
    const size_t end = std::min(packed.groups(), begin + CHUNK_GROUPS);
    for (size_t m = 0; m < group; ++m) {
      const size_t self = first + m;
      const float* q = metric.rows().row(v[self]).data();
      auto& heap = heaps[m];
      if (l2) {
        packed.l2sq(q, begin, end, dist.data());
      } else {
        packed.dot(q, begin, end, dist.data());
      }
      const size_t stop = std::min(v.size(), 4 * end);
      for (size_t pos = 4 * begin; pos < stop; ++pos) {
        if (pos == self) continue;
        const float raw = dist[pos - 4 * begin];
        const float d = l2 ? raw : metric.dist_from_dot(raw, v[self], v[pos]);
        // Most candidates lose to the worst kept one on distance alone.
        if (heap.size() == pool && d > heap.front().dist) continue;
        const Ranked item{d, static_cast<uint32_t>(pos)};
        if (heap.size() < pool) {
          heap.push_back(item);
          std::push_heap(heap.begin(), heap.end(), ranked_before);
        } else if (pool > 0 && ranked_before(item, heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), ranked_before);
          heap.back() = item;
          std::push_heap(heap.begin(), heap.end(), ranked_before);
        }
      }
    }
  }
  std::vector<VamanaCandidate> cands;
  PruneScratch scratch;
  for (size_t m = 0; m < group; ++m) {
    auto& heap = heaps[m];
    std::sort_heap(heap.begin(), heap.end(), ranked_before);
    cands.resize(heap.size());
    for (size_t k = 0; k < heap.size(); ++k) cands[k] = {v[heap[k].pos], heap[k].dist};
    lists[v[first + m]] = robust_prune(v[first + m], cands, metric, params, scratch);
    list_dist[v[first + m]] = scratch.chosen_dist;
  }
}

// Pass 1 through the cluster bounds of `index` (over the members, by
// position): the same nearest lists as nearest_and_prune, queries taken
// cluster after cluster so that the clusters they visit stay in cache.
void nearest_by_clusters(const ExactNearest& index, const NodeMetric& metric,
                         const std::vector<uint32_t>& v, size_t pool, const PruneParams& params,
                         std::vector<std::vector<uint32_t>>& lists,
                         std::vector<std::vector<float>>& list_dist) {
  constexpr size_t GROUP = 16;  // queries that share each cluster's pass
  const auto& order = index.cluster_order();
  concurrency::worker_pool().parallel_for((order.size() + GROUP - 1) / GROUP, [&](size_t t) {
    if (concurrency::stop_requested()) return;
    const size_t first = t * GROUP;
    const size_t count = std::min(order.size(), first + GROUP) - first;
    const float* qs[GROUP];
    size_t skips[GROUP];
    for (size_t i = 0; i < count; ++i) {
      skips[i] = order[first + i];
      qs[i] = metric.rows().row(v[skips[i]]).data();
    }
    ExactNearest::GroupScratch scratch;
    std::vector<std::vector<Ranked>> near;
    index.nearest_many(qs, skips, count, pool, scratch, near);
    std::vector<VamanaCandidate> cands;
    PruneScratch prune_scratch;
    for (size_t i = 0; i < count; ++i) {
      cands.resize(near[i].size());
      for (size_t k = 0; k < near[i].size(); ++k) cands[k] = {v[near[i][k].pos], near[i][k].dist};
      lists[v[skips[i]]] = robust_prune(v[skips[i]], cands, metric, params, prune_scratch);
      list_dist[v[skips[i]]] = prune_scratch.chosen_dist;
    }
  });
}

}  // namespace

std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> candidates,
                                   const NodeMetric& metric, const PruneParams& params) {
  PruneScratch scratch;
  return robust_prune(p, candidates, metric, params, scratch);
}

std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> candidates,
                                   const NodeMetric& metric, const PruneParams& params,
                                   PruneScratch& scratch) {
  std::vector<uint32_t> out;
  auto& chosen_dist = scratch.chosen_dist;
  chosen_dist.clear();
  if (candidates.empty()) return out;
  const size_t count = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(params.max_candidates, 1), candidates.size()));
  const uint64_t r = params.max_degree;
  const double alpha = params.alpha;
  auto& factor = scratch.factor;
  factor.assign(count, 0.0);
  // When every candidate has p's length (a graph's members do), the
  // candidates are interleaved once and a selected one is measured against
  // the later ones by the interleaved kernels, which give metric.dists'
  // bits; otherwise metric.dists measures it against the ones still
  // eligible.
  const NodeVectors& rows = metric.rows();
  const size_t dim = rows.len(p);
  auto& nodes = scratch.nodes;
  nodes.resize(count);
  bool packed = dim > 0;
  for (size_t k = 0; k < count; ++k) {
    nodes[k] = candidates[k].node;
    packed = packed && rows.len(nodes[k]) == dim;
  }
  if (packed) scratch.packed.assign(rows, nodes, dim);
  const bool l2 = metric.dist_is_l2();
  auto& later = scratch.later;
  auto& later_nodes = scratch.later_nodes;
  auto& later_dist = scratch.later_dist;
  auto& to_p = scratch.to_p;
  to_p.resize(count);
  for (size_t k = 0; k < count; ++k) to_p[k] = static_cast<double>(candidates[k].dist);
  // Raises the factor of later candidate l by the selection of s, u being
  // dist(s, l): to dist(l, p) / u when that is larger (a NaN quotient
  // raises nothing), to the largest value when u <= 0. Written as selects:
  // which way each pair goes is data, not a pattern a branch predicts.
  auto raise = [&](size_t l, float u) {
    const bool touching = u <= 0.0f;
    const double ratio = to_p[l] / (touching ? 1.0 : static_cast<double>(u));
    const double raised = ratio > factor[l] ? ratio : factor[l];
    factor[l] = touching ? DBL_MAX : raised;
  };
  double threshold = 1.0;
  while (alpha + 1e-6 >= threshold && std::isfinite(threshold)) {
    if (out.size() >= r) break;
    for (size_t k = 0; k < count && out.size() < r; ++k) {
      if (!(factor[k] <= threshold)) continue;
      factor[k] = DBL_MAX;
      const uint32_t s = candidates[k].node;
      if (s == p) continue;
      out.push_back(s);
      chosen_dist.push_back(candidates[k].dist);
      if (packed) {
        // Only candidates up to the last one still eligible are measured.
        size_t last = count;
        while (last > k + 1 && !(factor[last - 1] <= alpha)) --last;
        if (last <= k + 1) continue;
        const size_t first_group = (k + 1) / 4;
        const size_t end_group = (last + 3) / 4;
        later_dist.resize(4 * (end_group - first_group));
        const float* q = rows.row(s).data();
        if (l2) {
          scratch.packed.l2sq(q, first_group, end_group, later_dist.data());
        } else {
          scratch.packed.dot(q, first_group, end_group, later_dist.data());
        }
        for (size_t l = k + 1; l < last; ++l) {
          if (!(factor[l] <= alpha)) continue;
          const float got = later_dist[l - 4 * first_group];
          raise(l, l2 ? got : metric.dist_from_dot(got, s, nodes[l]));
        }
        continue;
      }
      later.clear();
      later_nodes.clear();
      for (size_t l = k + 1; l < count; ++l) {
        if (factor[l] <= alpha) {
          later.push_back(static_cast<uint32_t>(l));
          later_nodes.push_back(candidates[l].node);
        }
      }
      later_dist.resize(later.size());
      metric.dists(s, later_nodes.data(), later_nodes.size(), later_dist.data());
      for (size_t t = 0; t < later.size(); ++t) raise(later[t], later_dist[t]);
    }
    threshold *= 1.2;
  }
  if (alpha > 1.0 && params.saturate) {
    for (size_t k = 0; k < count && out.size() < r; ++k) {
      const uint32_t s = candidates[k].node;
      if (s == p || std::find(out.begin(), out.end(), s) != out.end()) continue;
      out.push_back(s);
      chosen_dist.push_back(candidates[k].dist);
    }
  }
  return out;
}

AnnGraph build_vamana(const NodeVectors& rows, uint64_t max_degree, uint64_t list_size,
                      uint64_t max_candidates, bool saturate, uint32_t metric_code, double alpha,
                      size_t ref_len) {
  const size_t n = rows.size();
  std::vector<std::vector<uint32_t>> lists(n);
  std::vector<uint8_t> has_list(n, 0);
  if (n == 0) return make_ann_graph(rows, lists, has_list, {});

  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) {
    if (rows.len(i) == ref_len) {
      v.push_back(static_cast<uint32_t>(i));
      has_list[i] = 1;
    }
  }
  const size_t pool = static_cast<size_t>(
      std::min<uint64_t>(std::max(list_size, max_degree), v.size() > 0 ? v.size() - 1 : 0));
  const PruneParams params{max_degree,
                           max_candidates == 0 ? VAMANA_DEFAULT_MAX_CANDIDATES : max_candidates,
                           saturate, alpha > 0.0 ? alpha : VAMANA_DEFAULT_ALPHA};
  const NodeMetric metric(rows, metric_code);

  // Pass 1: each member's nearest, pruned; independent per member. Under
  // the squared distance the cluster bounds skip most pairs; otherwise (or
  // with non-finite values, which the bounds do not model) every pair is
  // scored.
  // Beside each list, the distance to the list's node of its entries up to
  // the last prune: a list pruned again is ranked from these, and only its
  // newer entries are measured.
  std::vector<std::vector<float>> list_dist(n);
  std::optional<ExactNearest> index;
  if (metric.dist_is_l2()) index = ExactNearest::build(rows, v, ref_len);
  if (index) {
    nearest_by_clusters(*index, metric, v, pool, params, lists, list_dist);
  } else {
    const InterleavedRows packed(rows, v, ref_len);
    constexpr size_t GROUP = 16;
    const size_t groups = (v.size() + GROUP - 1) / GROUP;
    concurrency::worker_pool().parallel_for(groups, [&](size_t g) {
      if (concurrency::stop_requested()) return;
      nearest_and_prune(metric, packed, v, g * GROUP, std::min(v.size(), (g + 1) * GROUP), pool,
                        params, lists, list_dist);
    });
  }

  // Pass 2: reverse edges in member order; an overflowing list is pruned
  // again against its own node. The step of member u reads u's list and
  // changes the lists it names: its set is u and those. Steps with
  // disjoint sets give the same lists in either order, so a step may run
  // before earlier ones whose sets it does not meet. Batches are gathered
  // from a window of the members not yet run, in order: a member whose set
  // (as its list stands now) meets the sets seen so far in this window
  // waits, and its set stays seen. A waiting member's list can still gain
  // only earlier members not yet run, whose own nodes are all seen, so the
  // set it will have is seen too and nothing run past it meets it. Each
  // batch runs on the pool; the first member not yet run always starts the
  // next batch.
  constexpr size_t MAX_BATCH = 256;
  constexpr size_t WINDOW = 2048;
  std::vector<uint32_t> seen(n, 0);  // the gathering whose sets hold the list
  std::vector<uint8_t> ran(v.size(), 0);
  uint32_t gathering = 0;
  std::vector<size_t> batch;
  // Within a step, each named list changes on its own (lists name no node
  // twice), so a batch is a set of (u, w) edges, one per list w.
  struct Edge {
    uint32_t u, w;
  };
  std::vector<Edge> edges;
  // With at most two breakpoints (alpha up to 1.2) and slots that
  // fit a byte, lists remember the classes of their pairs between prunes.
  const std::vector<double> breakpoints = prune_breakpoints(params.alpha);
  const bool by_classes = breakpoints.size() <= 2 && max_degree + 1 < ListPairs::NO_SLOT;
  std::vector<std::unique_ptr<ListPairs>> pairs(by_classes ? n : 0);
  auto add_edge = [&](const Edge& e, PruneScratch& scratch) {
    auto& list = lists[e.w];
    if (std::find(list.begin(), list.end(), e.u) != list.end()) return;
    list.push_back(e.u);
    if (list.size() <= max_degree) return;
    // Entries added since the list was last pruned are measured now.
    auto& dist = list_dist[e.w];
    for (size_t k = dist.size(); k < list.size(); ++k) dist.push_back(metric.dist(e.w, list[k]));
    rank_list(list, dist, scratch.order, scratch.ranked);
    if (!by_classes) {
      list = robust_prune(e.w, scratch.ranked, metric, params, scratch);
      dist = scratch.chosen_dist;
      return;
    }
    auto& lp = pairs[e.w];
    const bool fresh = !lp;
    if (fresh) lp = std::make_unique<ListPairs>(static_cast<size_t>(max_degree) + 1);
    // Entries without a slot are the new ones, or all of them when the list
    // has no pairs yet.
    const size_t known = lp->slot_of.size();
    while (lp->slot_of.size() < list.size()) lp->slot_of.push_back(lp->take());
    auto& rank_slot = scratch.rank_slot;
    auto& is_new = scratch.is_new;
    rank_slot.resize(list.size());
    is_new.resize(list.size());
    for (size_t k = 0; k < list.size(); ++k) {
      rank_slot[k] = lp->slot_of[scratch.order[k].pos];
      is_new[k] = fresh || scratch.order[k].pos >= known;
    }
    auto& chosen = scratch.chosen;
    prune_by_classes(e.w, scratch.ranked, rank_slot, metric, params, breakpoints, *lp, fresh,
                     is_new, scratch, chosen);
    auto& kept = scratch.classes;  // reused: which ranks stay
    kept.assign(list.size(), 0);
    list.clear();
    dist.clear();
    lp->slot_of.clear();
    for (uint32_t k : chosen) {
      kept[k] = 1;
      list.push_back(scratch.ranked[k].node);
      dist.push_back(scratch.ranked[k].dist);
      lp->slot_of.push_back(rank_slot[k]);
    }
    for (size_t k = 0; k < kept.size(); ++k) {
      if (!kept[k]) lp->release(rank_slot[k]);
    }
  };
  // One scratch per participant of the pool's loops.
  concurrency::WorkerPool& workers = concurrency::worker_pool();
  std::vector<PruneScratch> scratches(workers.size());
  // The batches run in one loop of the pool. The caller's participant
  // gathers a batch and puts it out; every participant takes edges of the
  // batch that is out until none is left, and the caller gathers the next
  // one once all of them are done. The others wait for the next batch by
  // polling instead of leaving the loop: on a busy machine a thread woken
  // for each short batch often arrives after the caller did it alone.
  // `phase` is odd while the caller gathers (the batch is being rewritten)
  // and even once batch phase / 2 is out; `inside` counts participants
  // that may read the batch, so the caller rewrites it only when none can.
  constexpr uint64_t OVER = UINT64_MAX;
  std::atomic<uint64_t> phase{0};
  std::atomic<unsigned> inside{0};
  std::atomic<size_t> next{0};  // the next edge of the batch to take
  std::atomic<size_t> done{0};  // edges of the batch done
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written by the participant that set `failed`
  auto take_edges = [&](PruneScratch& scratch) {
    size_t did = 0;
    for (size_t e = next.fetch_add(1, std::memory_order_relaxed); e < edges.size();
         e = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        add_edge(edges[e], scratch);
      } catch (...) {
        // Counted as done all the same, so that the caller does not wait
        // for it; the caller throws the failure once the loop ends.
        if (!failed.exchange(true)) failure = std::current_exception();
      }
      ++did;
    }
    done.fetch_add(did, std::memory_order_acq_rel);
  };
  bool cancelled = false;
  workers.run(workers.size(), [&](unsigned slot) {
    PruneScratch& scratch = scratches[slot];
    if (slot != 0) {
      uint64_t taken = 0;  // the last phase whose batch this participant took
      for (;;) {
        const uint64_t now = phase.load();
        if (now == OVER) return;
        if (now % 2 != 0 || now == taken) {
          std::this_thread::yield();
          continue;
        }
        // Counted inside before the batch is read, then the phase checked
        // again: either the caller sees this participant inside, or this
        // participant sees the caller gathering. A participant waiting for
        // a batch is never counted, so the caller's wait for none inside
        // ends as soon as the ones reading the last batch are done.
        inside.fetch_add(1);
        if (phase.load() == now) {
          take_edges(scratch);
          taken = now;
        }
        inside.fetch_sub(1);
      }
    }
    // The others leave once the caller's participant does, however it ends.
    struct Over {
      std::atomic<uint64_t>& phase;
      ~Over() { phase.store(OVER); }
    } over{phase};
    size_t first = 0;      // the first member not run
    size_t run_count = 0;  // members run
    size_t checked = 0;    // run_count at the next cancellation check
    while (first < v.size()) {
      // Every few thousand members; the first time right after pass 1.
      if (run_count >= checked) {
        if (concurrency::stop_requested()) {
          cancelled = true;
          break;
        }
        checked = run_count + 4096;
      }
      phase.fetch_add(1);
      while (inside.load() != 0) std::this_thread::yield();
      ++gathering;
      batch.clear();
      edges.clear();
      for (size_t j = first; j < std::min(v.size(), first + WINDOW) && batch.size() < MAX_BATCH;
           ++j) {
        if (ran[j]) continue;
        const uint32_t u = v[j];
        const auto& list = lists[u];
        bool meets = seen[u] == gathering;
        for (uint32_t w : list) meets = meets || seen[w] == gathering;
        seen[u] = gathering;
        for (uint32_t w : list) seen[w] = gathering;
        if (meets) continue;
        for (uint32_t w : list) edges.push_back({u, w});
        batch.push_back(j);
      }
      next.store(0, std::memory_order_relaxed);
      done.store(0, std::memory_order_relaxed);
      phase.fetch_add(1);
      take_edges(scratch);
      while (done.load(std::memory_order_acquire) != edges.size()) std::this_thread::yield();
      for (size_t j : batch) ran[j] = 1;
      run_count += batch.size();
      while (first < v.size() && ran[first]) ++first;
    }
  });
  if (failed) std::rethrow_exception(failure);
  if (cancelled) return {};

  return make_ann_graph(rows, lists, has_list, choose_hnsw_entry_ids(rows, ref_len));
}

Result<AnnGraph> build_vamana_graph(const DocStore& store, const model::CollectionSchema& schema,
                                    std::string_view field, uint64_t max_degree, uint64_t list_size,
                                    uint64_t max_candidates, bool saturate, uint32_t metric,
                                    double alpha) {
  if (max_degree == 0) return TarnError::invalid_argument("vamana max_degree must be > 0");
  const NodeVectors rows = gather_dense_rows(store, field);
  AnnGraph graph = build_vamana(rows, max_degree, list_size, max_candidates, saturate, metric,
                                alpha, reference_length(rows, declared_dimension(schema, field)));
  if (concurrency::stop_requested()) return error::cancelled_error();
  return graph;
}

}  // namespace tarn_core::engine::index
