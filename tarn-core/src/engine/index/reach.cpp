#include "engine/index/reach.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/index/exact_nearest.h"

namespace tarn_core::engine::index {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// The walk from the roots over the lists: which nodes are reached, each
// one's parent in the walk's tree, and how many tree children each has.
class Walk {
 public:
  Walk(const std::vector<std::vector<uint32_t>>& lists, std::span<const uint32_t> roots)
      : lists_(lists),
        reached_(lists.size(), 0),
        parent_(lists.size(), NONE),
        children_(lists.size(), 0) {
    queue_.clear();
    for (uint32_t r : roots) {
      if (r >= reached_.size() || reached_[r]) continue;
      reached_[r] = 1;
      queue_.push_back(r);
    }
    walk_queue();
  }

  bool reached(uint32_t node) const { return reached_[node] != 0; }
  bool is_tree_edge(uint32_t from, uint32_t to) const {
    return to < parent_.size() && parent_[to] == from;
  }
  // Whether `node` can take one more edge: a free slot, or an entry that is
  // not a tree edge (each tree child is in its parent's list, at least once).
  bool has_slot(uint32_t node, uint64_t max_degree) const {
    return reached_[node] != 0 &&
           (lists_[node].size() < max_degree || lists_[node].size() > children_[node]);
  }

  // Records the new edge from -> to (to not reached) and walks on from `to`.
  void join(uint32_t from, uint32_t to) {
    reached_[to] = 1;
    parent_[to] = from;
    ++children_[from];
    queue_.clear();
    queue_.push_back(to);
    walk_queue();
  }

 private:
  void walk_queue() {
    for (size_t head = 0; head < queue_.size(); ++head) {
      const uint32_t x = queue_[head];
      for (uint32_t y : lists_[x]) {
        if (y >= reached_.size() || reached_[y]) continue;
        reached_[y] = 1;
        parent_[y] = x;
        ++children_[x];
        queue_.push_back(y);
      }
    }
  }

  const std::vector<std::vector<uint32_t>>& lists_;
  std::vector<uint8_t> reached_;
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> children_;
  std::vector<uint32_t> queue_;
};

// The reached node with a slot nearest to `target` (smallest metric.dist;
// NaN never wins; the lowest number on ties), or NONE. With `index` (over
// every node, by number) the cluster bounds spare most of the scan.
uint32_t nearest_source(const NodeMetric& metric, const ExactNearest* index, const Walk& walk,
                        uint32_t target, uint64_t max_degree) {
  if (index != nullptr) {
    ExactNearest::Scratch scratch;
    const auto near = index->nearest(
        metric.rows().row(target).data(), 1, SIZE_MAX,
        [&](uint32_t node) { return walk.has_slot(node, max_degree); }, scratch);
    return near.empty() ? NONE : near.front().pos;
  }
  constexpr size_t CHUNK = 4096;
  const size_t n = metric.rows().size();
  const size_t chunks = (n + CHUNK - 1) / CHUNK;
  struct Best {
    uint32_t node = NONE;
    float dist = 0.0f;
  };
  std::vector<Best> best(chunks);
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    std::vector<uint32_t> nodes;
    for (size_t i = c * CHUNK; i < std::min(n, (c + 1) * CHUNK); ++i) {
      if (walk.has_slot(static_cast<uint32_t>(i), max_degree)) {
        nodes.push_back(static_cast<uint32_t>(i));
      }
    }
    std::vector<float> dist(nodes.size());
    metric.dists(target, nodes.data(), nodes.size(), dist.data());
    Best b;
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (b.node == NONE || (!std::isnan(dist[k]) && (std::isnan(b.dist) || dist[k] < b.dist))) {
        b = {nodes[k], dist[k]};
      }
    }
    best[c] = b;
  });
  Best winner;
  for (const Best& b : best) {
    if (b.node == NONE) continue;
    if (winner.node == NONE ||
        (!std::isnan(b.dist) && (std::isnan(winner.dist) || b.dist < winner.dist))) {
      winner = b;
    }
  }
  return winner.node;
}

