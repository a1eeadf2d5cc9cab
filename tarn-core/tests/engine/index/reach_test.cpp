// join_unreached: after it every id of a built graph is reached by a walk
// from its entry ids, lists stay within their degree, a graph already
// reached everywhere is untouched, the batched source search picks what a
// full scan per target picks, and nothing depends on the pool's size.

#include "engine/index/reach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"
#include "engine/index/hnsw.h"

namespace tarn_core::engine::index {
namespace {

using model::Dense;
using testing::separated_clusters;
using testing::vector_collection;

// The ids of `g` that a walk from all its entry ids over its lists (by id,
// as a stored graph is read) does not reach.
std::set<std::string> unreached_ids(const AnnGraph& g) {
  const auto adj = g.adjacency();
  std::set<std::string> seen(g.entry_ids.begin(), g.entry_ids.end());
  std::vector<std::string> queue(seen.begin(), seen.end());
  for (size_t head = 0; head < queue.size(); ++head) {
    auto it = adj.find(queue[head]);
    if (it == adj.end()) continue;
    for (const auto& y : it->second) {
      if (seen.insert(y).second) queue.push_back(y);
    }
  }
  std::set<std::string> out;
  for (const auto& [id, list] : adj) {
    if (!seen.count(id)) out.insert(id);
  }
  return out;
}

struct Build {
  const char* name;
  std::function<Result<AnnGraph>(const Collection&)> build;
  uint32_t metric;
  uint64_t degree;
};

// 60 points in 12 clusters of 5: the builds below leave ids unreached.
const Build CLUSTER_BUILDS[] = {
    {"hnsw m 2, l2", [](const Collection& c) { return c.build_hnsw_graph("v", 2, 1); }, 1,
     hnsw_base_degree(2)},
    {"hnsw m 3, cosine", [](const Collection& c) { return c.build_hnsw_graph("v", 3, 3); }, 3,
     hnsw_base_degree(3)},
    {"vamana R 3 L 4, l2",
     [](const Collection& c) { return c.build_vamana_graph("v", 3, 4, 0, false, 1, 1.2); }, 1, 3},
    {"vamana R 4 L 4, cosine, saturated",
     [](const Collection& c) { return c.build_vamana_graph("v", 4, 4, 0, true, 3, 1.2); }, 3, 4},
};

TEST(ReachTest, BuiltGraphsReachEveryIdAfterTheJoin) {
  const Collection c = vector_collection(8, separated_clusters(60, 8, 12, 1));
  const NodeVectors rows = gather_dense_rows(c.store(), "v");
  for (const Build& b : CLUSTER_BUILDS) {
    SCOPED_TRACE(b.name);
    auto built = b.build(c);
    ASSERT_TRUE(built);
    ASSERT_FALSE(unreached_ids(*built).empty());  // the fault the fixture shows
    AnnGraph g = *built;
    const size_t added = join_unreached(rows, b.metric, b.degree, g);
    EXPECT_TRUE(unreached_ids(g).empty());
    EXPECT_EQ(g.entry_ids, built->entry_ids);
    EXPECT_EQ(g.node_ids, built->node_ids);
    EXPECT_EQ(g.list_nodes, built->list_nodes);
    // Each added edge is one appended or replaced entry.
    size_t changed = 0;
    for (size_t k = 0; k < g.lists.size(); ++k) {
      const auto& before = built->lists[k];
      const auto& after = g.lists[k];
      EXPECT_LE(after.size(), b.degree) << k;
      ASSERT_GE(after.size(), before.size()) << k;
      for (size_t p = 0; p < after.size(); ++p) {
        EXPECT_LT(after[p], g.node_ids.size());
        changed += p >= before.size() || after[p] != before[p] ? 1 : 0;
      }
    }
    EXPECT_GT(added, 0u);
    EXPECT_EQ(changed, added);
  }
}

// Each source search scans every row, so a long join must stop when its
// build is cancelled; the caller then drops the graph.
TEST(ReachTest, CancelledJoinStopsBeforeAddingAnEdge) {
  const Collection c = vector_collection(8, separated_clusters(60, 8, 12, 1));
  const NodeVectors rows = gather_dense_rows(c.store(), "v");
  const Build& b = CLUSTER_BUILDS[0];
  auto built = b.build(c);
  ASSERT_TRUE(built);
  concurrency::CancelFlag flag;
  flag.cancel();
  concurrency::CancelScope scope(&flag);
  AnnGraph g = *built;
  EXPECT_EQ(join_unreached(rows, b.metric, b.degree, g), 0u);
  EXPECT_EQ(g.lists, built->lists);
}

TEST(ReachTest, GraphsReachedEverywhereAreLeftAsBuilt) {
  const Collection twelve = testing::twelve_points();
  const Collection mixed = vector_collection(8, testing::clustered_docs(400, 8, 3));
  const struct {
    const char* name;
    const Collection& c;
    Build b;
  } cases[] = {
      {"twelve points, hnsw l2",
       twelve,
       {"", [](const Collection& c) { return c.build_hnsw_graph("v", 2, 1); }, 1, 4}},
      {"twelve points, hnsw cosine",
       twelve,
       {"", [](const Collection& c) { return c.build_hnsw_graph("v", 2, 3); }, 3, 4}},
      {"twelve points, vamana l2",
       twelve,
       {"", [](const Collection& c) { return c.build_vamana_graph("v", 2, 4, 0, false, 1, 1.2); },
        1, 2}},
      {"twelve points, vamana cosine",
       twelve,
       {"", [](const Collection& c) { return c.build_vamana_graph("v", 3, 5, 0, true, 3, 1.2); }, 3,
        3}},
      {"overlapping clusters, hnsw m 16",
       mixed,
       {"", [](const Collection& c) { return c.build_hnsw_graph("v", 16, 1); }, 1, 32}},
      {"overlapping clusters, vamana R 8",
       mixed,
       {"", [](const Collection& c) { return c.build_vamana_graph("v", 8, 16, 0, false, 2, 1.2); },
        2, 8}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto built = k.b.build(k.c);
    ASSERT_TRUE(built);
    ASSERT_TRUE(unreached_ids(*built).empty());
    AnnGraph g = *built;
    EXPECT_EQ(join_unreached(gather_dense_rows(k.c.store(), "v"), k.b.metric, k.b.degree, g), 0u);
    EXPECT_EQ(g, *built);
  }
}

TEST(ReachTest, RepeatedIdsAreOneNodeOfTheWalk) {
  // Nodes 0 and 2 share id "a" (node 2 holds its list); "b" names node 0,
  // which leads to node 2's list and so to "c". Only "d" is unreached.
  const std::vector<std::string> ids = {"a", "b", "a", "c", "d"};
  const std::vector<Dense> vs = {{0, 0}, {1, 0}, {0, 1}, {5, 5}, {6, 5}};
  NodeVectors rows;
  for (size_t i = 0; i < ids.size(); ++i) rows.push_borrowed(&ids[i], vs[i]);
  AnnGraph g;
  g.entry_ids = {"b"};
  g.node_ids = ids;
  g.list_nodes = {1, 2, 3, 4};
  g.lists = {{0}, {3}, {1}, {3}};
  AnnGraph want = g;
  want.lists[2] = {1, 4};  // "c" is the nearest reached id to "d" with a slot
  EXPECT_EQ(join_unreached(rows, 1, 2, g), 1u);
  EXPECT_EQ(g, want);
  EXPECT_TRUE(unreached_ids(g).empty());
}

// ---- The list-level join against a plain full scan per target.

// What the join must do, written plainly: walk from the roots; for each
// target in order that is not reached, scan every node for the nearest one
// (vamana_dist, NaN last, lower number on ties) that is reached and has a
// slot - a list shorter than the degree, or an entry that is not the first
// copy of a tree edge - and give it the edge (appended, else over the last
// such entry); then walk on.
size_t reference_join(const NodeVectors& rows, uint32_t metric, uint64_t degree,
                      const std::vector<uint32_t>& roots, const std::vector<uint32_t>& first,
                      std::vector<std::vector<uint32_t>>& lists) {
  const size_t n = lists.size();
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> parent(n, UINT32_MAX);
  auto walk_from = [&](std::vector<uint32_t> queue) {
    for (size_t head = 0; head < queue.size(); ++head) {
      for (uint32_t y : lists[queue[head]]) {
        if (y < n && !reached[y]) {
          reached[y] = 1;
          parent[y] = queue[head];
          queue.push_back(y);
        }
      }
    }
  };
  std::vector<uint32_t> start;
  for (uint32_t r : roots) {
    if (r < n && !reached[r]) {
      reached[r] = 1;
      start.push_back(r);
    }
  }
  if (start.empty()) return 0;
  walk_from(start);
  // Position of the entry a new edge may take in s's list, or the size for
  // a free slot; SIZE_MAX when none.
  auto slot_of = [&](uint32_t s) -> size_t {
    const auto& l = lists[s];
    if (l.size() < degree) return l.size();
    for (size_t p = l.size(); p-- > 0;) {
      const bool first_copy = std::find(l.begin(), l.begin() + p, l[p]) == l.begin() + p;
      if (!(l[p] < n && parent[l[p]] == s && first_copy)) return p;
    }
    return SIZE_MAX;
  };
  size_t added = 0;
  std::vector<uint32_t> order = first;
  for (uint32_t i = 0; i < n; ++i) order.push_back(i);
  for (uint32_t t : order) {
    if (t >= n || reached[t]) continue;
    uint32_t best = UINT32_MAX;
    float best_d = 0.0f;
    for (uint32_t s = 0; s < n; ++s) {
      if (!reached[s] || slot_of(s) == SIZE_MAX) continue;
      const float d = vamana_dist(rows.row(t), rows.row(s), metric);
      const bool better =
          best == UINT32_MAX || (!std::isnan(d) && (std::isnan(best_d) || d < best_d));
      if (better) {
        best = s;
        best_d = d;
      }
    }
    const size_t p = slot_of(best);
    if (p == lists[best].size()) {
      lists[best].push_back(t);
    } else {
      lists[best][p] = t;
    }
    ++added;
    reached[t] = 1;
    parent[t] = best;
    walk_from({t});
  }
  return added;
}

TEST(ReachTest, JoinPicksWhatAFullScanPerTargetPicks) {
  struct Case {
    const char* name;
    size_t n, dim, clusters;
    uint64_t degree;
    size_t out_edges;  // random entries per list, up to the degree
    bool local;        // entries within the node's cluster only
    uint32_t metric;
    size_t roots;
    bool duplicates;  // lists may name a node twice, and nodes past the end
    size_t distinct;  // rows repeat the first `distinct` ones (0: all differ)
  };
  const Case cases[] = {
      // Random sparse lists leave many nodes nobody names: a join each,
      // served in growing batches from the nearest lists.
      {"in-degree 0 nodes, l2", 3000, 12, 1, 6, 2, false, 1, 3, false, 0},
      {"in-degree 0 nodes, cosine", 2000, 9, 1, 4, 2, false, 3, 1, false, 0},
      // Clusters without a root: the nearest nodes of a target are all
      // unreached, so its source needs the full scan.
      {"clusters, l2", 1500, 8, 30, 5, 5, true, 1, 4, false, 0},
      {"full lists of tree edges, degree 1", 800, 4, 8, 1, 1, true, 1, 2, false, 0},
      {"repeated and out-of-range entries", 1200, 6, 10, 3, 3, false, 1, 2, true, 0},
      // Equal distances go to the lower number; NaN distances (huge rows
      // whose products overflow under cosine) lose to every number.
      {"ties and NaN distances, l2", 1000, 5, 1, 3, 2, false, 1, 2, false, 30},
      {"ties and NaN distances, cosine", 1000, 5, 1, 3, 2, false, 3, 2, false, 30},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mt19937 rng(static_cast<uint32_t>(k.n + k.dim));
    std::vector<std::string> ids(k.n);
    std::vector<Dense> vs;
    for (const auto& [id, v] : separated_clusters(k.n, k.dim, k.clusters, 5)) {
      vs.push_back(std::get<Dense>(v));
    }
    if (k.distinct > 0) {
      vs[0] = {3e38f, -3e38f, 1, 1, 1};
      vs[1] = {3e38f, 3e38f, 3e38f, -1, 0};
      for (size_t i = k.distinct; i < k.n; ++i) vs[i] = vs[i % k.distinct];
    }
    NodeVectors rows;
    for (size_t i = 0; i < k.n; ++i) rows.push_borrowed(&ids[i], vs[i]);
    std::vector<std::vector<uint32_t>> lists(k.n);
    for (size_t i = 0; i < k.n; ++i) {
      for (size_t e = rng() % (k.out_edges + 1); e > 0 && lists[i].size() < k.degree; --e) {
        uint32_t y = static_cast<uint32_t>(rng() % k.n);
        if (k.local)
          y = static_cast<uint32_t>((y / k.clusters * k.clusters + i % k.clusters) % k.n);
        if (k.duplicates && rng() % 5 == 0) y = rng() % 2 ? static_cast<uint32_t>(k.n + 7) : 0;
        if (y == i) continue;
        if (!k.duplicates && std::find(lists[i].begin(), lists[i].end(), y) != lists[i].end()) {
          continue;
        }
        lists[i].push_back(y);
      }
    }
    std::vector<uint32_t> roots, first;
    for (size_t r = 0; r < k.roots; ++r) roots.push_back(static_cast<uint32_t>(rng() % k.n));
    for (size_t f = 0; f < 5; ++f) first.push_back(static_cast<uint32_t>(rng() % (k.n + 2)));

    auto want = lists;
    const size_t want_added = reference_join(rows, k.metric, k.degree, roots, first, want);
    ASSERT_GT(want_added, 0u);
    for (unsigned threads : {1u, 4u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      auto got = lists;
      const NodeMetric metric(rows, k.metric);
      EXPECT_EQ(join_unreached(metric, k.degree, roots, first, got), want_added) << threads;
      EXPECT_EQ(got, want) << threads;
    }
  }
}

TEST(ReachTest, NothingToDoWithoutRootsOrDegree) {
  const std::vector<std::string> ids = {"a", "b"};
  const std::vector<Dense> vs = {{0}, {1}};
  NodeVectors rows;
  for (size_t i = 0; i < 2; ++i) rows.push_borrowed(&ids[i], vs[i]);
  const NodeMetric metric(rows, 1);
  const std::vector<std::vector<uint32_t>> none(2);
  const struct {
    const char* name;
    uint64_t degree;
    std::vector<uint32_t> roots;
  } cases[] = {{"degree 0", 0, {0}}, {"no roots", 2, {}}, {"roots out of range", 2, {5}}};
  for (const auto& k : cases) {
    auto lists = none;
    EXPECT_EQ(join_unreached(metric, k.degree, k.roots, {}, lists), 0u) << k.name;
    EXPECT_EQ(lists, none) << k.name;
  }
}

}  // namespace
}  // namespace tarn_core::engine::index
