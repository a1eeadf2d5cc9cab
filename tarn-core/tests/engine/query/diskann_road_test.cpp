#include "engine/query/diskann_road.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "engine/diskann/diskann_fixture.h"
#include "engine/diskann/reader.h"
#include "engine/query/scores.h"
#include "testing/doc_fixture.h"
#include "testing/mem_fs.h"
#include "testing/reference_query.h"

namespace tarn_core::engine::query {
namespace {

using diskann::DiskAnnIndex;
using diskann::testing::FileInput;
using engine::testing::ids_of;
using engine::testing::make_doc;
using model::JsonValue;
using persistence::MemFs;

constexpr uint32_t L2 = 1, IP = 2, COSINE = 3;
constexpr size_t N = 64;
constexpr uint32_t DIM = 8;
const std::string PATH = "/c/index/v.diskann";

model::Dense dense(const std::vector<float>& v) {
  return model::Dense(v.begin(), v.end());
}

// A collection of n documents "doc-i" (field "cat" = i mod 3, vector "v")
// and the DiskANN file built over them: clustered vectors on a graph of
// each node's nearest neighbours plus a ring, so that a list as long as
// the collection expands every node.
struct World {
  size_t n;
  MemFs fs;
  FileInput in;
  std::unique_ptr<Collection> c;
  std::unique_ptr<DiskAnnIndex> index;

  explicit World(uint32_t metric, size_t docs_count = N) : n(docs_count) {
    auto v = diskann::testing::clustered(n, DIM, 4, 7);
    if (metric != L2) {
      // Unequal norms, so that the inner product and the cosine disagree.
      for (size_t i = 0; i < n; ++i) {
        for (float& x : v[i]) x *= 0.5f + static_cast<float>(i % 5) * 0.25f;
      }
    }
    auto g = diskann::testing::knn_graph(v, 6);
    for (size_t i = 0; i < n; ++i) g[i].push_back(static_cast<uint32_t>((i + 1) % n));
    in = diskann::testing::make_input(std::move(v), std::move(g), 8, metric, 4);
    EXPECT_TRUE(fs.create_dirs("/c/index"));
    auto written = diskann::testing::write_input(fs, PATH, in);
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    auto opened = DiskAnnIndex::open(fs, PATH);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (opened) index = std::move(opened).value();

    model::CollectionSchema schema;
    schema.name = "s";
    schema.fields.push_back(engine::testing::field_column("cat", DataType::Int64));
    schema.vectors.push_back(engine::testing::vector_column(
        "v", DataType::VectorFp32, DIM,
        JsonValue{{"type", 5}, {"metric_type", metric}, {"file", "index/v.diskann"}}));
    c = std::make_unique<Collection>(std::move(schema), fs);
    std::vector<model::Doc> docs;
    for (size_t i = 0; i < n; ++i) {
      docs.push_back(make_doc(in.ids[i], {{"cat", JsonValue(static_cast<int64_t>(i % 3))}},
                              {{"v", dense(in.vectors[i])}}));
    }
    c->insert(std::move(docs));
    // As a build does once the file is written: the file holds the
    // documents as they are now.
    EXPECT_TRUE(c->store_index_param("v", *c->schema().vectors[0].index_param));
  }

