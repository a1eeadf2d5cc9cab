// The graph walk over a stored graph's rows copied beside its lists
// (GraphRows) against the walk over the column's rows and GraphData's
// lists: the same ids visited, in the same order, with the same scores bit
// for bit, on random graphs, under filters, with repeated ids, and after
// single writes brought forward by GraphData::follow (a document of the
// graph modified, one appended), where the copy's row of the written
// document is no longer its vector.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/collection.h"
#include "engine/query/cache.h"
#include "engine/query/graph_rows.h"
#include "engine/query/hnsw.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::query {
namespace {

using engine::testing::make_doc;
using model::Doc;
using model::JsonValue;

constexpr size_t DIM = 5;

model::Dense random_vec(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  model::Dense v(DIM);
  for (float& x : v) x = u(rng);
  return v;
}

Collection make(std::vector<Doc> docs) {
  model::CollectionSchema s;
  s.name = "c";
  s.vectors = {{"v", DataType::VectorFp32, DIM, std::nullopt}};
  return Collection(s, std::move(docs), {}, {});
}

// A graph over ids d0..d{pool-1} (and two ids no document has): each key
// lists up to 12 neighbours, some twice, and a few entry ids.
JsonValue random_graph(std::mt19937& rng, size_t pool) {
  auto id = [&] { return "d" + std::to_string(rng() % (pool + 2)); };
  JsonValue adj = JsonValue::object();
  for (size_t i = 0; i < pool; ++i) {
    if (rng() % 8 == 0) continue;  // not a key: unheld
    JsonValue list = JsonValue::array();
    for (size_t k = rng() % 13; k > 0; --k) list.push_back(id());
    if (!list.empty() && rng() % 4 == 0) list.push_back(list[0]);
    adj["d" + std::to_string(i)] = std::move(list);
  }
  JsonValue entries = JsonValue::array();
  for (size_t k = 1 + rng() % 3; k > 0; --k) entries.push_back(id());
  return {{"adj", std::move(adj)}, {"entry_ids", std::move(entries)}};
}

// expand_graph over `g` as it is (with its copy) and over `g` without its
// copy, from the same seeds: the same visits in the same order.
::testing::AssertionResult same_walks(const GraphData& g, const Collection& c,
                                      const IdPositions& ids, const ColumnVectors& column,
                                      std::span<const float> query, uint32_t metric, uint64_t ef,
                                      const AllowSet* allow) {
  GraphData apart = g;
  apart.rows_copy.reset();
  apart.stale.clear();
  const scoring::DenseScorer scorer(query, metric);
  const auto seeds = hnsw::collect_seeds(g, c.docs(), ids, column);
  const auto copied = hnsw::expand_graph(g, seeds, ef, scorer, column, allow);
  const auto plain = hnsw::expand_graph(apart, seeds, ef, scorer, column, allow);
  if (copied.size() != plain.size()) {
    return ::testing::AssertionFailure()
           << copied.size() << " visits over the copy, " << plain.size() << " over the column";
  }
  for (size_t i = 0; i < plain.size(); ++i) {
    const hnsw::Visited& a = copied[i];
    const hnsw::Visited& b = plain[i];
    if (a.node != b.node || a.seed != b.seed || a.has_vector != b.has_vector ||
        std::memcmp(&a.score, &b.score, sizeof(float)) != 0) {
      return ::testing::AssertionFailure()
             << "visit " << i << ": node " << a.node << " score " << a.score
             << " over the copy, node " << b.node << " score " << b.score << " over the column";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(GraphRowsTest, WalkOverTheCopyEqualsTheWalkOverTheColumn) {
  std::mt19937 rng(2612);
  enum Write { NONE, MODIFY_NODE, APPEND, REPEAT_ID, WRITES };
  uint64_t copied = 0, followed_stale = 0, walks = 0;
  for (int world = 0; world < 200; ++world) {
    SCOPED_TRACE("world " + std::to_string(world));
    const size_t pool = 5 + rng() % 60;
    std::vector<Doc> docs;
    for (size_t i = 0; i < pool; ++i) {
      docs.push_back(make_doc("d" + std::to_string(i), {}, {{"v", random_vec(rng)}}));
    }
    Collection c = make(std::move(docs));
    const JsonValue graph_json = random_graph(rng, pool);
    const uint64_t built_at = c.generation();
    std::optional<GraphData> built;
    {
      const IdPositions ids = IdPositions::build(c.store());
      const ColumnVectors column = ColumnVectors::build(c.store(), ids, "v", DIM);
      built = GraphData::build(graph_json, c.docs(), ids, column, true);
      ASSERT_TRUE(built);
      built->rows_copy = GraphRows::build(*built, column, GraphRows::Want::ALWAYS);
    }
    // One write after the build, followed as the cache follows it (or the
    // graph built anew when follow declines, as with a repeated id).
    const auto write = static_cast<Write>(rng() % WRITES);
    const std::string target = "d" + std::to_string(rng() % pool);
    if (write == MODIFY_NODE) c.upsert({make_doc(target, {}, {{"v", random_vec(rng)}})});
    if (write == APPEND) c.insert({make_doc("new", {}, {{"v", random_vec(rng)}})});
    if (write == REPEAT_ID) c.insert({make_doc(target, {}, {{"v", random_vec(rng)}})});
    const IdPositions ids = IdPositions::build(c.store());
    const ColumnVectors column = ColumnVectors::build(c.store(), ids, "v", DIM);
    std::optional<GraphData> graph;
    if (write == NONE) {
      graph = std::move(built);
    } else if (auto written = c.store().written_since(built_at)) {
      graph = GraphData::follow(*built, c.docs(), ids, column, *written);
    }
    if (!graph) {
      graph = GraphData::build(graph_json, c.docs(), ids, column, true);
      ASSERT_TRUE(graph);
      graph->rows_copy = GraphRows::build(*graph, column, GraphRows::Want::ALWAYS);
    }
    copied += graph->rows_copy ? 1 : 0;
    followed_stale += graph->stale.empty() ? 0 : 1;
    // Filters: none, every other document, a single one.
    const size_t n = c.docs().size();
    const AllowSet half = AllowSet::select(n, nullptr, [](uint64_t pos) { return pos % 2 == 0; });
    const uint64_t one_pos = rng() % n;
    const AllowSet one = AllowSet::select(n, nullptr, [&](uint64_t pos) { return pos == one_pos; });
    for (const AllowSet* allow : {static_cast<const AllowSet*>(nullptr), &half, &one}) {
      for (uint64_t ef : {0, 1, 3, 20}) {
        const model::Dense query = random_vec(rng);
        const uint32_t metric = 1 + rng() % 3;
        ASSERT_TRUE(same_walks(*graph, c, ids, column, query, metric, ef, allow))
            << "write " << write << " ef " << ef << " metric " << metric;
        ++walks;
      }
    }
  }
  // The comparison means little unless most graphs had a copy, and some
  // copies were read with rows written since.
  EXPECT_GT(copied, 150u);
  EXPECT_GT(followed_stale, 20u);
  EXPECT_GT(walks, 0u);
}

TEST(GraphRowsTest, RecordsHoldEachNodesRowAndList) {
  // d0 lists d1 and d2, d1 lists d0; d3 has a vector of another length.
  const Collection c = make({make_doc("d0", {}, {{"v", model::Dense{1, 2, 3, 4, 5}}}),
                             make_doc("d1", {}, {{"v", model::Dense{6, 7, 8, 9, 10}}}),
                             make_doc("d2", {}, {{"v", model::Dense{0, 0, 0, 0, 1}}}),
                             make_doc("d3", {}, {{"v", model::Dense{1, 1}}})});
  const IdPositions ids = IdPositions::build(c.store());
  const ColumnVectors column = ColumnVectors::build(c.store(), ids, "v", DIM);
  const JsonValue g = {{"adj", {{"d0", {"d1", "d2", "nobody"}}, {"d1", {"d0"}}}}};
  const auto graph = GraphData::build(g, c.docs(), ids, column, true);
  ASSERT_TRUE(graph);
  const auto copy = GraphRows::build(*graph, column, GraphRows::Want::ALWAYS);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->stride() % 64, 0u);
  EXPECT_EQ(copy->bytes(), copy->nodes() * copy->stride());
  const uint32_t d0 = graph->node_of->at("d0"), d1 = graph->node_of->at("d1");
  const uint32_t d2 = graph->node_of->at("d2");
  EXPECT_EQ(std::vector<float>(copy->row(d1), copy->row(d1) + DIM),
            (std::vector<float>{6, 7, 8, 9, 10}));
  // "nobody" has no vector: dropped from the list, as from GraphData's.
  EXPECT_EQ(std::vector<uint32_t>(copy->list(d0), copy->list(d0) + 3),
            (std::vector<uint32_t>{2, d1, d2}));
  EXPECT_EQ(copy->list(d1)[0], 1u);
  EXPECT_EQ(copy->list(d1)[1], d0);
  // A node's vector of another length has no row to copy.
  const JsonValue odd = {{"adj", {{"d0", {"d3"}}, {"d3", {"d0"}}}}};
  const auto odd_graph = GraphData::build(odd, c.docs(), ids, column, true);
  EXPECT_FALSE(GraphRows::build(*odd_graph, column, GraphRows::Want::ALWAYS));
}

TEST(GraphRowsTest, CopyIsMadeWhenItCostsNoMoreThanTheGraph) {
  // Rows of 64 floats: a record of 320 bytes (256 of row, 64 of list)
  // against 160 bytes of graph per node and 56 per listed neighbour.
  constexpr uint32_t WIDE = 64;
  const struct {
    const char* name;
    size_t degree;
    bool made;
  } cases[] = {
      {"one neighbour each: the copy costs more", 1, false},
      {"three neighbours each: the copy costs less", 3, true},
  };
  for (const auto& k : cases) {
    std::vector<Doc> docs;
    JsonValue adj = JsonValue::object();
    for (size_t i = 0; i < 8; ++i) {
      docs.push_back(make_doc("d" + std::to_string(i), {}, {{"v", model::Dense(WIDE, float(i))}}));
      JsonValue list = JsonValue::array();
      for (size_t j = 1; j <= k.degree; ++j) list.push_back("d" + std::to_string((i + j) % 8));
      adj["d" + std::to_string(i)] = std::move(list);
    }
    JsonValue param = {{"type", "hnsw"}, {"graph", {{"adj", adj}, {"entry_id", "d0"}}}};
    model::CollectionSchema s;
    s.name = "c";
    s.vectors = {{"v", DataType::VectorFp32, WIDE, param}};
    const Collection c(s, std::move(docs), {}, {});
    // Through the cache, which decides by size.
    CacheSnapshot snap(c.generation());
    const GraphData* graph = snap.graph(c.state(), "v", param["graph"]);
    ASSERT_TRUE(graph) << k.name;
    EXPECT_EQ(graph->rows_copy != nullptr, k.made) << k.name;
  }
}

}  // namespace
}  // namespace tarn_core::engine::query
