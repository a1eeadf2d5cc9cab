// Collection::query, group_by_query and multi_query on small hand-made
// collections: the roads, their fall-backs, scoring rules and telemetry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "codec/encoding.h"
#include "engine/collection.h"
#include "engine/diskann/diskann_fixture.h"
#include "engine/query/allow_set.h"
#include "engine/query/cache.h"
#include "engine/query/group.h"
#include "engine/query/hnsw.h"
#include "engine/query/ivf.h"
#include "engine/query/pipeline.h"
#include "service/ann_metadata.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::query {
namespace {

using engine::testing::ids_of;
using engine::testing::make_doc;
using model::Doc;
using model::JsonValue;

constexpr uint32_t L2 = 1, IP = 2;

// Documents d0..d{n-1} with the 1-d vector [i] and field "g" = i % 3.
std::vector<Doc> line(size_t n) {
  std::vector<Doc> docs;
  for (size_t i = 0; i < n; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {{"g", int64_t(i % 3)}},
                            {{"v", model::Dense{float(i)}}}));
  }
  return docs;
}

Collection make(std::vector<Doc> docs, std::optional<JsonValue> vparam = std::nullopt) {
  model::CollectionSchema s;
  s.name = "c";
  s.fields = {{"g", DataType::Int64, true, std::nullopt},
              {"t", DataType::String, true, std::nullopt}};
  s.vectors = {{"v", DataType::VectorFp32, 0, std::move(vparam)}};
  return Collection(s, std::move(docs), {}, {});
}

model::Query vq(std::vector<double> v, std::optional<JsonValue> param = std::nullopt) {
  model::Query q;
  q.field_name = "v";
  q.vector = model::Dense(v.begin(), v.end());
  q.param = std::move(param);
  return q;
}

// line(n) with a field "k" holding each document's id, indexed, so that an
// exact-match filter on "k" admits one id.
Collection keyed_line(size_t n) {
  std::vector<Doc> docs = line(n);
  for (auto& d : docs) d.fields["k"] = d.id;
  Collection c = make(std::move(docs));
  c.build_inverted_index("k", false);
  return c;
}

std::optional<AllowSet> allow_of(const Collection& c, const IdPositions& ids, const char* id) {
  std::optional<model::StringMap<JsonValue>> filter;
  filter.emplace()["k"] = id;
  return AllowSet::build(c.state(), filter, ids);
}

// A chain graph d0 - d1 - ... - d{n-1} entered at d0.
JsonValue chain(size_t n) {
  JsonValue adj = JsonValue::object();
  for (size_t i = 0; i < n; ++i) {
    JsonValue list = JsonValue::array();
    if (i > 0) list.push_back("d" + std::to_string(i - 1));
    if (i + 1 < n) list.push_back("d" + std::to_string(i + 1));
    adj["d" + std::to_string(i)] = list;
  }
  return {{"adj", adj}, {"entry_ids", {"d0"}}, {"entry_id", "d0"}};
}

TEST(PipelineQueryTest, WindowsAndFallbacks) {
  struct Case {
    const char* name;
    std::optional<JsonValue> index, param;
    size_t docs;
    uint64_t topk;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"no parameters: every document", {}, {}, 20, 2, {"d19", "d18"}},
      // A window from ef without a stored graph does not cut the scan.
      {"ef without graph", {}, JsonValue{{"type", "hnsw"}, {"ef", 3}}, 20, 2, {"d19", "d18"}},
      {"prefetch keeps its window",
       {},
       JsonValue{{"prefetch_lines", 1}, {"type", "hnsw"}, {"ef", 2}},
       20,
       2,
       {"d9", "d8"}},
      {"prefetch offset skips",
       {},
       JsonValue{{"is_linear", true}, {"prefetch_offset", 3}},
       5,
       10,
       {"d4", "d3"}},
      {"refiner: every document",
       {},
       JsonValue{{"type", "hnsw"}, {"ef", 1}, {"is_using_refiner", true}},
       6,
       1,
       {"d5"}},
      {"empty collection", {}, {}, 0, 5, {}},
      {"topk 0", {}, {}, 5, 0, {}},
      {"graph walk bounded by ef",
       JsonValue{{"type", 1}, {"graph", chain(40)}},
       JsonValue{{"ef", 1}},
       40,
       3,
       {"d4"}},
      {"graph of another type",
       JsonValue{{"type", 3}, {"graph", chain(40)}},
       JsonValue{{"ef", 1}},
       40,
       1,
       {"d39"}},
      {"ivf n_list 1: linear", JsonValue{{"type", 2}, {"n_list", 1}}, {}, 6, 1, {"d5"}},
  };
  for (const auto& c : cases) {
    const Collection coll = make(line(c.docs), c.index);
    EXPECT_EQ(ids_of(coll.query(vq({100}, c.param), c.topk, IP)), c.expect) << c.name;
  }
}

TEST(PipelineQueryTest, GraphRoadFindsNewAndQuantisedDocuments) {
  std::vector<Doc> docs = line(40);
  // Quantised after the build: the walk still reaches it through its decoded vector.
  const auto q8 = codec::quantize_i8(std::vector<float>{7.0f});
  docs[7].vectors["v"] = model::DenseInt8{q8.codes, q8.scale};
  // Written after the build: the graph does not hold it.
  docs.push_back(make_doc("new", {}, {{"v", model::Dense{1000.0f}}}));
  const Collection coll = make(docs, JsonValue{{"type", 1}, {"graph", chain(40)}});
  const auto out = coll.query(vq({0}, JsonValue{{"ef", 2}}), 3, L2);
  // From d0 at the query, ef 2 walks d0, d1, ... a few steps; the new
  // document is a candidate too but scores worst under L2.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].id, "d0");
  const auto far = coll.query(vq({1000}, JsonValue{{"ef", 2}}), 1, L2);
  EXPECT_EQ(ids_of(far), std::vector<std::string>{"new"});
  const auto seven = coll.query(vq({7}, JsonValue{{"ef", 16}}), 1, L2);
  ASSERT_EQ(ids_of(seven), std::vector<std::string>{"d7"});
  EXPECT_NEAR(*seven[0].score, 0.0, 1e-3);
}

