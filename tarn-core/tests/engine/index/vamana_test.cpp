#include "engine/index/vamana.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"

namespace tarn_core::engine::index {
namespace {

using Adjacency = std::map<std::string, std::vector<std::string>>;
using model::Dense;
using testing::twelve_points;
using testing::vector_collection;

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
  for (const Collection& c : {vector_collection(2, {}), twelve_points()}) {
    auto g = c.build_vamana_graph("v", 0, 10, 0, false, 1, 1.2);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(g.error().message(), "vamana max_degree must be > 0");
  }
  EXPECT_EQ(build_ok(vector_collection(2, {{"s", model::Sparse{{"k", 1.0}}}}), 4, 8, false, 1, 1.2),
            AnnGraph{});
  std::vector<std::pair<std::string, model::StoredVector>> empties;
  for (int i = 0; i < 20; ++i) empties.emplace_back("e" + std::to_string(i), Dense{});
  const AnnGraph empty = build_ok(vector_collection(0, std::move(empties)), 4, 8, true, 2, 1.2);
  EXPECT_EQ(empty.list_nodes.size(), 20u);
  for (const auto& list : empty.lists) EXPECT_LE(list.size(), 4u);
  const AnnGraph one = build_ok(vector_collection(2, {{"a", Dense{1, 2}}}), 4, 8, false, 1, 1.2);
  EXPECT_EQ(one.adjacency(), (Adjacency{{"a", {}}}));
  EXPECT_EQ(one.entry_ids, std::vector<std::string>{"a"});
}

TEST(VamanaTest, RowsOfAnotherLengthAreLeftOut) {
  auto docs = testing::clustered_docs(30, 3, 5);
  docs.insert(docs.begin(), {"stray0", Dense{1, 1}});
  docs.emplace_back("stray1", Dense{2, 2, 2, 2});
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
  for (uint32_t nb : {1u, 2u, 3u, 4u, 5u}) cands.push_back({nb, metric.dist(0, nb)});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PruneParams params;
    std::vector<uint32_t> want;
  };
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
  EXPECT_TRUE(robust_prune(0, {}, metric, {8, 750, true, 1.2}).empty());
}

TEST(VamanaTest, GraphIsTheSameForOneAndSeveralThreads) {
  const Collection c = vector_collection(10, testing::clustered_docs(3000, 10, 4));
  concurrency::WorkerPool one(1), several(4);
  for (uint32_t metric : {1u, 2u}) {
    AnnGraph g1, g4;
    {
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
