#include "engine/index/hnsw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "codec/encoding.h"
#include "concurrency/worker_pool.h"
#include "engine/index/builder_fixture.h"

namespace tarn_core::engine::index {
namespace {

using Adjacency = std::map<std::string, std::vector<std::string>>;
using model::Dense;
using testing::twelve_points;
using testing::vector_collection;

AnnGraph build_ok(const Collection& c, uint64_t m, uint32_t metric) {
  auto g = c.build_hnsw_graph("v", m, metric);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return g ? *g : AnnGraph{};
}

TEST(HnswTest, SmallGraphsEqualTheReference) {
  const std::vector<std::string> entries = {"p10", "p11", "p4", "p9", "p7", "p5", "p6", "p8"};
  struct Case {
    uint32_t metric;
    Adjacency adj;
  };
  const Case cases[] = {
      {1,
       {{"p0", {"p0", "p10", "p1", "p2"}},
        {"p1", {"p10", "p0", "p2", "p6"}},
        {"p2", {"p10", "p0", "p1", "p6"}},
        {"p3", {"p4", "p5", "p1", "p2"}},
        {"p4", {"p3", "p5", "p1", "p2"}},
        {"p5", {"p3", "p4", "p2", "p1"}},
        {"p6", {"p7", "p2", "p0", "p10"}},
        {"p7", {"p6", "p2", "p0", "p1"}},
        {"p8", {"p9", "p1", "p0", "p2"}},
        {"p9", {"p8", "p1", "p0", "p2"}},
        {"p10", {"p1", "p0", "p2", "p6"}},
        {"p11", {"p10", "p1", "p2", "p0"}}}},
      {3,
       {{"p0", {"p0", "p1", "p2", "p3"}},
        {"p1", {"p4", "p10", "p3", "p5"}},
        {"p2", {"p5", "p3", "p4", "p7"}},
        {"p3", {"p4", "p5", "p10", "p11"}},
        {"p4", {"p3", "p10", "p5", "p11"}},
        {"p5", {"p3", "p10", "p4", "p11"}},
        {"p6", {"p7", "p2", "p0", "p5"}},
        {"p7", {"p6", "p2", "p0", "p5"}},
        {"p8", {"p9", "p1", "p0", "p4"}},
        {"p9", {"p8", "p1", "p0", "p4"}},
        {"p10", {"p3", "p4", "p5", "p11"}},
        {"p11", {"p3", "p4", "p5", "p10"}}}},
  };
  const Collection c = twelve_points();
  for (const Case& k : cases) {
    const AnnGraph g = build_ok(c, 2, k.metric);
    EXPECT_EQ(g.entry_ids, entries) << "metric " << k.metric;
    EXPECT_EQ(g.adjacency(), k.adj) << "metric " << k.metric;
  }
}

TEST(HnswTest, NodeLevelsAreAFixedMixOfThePosition) {
  EXPECT_EQ(hnsw_node_level(24, 1.0 / std::log(2.0)),
            (std::vector<uint32_t>{1, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                   0, 2, 1, 1, 0, 0, 1, 0, 0, 4, 0, 1}));
  const auto levels = hnsw_node_level(200, 1.0 / std::log(16.0));
  std::vector<std::pair<size_t, uint32_t>> raised;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 0) raised.emplace_back(i, levels[i]);
  }
  EXPECT_EQ(raised,
            (std::vector<std::pair<size_t, uint32_t>>{
                {21, 1}, {32, 1}, {82, 1}, {97, 1}, {103, 1}, {110, 1}, {150, 2}, {190, 1}}));
  // m = 1 gives a multiplier of 1e10: every level saturates at the cap.
  for (uint32_t l : hnsw_node_level(50, 1e10)) EXPECT_EQ(l, HNSW_MAX_LEVEL);
}