// The documents a graph does not hold are candidates beside the walk's; a
// walk that visits one of them (its only seed when the graph is empty, or an
// entry id or neighbour that is no key of "adj") must not list it twice.
TEST(PipelineQueryTest, GraphRoadListsEveryDocumentOnce) {
  struct Case {
    const char* name;
    JsonValue graph;
    std::vector<std::string> expect;
  };
  const std::vector<std::string> all = {"d4", "d3", "d2", "d1", "d0"};
  const std::vector<Case> cases = {
      {"empty graph: the seed is a document outside it",
       JsonValue{{"adj", JsonValue::object()}, {"entry_id", ""}, {"entry_ids", JsonValue::array()}},
       all},
      // The seed has no list: the walk ends there, and d0, d1 stay unreached.
      {"entry id the graph does not hold",
       JsonValue{{"adj", {{"d0", {"d1"}}, {"d1", {"d0", "d2"}}}}, {"entry_ids", {"d2"}}},
       {"d4", "d3", "d2"}},
      {"neighbour the graph does not hold",
       JsonValue{{"adj", {{"d0", {"d1", "d3"}}, {"d1", {"d0"}}}}, {"entry_ids", {"d0"}}}, all},
  };
  for (const auto& c : cases) {
    const Collection coll = make(line(5), JsonValue{{"type", 1}, {"graph", c.graph}});
    EXPECT_EQ(ids_of(coll.query(vq({100}, JsonValue{{"ef", 8}}), 10, IP)), c.expect) << c.name;
  }
}

// A document whose vector changed after the stored graph or lists were
// built is scored exactly, like one written after the build: it is found by
// its new vector at once, not only through its old neighbours or list, and
// listed once.
TEST(PipelineQueryTest, DocumentsChangedAfterTheBuildAreFoundByTheirNewVector) {
  // d_i sits at [i]: the chain is entered at d0, and the lists hold d0..d19
  // under centroid 0 and d20..d39 under centroid 39.
  JsonValue low = JsonValue::array(), high = JsonValue::array();
  for (int i = 0; i < 40; ++i) (i < 20 ? low : high).push_back("d" + std::to_string(i));
  struct Road {
    const char* name;
    JsonValue index, param;
  };
  const Road roads[] = {
      {"hnsw", {{"type", 1}, {"graph", chain(40)}}, {{"ef", 2}}},
      {"vamana", {{"type", "vamana"}, {"graph", chain(40)}}, {{"ef", 2}}},
      {"ivf",
       {{"type", 2},
        {"n_list", 2},
        {"coarse_centroids", {{0.0}, {39.0}}},
        {"postings", {low, high}}},
       {{"nprobe", 1}}},
  };
  struct Change {
    const char* name;
    void (*write)(Collection& c);
  };
  const Change changes[] = {
      {"replaced",
       [](Collection& c) {
         c.upsert({make_doc("d35", {}, {{"v", model::Dense{-50}}})});
       }},
      {"patched",
       [](Collection& c) {
         c.update({make_doc("d35", {}, {{"v", model::Dense{-50}}})});
       }},
      {"deleted and inserted again",
       [](Collection& c) {
         c.delete_docs(std::vector<std::string>{"d35"});
         c.insert({make_doc("d35", {}, {{"v", model::Dense{-50}}})});
       }},
  };
  for (const Road& road : roads) {
    for (const Change& change : changes) {
      Collection coll = make(line(40), road.index);
      change.write(coll);
      const auto near = coll.query(vq({-50}, road.param), 1, L2);
      EXPECT_EQ(ids_of(near), std::vector<std::string>{"d35"}) << road.name << ", " << change.name;
      // A walk or probe that passes the document lists it once.
      JsonValue wide = road.param;
      wide["ef"] = 40;
      wide["nprobe"] = 2;
      auto all = ids_of(coll.query(vq({30}, wide), 100, L2));
      EXPECT_EQ(all.size(), 40u) << road.name << ", " << change.name;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
          << road.name << ", " << change.name;
    }
  }
}

TEST(PipelineQueryTest, NarrowAllowSetIsScoredExactly) {
  // Allowed documents sit at the far end of the chain: a walk from d0
  // limited to ef 2 never reaches them.
  std::vector<Doc> docs = line(60);
  Collection coll = make(docs, JsonValue{{"type", 1}, {"graph", chain(60)}});
  coll.build_inverted_index("g", false);
  auto q = vq({100}, JsonValue{{"ef", 2}});
  q.filter.emplace();
  (*q.filter)["g"] = int64_t{2};
  EXPECT_EQ(ids_of(coll.query(q, 2, IP)), (std::vector<std::string>{"d59", "d56"}));
  (*q.filter)["g"] = int64_t{7};  // matches nothing: empty, no linear fall-back
  EXPECT_TRUE(coll.query(q, 2, IP).empty());
  (*q.filter)["g"] = 2.0;  // a float never equals the stored integers
  EXPECT_TRUE(coll.query(q, 2, IP).empty());
}

