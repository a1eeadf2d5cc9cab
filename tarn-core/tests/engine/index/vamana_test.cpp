/*
 * Tests the Vamana graph builder behind `Collection::build_vamana_graph` and its `robust_prune`
 * step. Small builds are compared with fixed adjacency lists, and edge cases are checked: a zero
 * degree, columns with no usable rows, a single row, and rows whose length differs from the
 * column's. `robust_prune` is checked against hand-worked cases and against `prune_pair_by_pair`,
 * a plain loop over random pools with duplicates, a NaN and a longer row. The last test requires
 * the same graph from one worker and from four.
 */
#include "engine/index/vamana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"

namespace tarn_core::engine::index {
namespace {

using Adjacency = std::map<std::string, std::vector<std::string>>;
using model::Dense;
using testing::twelve_points;
using testing::vector_collection;

// Builds the graph and records a failure as a non-fatal expectation with the error message. On
// failure it returns an empty `AnnGraph`, so the caller's comparisons fail instead of
// dereferencing an error.
AnnGraph build_ok(const Collection& c, uint64_t r, uint64_t l, bool saturate, uint32_t metric,
                  double alpha) {
  auto g = c.build_vamana_graph("v", r, l, 0, saturate, metric, alpha);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return g ? *g : AnnGraph{};
}

TEST(VamanaTest, SmallGraphsEqualTheReference) {
  // Expected graphs from the plain reference of the builder rules.
  const std::vector<std::string> entries = {"p10", "p11", "p4", "p9", "p7", "p5", "p6", "p8"};
  const Collection c = twelve_points();
  // Max degree 2, list size 4, no saturation: lists may stay shorter than the degree, as p5, p7
  // and p11 show.
  const AnnGraph l2 = build_ok(c, 2, 4, false, 1, 1.2);
  EXPECT_EQ(l2.entry_ids, entries);
  EXPECT_EQ(l2.adjacency(), (Adjacency{{"p0", {"p10", "p6"}},
                                       {"p1", {"p10", "p8"}},
                                       {"p2", {"p10", "p6"}},
                                       {"p3", {"p4", "p5"}},
                                       {"p4", {"p3", "p11"}},
                                       {"p5", {"p3"}},
                                       {"p6", {"p7", "p2"}},
                                       {"p7", {"p6"}},
                                       {"p8", {"p9", "p1"}},
                                       {"p9", {"p8", "p1"}},
                                       {"p10", {"p0", "p1"}},
                                       {"p11", {"p4"}}}));
  // With saturation every list is filled to the degree of 3, and the entry ids match the
  // unsaturated build.
  const AnnGraph cos = build_ok(c, 3, 5, true, 3, 1.2);
  EXPECT_EQ(cos.entry_ids, entries);
  EXPECT_EQ(cos.adjacency(), (Adjacency{{"p0", {"p1", "p2", "p3"}},
                                        {"p1", {"p4", "p9", "p0"}},
                                        {"p2", {"p5", "p7", "p0"}},
                                        {"p3", {"p4", "p5", "p10"}},
                                        {"p4", {"p3", "p1", "p11"}},
                                        {"p5", {"p3", "p2", "p11"}},
                                        {"p6", {"p7", "p0", "p11"}},
                                        {"p7", {"p6", "p2", "p0"}},
                                        {"p8", {"p9", "p0", "p1"}},
                                        {"p9", {"p8", "p1", "p0"}},
                                        {"p10", {"p3", "p1", "p2"}},
                                        {"p11", {"p3", "p6", "p4"}}}));
}

TEST(VamanaTest, DegenerateColumnsBuildOrFailAsDocumented) {
  // The degree check fails the same way for a zero-length empty column as for twelve real points.
  for (const Collection& c : {vector_collection(2, {}), twelve_points()}) {
    auto g = c.build_vamana_graph("v", 0, 10, 0, false, 1, 1.2);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(g.error().message(), "vamana max_degree must be > 0");
  }
  // A collection whose only row is sparse builds an empty graph rather than failing.
  EXPECT_EQ(build_ok(vector_collection(2, {{"s", model::Sparse{{"k", 1.0}}}}), 4, 8, false, 1, 1.2),
            AnnGraph{});
  std::vector<std::pair<std::string, model::StoredVector>> empties;
  for (int i = 0; i < 20; ++i) empties.emplace_back("e" + std::to_string(i), Dense{});
  // Twenty zero-length dense rows all become nodes, and the degree bound still holds for them.
  const AnnGraph empty = build_ok(vector_collection(0, std::move(empties)), 4, 8, true, 2, 1.2);
  EXPECT_EQ(empty.list_nodes.size(), 20u);
  for (const auto& list : empty.lists) EXPECT_LE(list.size(), 4u);
  // A single row becomes a node with no neighbours and is its own only entry.
  const AnnGraph one = build_ok(vector_collection(2, {{"a", Dense{1, 2}}}), 4, 8, false, 1, 1.2);
  EXPECT_EQ(one.adjacency(), (Adjacency{{"a", {}}}));
  EXPECT_EQ(one.entry_ids, std::vector<std::string>{"a"});
}

TEST(VamanaTest, RowsOfAnotherLengthAreLeftOut) {
  auto docs = testing::clustered_docs(30, 3, 5);
  docs.insert(docs.begin(), {"stray0", Dense{1, 1}});
  docs.emplace_back("stray1", Dense{2, 2, 2, 2});
  // The column length is 3, so the length-2 and length-4 strays must be absent as nodes,
  // neighbours and entries. No node may list itself.
  const AnnGraph g = build_ok(vector_collection(3, std::move(docs)), 6, 10, true, 1, 1.2);
  const Adjacency adj = g.adjacency();
  EXPECT_EQ(adj.size(), 30u);
  for (const auto& [id, list] : adj) {
    EXPECT_EQ(id[0], 'd');
    EXPECT_LE(list.size(), 6u);
    for (const auto& nb : list) {
      EXPECT_EQ(nb[0], 'd');
      EXPECT_NE(nb, id);
    }
  }
  for (const auto& id : g.entry_ids) EXPECT_EQ(id[0], 'd') << id;
}

TEST(VamanaTest, PruneRoundsFollowAlphaAndSaturation) {
  NodeVectors rows;
  const std::string id = "x";
  // Node 0 is pruned; 1 and 2 are identical, 3 and 4 lie beyond 1 as seen
  // from 0.
  for (const Dense& v : std::vector<Dense>{{0, 0}, {1, 0}, {1, 0}, {2, 0}, {3, 0.5f}, {0, 5}}) {
    rows.push(&id, v);
  }
  const NodeMetric metric(rows, 1);
  std::vector<VamanaCandidate> cands;
  // The candidates are pushed in node order, which here is also ascending distance from node 0.
  for (uint32_t nb : {1u, 2u, 3u, 4u, 5u}) cands.push_back({nb, metric.dist(0, nb)});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PruneParams params;
    std::vector<uint32_t> want;
  };
  // Fields are max degree, max candidates, saturate and alpha. In the infinite case, 4 comes
  // before 3 because 4's occlusion ratio is the smaller one, so a lower threshold already admits
  // it. Node 2 stays at the consumed marker and is never picked.
  const Case cases[] = {
      // 2 duplicates 1 (distance 0: used up), 3 and 4 are occluded by 1.
      {"one round", {8, 750, true, 1.0}, {1, 5}},
      {"saturation fills in order", {8, 750, true, 1.2}, {1, 5, 2, 3, 4}},
      {"saturation stops at R", {3, 750, true, 1.2}, {1, 5, 2}},
      {"max candidates cuts the pool", {8, 2, true, 1.2}, {1, 2}},
      // With an infinite alpha the rounds end once the threshold overflows;
      // nothing is selected twice.
      {"infinite alpha terminates", {8, 750, false, inf}, {1, 5, 4, 3}},
  };
  for (const Case& k : cases) EXPECT_EQ(robust_prune(0, cands, metric, k.params), k.want) << k.name;
  // An empty pool yields an empty list.
  EXPECT_TRUE(robust_prune(0, {}, metric, {8, 750, true, 1.2}).empty());
}

// robust_prune's rule as the header states it, every pair measured on its
// own with NodeMetric::dist.
std::vector<uint32_t> prune_pair_by_pair(uint32_t p, const std::vector<VamanaCandidate>& c,
                                         const NodeMetric& metric, const PruneParams& params) {
  // The pool is max_candidates, raised to at least 1 and cut to the candidate count. For example,
  // max_candidates 2 with five candidates gives 2.
  const size_t count = std::min<size_t>(std::max<uint64_t>(params.max_candidates, 1), c.size());
  // `factor[k]` is the largest occlusion ratio seen so far for candidate k. 0 means unoccluded and
  // `DBL_MAX` marks a candidate already consumed.
  std::vector<double> factor(count, 0.0);
  std::vector<uint32_t> out;
  // Thresholds run 1, 1.2, 1.44 and so on up to alpha. The 1e-6 slack absorbs rounding in the
  // repeated product. With an infinite alpha, only `isfinite` ends the loop, once t overflows.
  for (double t = 1.0; params.alpha + 1e-6 >= t && std::isfinite(t); t *= 1.2) {
    for (size_t k = 0; k < count && out.size() < params.max_degree; ++k) {
      // Written as a negation so that a NaN factor is skipped too.
      if (!(factor[k] <= t)) continue;
      // Consumed before the self check, so p is dropped once and never looked at again.
      factor[k] = DBL_MAX;
      if (c[k].node == p) continue;
      out.push_back(c[k].node);
      for (size_t l = k + 1; l < count; ++l) {
        // Candidates already above alpha, or consumed, cannot come back, so they are not measured.
        if (!(factor[l] <= params.alpha)) continue;
        const float u = metric.dist(c[k].node, c[l].node);
        const double ratio = static_cast<double>(c[l].dist) / static_cast<double>(u);
        // The ratio is the distance from p over the distance from the new pick. A duplicate (u =
        // 0) is marked consumed, so only saturation can add it. A NaN ratio leaves the factor
        // unchanged, because `std::max` keeps its first argument when the comparison is false.
        factor[l] = u <= 0.0f ? DBL_MAX : std::max(factor[l], ratio);
      }
    }
  }
  for (size_t k = 0; k < count && out.size() < params.max_degree; ++k) {
    // Saturation runs only with saturate set and alpha above 1. It tops the list up in pool order,
    // skipping p and existing picks, until the degree is reached.
    if (params.alpha <= 1.0 || !params.saturate) break;
    if (c[k].node != p && std::find(out.begin(), out.end(), c[k].node) == out.end()) {
      out.push_back(c[k].node);
    }
  }
  return out;
}

TEST(VamanaTest, PruneMeasuresLikeThePairByPairRule) {
  // The prune measures a selected candidate against the later ones in
  // interleaved blocks; pools of every size modulo four, lengths with and
  // without a tail, duplicates (distance 0), the pruned node among its
  // candidates, a NaN value and a row of another length must all give the
  // lists of the rule measured pair by pair.
  const PruneParams params_list[] = {
      {64, 750, false, 1.2}, {8, 750, true, 1.2}, {5, 40, true, 1.5}, {30, 750, false, 1.0}};
  enum Odd { NONE, NAN_VALUE, LONGER_ROW };
  const std::string id = "x";
  PruneScratch scratch;  // shared by every call, as a build's thread shares it
  for (size_t dim : {3u, 8u, 130u}) {
    for (Odd odd : {NONE, NAN_VALUE, LONGER_ROW}) {
      // The seed depends on dim and the odd case, so every combination is reproducible.
      std::mt19937 rng(static_cast<uint32_t>(dim * 3 + odd));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::vector<Dense> vs(120, Dense(dim));
      for (size_t i = 0; i < vs.size(); ++i) {
        // Every seventeenth row copies the previous one, which gives zero-distance duplicates.
        if (i % 17 == 16) {
          vs[i] = vs[i - 1];
          continue;
        }
        // Every third row is shifted by 3 in each coordinate, which splits the points into two
        // groups.
        for (size_t j = 0; j < dim; ++j) vs[i][j] = normal(rng) + (i % 3 == 0 ? 3.0f : 0.0f);
      }
      if (odd == NAN_VALUE) vs[5][dim / 2] = std::numeric_limits<float>::quiet_NaN();
      if (odd == LONGER_ROW) vs[9].push_back(1.0f);
      NodeVectors rows;
      for (const Dense& v : vs) rows.push_borrowed(&id, v);
      std::vector<uint32_t> order(vs.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (uint32_t metric_code : {1u, 2u, 3u}) {
        const NodeMetric metric(rows, metric_code);
        for (size_t pool : {1u, 6u, 66u, 103u}) {
          // The pruned node is drawn from the shuffled order.
          const uint32_t p = order[pool % order.size()];
          std::vector<VamanaCandidate> cands;
          for (size_t k = 0; k < pool; ++k) cands.push_back({order[k], metric.dist(p, order[k])});
          // Ascending, NaN last, ties in pool order.
          std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
            // If either side is NaN, the non-NaN side sorts first. Two NaNs compare equal, so
            // `stable_sort` keeps their pool order.
            if (std::isnan(a.dist) || std::isnan(b.dist)) return !std::isnan(a.dist);
            return a.dist < b.dist;
          });
          for (const PruneParams& params : params_list) {
            SCOPED_TRACE("dim " + std::to_string(dim) + ", odd " + std::to_string(odd) +
                         ", metric " + std::to_string(metric_code) + ", pool " +
                         std::to_string(pool) + ", R " + std::to_string(params.max_degree));
            const auto want = prune_pair_by_pair(p, cands, metric, params);
            // Both overloads are checked: the one with shared scratch reused across calls and the
            // one without.
            EXPECT_EQ(robust_prune(p, cands, metric, params, scratch), want);
            EXPECT_EQ(robust_prune(p, cands, metric, params), want);
          }
        }
      }
    }
  }
}

// Both builds use the same parameters, and only the worker pool differs.
TEST(VamanaTest, GraphIsTheSameForOneAndSeveralThreads) {
  const Collection c = vector_collection(10, testing::clustered_docs(3000, 10, 4));
  concurrency::WorkerPool one(1), several(4);
  for (uint32_t metric : {1u, 2u}) {
    AnnGraph g1, g4;
    {
      // The override lasts only for this block, so the second build picks up the four-worker pool.
      concurrency::ScopedPoolOverride use(one);
      g1 = build_ok(c, 12, 20, true, metric, 1.2);
    }
    {
      concurrency::ScopedPoolOverride use(several);
      g4 = build_ok(c, 12, 20, true, metric, 1.2);
    }
    EXPECT_EQ(g1.list_nodes.size(), 3000u);
    for (const auto& list : g1.lists) EXPECT_LE(list.size(), 12u);
    EXPECT_EQ(g1, g4) << "metric " << metric;
  }
}

}  // namespace
}  // namespace tarn_core::engine::index