  model::Query query(std::vector<float> q) const {
    model::Query out;
    out.field_name = "v";
    out.vector = model::Dense(q.begin(), q.end());
    return out;
  }
  std::vector<model::Doc> diskann(const model::Query& q, uint64_t topk, uint32_t metric) const {
    return c->diskann_query(*index, q, topk, metric, n);
  }
  // The engine's own road: this column has no stored graph, so it scores
  // every document exactly.
  std::vector<model::Doc> exact(const model::Query& q, uint64_t topk, uint32_t metric) const {
    return c->query(q, topk, metric);
  }
  uint64_t diskann_queries() const { return c->telemetry()->ann_diskann_query_count.load(); }
};

std::vector<double> scores_of(const std::vector<model::Doc>& docs) {
  std::vector<double> out;
  for (const auto& d : docs) out.push_back(d.score.value_or(-1e300));
  return out;
}

std::vector<float> shifted(const std::vector<float>& v, float by) {
  std::vector<float> out = v;
  for (size_t j = 0; j < out.size(); ++j) out[j] += (j % 2 ? by : -by);
  return out;
}

// With every node expanded and every node among the candidates, the road
// ranks and scores exactly as the engine's exact road: the file only
// proposes, the column's metric scores (a cosine column by the cosine,
// although the file orders its candidates by inner product).
TEST(DiskAnnRoadTest, FullSearchEqualsTheExactRoad) {
  struct Case {
    const char* name;
    uint32_t metric;
    uint64_t topk;
  };
  const Case cases[] = {{"l2", L2, 5}, {"inner product", IP, 5}, {"cosine", COSINE, N / 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w(k.metric);
    for (size_t i : {0, 9, 33, 50}) {
      const model::Query q = w.query(shifted(w.in.vectors[i], 0.3f));
      const auto got = w.diskann(q, k.topk, k.metric);
      const auto want = w.exact(q, k.topk, k.metric);
      ASSERT_EQ(ids_of(got), ids_of(want)) << "query " << i;
      EXPECT_EQ(scores_of(got), scores_of(want)) << "query " << i;
    }
  }
}

TEST(DiskAnnRoadTest, CosineScoresAreCosines) {
  World w(COSINE);
  const model::Query q = w.query(w.in.vectors[12]);
  const auto got = w.diskann(q, 3, COSINE);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, "doc-12");
  EXPECT_NEAR(*got[0].score, 1.0, 1e-6);
  for (const auto& d : got) EXPECT_LE(*d.score, 1.0 + 1e-6);
}

// Changes after the build: the file's candidates are scored with their
// documents as they are now, and documents the file does not hold are
// scored beside them.
TEST(DiskAnnRoadTest, DocumentsAreRankedAsTheyAreNow) {
  // The query sits on doc-20; doc-40 is far from it in the file.
  const std::vector<float> far_vector(DIM, 50.0f);
  struct Case {
    const char* name;
    void (*change)(Collection& c, const std::vector<float>& at);
    std::vector<std::string> first_ids;  // expected at the head of the result
    const char* absent;                  // an id that must not be returned
  };
  const Case cases[] = {
      {"an updated document ranks by its new vector",
       [](Collection& c, const std::vector<float>& at) {
         c.upsert({make_doc("doc-40", {}, {{"v", dense(at)}})});
         c.upsert({make_doc("doc-20", {}, {{"v", dense(std::vector<float>(DIM, 50.0f))}})});
       },
       {"doc-40"},
       nullptr},
      {"a deleted document never returns",
       [](Collection& c, const std::vector<float>&) {
         const std::string id = "doc-20";
         c.delete_docs({&id, 1});
       },
       {},
       "doc-20"},
      {"a document that lost its vector is not returned",
       [](Collection& c, const std::vector<float>&) {
         c.upsert({make_doc("doc-20", {{"cat", JsonValue(1)}})});
       },
       {},
       "doc-20"},
      {"a document written after the build is found",
       [](Collection& c, const std::vector<float>& at) {
         c.insert({make_doc("new", {}, {{"v", dense(at)}})});
       },
       // Equal scores: the file's candidates first.
       {"doc-20", "new"},
       nullptr},
      {"a quantised document written after the build is found",
       [](Collection& c, const std::vector<float>& at) {
         // int8 codes at scale 1/8 hold the query's values to within 1/16.
         model::DenseInt8 q8;
         q8.scale = 0.125f;
         for (float x : at) q8.codes.push_back(static_cast<int8_t>(std::lround(x * 8)));
         c.insert({make_doc("new-int8", {}, {{"v", q8}})});
       },
       {"doc-20", "new-int8"},
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w(L2);
    const std::vector<float> at = w.in.vectors[20];
    k.change(*w.c, at);
    const model::Query q = w.query(at);
    const auto got = w.diskann(q, 5, L2);
    ASSERT_GE(got.size(), k.first_ids.size());
    for (size_t i = 0; i < k.first_ids.size(); ++i) EXPECT_EQ(got[i].id, k.first_ids[i]);
    if (k.absent) {
      for (const auto& d : got) EXPECT_NE(d.id, k.absent);
    }
    // Every score is the exact one of the document as it is now.
    for (const auto& d : got) {
      const auto v = w.c->get(d.id)->decode_dense_f32("v");
      ASSERT_TRUE(v.has_value()) << d.id;
      EXPECT_EQ(*d.score, scoring::score(dense(at), *v, L2)) << d.id;
    }
    EXPECT_EQ(ids_of(got), ids_of(w.exact(q, 5, L2)));
  }
}

// A document whose vector changed after the build is scored exactly, like
// one the file does not hold: a short search that never reaches its node
// still finds it by its new vector, and it is listed once.
TEST(DiskAnnRoadTest, ChangedDocumentsAreFoundByTheirNewVector) {
  struct Case {
    const char* name;
    void (*change)(Collection& c, const std::vector<float>& to);
  };
  const Case cases[] = {
      {"replaced",
       [](Collection& c, const std::vector<float>& to) {
         c.upsert({make_doc("doc-40", {{"cat", JsonValue(1)}}, {{"v", dense(to)}})});
       }},
      {"patched",
       [](Collection& c, const std::vector<float>& to) {
         c.update({make_doc("doc-40", {}, {{"v", dense(to)}})});
       }},
      {"deleted and inserted again",
       [](Collection& c, const std::vector<float>& to) {
         const std::string id = "doc-40";
         c.delete_docs({&id, 1});
         c.insert({make_doc("doc-40", {{"cat", JsonValue(1)}}, {{"v", dense(to)}})});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w(L2);
    // Beyond the document farthest from doc-40, on the side away from it:
    // a short search heads there, among nodes that are not doc-40's
    // neighbours.
    const auto& from = w.in.vectors[40];
    size_t farthest = 0;
    for (size_t i = 0; i < N; ++i) {
      if (scoring::score(dense(w.in.vectors[i]), dense(from), L2) <
          scoring::score(dense(w.in.vectors[farthest]), dense(from), L2)) {
        farthest = i;
      }
    }
    std::vector<float> far = w.in.vectors[farthest];
    for (size_t j = 0; j < DIM; ++j) far[j] += 4 * (far[j] - from[j]);
    k.change(*w.c, far);
    const model::Query q = w.query(far);
    EXPECT_EQ(ids_of(w.c->diskann_query(*w.index, q, 1, L2, 2)),
              std::vector<std::string>{"doc-40"});
    auto all = ids_of(w.diskann(q, N, L2));
    EXPECT_EQ(all.size(), N);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  }
}

// The documents beyond a file are found once per collection state and
// index: a write after a query is seen by the next one, and another file of
// the same column (another handle's build) has its own.
TEST(DiskAnnRoadTest, DocumentsBeyondTheFileFollowWritesAndFiles) {
  World w(L2);
  const std::vector<float> at = w.in.vectors[20];
  const model::Query q = w.query(at);
  const auto before = ids_of(w.diskann(q, 2, L2));
  EXPECT_EQ(before, ids_of(w.exact(q, 2, L2)));
  EXPECT_NE(before[1], "new");
  w.c->insert({make_doc("new", {}, {{"v", dense(at)}})});
  EXPECT_EQ(ids_of(w.diskann(q, 2, L2)), (std::vector<std::string>{"doc-20", "new"}));

  // A file of the first half of the documents only: the rest are scored
  // beside it, and the full file, searched in the same state, still holds
  // them.
  FileInput half = w.in;
  half.codes.resize(N / 2);
  half.vectors.resize(N / 2);
  half.ids.resize(N / 2);
  half.neighbours.resize(N / 2);
  for (auto& nb : half.neighbours) {
    std::erase_if(nb, [](uint32_t x) { return x >= N / 2; });
  }
  ASSERT_TRUE(diskann::testing::write_input(w.fs, "/c/index/half.diskann", half));
  auto opened = DiskAnnIndex::open(w.fs, "/c/index/half.diskann");
  ASSERT_TRUE(opened);
  const std::unique_ptr<DiskAnnIndex> half_index = std::move(opened).value();
  for (size_t i : {3, 40, 63}) {
    const model::Query near = w.query(shifted(w.in.vectors[i], 0.2f));
    const auto want = ids_of(w.exact(near, 5, L2));
    EXPECT_EQ(ids_of(w.c->diskann_query(*half_index, near, 5, L2, N)), want) << i;
    EXPECT_EQ(ids_of(w.diskann(near, 5, L2)), want) << i;
  }
}

// A query between every two writes: what the road keeps of one state
// (the documents of the file's nodes, the documents it does not hold) is
// brought to the next, whichever way the write moves a node's document: a
// full search still equals the reference after each write, and a short
// one what the road answers with nothing kept from earlier states.
TEST(DiskAnnRoadTest, EachWriteIsSeenByTheNextQuery) {
  World w(L2);
  const auto moved = [&](size_t i) { return dense(shifted(w.in.vectors[(i * 7) % N], 0.4f)); };
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"vector moved",
       [&] {
         w.c->upsert({make_doc("doc-40", {}, {{"v", moved(40)}})});
       }},
      {"vector patched",
       [&] {
         w.c->update({make_doc("doc-41", {}, {{"v", moved(41)}})});
       }},
      {"id the file lacks",
       [&] {
         w.c->insert({make_doc("new-1", {}, {{"v", moved(1)}})});
       }},
      {"vector removed", [&] { w.c->upsert({make_doc("doc-42", {}, {})}); }},
      {"vector given back",
       [&] {
         w.c->upsert({make_doc("doc-42", {}, {{"v", moved(42)}})});
       }},
      {"deleted", [&] { w.c->delete_docs(std::vector<std::string>{"doc-43"}); }},
      {"inserted again",
       [&] {
         w.c->insert({make_doc("doc-43", {}, {{"v", moved(43)}})});
       }},
      {"id repeated",
       [&] {
         w.c->insert({make_doc("doc-44", {}, {{"v", moved(44)}})});
       }},
  };
  auto check = [&](const char* after) {
    for (size_t i : {1, 40, 42, 43, 44, 63}) {
      const model::Query q = w.query(w.in.vectors[(i * 7) % N]);
      const auto want = reference::reference_query(*w.c, q, 6, L2);
      const auto got = w.c->diskann_query(*w.index, q, 6, L2, 2 * N);
      ASSERT_EQ(ids_of(got), ids_of(want)) << after << ", query " << i;
      EXPECT_EQ(scores_of(got), scores_of(want)) << after << ", query " << i;
    }
    std::vector<std::vector<std::string>> kept;
    for (size_t i = 0; i < N; i += 3) {
      kept.push_back(ids_of(w.c->diskann_query(*w.index, w.query(w.in.vectors[i]), 3, L2, 4)));
    }
    // A collection moved starts with an empty cache.
    Collection moved_out(std::move(*w.c));
    *w.c = std::move(moved_out);
    for (size_t i = 0; i < N; i += 3) {
      EXPECT_EQ(ids_of(w.c->diskann_query(*w.index, w.query(w.in.vectors[i]), 3, L2, 4)),
                kept[i / 3])
          << after << ", short search " << i;
    }
  };
  check("no write");
  for (const auto& [name, write] : writes) {
    write();
    check(name);
  }
}

// The query's own filter expression and exact-match map apply, as on the
// engine road.
TEST(DiskAnnRoadTest, QueryFiltersApply) {
  World w(L2);
  struct Case {
    const char* name;
    std::optional<std::string> filter_expr;
    std::optional<model::StringMap<JsonValue>> exact;
    std::vector<int64_t> allowed_cats;
  };
  const Case cases[] = {
      {"no filter", std::nullopt, std::nullopt, {0, 1, 2}},
      {"filter expression", "cat = 1", std::nullopt, {1}},
      {"exact-match map", std::nullopt, model::StringMap<JsonValue>{{"cat", JsonValue(2)}}, {2}},
      {"both", "cat != 2", model::StringMap<JsonValue>{{"cat", JsonValue(0)}}, {0}},
      // Exact matches compare numbers of the same kind only.
      {"float against integers",
       std::nullopt,
       model::StringMap<JsonValue>{{"cat", JsonValue(1.0)}},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    model::Query q = w.query(shifted(w.in.vectors[5], 0.2f));
    if (k.filter_expr) q.filter_expr = model::FilterText{*k.filter_expr};
    q.filter = k.exact;
    const auto got = w.diskann(q, 6, L2);
    for (const auto& d : got) {
      const int64_t cat = d.field("cat")->get<int64_t>();
      EXPECT_NE(std::find(k.allowed_cats.begin(), k.allowed_cats.end(), cat), k.allowed_cats.end())
          << d.id;
    }
    EXPECT_EQ(ids_of(got), ids_of(w.exact(q, 6, L2)));
  }
}

// Documents beyond the file that share an id are returned once: the
// best-ranked copy among those that pass the filter (a refused copy does
// not hide an admitted one).
TEST(DiskAnnRoadTest, RepeatedIdsReturnOnce) {
  World w(L2);
  const std::vector<float> at = shifted(w.in.vectors[30], 0.1f);
  w.c->insert({make_doc("dup", {{"cat", JsonValue(0)}}, {{"v", dense(at)}}),
               make_doc("dup", {{"cat", JsonValue(1)}}, {{"v", dense(shifted(at, 0.5f))}})});
  model::Query q = w.query(at);
  auto got = w.diskann(q, 10, L2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, "dup");
  EXPECT_EQ(*got[0].field("cat"), JsonValue(0));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& d) { return d.id == "dup"; }), 1);