// Filtered queries on graphs and lists built by the builders over clustered
// documents: at every selectivity, as an exact-match map (through inverted
// indexes) and as the same condition in text, a road returns topk admitted
// documents (the collection holds more), and its recall against the exact
// answer is not below its own recall without the filter at the same width.
TEST(PipelineQueryTest, FilteredRoadsAnswerWhatTheFilterAdmits) {
  constexpr size_t N = 3000, QUERIES = 30;
  constexpr uint32_t DIM = 16;
  constexpr uint64_t TOPK = 10;
  const auto vectors = diskann::testing::clustered(N + QUERIES, DIM, 12, 5);
  // "s{k}" is "y" on one document in `one_in[k]`, drawn apart from the
  // clusters; "s3" on four in five.
  const int one_in[] = {150, 20, 3};
  std::mt19937 rng(9);
  std::vector<Doc> docs;
  model::CollectionSchema schema;
  schema.name = "c";
  for (int k = 0; k < 4; ++k) {
    schema.fields.push_back({"s" + std::to_string(k), DataType::String, true, std::nullopt});
  }
  schema.vectors = {{"v", DataType::VectorFp32, DIM, std::nullopt}};
  for (size_t i = 0; i < N; ++i) {
    Doc d = make_doc("d" + std::to_string(i), {},
                     {{"v", model::Dense(vectors[i].begin(), vectors[i].end())}});
    for (int k = 0; k < 3; ++k) d.fields["s" + std::to_string(k)] = rng() % one_in[k] ? "n" : "y";
    d.fields["s3"] = rng() % 5 ? "y" : "n";
    docs.push_back(std::move(d));
  }
  Collection coll(schema, std::move(docs), {}, {});
  for (int k = 0; k < 4; ++k) coll.build_inverted_index("s" + std::to_string(k), false);

  struct Road {
    const char* name;
    JsonValue index;
    const char* width_key;
    std::vector<int> widths;
  };
  const Road roads[] = {
      {"hnsw",
       {{"type", "hnsw"}, {"m", 6}, {"ef_construction", 40}, {"metric_type", 1}},
       "ef",
       {10, 40}},
      {"vamana",
       {{"type", "vamana"}, {"max_degree", 12}, {"search_list_size", 30}, {"metric_type", 1}},
       "ef",
       {10, 40}},
      {"ivf",
       {{"type", "ivf"}, {"n_list", 40}, {"n_iters", 4}, {"metric_type", 1}},
       "nprobe",
       {1, 3}},
  };
  auto ask = [&](const model::Query& base, JsonValue param, int k, int as_text) {
    model::Query q = base;
    q.param = std::move(param);
    if (k < 0) return q;
    const std::string field = "s" + std::to_string(k);
    if (as_text) {
      q.filter_expr = model::FilterText{field + " = 'y'"};
    } else {
      q.filter.emplace()[field] = "y";
    }
    return q;
  };
  auto recall = [](const std::vector<Doc>& got, const std::vector<Doc>& exact) {
    size_t hits = 0;
    for (const Doc& d : got) {
      hits += std::count_if(exact.begin(), exact.end(), [&](const Doc& e) { return e.id == d.id; });
    }
    return static_cast<double>(hits);
  };
  for (const Road& road : roads) {
    JsonValue index = road.index;
    ASSERT_TRUE(service::populate_ann_metadata(coll, "v", index)) << road.name;
    ASSERT_TRUE(coll.store_index_param("v", index)) << road.name;
    for (int width : road.widths) {
      // Per filter (-1: none) and form: the hits against the exact answer.
      double unfiltered = 0;
      for (int k = -1; k < 4; ++k) {
        for (int as_text = 0; as_text < (k < 0 ? 1 : 2); ++as_text) {
          double found = 0;
          for (size_t i = N; i < N + QUERIES; ++i) {
            const model::Query base = vq(std::vector<double>(vectors[i].begin(), vectors[i].end()));
            const auto got = coll.query(ask(base, {{road.width_key, width}}, k, as_text), TOPK, L2);
            const auto exact = coll.query(ask(base, {{"is_linear", true}}, k, as_text), TOPK, L2);
            ASSERT_EQ(exact.size(), TOPK);
            ASSERT_EQ(got.size(), TOPK) << road.name << " " << width << " s" << k << " " << as_text;
            if (k >= 0) {
              for (const Doc& d : got) ASSERT_EQ(*d.field("s" + std::to_string(k)), "y");
            }
            found += recall(got, exact);
          }
          if (k < 0) {
            unfiltered = found;
          } else {
            EXPECT_GE(found, unfiltered) << road.name << " width " << width << ", s" << k
                                         << (as_text ? " as text" : " as a map");
          }
        }
      }
    }
  }
}

TEST(PipelineQueryTest, ExactMatchWithoutIndexStillFilters) {
  Collection coll = make(line(9));
  auto q = vq({1});
  q.filter.emplace();
  (*q.filter)["g"] = int64_t{1};
  EXPECT_EQ(ids_of(coll.query(q, 10, IP)), (std::vector<std::string>{"d7", "d4", "d1"}));
}

TEST(PipelineQueryTest, RadiusTable) {
  // Vectors 0..5, query at 0: L2 scores 0, -1, -4, -9, -16, -25; IP scores 0.
  struct Case {
    uint32_t metric;
    double radius;
    std::vector<double> query;
    size_t expect;
  };
  const Case cases[] = {
      {L2, 0.0, {0}, 6},   // zero radius: no threshold
      {L2, 4.0, {0}, 3},   // squared distance at most 4
      {L2, -4.0, {0}, 0},  // a negative bound on a squared distance keeps nothing
      {IP, 0.0, {-1}, 6},  // zero radius keeps negative products
      {IP, -2.0, {-1}, 3},
  };
  for (const auto& c : cases) {
    const Collection coll = make(line(6));
    EXPECT_EQ(coll.query(vq(c.query, JsonValue{{"radius", c.radius}}), 10, c.metric).size(),
              c.expect)
        << c.metric << " " << c.radius;
    EXPECT_EQ(coll.telemetry()->ann_queries_with_radius_count.load(), c.radius != 0.0 ? 1u : 0u);
  }
}

TEST(PipelineQueryTest, QueryVectorSources) {
  std::vector<Doc> docs = line(4);
  const auto q8 = codec::quantize_i8(std::vector<float>{3.0f});
  docs[3].vectors["v"] = model::DenseInt8{q8.codes, q8.scale};
  docs.push_back(make_doc("s", {}, {{"v", model::Sparse{{"a", 2.0}, {"b", 1.0}}}}));
  docs.push_back(make_doc("t", {}, {{"v", model::Sparse{{"a", 1.0}}}}));
  const Collection coll = make(docs);
  model::Query by_id;
  by_id.field_name = "v";
  by_id.id = "d3";  // int8 source, decoded
  EXPECT_EQ(ids_of(coll.query(by_id, 1, L2)), std::vector<std::string>{"d3"});
  by_id.vector = model::Dense{0};  // a vector wins over the id
  EXPECT_EQ(ids_of(coll.query(by_id, 1, L2)), std::vector<std::string>{"d0"});
  model::Query sparse;
  sparse.field_name = "v";
  sparse.id = "t";
  const auto out = coll.query(sparse, 5, IP);
  ASSERT_EQ(ids_of(out), (std::vector<std::string>{"s", "t"}));
  EXPECT_EQ(*out[0].score, 2.0);
  for (const char* missing : {"nope", ""}) {
    model::Query q;
    q.field_name = "v";
    q.id = missing;
    EXPECT_TRUE(coll.query(q, 5, IP).empty());
  }
  model::Query none;
  none.field_name = "v";
  EXPECT_TRUE(coll.query(none, 5, IP).empty());
}

