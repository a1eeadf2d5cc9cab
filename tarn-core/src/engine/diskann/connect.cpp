#include "engine/diskann/connect.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "concurrency/worker_pool.h"
#include "engine/index/build_metric.h"
#include "engine/index/vamana.h"

namespace tarn_core::engine::diskann {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// Ascending distance, NaN after every number, ties by the earlier position.
bool closer_candidate(const index::VamanaCandidate& a, size_t a_pos,
                      const index::VamanaCandidate& b, size_t b_pos) {
  const bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
  if (an != bn) return bn;
  if (!an && a.dist != b.dist) return a.dist < b.dist;
  return a_pos < b_pos;
}

// The hubs' links to each other: for each hub, robust_prune over every other
// hub by distance, at most `degree` of them (`entry_degree` for hubs[0]).
std::vector<std::vector<uint32_t>> hub_links(const index::NodeMetric& metric,
                                             const std::vector<uint32_t>& hubs, uint64_t degree,
                                             uint64_t entry_degree) {
  std::vector<std::vector<uint32_t>> out(hubs.size());
  concurrency::worker_pool().parallel_for(hubs.size(), [&](size_t h) {
    const index::PruneParams params{h == 0 ? entry_degree : degree, hubs.size(), false,
                                    index::VAMANA_DEFAULT_ALPHA};
    std::vector<float> dist(hubs.size());
    metric.dists(hubs[h], hubs.data(), hubs.size(), dist.data());
    std::vector<size_t> order;
    order.reserve(hubs.size() - 1);
    for (size_t k = 0; k < hubs.size(); ++k) {
      if (k != h) order.push_back(k);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return closer_candidate({hubs[a], dist[a]}, a, {hubs[b], dist[b]}, b);
    });
    std::vector<index::VamanaCandidate> cands;
    cands.reserve(order.size());
    for (size_t k : order) cands.push_back({hubs[k], dist[k]});
    out[h] = index::robust_prune(hubs[h], cands, metric, params);
  });
  return out;
}

// Node p's list with `links` added: its own entries that are not links,
// cut so that the links fit, then the links.
void add_links(std::vector<uint32_t>& list, const std::vector<uint32_t>& links,
               uint64_t max_degree) {
  std::vector<uint32_t> own;
  for (uint32_t x : list) {
    if (std::find(links.begin(), links.end(), x) == links.end()) own.push_back(x);
  }
  const size_t room =
      static_cast<size_t>(max_degree - std::min<uint64_t>(max_degree, links.size()));
  if (own.size() > room) own.resize(room);
  own.insert(own.end(), links.begin(), links.end());
  list = std::move(own);
}

// The walk from the entry point over the lists: which nodes are reached,
// each one's parent in the walk's tree, and how many tree children each has.
class Walk {
 public:
  Walk(const std::vector<std::vector<uint32_t>>& lists, uint32_t entry)
      : lists_(lists),
        reached_(lists.size(), 0),
        parent_(lists.size(), NONE),
        children_(lists.size(), 0) {
    reached_[entry] = 1;
    go_on_from(entry);
  }

  bool reached(uint32_t node) const { return reached_[node] != 0; }
  bool is_tree_edge(uint32_t from, uint32_t to) const { return parent_[to] == from; }
  // Whether `node` can take one more edge: a free slot, or an entry that is
  // not a tree edge.
  bool has_slot(uint32_t node, uint64_t max_degree) const {
    return reached_[node] != 0 &&
           (lists_[node].size() < max_degree || lists_[node].size() > children_[node]);
  }

  // Records the new edge from -> to (to not reached) and walks on from `to`.
  void join(uint32_t from, uint32_t to) {
    reached_[to] = 1;
    parent_[to] = from;
    ++children_[from];
    go_on_from(to);
  }

 private:
  void go_on_from(uint32_t start) {
    queue_.clear();
    queue_.push_back(start);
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

// The reached node with a slot nearest to `target` (smallest vamana_dist;
// NaN never wins; the lowest number on ties), or NONE.
uint32_t nearest_source(const index::NodeMetric& metric, const Walk& walk, uint32_t target,
                        uint64_t max_degree) {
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

}  // namespace

ConnectStats connect_lists(const index::NodeVectors& rows, uint32_t metric_code,
                           uint64_t max_degree, uint32_t entry, std::span<const uint32_t> hubs,
                           std::vector<std::vector<uint32_t>>& lists) {
  ConnectStats stats;
  const size_t n = lists.size();
  if (max_degree == 0 || n == 0 || entry >= n) return stats;
  assert(rows.size() == n);
  const index::NodeMetric metric(rows, metric_code);

  // The hubs, entry point first, each once.
  std::vector<uint32_t> hub_nodes{entry};
  {
    std::vector<uint8_t> seen(n, 0);
    seen[entry] = 1;
    for (uint32_t h : hubs) {
      if (h >= n || seen[h]) continue;
      seen[h] = 1;
      hub_nodes.push_back(h);
    }
  }

  // 1. Hub links.
  const uint64_t hub_degree = max_degree - max_degree / 4;
  if (hub_nodes.size() >= 2 && hub_degree > 0) {
    const auto links = hub_links(metric, hub_nodes, hub_degree, max_degree);
    for (size_t h = 0; h < hub_nodes.size(); ++h) {
      auto& list = lists[hub_nodes[h]];
      for (uint32_t x : links[h]) {
        if (std::find(list.begin(), list.end(), x) == list.end()) ++stats.hub_links;
      }
      add_links(list, links[h], max_degree);
    }
  }

  // 2. Reachability: hubs first, then every node by number.
  Walk walk(lists, entry);
  auto join = [&](uint32_t target) {
    if (walk.reached(target)) return;
    const uint32_t source = nearest_source(metric, walk, target, max_degree);
    if (source == NONE) return;  // cannot happen: some reached node has a slot
    auto& list = lists[source];
    if (list.size() < max_degree) {
      list.push_back(target);
    } else {
      size_t k = list.size();
      while (k > 0 && walk.is_tree_edge(source, list[k - 1])) --k;
      if (k == 0) return;  // only with a list that names a node twice
      list[k - 1] = target;
    }
    ++stats.repair_links;
    walk.join(source, target);
  };
  for (uint32_t h : hub_nodes) join(h);
  for (size_t i = 0; i < n; ++i) join(static_cast<uint32_t>(i));
  return stats;
}

}  // namespace tarn_core::engine::diskann