  for (int by_map = 0; by_map < 2; ++by_map) {
    model::Query filtered = q;
    if (by_map) {
      filtered.filter = model::StringMap<JsonValue>{{"cat", JsonValue(1)}};
    } else {
      filtered.filter_expr = model::FilterText{"cat = 1"};
    }
    got = w.diskann(filtered, 10, L2);
    ASSERT_FALSE(got.empty()) << by_map;
    EXPECT_EQ(got[0].id, "dup") << by_map;
    EXPECT_EQ(*got[0].field("cat"), JsonValue(1)) << by_map;
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& d) { return d.id == "dup"; }), 1)
        << by_map;
  }
}

// Filtered queries at every selectivity, as an exact-match map (through
// inverted indexes) and as the same condition in text: the road returns
// topk admitted documents (the collection holds more), and its recall
// against the exact answer is not below its own without the filter at the
// same list size.
TEST(DiskAnnRoadTest, FilteredQueriesAnswerWhatTheFilterAdmits) {
  constexpr size_t DOCS = 1500;
  constexpr uint64_t TOPK = 10;
  World w(L2, DOCS);
  // "s{k}" is "y" on one document in `one_in[k]`, drawn apart from the
  // clusters; "s3" on four in five. Fields only: the vectors stay the file's.
  const int one_in[] = {100, 20, 3};
  std::mt19937 rng(4);
  std::vector<model::Doc> patches;
  for (size_t i = 0; i < DOCS; ++i) {
    model::Doc patch = make_doc(w.in.ids[i]);
    for (int k = 0; k < 3; ++k) {
      patch.fields["s" + std::to_string(k)] = rng() % one_in[k] ? "n" : "y";
    }
    patch.fields["s3"] = rng() % 5 ? "y" : "n";
    patches.push_back(std::move(patch));
  }
  w.c->update(std::move(patches));
  for (int k = 0; k < 4; ++k) w.c->build_inverted_index("s" + std::to_string(k), false);
  for (uint64_t list : {10, 40}) {
    double unfiltered = 0;
    for (int k = -1; k < 4; ++k) {
      for (int as_text = 0; as_text < (k < 0 ? 1 : 2); ++as_text) {
        const std::string field = "s" + std::to_string(k);
        double found = 0;
        for (size_t i = 0; i < 40; ++i) {
          model::Query q = w.query(shifted(w.in.vectors[i * 37 % DOCS], 0.4f));
          if (k >= 0 && as_text) q.filter_expr = model::FilterText{field + " = 'y'"};
          if (k >= 0 && !as_text) q.filter = model::StringMap<JsonValue>{{field, JsonValue("y")}};
          const auto got = w.c->diskann_query(*w.index, q, TOPK, L2, list);
          const auto exact = w.exact(q, TOPK, L2);
          ASSERT_EQ(exact.size(), TOPK);
          ASSERT_EQ(got.size(), TOPK) << "list " << list << " " << field << " " << as_text;
          for (const auto& d : got) {
            if (k >= 0) {
              ASSERT_EQ(*d.field(field), JsonValue("y"));
            }
            found += std::count_if(exact.begin(), exact.end(),
                                   [&](const model::Doc& e) { return e.id == d.id; });
          }
        }
        if (k < 0) {
          unfiltered = found;
        } else {
          EXPECT_GE(found, unfiltered)
              << "list " << list << ", " << field << (as_text ? " as text" : " as a map");
        }
      }
    }
  }
}