TEST(PipelineQueryTest, HostileInputNeverFails) {
  const Collection coll = make(line(5), JsonValue{{"type", 1}, {"graph", {{"adj", 5}}}});
  const std::vector<std::vector<double>> queries = {
      {}, {std::nan("")}, {INFINITY}, {1, 2, 3, 4, 5, 6, 7}, {-1e300}};
  for (const auto& v : queries) {
    for (uint64_t topk : {uint64_t{0}, uint64_t{3}, UINT64_MAX}) {
      const auto out = coll.query(
          vq(v, JsonValue{{"ef", UINT64_MAX}, {"prefetch_lines", UINT64_MAX}}), topk, L2);
      EXPECT_LE(out.size(), std::min<uint64_t>(topk, 5));
    }
  }
  // NaN scores rank after every number and keep candidate order among themselves.
  std::vector<Doc> docs = line(3);
  docs[1].vectors["v"] = model::Dense{std::nanf("")};
  docs.push_back(make_doc("n2", {}, {{"v", model::Dense{std::nanf("")}}}));
  const auto out = make(docs).query(vq({1}), 10, IP);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"d2", "d0", "d1", "n2"}));
}

TEST(PipelineQueryTest, TiesKeepCandidateOrder) {
  std::vector<Doc> docs;
  for (const char* id : {"z", "a", "m"}) docs.push_back(make_doc(id, {}, {{"v", model::Dense{1}}}));
  EXPECT_EQ(ids_of(make(docs).query(vq({1}), 3, IP)), (std::vector<std::string>{"z", "a", "m"}));
}

TEST(PipelineQueryTest, FullTextRoads) {
  std::vector<Doc> docs;
  const char* texts[] = {"red apple", "green apple pie", "red fruit", "apple red", "pie"};
  for (int i = 0; i < 5; ++i) {
    docs.push_back(make_doc("t" + std::to_string(i), {{"t", texts[i]}}, {{"v", model::Dense{1}}}));
  }
  struct Case {
    std::optional<std::string> query_string, match_string;
    std::vector<std::string> indexed, plain;
  };
  const Case cases[] = {
      // "-" excludes on both roads.
      {"apple -pie", {}, {"t0", "t3"}, {"t0", "t3"}},
      // A "+" phrase must occur as written.
      {"+\"red apple\"", {}, {"t0"}, {"t0"}},
      {"  ", {}, {}, {}},
      {"red", "", {}, {}},  // the empty match string wins
      {"-red", {}, {}, {}},
  };
  for (bool indexed : {true, false}) {
    Collection coll = make(docs);
    if (indexed) coll.build_fts_index("t", "standard");
    for (const auto& c : cases) {
      model::Query q;
      q.field_name = "t";
      q.fts = model::Fts{c.query_string, c.match_string};
      q.vector = model::Dense{1};  // ignored on the full-text road
      auto ids = ids_of(coll.query(q, 10, IP));
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, indexed ? c.indexed : c.plain) << c.query_string.value_or("?");
    }
    EXPECT_EQ(coll.telemetry()->fts_query_count.load(), std::size(cases));
    EXPECT_EQ(coll.telemetry()->ann_linear_query_count.load(), 0u);
  }
}

// The term-count road (no full-text index) takes its window from the plan
// as the linear road does: a window that came from graph parameters ("ef")
// does not cut it to the first ef documents, while an explicit linear
// window (prefetch) keeps its meaning.
TEST(PipelineQueryTest, FullTextGraphWindowScansEveryDocument) {
  // t_i holds the first i words, so the query of all the words scores it i.
  const char* const words[] = {"apple", "pie",  "red",  "green", "tea", "fruit",
                               "cake",  "plum", "lime", "kiwi",  "fig"};
  std::vector<Doc> docs;
  std::string all;
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int k = 0; k < i; ++k) text += std::string(k ? " " : "") + words[k];
    docs.push_back(make_doc("t" + std::to_string(i), {{"t", text}}, {}));
    if (i < 11) all += std::string(i ? " " : "") + words[i];
  }
  const Collection coll = make(docs);
  auto ask = [&](std::optional<JsonValue> param) {
    model::Query q;
    q.field_name = "t";
    q.fts = model::Fts{all, std::nullopt};
    q.param = std::move(param);
    return coll.query(q, 20, IP);
  };
  const std::vector<Doc> unwindowed = ask(std::nullopt);
  ASSERT_EQ(unwindowed.size(), 11u);
  ASSERT_EQ(unwindowed.front().id, "t11");
  struct Case {
    const char* name;
    JsonValue param;
    std::vector<std::string> expect;  // empty: as without parameters
  };
  const Case cases[] = {
      {"hnsw ef", {{"type", "hnsw"}, {"ef", 2}}, {}},
      {"type code and ef_construction", {{"type", 1}, {"ef_construction", 3}}, {}},
      {"ef 0", {{"type", "hnsw"}, {"ef", 0}}, {}},
      // ef 1 plus one line of 8: the first 9 documents.
      {"prefetch lines",
       {{"type", "hnsw"}, {"ef", 1}, {"prefetch_lines", 1}},
       {"t8", "t7", "t6", "t5", "t4", "t3", "t2", "t1"}},
      {"prefetch offset", {{"prefetch_offset", 9}}, {"t11", "t10", "t9"}},
  };
  for (const Case& c : cases) {
    const std::vector<Doc> got = ask(c.param);
    if (c.expect.empty()) {
      EXPECT_EQ(ids_of(got), ids_of(unwindowed)) << c.name;
      for (size_t i = 0; i < got.size() && i < unwindowed.size(); ++i) {
        EXPECT_EQ(got[i].score, unwindowed[i].score) << c.name << " " << got[i].id;
      }
    } else {
      EXPECT_EQ(ids_of(got), c.expect) << c.name;
    }
  }
}