TEST(HnswTest, DegenerateColumnsBuildOrFailAsDocumented) {
  // m = 0 is refused before anything is read, even on an empty column.
  for (const Collection& c : {vector_collection(2, {}), twelve_points()}) {
    auto g = c.build_hnsw_graph("v", 0, 1);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(g.error().message(), "hnsw m must be > 0");
  }
  // No dense vector (only sparse, or another column): an empty graph.
  const Collection sparse = vector_collection(2, {{"s", model::Sparse{{"k", 1.0}}}});
  EXPECT_EQ(build_ok(sparse, 16, 1), AnnGraph{});
  auto other = twelve_points().build_hnsw_graph("w", 16, 1);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, AnnGraph{});
  // Every vector empty (a column backfilled with empty vectors): all score
  // alike and the build still ends with every node listed.
  std::vector<std::pair<std::string, model::StoredVector>> empties;
  for (int i = 0; i < 20; ++i) empties.emplace_back("e" + std::to_string(i), Dense{});
  const AnnGraph empty = build_ok(vector_collection(0, std::move(empties)), 4, 3);
  EXPECT_EQ(empty.list_nodes.size(), 20u);
  EXPECT_EQ(empty.entry_ids.size(), 8u);
  // One document lists itself and is the only entry.
  const AnnGraph one = build_ok(vector_collection(2, {{"a", Dense{1, 2}}}), 16, 1);
  EXPECT_EQ(one.adjacency(), (Adjacency{{"a", {"a"}}}));
  EXPECT_EQ(one.entry_ids, std::vector<std::string>{"a"});
}

TEST(HnswTest, IdenticalAndZeroVectorsTerminateWithinTheLinkBounds) {
  struct Case {
    const char* name;
    Dense v;
    uint32_t metric;
    uint64_t m;
  };
  const Case cases[] = {{"identical", {1, 2, 3}, 1, 4},
                        {"zero under cosine", {0, 0, 0}, 3, 4},
                        {"identical, m = 1", {1, 2, 3}, 2, 1}};
  for (const Case& k : cases) {
    std::vector<std::pair<std::string, model::StoredVector>> docs;
    for (int i = 0; i < 60; ++i) docs.emplace_back("d" + std::to_string(i), k.v);
    const AnnGraph g = build_ok(vector_collection(3, std::move(docs)), k.m, k.metric);
    EXPECT_EQ(g.list_nodes.size(), 60u) << k.name;
    for (const auto& list : g.lists) {
      EXPECT_GE(list.size(), 1u) << k.name;
      EXPECT_LE(list.size(), 2 * k.m) << k.name;
    }
    // Every sum is 0, so the medoid is the first row; then lowest positions.
    ASSERT_EQ(g.entry_ids.size(), 8u) << k.name;
    EXPECT_EQ(g.entry_ids[0], "d0") << k.name;
    EXPECT_EQ(g.entry_ids[1], "d1") << k.name;
  }
}

TEST(HnswTest, RowsOfAnotherLengthAreNodesButNeverEntries) {
  // The first document is a stray of length 2 in a column of dimension 3:
  // it must not make the length-2 rows the reference.
  auto docs = testing::clustered_docs(30, 3, 5);
  docs.insert(docs.begin(), {"stray0", Dense{1, 1}});
  docs.emplace_back("stray1", Dense{2, 2, 2, 2});
  docs.emplace_back("empty", Dense{});
  const AnnGraph g = build_ok(vector_collection(3, std::move(docs)), 4, 1);
  const Adjacency adj = g.adjacency();
  EXPECT_EQ(adj.size(), 33u);
  EXPECT_TRUE(adj.count("stray0") && adj.count("stray1") && adj.count("empty"));
  ASSERT_EQ(g.entry_ids.size(), 8u);
  for (const auto& id : g.entry_ids) EXPECT_EQ(id[0], 'd') << id;
}