TEST(DiskAnnRoadTest, CountsAndLimits) {
  World w(L2);
  const model::Query q = w.query(w.in.vectors[3]);
  // topk 0: the search still runs and is counted.
  EXPECT_TRUE(w.diskann(q, 0, L2).empty());
  EXPECT_EQ(w.diskann_queries(), 1u);
  // The largest topk returns every document, best first.
  const auto all = w.diskann(q, std::numeric_limits<uint64_t>::max(), L2);
  EXPECT_EQ(all.size(), N);
  EXPECT_EQ(all[0].id, "doc-3");
  EXPECT_EQ(w.diskann_queries(), 2u);
  EXPECT_EQ(diskann_candidate_count(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(diskann_candidate_count(2), 18u);
  EXPECT_EQ(diskann_candidate_count(10), 40u);
  // A query without a dense vector is not the road's.
  model::Query by_id;
  by_id.field_name = "v";
  by_id.id = "doc-1";
  EXPECT_TRUE(w.diskann(by_id, 5, L2).empty());
  EXPECT_EQ(w.diskann_queries(), 2u);
}

// NaN scores rank below every number and never make the road fail.
TEST(DiskAnnRoadTest, NanScoresRankLast) {
  World w(L2);
  std::vector<float> bad(DIM, 1.0f);
  bad[0] = std::nanf("");
  w.c->insert({make_doc("nan", {}, {{"v", dense(bad)}})});
  const model::Query q = w.query(w.in.vectors[8]);
  const auto got = w.diskann(q, N + 1, L2);
  ASSERT_EQ(got.size(), N + 1);
  EXPECT_EQ(got.back().id, "nan");
  EXPECT_TRUE(std::isnan(*got.back().score));

  std::vector<float> nan_query = w.in.vectors[8];
  nan_query[2] = std::nanf("");
  EXPECT_EQ(w.diskann(w.query(nan_query), 4, L2).size(), 4u);
}

}  // namespace
}  // namespace tarn_core::engine::query