TEST(PipelineQueryTest, FullTextQueryStringsAdmitAlikeOnBothRoads) {
  struct Case {
    const char* query_string;
    std::vector<std::string> indexed, plain;
  };
  struct World {
    const char* tokenizer;
    std::vector<const char*> texts;
    std::vector<Case> cases;
  };
  using V = std::vector<std::string>;
  const World worlds[] = {
      {"standard",
       {"tide pools at dawn", "the tide was low", "pools of tide water", "Tide-pools, rock pools",
        "rock crabs"},
       {
           {"\"tide pools\"", V{"t0", "t3"}, V{"t0", "t3"}},
           {"+\"tide pools\"", V{"t0", "t3"}, V{"t0", "t3"}},
           {"\"TIDE Pools\"", V{"t0", "t3"}, V{"t0", "t3"}},
           {"tide-pools", V{"t0", "t3"}, V{"t0", "t3"}},  // one unquoted token of two words
           {"\"pools tide\"", V{}, V{}},
           {"\"tide pools\" crabs", V{"t0", "t3", "t4"}, V{"t0", "t3", "t4"}},
           {"\"tide pools\" -dawn", V{"t3"}, V{"t3"}},
           {"rock -\"tide pools\"", V{"t4"}, V{"t4"}},
           {"tide -pools", V{"t1"}, V{"t1"}},
           {"-\"tide pools\"", V{}, V{}},
           {"\"!!\" tide", V{"t0", "t1", "t2", "t3"}, V{"t0", "t1", "t2", "t3"}},
           {"+\"!!\" tide", V{}, V{}},  // a required term without words is never present
           {"+tide \"rock pools\"", V{"t3"}, V{"t0", "t1", "t2", "t3"}},
       }},
      // Words apart, so both tokenizers cut the same words; the segmenter
      // also keeps the comma as a piece, which no test counts as a word.
      {"jieba",
       {"北京 天安门 广场", "天安门 北京", "北京 大学", "清华大学 北京", "北京，天安门"},
       {
           {"\"北京 天安门\"", V{"t0", "t4"}, V{"t0", "t4"}},
           {"+\"天安门 北京\"", V{"t1"}, V{"t1"}},
           {"北京 -\"天安门 广场\"", V{"t1", "t2", "t3", "t4"}, V{"t1", "t2", "t3", "t4"}},
           {"大学 \"天安门 广场\"", V{"t0", "t2"}, V{"t0", "t2"}},
           {"清华大学 -北京", V{}, V{}},
           {"天安门 -，", V{"t0", "t1", "t4"}, V{"t0", "t1", "t4"}},
       }},
      // Words run together: single words as the segmenter found them; a
      // phrase, or a token the segmenter cuts in several, as a run of its cut.
      {"jieba",
       {"我来到北京清华大学", "北京的清华大学", "上海"},
       {
           {"北京 \"tide pools\"", V{"t0", "t1"}, V{}},
           {"\"北京 清华大学\"", V{"t0"}, V{}},
           {"北京清华大学", V{"t0"}, V{}},
           {"北京 -来到", V{"t1"}, V{}},
           {"上海 -来到", V{"t2"}, V{"t2"}},
           {"+清华大学 -\"的 清华大学\"", V{"t0"}, V{}},
       }},
  };
  for (const World& w : worlds) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < w.texts.size(); ++i) {
      docs.push_back(make_doc("t" + std::to_string(i), {{"t", w.texts[i]}}, {}));
    }
    for (bool indexed : {true, false}) {
      Collection coll = make(docs);
      if (indexed) coll.build_fts_index("t", w.tokenizer);
      for (const Case& c : w.cases) {
        model::Query q;
        q.field_name = "t";
        q.fts = model::Fts{c.query_string, std::nullopt};
        // topk 1 as well: the index's pruned walk must pass over refused candidates.
        for (uint64_t topk : {1u, 10u}) {
          auto ids = ids_of(coll.query(q, topk, IP));
          std::sort(ids.begin(), ids.end());
          const V& expect = indexed ? c.indexed : c.plain;
          if (topk == 1) {
            EXPECT_EQ(ids.size(), std::min<size_t>(1, expect.size())) << c.query_string;
            if (!ids.empty()) {
              EXPECT_TRUE(std::count(expect.begin(), expect.end(), ids[0])) << c.query_string;
            }
          } else {
            EXPECT_EQ(ids, expect)
                << w.tokenizer << (indexed ? " indexed: " : " plain: ") << c.query_string;
          }
        }
      }
    }
  }
}

// Documents sharing an id: the indexed road returns the id's last document
// and tests it on its own text, whatever the id's other documents hold, as
// the term-count road tests each document. Replacing or removing one of the
// documents takes only its own words out of the index.
TEST(PipelineQueryTest, FullTextTestsTheReturnedDocumentOfARepeatedId) {
  struct World {
    const char* name;
    std::vector<Doc> docs;
    std::function<void(Collection&)> change;
  };
  struct Case {
    std::optional<std::string> query_string, match_string;
    bool all;
    const char* expected;  // the text of the one document found, or none
  };
  const auto text = [](const char* id, const char* t) { return make_doc(id, {{"t", t}}, {}); };
  const auto nothing = [](Collection&) {};
  const World worlds[] = {
      {"second document shadows the first", {text("x", "crabs night"), text("x", "dawn")}, nothing},
      {"first replaced in place",
       {text("x", "apple pie"), text("x", "dawn pie night")},
       [&](Collection& c) { c.update({text("x", "crabs night")}); }},
  };
  const std::vector<std::vector<Case>> cases = {
      {
          {"+crabs", {}, false, nullptr},
          {"dawn -night", {}, false, "dawn"},
          {"crabs", {}, false, nullptr},
          {"dawn", {}, false, "dawn"},
          {"\"crabs night\"", {}, false, nullptr},
          {{}, "crabs", false, nullptr},
          {{}, "dawn night", false, "dawn"},
          {{}, "dawn night", true, nullptr},
      },
      {
          {"pie", {}, false, "dawn pie night"},
          {"+pie -apple", {}, false, "dawn pie night"},
          {"apple", {}, false, nullptr},
          {"\"pie night\"", {}, false, "dawn pie night"},
          {{}, "night dawn", true, "dawn pie night"},
          {{}, "crabs", false, nullptr},
      },
  };
  for (size_t w = 0; w < std::size(worlds); ++w) {
    SCOPED_TRACE(worlds[w].name);
    Collection coll = make(worlds[w].docs);
    coll.build_fts_index("t", "standard");
    worlds[w].change(coll);
    for (const Case& c : cases[w]) {
      model::Query q;
      q.field_name = "t";
      q.fts = model::Fts{c.query_string, c.match_string};
      if (c.all) q.param = JsonValue{{"operator", "and"}};
      for (uint64_t topk : {1u, 10u}) {
        const std::vector<Doc> got = coll.query(q, topk, IP);
        const std::string what = c.query_string.value_or(c.match_string.value_or(""));
        if (!c.expected) {
          EXPECT_TRUE(got.empty()) << what << " found " << *got[0].field("t");
          continue;
        }
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(*got[0].field("t"), c.expected) << what;
        EXPECT_GT(got[0].score.value_or(0), 0) << what;
      }
    }
  }
}

