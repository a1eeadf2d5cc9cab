#include "engine/diskann/connect.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "concurrency/worker_pool.h"
#include "engine/index/build_metric.h"
#include "engine/index/reach.h"
#include "engine/index/vamana.h"

namespace tarn_core::engine::diskann {

namespace {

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

  // 2. Reachability from the entry point: hubs first, then every node by
  // number.
  stats.repair_links = index::join_unreached(metric, max_degree, {&entry, 1}, hub_nodes, lists);
  return stats;
}

}  // namespace tarn_core::engine::diskann