TEST(HnswTest, QuantisedRowsAreDecodedIntoTheGraph) {
  auto docs = testing::clustered_docs(40, 4, 6);
  auto decoded = docs;
  for (size_t i = 0; i < docs.size(); i += 3) {
    const auto& v = std::get<Dense>(docs[i].second);
    docs[i].second = model::DenseFp16{codec::encode_fp16(v)};
    const auto floats = codec::decode_fp16(std::get<model::DenseFp16>(docs[i].second).data);
    decoded[i].second = Dense(floats.begin(), floats.end());
  }
  EXPECT_EQ(build_ok(vector_collection(4, std::move(docs)), 4, 1),
            build_ok(vector_collection(4, std::move(decoded)), 4, 1));
}

TEST(HnswTest, NeighbourChoiceDropsNearDuplicatesOnlyWhenOverfull) {
  NodeVectors rows;
  const std::string id = "x";
  // 0 and 1 are 1e-6 apart (squared); the rest are far apart.
  const std::vector<Dense> vs = {{0, 0}, {0.001f, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
  for (const auto& v : vs) rows.push(&id, v);
  struct Case {
    const char* name;
    std::vector<uint32_t> candidates;
    uint64_t m;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {"at most M: unchanged, base and duplicates kept", {0, 1, 2}, 3, {0, 1, 2}},
      {"M = 0", {0, 1, 2}, 0, {}},
      {"near duplicate dropped", {0, 1, 2, 3}, 3, {0, 2, 3}},
      {"stops at M", {2, 3, 4, 5, 6}, 2, {2, 3}},
      {"examines at most 4 M", {0, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 2, {0}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(select_neighbors_heuristic(rows, 0, k.candidates, k.m), k.kept) << k.name;
  }
}

TEST(HnswTest, LayerSearchReturnsTheBestFirstWithinEf) {
  NodeVectors rows;
  const std::string id = "x";
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) rows.push(&id, Dense{x});
  const HnswLevel level({{1}, {0, 2}, {1, 3}, {2, 4}, {3, 5}, {4}});
  const NodeMetric metric(rows, 1);
  HnswScratch scratch;
  std::vector<uint32_t> out;
  const Dense q{3.2f};
  hnsw_search_layer(metric, level, 0, q, NodeMetric::norm_of(q), 3, scratch, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 2}));
  // An empty level answers with the entry alone.
  hnsw_search_layer(metric, HnswLevel{}, 5, q, NodeMetric::norm_of(q), 3, scratch, out);
  EXPECT_EQ(out, std::vector<uint32_t>{5});
}

TEST(HnswTest, GraphIsTheSameForAnyNumberOfThreads) {
  // Insertions are planned ahead on several threads and applied in order
  // when nothing they read has changed. Few tight clusters make most plans
  // collide with the commits before them; exact duplicates tie on every
  // score, so an insertion applied out of order or against a stale list
  // changes the lists.
  auto docs = testing::clustered_docs(3000, 12, 9);
  for (size_t i = 0; i < 600; i += 3) docs.emplace_back("dup" + std::to_string(i), docs[i].second);
  for (int i = 0; i < 40; ++i) docs.emplace_back("same" + std::to_string(i), docs[7].second);
  const Collection c = vector_collection(12, std::move(docs));
  struct Case {
    uint64_t m;
    uint32_t metric;
  };
  for (const Case k : {Case{8, 3}, Case{4, 1}, Case{16, 2}}) {
    std::vector<AnnGraph> graphs;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      concurrency::WorkerPool pool(threads);
      concurrency::ScopedPoolOverride use(pool);
      graphs.push_back(build_ok(c, k.m, k.metric));
    }
    EXPECT_EQ(graphs[0].list_nodes.size(), 3240u) << "m " << k.m;
    EXPECT_EQ(graphs[0].entry_ids.size(), 57u) << "m " << k.m;  // ceil(sqrt(3240))
    for (size_t t = 1; t < graphs.size(); ++t) {
      EXPECT_EQ(graphs[t], graphs[0]) << "m " << k.m << ", pool " << t;
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::index