// A lone phrase on a repeated id whose first document was replaced: tested
// on the text of the id's last document, which holds it; the postings of
// its words name the id.
TEST(PipelineQueryTest, LonePhraseFindsARepeatedIdWhoseWordsTheIndexSplit) {
  Collection coll =
      make({make_doc("b", {{"t", "pie"}}, {}), make_doc("b", {{"t", "apple pie"}}, {})});
  coll.build_fts_index("t", "standard");
  coll.update({make_doc("b", {{"t", "pie"}}, {})});  // patches the first "b"
  model::Query q;
  q.field_name = "t";
  q.fts = model::Fts{"\"apple pie\"", std::nullopt};
  const std::vector<Doc> got = coll.query(q, 10, IP);
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"b"}));
  EXPECT_EQ(*got[0].field("t"), "apple pie");
  EXPECT_GT(got[0].score.value_or(0), 0);
}

TEST(PipelineQueryTest, TelemetryCounters) {
  Collection coll = make(line(10), JsonValue{{"type", 1}, {"graph", chain(10)}});
  auto q = vq({1}, JsonValue{{"ef", 2}, {"radius", 1.5}, {"prefetch_lines", 1}});
  q.filter_expr = model::FilterText{"g = 1"};
  coll.query(q, 3, IP);
  q.filter_expr =
      model::FilterText{""};  // present but empty: not a filtered query, and nothing passes
  EXPECT_TRUE(coll.query(q, 3, IP).empty());
  coll.query(vq({1}, JsonValue{{"is_linear", true}, {"is_using_refiner", true}}), 0, IP);
  const auto& t = *coll.telemetry();
  EXPECT_EQ(t.query_count, 3u);
  EXPECT_EQ(t.ann_queries_with_filter_count, 1u);
  EXPECT_EQ(t.ann_queries_with_radius_count, 2u);
  EXPECT_EQ(t.ann_queries_with_refiner_count, 1u);
  EXPECT_EQ(t.ann_prefetch_query_count, 2u);
  EXPECT_EQ(t.ann_hnsw_query_count, 2u);
  EXPECT_EQ(t.ann_linear_query_count, 1u);
  EXPECT_EQ(stats::window_stats(const_cast<stats::RecentWindow&>(t.recent_linear)).max, 10u);
  EXPECT_EQ(t.ann_candidates_scanned_max, 10u);
}