// The sources of many targets from one pass over the rows. Each target of
// a batch gets its NEAREST nearest nodes among all nodes, reached or not,
// by ranked_before with the node number as position (the lower number wins
// a tie, NaN distances lose: nearest_source's order). When its turn comes,
// the first of them that is reached and has a slot is what nearest_source
// would pick, since every node outside the list is farther than every node
// in it; only when none qualifies (a target whose whole neighbourhood is
// unreached, as in a cluster without an entry) is a full scan made. A HNSW
// level keeps many nodes whose in-edges were all pruned, each needing its
// own join: a scan per target read every row again and cost as much as the
// build; a batch reads each run of rows once for all its targets.
class BatchedSources {
 public:
  static constexpr size_t NEAREST = 16;
  static constexpr size_t MAX_BATCH = 64;

  BatchedSources(const NodeMetric& metric, uint64_t max_degree)
      : metric_(metric), max_degree_(max_degree) {}

  // The source of `target` (not reached), or NONE. When `target` is not in
  // the current batch, a new one is made of next_targets(size): the
  // unreached targets from `target` on, in order, `target` first.
  template <typename NextTargets>
  uint32_t source_of(const Walk& walk, uint32_t target, NextTargets&& next_targets) {
    auto at = std::find(targets_.begin(), targets_.end(), target);
    if (at == targets_.end()) {
      adapt();
      // With the cluster bounds a target costs a small part of a scan, and
      // a full batch keeps every worker busy.
      targets_ = next_targets(exact() != nullptr ? MAX_BATCH : batch_size_);
      compute();
      at = std::find(targets_.begin(), targets_.end(), target);
      assert(at != targets_.end());
    }
    ++served_;
    const size_t b = static_cast<size_t>(at - targets_.begin());
    for (const Ranked& c : nearest_[b]) {
      if (walk.has_slot(c.pos, max_degree_)) return c.pos;
    }
    return nearest_source(metric_, exact(), walk, target, max_degree_);
  }

 private:
  // A batch whose targets all needed a join is followed by a larger one;
  // one whose targets were mostly reached by other joins, by a smaller.
  void adapt() {
    if (targets_.empty()) return;
    if (served_ == targets_.size()) {
      batch_size_ = std::min(MAX_BATCH, batch_size_ * 2);
    } else if (served_ * 2 < targets_.size()) {
      batch_size_ = std::max<size_t>(1, batch_size_ / 2);
    }
    served_ = 0;
  }