TEST(GraphRoadTest, HandMadeGraphs) {
  const Collection coll = keyed_line(6);
  const auto& docs = coll.docs();
  const IdPositions ids = IdPositions::build(coll.store());
  const ColumnVectors column = ColumnVectors::build(coll.store(), ids, "v", 1);
  const std::vector<float> query = {5};
  const scoring::DenseScorer scorer(query, L2);
  struct Case {
    const char* name;
    JsonValue params;
    const AllowSet* allow;
    std::optional<std::vector<uint64_t>> expect;
  };
  const std::optional<AllowSet> empty = allow_of(coll, ids, "none"),
                                only4 = allow_of(coll, ids, "d4");
  const JsonValue g = chain(6);
  JsonValue no_entries = g;
  no_entries.erase("entry_ids");
  no_entries.erase("entry_id");
  JsonValue unknown_entries = g;
  unknown_entries["entry_ids"] = {"zz", 3};
  unknown_entries["entry_id"] = "d2";
  const Case cases[] = {
      {"walks the chain",
       {{"type", "hnsw"}, {"ef", 10}, {"graph", g}},
       nullptr,
       std::vector<uint64_t>{5, 4, 3, 2, 1, 0}},
      {"window cuts the result", {{"type", "hnsw"}, {"ef", 10}, {"graph", g}}, nullptr, {}},
      {"float ef means the window",
       {{"type", "vamana"}, {"ef", 1.5}, {"ef_construction", 0}, {"graph", g}},
       nullptr,
       std::vector<uint64_t>{5, 4, 3, 2, 1, 0}},
      {"not a graph type", {{"type", "ivf"}, {"graph", g}}, nullptr, std::nullopt},
      {"no graph", {{"type", "hnsw"}}, nullptr, std::nullopt},
      {"adj not an object",
       {{"type", "hnsw"}, {"graph", {{"adj", JsonValue::array()}}}},
       nullptr,
       std::nullopt},
      {"empty allow-set", {{"type", 1}, {"graph", g}}, &*empty, std::vector<uint64_t>{}},
      {"refused ids are passed through",
       {{"type", 1}, {"graph", g}},
       &*only4,
       std::vector<uint64_t>{4}},
      {"no entries: first document",
       {{"type", 1}, {"graph", no_entries}},
       nullptr,
       std::vector<uint64_t>{5, 4, 3, 2, 1, 0}},
      {"unknown entry ids: entry id",
       {{"type", 1}, {"graph", unknown_entries}},
       nullptr,
       std::vector<uint64_t>{5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    const scan::MergedParams merged(&c.params, nullptr);
    const JsonValue* graph_json = merged.find("graph");
    std::optional<GraphData> graph;
    if (graph_json) graph = GraphData::build(*graph_json, docs, ids, column, true);
    const uint64_t window = std::string(c.name) == "window cuts the result" ? 2 : 6;
    const auto got = hnsw::hnsw_candidate_docs(merged, graph ? &*graph : nullptr, docs, ids, column,
                                               scorer, window, c.allow);
    if (std::string(c.name) == "window cuts the result") {
      EXPECT_EQ(got, (std::vector<uint64_t>{5, 4})) << c.name;
    } else {
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

TEST(GraphRoadTest, PopAndVisitLimits) {
  // A star: the hub links to 100 leaves. ef 1 allows 8 visits.
  std::vector<Doc> docs = {make_doc("hub", {}, {{"v", model::Dense{0}}})};
  JsonValue leaves = JsonValue::array();
  for (int i = 0; i < 100; ++i) {
    docs.push_back(make_doc("l" + std::to_string(i), {}, {{"v", model::Dense{float(i)}}}));
    leaves.push_back("l" + std::to_string(i));
  }
  const JsonValue g = {{"adj", {{"hub", leaves}}}, {"entry_id", "hub"}};
  const Collection coll = make(std::move(docs));
  const IdPositions ids = IdPositions::build(coll.store());
  const ColumnVectors column = ColumnVectors::build(coll.store(), ids, "v", 1);
  const auto graph = GraphData::build(g, coll.docs(), ids, column, true);
  const std::vector<float> query = {0};
  const scoring::DenseScorer scorer(query, L2);
  const auto seeds = hnsw::collect_seeds(*graph, coll.docs(), ids, column);
  EXPECT_EQ(hnsw::expand_graph(*graph, seeds, 1, scorer, column, nullptr).size(), 8u);
  EXPECT_EQ(hnsw::expand_graph(*graph, seeds, 0, scorer, column, nullptr).size(), 8u);
  EXPECT_EQ(hnsw::expand_graph(*graph, seeds, 1000, scorer, column, nullptr).size(), 101u);
}

TEST(GraphRoadTest, VisitMarksStayFreshAcrossManyWalks) {
  // Each thread's visit marks start a new round per walk and are cleared
  // when the round counter wraps; a mark left from an earlier walk would
  // hide its node. The counter has 16 bits. On a fresh thread: walk 1
  // over the star marks all 11 nodes, walks 2 to 65535 over a one-node
  // graph mark only the hub, and walk 65536 over the star comes back to
  // round 1: its leaves must still be reached.
  std::vector<Doc> docs = {make_doc("hub", {}, {{"v", model::Dense{0}}})};
  JsonValue leaves = JsonValue::array();
  for (int i = 0; i < 10; ++i) {
    docs.push_back(make_doc("l" + std::to_string(i), {}, {{"v", model::Dense{float(i)}}}));
    leaves.push_back("l" + std::to_string(i));
  }
  const Collection coll = make(std::move(docs));
  const IdPositions ids = IdPositions::build(coll.store());
  const ColumnVectors column = ColumnVectors::build(coll.store(), ids, "v", 1);
  const JsonValue star_json = {{"adj", {{"hub", leaves}}}, {"entry_id", "hub"}};
  const JsonValue hub_json = {{"adj", {{"hub", JsonValue::array()}}}, {"entry_id", "hub"}};
  const auto star = GraphData::build(star_json, coll.docs(), ids, column, true);
  const auto hub = GraphData::build(hub_json, coll.docs(), ids, column, true);
  const std::vector<float> query = {0};
  const scoring::DenseScorer scorer(query, L2);
  const auto star_seeds = hnsw::collect_seeds(*star, coll.docs(), ids, column);
  const auto hub_seeds = hnsw::collect_seeds(*hub, coll.docs(), ids, column);
  size_t first = 0, last = 0, hub_short = 0;
  std::thread walker([&] {
    first = hnsw::expand_graph(*star, star_seeds, 1000, scorer, column, nullptr).size();
    for (int walk = 2; walk <= 65535; ++walk) {
      if (hnsw::expand_graph(*hub, hub_seeds, 1000, scorer, column, nullptr).size() != 1u) {
        ++hub_short;
      }
    }
    last = hnsw::expand_graph(*star, star_seeds, 1000, scorer, column, nullptr).size();
  });
  walker.join();
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(hub_short, 0u);
  EXPECT_EQ(last, 11u);
}

TEST(IvfRoadTest, HandMadeLists) {
  const Collection coll = keyed_line(6);
  const auto& docs = coll.docs();
  const IdPositions ids = IdPositions::build(coll.store());
  const ColumnVectors column = ColumnVectors::build(coll.store(), ids, "v", 1);
  const JsonValue cents = {{0.0}, {5.0}, {1.0, 1.0}};
  const JsonValue posts = {{"d0", "gone", "d1"}, {"d5", "d4"}, {"d2"}};
  IvfData data = IvfData::build(&cents, &posts, docs, ids, column, true);
  EXPECT_EQ(data.unheld, (std::vector<uint64_t>{3}));  // d3 is in no list
  const ivf::IvfParams p{3, 1};
  const std::vector<float> q = {4.0f};
  EXPECT_EQ(ivf::ivf_fast_path(data, q, p, nullptr, 10), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(ivf::ivf_fast_path(data, q, {3, 2}, nullptr, 3), (std::vector<uint64_t>{5, 4, 0}));
  const std::optional<AllowSet> allow = allow_of(coll, ids, "d1");
  EXPECT_EQ(ivf::ivf_fast_path(data, q, {3, 2}, &*allow, 3), (std::vector<uint64_t>{1}));
  const std::vector<float> wrong_length = {1, 2, 3};
  EXPECT_EQ(ivf::ivf_fast_path(data, wrong_length, p, nullptr, 3), std::nullopt);
  // Parameters and parsing.
  const JsonValue one = {{"type", 2}, {"n_list", 1}}, four = {{"type", "ivf"}, {"n_list", 4}};
  EXPECT_EQ(ivf::ivf_params(scan::MergedParams(&one, nullptr)), std::nullopt);
  EXPECT_EQ(ivf::ivf_params(scan::MergedParams(&four, nullptr))->nprobe, 2u);
  EXPECT_EQ(ivf::parse_centroids(nullptr), std::nullopt);
  const JsonValue empty = JsonValue::array(), bad = {{1, "x"}};
  EXPECT_EQ(ivf::parse_centroids(&empty), std::nullopt);
  EXPECT_EQ(ivf::parse_centroids(&bad), std::nullopt);
  EXPECT_EQ(ivf::parse_postings(&empty)->size(), 0u);
  // Slow path: the two clusters {0,1,2} and {3,4,5}; the one near 5 is probed.
  const auto slow = ivf::ivf_slow_path(docs, column, std::vector<float>{5}, {2, 1}, 0, 10);
  EXPECT_EQ(slow, (std::vector<uint64_t>{3, 4, 5}));
}

TEST(IvfRoadTest, PipelineUsesSlowPathAndFallsBack) {
  // Postings missing: slow path. Centroids of another length: linear.
  const Collection slow = make(
      line(6), JsonValue{{"type", 2}, {"n_list", 2}, {"nprobe", 1}, {"coarse_centroids", {{0.0}}}});
  EXPECT_EQ(ids_of(slow.query(vq({5}), 10, L2)), (std::vector<std::string>{"d5", "d4", "d3"}));
  EXPECT_EQ(slow.telemetry()->ann_ivf_query_count.load(), 1u);
  const Collection linear = make(
      line(6),
      JsonValue{
          {"type", 2}, {"n_list", 2}, {"coarse_centroids", {{0.0, 0.0}}}, {"postings", {{"d0"}}}});
  EXPECT_EQ(linear.query(vq({5}), 10, L2).size(), 6u);
  EXPECT_EQ(linear.telemetry()->ann_linear_query_count.load(), 1u);
}

TEST(CacheTest, SnapshotFollowsTheGeneration) {
  QueryCache cache;
  auto a = cache.snapshot(1);
  EXPECT_EQ(cache.snapshot(1), a);
  auto b = cache.snapshot(2);
  EXPECT_NE(b, a);
  EXPECT_EQ(a->generation(), 1u);  // an old snapshot stays usable by its holder
  Collection before = make(line(3));
  Collection after = make(line(5));
  const auto q = vq({10});
  EXPECT_EQ(run_query(before.state(), q, 10, IP, cache.snapshot(3).get()).size(), 3u);
  EXPECT_EQ(run_query(after.state(), q, 10, IP, cache.snapshot(4).get()).size(), 5u);
}

TEST(GroupByQueryTest, FetchSizesAndKeys) {
  struct Fetch {
    uint64_t group_topk, max_groups, fetch;
  };
  const Fetch fetches[] = {{3, 0, 1536},
                           {10, 5, 256},
                           {100, 5, 2000},
                           {0, 0, 256},
                           {UINT64_MAX, 2, UINT64_MAX},
                           {uint64_t{1} << 62, 0, UINT64_MAX}};
  for (const auto& f : fetches) {
    EXPECT_EQ(group_fetch_size(f.group_topk, f.max_groups), f.fetch) << f.group_topk;
  }
  const struct {
    std::optional<JsonValue> value;
    std::string key;
  } keys[] = {{JsonValue("x"), "x"},      {JsonValue(nullptr), "null"},
              {std::nullopt, "__null__"}, {JsonValue(1), "1"},
              {JsonValue("1"), "1"},      {JsonValue::array({1, "a"}), "[1,\"a\"]"},
              {JsonValue(true), "true"}};
  for (const auto& k : keys) {
    Doc d;
    if (k.value) d.fields["f"] = *k.value;
    EXPECT_EQ(group_key(d, "f"), k.key);
  }
}

TEST(GroupByQueryTest, GroupsTrimmedAndCut) {
  // Scores by IP with query [1]: d_i scores i; groups by i % 3.
  const Collection coll = make(line(9));
  model::GroupByQuery g;
  g.query = vq({1});
  g.group_field = "g";
  g.group_topk = 2;
  g.max_groups = 2;
  const auto groups = coll.group_by_query(g, IP);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(ids_of(groups.at("2")), (std::vector<std::string>{"d8", "d5"}));
  EXPECT_EQ(ids_of(groups.at("1")), (std::vector<std::string>{"d7", "d4"}));
  g.group_topk = 0;
  g.max_groups = 0;
  const auto empty_lists = coll.group_by_query(g, IP);
  EXPECT_EQ(empty_lists.size(), 3u);
  for (const auto& [key, list] : empty_lists) EXPECT_TRUE(list.empty());
}

TEST(MultiQueryTest, FusionTable) {
  // Two columns: v (1-d, IP-friendly) and w with a stored L2 metric.
  std::vector<Doc> docs;
  for (int i = 0; i < 4; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {{"g", int64_t(i % 2)}},
                            {{"v", model::Dense{float(i)}}, {"w", model::Dense{float(3 - i)}}}));
  }
  model::CollectionSchema s;
  s.name = "c";
  s.fields = {{"g", DataType::Int64, true, std::nullopt}};
  s.vectors = {{"v", DataType::VectorFp32, 1, std::nullopt},
               {"w", DataType::VectorFp32, 1, JsonValue{{"metric_type", 1}}}};
  const Collection coll(s, docs, {}, {});
  auto sub = [](const char* field, float v, double weight) {
    model::SubQuery q;
    q.query.field_name = field;
    q.query.vector = model::Dense{v};
    q.weight = weight;
    q.topk = 4;
    return q;
  };
  model::MultiQuery m;
  m.topk = 4;
  m.fusion = "rrf";
  // v with IP ranks d3 first; w with its own L2 metric and query 0 ranks d3 first too.
  m.sub_queries = {sub("v", 1, 1.0), sub("w", 0, 1.0)};
  auto out = coll.multi_query(m, IP);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, "d3");
  EXPECT_DOUBLE_EQ(*out[0].score, 2.0 / 61.0);
  m.fusion = "RRF";  // not rrf: weighted sum of the raw scores
  m.normalization = "minmax";
  m.sub_queries = {sub("v", 1, 0.7), sub("v", -1, 0.3)};
  out = coll.multi_query(m, IP);
  EXPECT_EQ(out[0].id, "d3");
  EXPECT_DOUBLE_EQ(*out[0].score, 0.7);
  // Filter inheritance: the sub-query's own text (even empty) stays.
  m.filter_expr = model::FilterText{"g = 1"};
  m.sub_queries = {sub("v", 1, 1.0)};
  EXPECT_EQ(ids_of(coll.multi_query(m, IP)), (std::vector<std::string>{"d3", "d1"}));
  m.sub_queries[0].query.filter_expr = model::FilterText{""};
  EXPECT_TRUE(coll.multi_query(m, IP).empty());
  m.topk = 0;
  m.sub_queries = {sub("v", 1, 1.0)};
  EXPECT_TRUE(coll.multi_query(m, IP).empty());
  EXPECT_TRUE(coll.multi_query(model::MultiQuery{}, IP).empty());
}

TEST(QueryCacheTest, AssignedCollectionIsNotAnsweredFromTheOldCache) {
  // Both collections are new, so their generation numbers are equal: the
  // cached rows and ids of the one assigned over must not be read.
  Collection coll = make(line(6));
  EXPECT_EQ(ids_of(coll.query(vq({5}), 2, L2)), (std::vector<std::string>{"d5", "d4"}));
  std::vector<Doc> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(make_doc("e" + std::to_string(i), {}, {{"v", model::Dense{float(10 * i)}}}));
  }
  coll = make(std::move(others));
  EXPECT_EQ(ids_of(coll.query(vq({5}), 2, L2)), (std::vector<std::string>{"e0", "e1"}));
}

}  // namespace
}  // namespace tarn_core::engine::query