  // The cluster bounds over every node (exact_nearest.h), built when the
  // first target needs a source: most graphs have none. Nothing when the
  // distance is not the squared one or the rows do not fit them.
  const ExactNearest* exact() {
    if (!exact_tried_) {
      exact_tried_ = true;
      const NodeVectors& rows = metric_.rows();
      if (metric_.dist_is_l2() && rows.uniform() && !rows.empty()) {
        std::vector<uint32_t> all(rows.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
        exact_ = ExactNearest::build(rows, all, rows.dim());
      }
    }
    return exact_ ? &*exact_ : nullptr;
  }

  void compute() {
    if (const ExactNearest* index = exact()) {
      // Targets in groups that share each cluster's pass over its rows.
      constexpr size_t GROUP = 8;
      const size_t batch = targets_.size();
      nearest_.assign(batch, {});
      concurrency::worker_pool().parallel_for((batch + GROUP - 1) / GROUP, [&](size_t t) {
        const size_t first = t * GROUP;
        const size_t count = std::min(batch, first + GROUP) - first;
        const float* qs[GROUP];
        const size_t skips[GROUP] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX,
                                     SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
        for (size_t i = 0; i < count; ++i) qs[i] = metric_.rows().row(targets_[first + i]).data();
        ExactNearest::GroupScratch scratch;
        std::vector<std::vector<Ranked>> near;
        index->nearest_many(qs, skips, count, NEAREST, scratch, near);
        for (size_t i = 0; i < count; ++i) nearest_[first + i] = std::move(near[i]);
      });
      return;
    }
    // Blocks of nodes go to the workers; within a block, runs of 256 rows
    // of up to 256 floats stay in the second-level cache while the batch's
    // targets go over them.
    constexpr size_t BLOCK = 4096;
    constexpr size_t RUN = 256;
    const size_t n = metric_.rows().size();
    const size_t blocks = (n + BLOCK - 1) / BLOCK;
    const size_t batch = targets_.size();
    std::vector<std::vector<Ranked>> part(blocks * batch);
    concurrency::worker_pool().parallel_for(blocks, [&](size_t c) {
      std::vector<uint32_t> nodes(RUN);
      std::vector<float> dist(RUN);
      for (size_t first = c * BLOCK; first < std::min(n, (c + 1) * BLOCK); first += RUN) {
        const size_t count = std::min({n, (c + 1) * BLOCK, first + RUN}) - first;
        for (size_t k = 0; k < count; ++k) nodes[k] = static_cast<uint32_t>(first + k);
        for (size_t b = 0; b < batch; ++b) {
          metric_.dists(targets_[b], nodes.data(), count, dist.data());
          auto& heap = part[c * batch + b];  // the NEAREST so far, farthest on top
          for (size_t k = 0; k < count; ++k) {
            const Ranked item{dist[k], nodes[k]};
            // Nodes come in ascending number, so on equal distance the kept
            // one is nearer; most nodes lose on distance alone.
            if (heap.size() == NEAREST) {
              const float worst = heap.front().dist;
              if (!(item.dist < worst) && !(std::isnan(worst) && !std::isnan(item.dist))) {
                continue;
              }
              std::pop_heap(heap.begin(), heap.end(), ranked_before);
              heap.back() = item;
            } else {
              heap.push_back(item);
            }
            std::push_heap(heap.begin(), heap.end(), ranked_before);
          }
        }
      }
    });
    nearest_.assign(batch, {});
    for (size_t b = 0; b < batch; ++b) {
      auto& all = nearest_[b];
      for (size_t c = 0; c < blocks; ++c) {
        const auto& heap = part[c * batch + b];
        all.insert(all.end(), heap.begin(), heap.end());
      }
      const size_t keep = std::min(NEAREST, all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(),
                        ranked_before);
      all.resize(keep);
    }
  }

  const NodeMetric& metric_;
  const uint64_t max_degree_;
  size_t batch_size_ = 1;
  size_t served_ = 0;  // targets of the current batch that were joined
  std::vector<uint32_t> targets_;
  std::vector<std::vector<Ranked>> nearest_;
  bool exact_tried_ = false;
  std::optional<ExactNearest> exact_;
};

}  // namespace

size_t join_unreached(const NodeMetric& metric, uint64_t max_degree,
                      std::span<const uint32_t> roots, std::span<const uint32_t> first_targets,
                      std::vector<std::vector<uint32_t>>& lists) {
  const size_t n = lists.size();
  assert(metric.rows().size() == n);
  if (max_degree == 0 ||
      std::none_of(roots.begin(), roots.end(), [&](uint32_t r) { return r < n; })) {
    return 0;
  }
  // The targets in their order: the given ones, then every node.
  std::vector<uint32_t> order(first_targets.begin(), first_targets.end());
  order.reserve(order.size() + n);
  for (size_t i = 0; i < n; ++i) order.push_back(static_cast<uint32_t>(i));

  size_t added = 0;
  Walk walk(lists, roots);
  BatchedSources sources(metric, max_degree);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const uint32_t target = order[pos];
    if (target >= n || walk.reached(target)) continue;
    // Each source search scans the rows: a cancelled build stops here, and
    // its caller drops the half-joined graph.
    if (concurrency::stop_requested()) break;
    // The next unreached targets from here, each once.
    auto next_targets = [&](size_t count) {
      std::vector<uint32_t> out;
      for (size_t p = pos; p < order.size() && out.size() < count; ++p) {
        const uint32_t t = order[p];
        if (t < n && !walk.reached(t) && std::find(out.begin(), out.end(), t) == out.end()) {
          out.push_back(t);
        }
      }
      return out;
    };
    const uint32_t source = sources.source_of(walk, target, next_targets);
    if (source == NONE) continue;  // cannot happen: some reached node has a slot
    auto& list = lists[source];
    if (list.size() < max_degree) {
      list.push_back(target);
    } else {
      // The last entry that is not a tree edge; a tree child named twice
      // needs its first copy only.
      size_t k = list.size();
      while (k > 0 && walk.is_tree_edge(source, list[k - 1]) &&
             std::find(list.begin(), list.begin() + static_cast<ptrdiff_t>(k - 1), list[k - 1]) ==
                 list.begin() + static_cast<ptrdiff_t>(k - 1)) {
        --k;
      }
      if (k == 0) continue;  // cannot happen: has_slot promised such an entry
      list[k - 1] = target;
    }
    ++added;
    walk.join(source, target);
  }
  return added;
}

size_t join_unreached(const NodeVectors& rows, uint32_t metric_code, uint64_t max_degree,
                      AnnGraph& graph) {
  const size_t count = graph.list_nodes.size();
  if (count == 0 || max_degree == 0) return 0;
  assert(rows.size() == graph.node_ids.size());

  // The walk's nodes: one per id with a list, numbered as the lists are.
  std::unordered_map<std::string_view, uint32_t> walk_node_of;
  walk_node_of.reserve(count);
  NodeVectors walk_rows;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t node = graph.list_nodes[k];
    walk_node_of.emplace(graph.node_ids[node], static_cast<uint32_t>(k));
    walk_rows.push_borrowed(&graph.node_ids[node], rows.row(node));
  }
  std::vector<uint32_t> walk_node(graph.node_ids.size(), NONE);
  for (size_t i = 0; i < graph.node_ids.size(); ++i) {
    if (auto it = walk_node_of.find(graph.node_ids[i]); it != walk_node_of.end()) {
      walk_node[i] = it->second;
    }
  }
  std::vector<uint32_t> roots;
  for (const std::string& id : graph.entry_ids) {
    if (auto it = walk_node_of.find(id); it != walk_node_of.end()) roots.push_back(it->second);
  }

  // The lists are renumbered in place (no copy of a large graph's edges);
  // entries that do not name the node holding their id's list (another
  // node of a repeated id, or an id without a list: NONE, a dead end) are
  // noted, to be put back unless the join replaced them.
  struct Kept {
    uint32_t list;
    uint32_t pos;
    uint32_t node;
    uint32_t walk;
  };
  std::vector<Kept> kept;
  for (size_t k = 0; k < count; ++k) {
    auto& list = graph.lists[k];
    for (size_t p = 0; p < list.size(); ++p) {
      const uint32_t node = list[p];
      const uint32_t w = node < walk_node.size() ? walk_node[node] : NONE;
      if (w == NONE || graph.list_nodes[w] != node) {
        kept.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(p), node, w});
      }
      list[p] = w;
    }
  }
  const NodeMetric metric(walk_rows, metric_code);
  const size_t added = join_unreached(metric, max_degree, roots, {}, graph.lists);
  for (auto& list : graph.lists) {
    for (uint32_t& w : list) {
      if (w != NONE) w = graph.list_nodes[w];
    }
  }
  // A replaced entry now names a node that was not reached before the
  // join, so it differs from the entry it replaced.
  for (const Kept& e : kept) {
    uint32_t& slot = graph.lists[e.list][e.pos];
    if (slot == (e.walk == NONE ? NONE : graph.list_nodes[e.walk])) slot = e.node;
  }
  return added;
}

}  // namespace tarn_core::engine::index
