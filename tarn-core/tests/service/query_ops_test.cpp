/*
 * Tests of the service query operations: reading a column's metric from its index parameters,
 * choosing a DiskANN search and its list size, keeping index file paths inside the collection,
 * caching opened DiskANN indexes, and building and running single, fused, per-query and grouped
 * queries. Most tests build a World, which is one in-memory collection of N documents plus a
 * DiskANN file for column "v", and call the *_locked functions on its Collection directly. Each
 * case table runs in a loop, with SCOPED_TRACE or a streamed name identifying the failing row.
 */
#include "service/query_ops.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "engine/diskann/diskann_fixture.h"
#include "engine/diskann/reader.h"
#include "engine/index_settings.h"
#include "engine/query/scores.h"
#include "testing/doc_fixture.h"
#include "testing/mem_fs.h"

namespace tarn_core::service {
namespace {

using engine::Collection;
using engine::persistence::MemFs;
using engine::testing::ids_of;
using engine::testing::make_doc;
using engine::testing::vector_column;
using model::JsonValue;

// Twenty documents, so the fused test can ask for topk N and check the score of every document in
// the collection.
constexpr size_t N = 20;
constexpr uint32_t DIM = 8;
// Collection directory for the World's files: the DiskANN file is written at DIR +
// "/index/v.diskann", and each "file" value is joined onto it.
const std::string DIR = "/c";

model::Dense dense(const std::vector<float>& v) {
  return model::Dense(v.begin(), v.end());
}

// The text of a query's filter expression.
std::optional<std::string> text_of(const std::optional<model::FilterText>& filter) {
  // std::nullopt when there is no filter, so tests can compare the result with a plain string
  // through optional's operator==.
  return filter ? std::optional(filter->text) : std::nullopt;
}

// A collection whose vector columns cover the cases of the query roads:
//   v        DiskANN file "index/v.diskann", L2
//   l2       metric 1, no index to search
//   plain    no index parameters (inner product by default)
//   bad      metric 9
//   hostile  DiskANN type with a "file" leaving the directory
//   missing  DiskANN type whose file does not exist
//   no_file  DiskANN type without "file"
// Every document "d<i>" holds the same vector under each column, and the
// fields "cat" (i mod 2) and "grp" ("g" + i mod 3).
struct World {
  MemFs fs;
  // query(column, i) reuses vectors[i], so a query built from document i's own vector should rank
  // "d<i>" first.
  std::vector<std::vector<float>> vectors = engine::diskann::testing::clustered(N, DIM, 2, 11);
  std::unique_ptr<Collection> c;
  // Holds indexes opened by load_diskann_index, keyed by column name, as
  // OpenedFilesAreCachedByColumn shows.
  DiskAnnCache cache;

  World() {
    model::CollectionSchema schema;
    schema.name = "s";
    schema.fields.push_back(engine::testing::field_column("cat", DataType::Int64));
    schema.fields.push_back(engine::testing::field_column("grp", DataType::String));
    auto column = [&](const char* name, std::optional<JsonValue> param) {
      schema.vectors.push_back(vector_column(name, DataType::VectorFp32, DIM, std::move(param)));
    };
    // Type 5 is one of the values is_diskann_search accepts (see DiskAnnTypeAndListSize), and the
    // file exists, so only this column can take the DiskANN road.
    column("v", JsonValue{{"type", 5}, {"metric_type", 1}, {"file", "index/v.diskann"}});
    column("l2", JsonValue{{"metric_type", 1}});
    column("plain", std::nullopt);
    column("bad", JsonValue{{"metric_type", 9}});
    // The string type "diskann" also counts as DiskANN; the ".." in the path makes
    // diskann_file_path refuse it before any open.
    column("hostile", JsonValue{{"type", "diskann"}, {"file", "../outside.diskann"}});
    column("missing", JsonValue{{"type", 5}, {"file", "index/missing.diskann"}});
    column("no_file", JsonValue{{"type", 5}, {"metric_type", 1}});
    // The collection reads and writes through the MemFs, so no test here touches the real disk.
    c = std::make_unique<Collection>(std::move(schema), fs);
    std::vector<model::Doc> docs;
    for (size_t i = 0; i < N; ++i) {
      model::Doc d =
          make_doc("d" + std::to_string(i), {{"cat", JsonValue(static_cast<int64_t>(i % 2))},
                                             {"grp", JsonValue("g" + std::to_string(i % 3))}});
      // The same vector goes under every column, so any column's query ranks the documents alike,
      // and the fused test can decode "l2" for both sub-queries.
      for (const char* name : {"v", "l2", "plain", "bad", "hostile", "missing", "no_file"}) {
        d.vectors[name] = dense(vectors[i]);
      }
      docs.push_back(std::move(d));
    }
    c->insert(std::move(docs));

    auto graph = engine::diskann::testing::knn_graph(vectors, 4);
    // Adds an edge from each node to the next one, e.g. 19 to 0. These edges form one ring, so
    // every node can be reached from any start.
    for (size_t i = 0; i < N; ++i) graph[i].push_back(static_cast<uint32_t>((i + 1) % N));
    auto in = engine::diskann::testing::make_input(vectors, std::move(graph), 6, 1, 4);
    // Uses the collection's own document ids as the index ids, so DiskANN hits resolve to stored
    // documents.
    in.ids = ids_of(c->docs());
    // EXPECT rather than ASSERT, so a failure is reported and the World is still built; the
    // DiskANN cases then fail on the missing file.
    EXPECT_TRUE(fs.create_dirs("/c/index"));
    EXPECT_TRUE(engine::diskann::testing::write_input(fs, "/c/index/v.diskann", in));
  }

  model::Query query(const char* column, size_t near) const {
    model::Query q;
    q.field_name = column;
    q.vector = model::Dense(vectors[near].begin(), vectors[near].end());
    return q;
  }
  // Runs the single-query road with DIR and the World's cache, the same arguments a handle passes.
  Result<std::vector<model::Doc>> one(const model::Query& q, uint64_t topk) {
    return query_one_locked(*c, DIR, cache, q, topk);
  }
  // Tests read this counter before and after a call; the difference shows whether the DiskANN road
  // was taken.
  uint64_t diskann_queries() const { return c->telemetry()->ann_diskann_query_count.load(); }
};

// Metric rule as the cases show it: integer values 1, 3 and 4 are kept. A missing key, a negative,
// float or text value, an unknown column and a scalar-only name all give 2. Values 5 and the
// largest uint64 are refused, with the value printed in full.
TEST(QueryOpsTest, ColumnMetricRule) {
  model::CollectionSchema schema;
  auto column = [&](const char* name, std::optional<JsonValue> param) {
    schema.vectors.push_back(vector_column(name, DataType::VectorFp32, 2, std::move(param)));
  };
  column("l2", JsonValue{{"metric_type", 1}});
  column("cos", JsonValue{{"metric_type", 3}});
  column("mips", JsonValue{{"metric_type", 4}});
  column("none", std::nullopt);
  column("no_key", JsonValue{{"type", 1}});
  column("negative", JsonValue{{"metric_type", -1}});
  column("float", JsonValue{{"metric_type", 1.0}});
  column("text", JsonValue{{"metric_type", "l2"}});
  column("five", JsonValue{{"metric_type", 5}});
  column("huge", JsonValue{{"metric_type", std::numeric_limits<uint64_t>::max()}});
  column("twice", JsonValue{{"metric_type", 1}});
  // A second vector column of the same name is ignored: "twice" resolves to the first column's 1.
  column("twice", JsonValue{{"metric_type", 3}});
  // A scalar column of a vector column's name is not looked at.
  schema.fields.push_back(
      engine::testing::field_column("only_scalar", DataType::Int64, JsonValue{{"metric_type", 1}}));

  struct Case {
    const char* field;
    std::optional<uint32_t> metric;
    const char* error;
  };
  const Case cases[] = {
      {"l2", 1, nullptr},
      {"cos", 3, nullptr},
      {"mips", 4, nullptr},
      {"none", 2, nullptr},
      {"no_key", 2, nullptr},
      {"negative", 2, nullptr},
      {"float", 2, nullptr},
      {"text", 2, nullptr},
      {"unknown", 2, nullptr},
      {"only_scalar", 2, nullptr},
      {"twice", 1, nullptr},
      {"five", std::nullopt, "unsupported MetricType value: 5"},
      {"huge", std::nullopt, "unsupported MetricType value: 18446744073709551615"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field);
    // A fresh IndexSettingsCache for each case, so no settings carry over between cases.
    const auto got = column_metric(schema, *engine::IndexSettingsCache().get(schema, 0), k.field);
    if (k.metric) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *k.metric);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), TarnError::invalid_argument(k.error));
    }
  }
}

TEST(QueryOpsTest, DiskAnnTypeAndListSize) {
  struct TypeCase {
    JsonValue param;
    bool diskann;
  };
  // Only "diskann" in exactly that case, or the integers 5 and 12, mark a DiskANN type. 5.0, 13, a
  // missing key and a parameter that is not an object do not.
  const TypeCase types[] = {
      {{{"type", "diskann"}}, true}, {{{"type", 5}}, true},          {{{"type", 12}}, true},
      {{{"type", 13}}, false},       {{{"type", "DiskANN"}}, false}, {{{"type", 5.0}}, false},
      {{{"type", 1}}, false},        {JsonValue::object(), false},   {JsonValue(5), false},
  };
  for (const TypeCase& k : types) {
    EXPECT_EQ(engine::read_index_settings(k.param).is_diskann_search(), k.diskann)
        << k.param.dump();
  }

  struct SizeCase {
    const char* name;
    JsonValue index;
    std::optional<JsonValue> query;
    uint64_t list_size;
  };
  // Priority: the query's "ef", then the query's "list_size", then the column's "list_size", then
  // 300. A column value that is not a count falls back to 300. A bad "ef" stops the search at the
  // column's 40 without reading the query's "list_size".
  const SizeCase sizes[] = {
      {"defaults", JsonValue::object(), std::nullopt, 300},
      {"the column's", {{"list_size", 40}}, std::nullopt, 40},
      {"a column value that is no count", {{"list_size", -4}}, std::nullopt, 300},
      {"ef first", {{"list_size", 40}}, JsonValue{{"ef", 70}, {"list_size", 90}}, 70},
      {"list_size without ef", {{"list_size", 40}}, JsonValue{{"list_size", 90}}, 90},
      {"neither", {{"list_size", 40}}, JsonValue{{"nprobe", 9}}, 40},
      // An "ef" that is no count gives the default; "list_size" is not read.
      {"bad ef", {{"list_size", 40}}, JsonValue{{"ef", "x"}, {"list_size", 90}}, 40},
      {"float ef", JsonValue::object(), JsonValue{{"ef", 10.0}}, 300},
      {"parameters not an object", {{"list_size", 40}}, JsonValue::array(), 40},
  };
  for (const SizeCase& k : sizes) {
    model::Query q;
    // Only the query parameters are set; the rest of the query plays no part in the list size.
    q.param = k.query;
    EXPECT_EQ(resolve_diskann_list_size(engine::read_index_settings(k.index), q), k.list_size)
        << k.name;
  }
}

// A "file" read from schema.json must not lead outside the collection.
TEST(QueryOpsTest, DiskAnnFilePaths) {
  struct Case {
    const char* file;
    const char* path;   // when accepted
    const char* shown;  // the path the refusal names
  };
  // ".." is refused only as a whole path component, so "..v.diskann" and "a..b" pass. An absolute
  // file is named as given; any other refused file is named joined to DIR.
  const Case cases[] = {
      {"index/v.diskann", "/c/index/v.diskann", nullptr},
      {"index/..v.diskann", "/c/index/..v.diskann", nullptr},
      {"a..b/v.diskann", "/c/a..b/v.diskann", nullptr},
      {"/etc/passwd", nullptr, "/etc/passwd"},
      {"../other/index/v.diskann", nullptr, "/c/../other/index/v.diskann"},
      {"index/../../x", nullptr, "/c/index/../../x"},
      {"index/..", nullptr, "/c/index/.."},
      {"..", nullptr, "/c/.."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const auto got = diskann_file_path(DIR, k.file);
    if (k.path) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                TarnError::internal(std::string("diskann open \"") + k.shown +
                                    "\": index file must be a relative path inside the collection "
                                    "directory, without \"..\""));
    }
  }
}

TEST(QueryOpsTest, OpenedFilesAreCachedByColumn) {
  World w;
  auto first = load_diskann_index(w.fs, DIR, w.cache, "v", "index/v.diskann");
  ASSERT_TRUE(first) << first.error().message();
  // Later loads of the column serve the index opened first, whatever the
  // file on disk has become.
  ASSERT_TRUE(w.fs.remove("/c/index/v.diskann"));
  auto again = load_diskann_index(w.fs, DIR, w.cache, "v", "index/v.diskann");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  // The key is the column, not the file.
  auto other = load_diskann_index(w.fs, DIR, w.cache, "v2", "index/v.diskann");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            TarnError::internal("diskann open \"/c/index/v.diskann\": diskann open "
                                "\"/c/index/v.diskann\": No such file or directory"));
  EXPECT_EQ(w.cache.find("v2"), nullptr);
  // Dropping the entry makes the next load open the file again.
  w.cache.drop("v");
  // After drop the file is opened again; it is gone, so the load fails.
  EXPECT_FALSE(load_diskann_index(w.fs, DIR, w.cache, "v", "index/v.diskann"));
  // A directory is not an index file.
  auto dir = load_diskann_index(w.fs, DIR, w.cache, "d", "index");
  ASSERT_FALSE(dir);
  // Only the prefix is checked; the rest is the file system's error for opening a directory.
  EXPECT_EQ(
      dir.error().message().rfind("diskann open \"/c/index\": diskann open \"/c/index\": ", 0), 0u)
      << dir.error().message();
}

TEST(QueryOpsTest, OneQueryChoosesItsRoad) {
  struct Case {
    const char* name;
    model::Query query;
    bool diskann;
    const char* error;
  };
  World w;
  model::Query by_id;
  by_id.field_name = "v";
  by_id.id = "d3";
  // The DiskANN road is taken only for a dense vector on a DiskANN column that names a file. A
  // by-id query, a DiskANN type without a file and another index all use the other road, and still
  // rank "d3" first.
  const Case cases[] = {
      {"dense vector on a DiskANN column", w.query("v", 3), true, nullptr},
      {"by id on a DiskANN column", by_id, false, nullptr},
      {"DiskANN type without a file", w.query("no_file", 3), false, nullptr},
      {"another index", w.query("l2", 3), false, nullptr},
      {"unsupported metric", w.query("bad", 3), false, "unsupported MetricType value: 9"},
      {"file outside the collection", w.query("hostile", 3), false,
       "diskann open \"/c/../outside.diskann\": index file must be a relative path inside the "
       "collection directory, without \"..\""},
      {"missing file", w.query("missing", 3), false,
       "diskann open \"/c/index/missing.diskann\": diskann open \"/c/index/missing.diskann\": No "
       "such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Read per case, so each case counts only its own query.
    const uint64_t before = w.diskann_queries();
    const auto got = w.one(k.query, 4);
    if (k.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), k.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(w.diskann_queries() - before, k.diskann ? 1u : 0u);
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].id, "d3");
  }
}

// Each fused sub-query is scored with its own column's metric, the default
// (inner product) included: with weights 1 and no normalisation a fused
// score is the sum of the sub-queries' own scores.
TEST(QueryOpsTest, FusedSubQueriesUseTheirOwnColumnsMetric) {
  World w;
  const model::Query a = w.query("l2", 2), b = w.query("plain", 5);
  // An empty Fusion gives weights of 1 and normalisation "none" (see NativeMultiQueryRecord). topk
  // N returns every document, so each fused score can be checked.
  const auto m = build_native_multi_query({}, {a, b}, N, std::nullopt);
  const auto fused = multi_query_locked(*w.c, m);
  ASSERT_TRUE(fused);
  ASSERT_EQ(fused->size(), N);
  for (const auto& d : *fused) {
    const auto v = w.c->get(d.id)->decode_dense_f32("l2");
    const model::Dense qa(a.vector->begin(), a.vector->end());
    const model::Dense qb(b.vector->begin(), b.vector->end());
    // Metric 1 for "l2" and the default 2 for "plain". The scores are widened to double before
    // adding, matching the exact EXPECT_EQ below.
    const double want = static_cast<double>(engine::scoring::score(qa, *v, 1)) +
                        static_cast<double>(engine::scoring::score(qb, *v, 2));
    EXPECT_EQ(*d.score, want) << d.id;
  }

  // A sub-query on a column of an unsupported metric fails the call, first
  // or not, with the error's text form.
  for (const auto& queries : {std::vector<model::Query>{a, w.query("bad", 1)},
                              std::vector<model::Query>{w.query("bad", 1), a}}) {
    const auto failed = multi_query_locked(*w.c, build_native_multi_query({}, queries, 5, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              TarnError::invalid_argument("invalid argument: unsupported MetricType value: 9"));
  }
}

TEST(QueryOpsTest, NativeMultiQueryRecord) {
  struct Case {
    const char* name;
    Fusion fusion;
    std::vector<double> weights;
    double rank_constant;
    const char* normalization;
    const char* kind;
  };
  // Defaults are weighted, weights 1, rank constant 60 and normalisation "none". RRF keeps its own
  // rank constant. WEIGHTED resets it to 60, uses "minmax", pads short weights with 1.0 and drops
  // extra weights.
  const Case cases[] = {
      {"no reranker", {}, {1.0, 1.0, 1.0}, 60.0, "none", "weighted"},
      {"rrf", {FusionKind::RRF, 10.0, {}}, {1.0, 1.0, 1.0}, 10.0, "none", "rrf"},
      {"weighted, weights shorter than the queries",
       {FusionKind::WEIGHTED, 99.0, {0.5, 2.0}},
       {0.5, 2.0, 1.0},
       60.0,
       "minmax",
       "weighted"},
      {"weighted, weights longer",
       {FusionKind::WEIGHTED, 0, {3, 4, 5, 6}},
       {3, 4, 5},
       60.0,
       "minmax",
       "weighted"},
  };
  model::Query q;
  q.field_name = "v";
  q.filter_expr = model::FilterText{"own"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each sub-query keeps its own filter "own"; the call filter is set only on the record's
    // filter_expr.
    const auto m = build_native_multi_query(k.fusion, {q, q, q}, 7, model::FilterText{"call"});
    ASSERT_EQ(m.sub_queries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m.sub_queries[i].weight, k.weights[i]);
      // Equals per_sub_query_topk(7), which is 20.
      EXPECT_EQ(m.sub_queries[i].topk, 20u);
      EXPECT_EQ(text_of(m.sub_queries[i].query.filter_expr), "own");
    }
    EXPECT_EQ(m.rank_constant, k.rank_constant);
    EXPECT_EQ(m.normalization, k.normalization);
    EXPECT_EQ(m.fusion, k.kind);
    EXPECT_EQ(text_of(m.filter_expr), "call");
    EXPECT_FALSE(m.filter.has_value());
    EXPECT_EQ(m.topk, 7u);
  }
  // Per the cases: at least 20, 2 × topk above that (25 gives 50), and the largest uint64 stays
  // the largest instead of wrapping.
  EXPECT_EQ(per_sub_query_topk(0), 20u);
  EXPECT_EQ(per_sub_query_topk(25), 50u);
  EXPECT_EQ(per_sub_query_topk(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

TEST(QueryOpsTest, EachQueryForCustomRerankers) {
  World w;
  model::Query a = w.query("l2", 4), b = w.query("no_file", 6);
  a.filter_expr = model::FilterText{"cat = 1"};
  // Without a call filter each query keeps its own.
  auto lists = each_query_locked(*w.c, {a, b}, 20, std::nullopt);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  // Query a's own filter "cat = 1" leaves 10 of the 20 documents. b is unfiltered and returns all
  // 20, with "d6" first because it was built from vectors[6].
  EXPECT_EQ((*lists)[0].size(), N / 2);
  EXPECT_EQ((*lists)[1].size(), N);
  EXPECT_EQ((*lists)[1][0].id, "d6");
  // The call filter replaces every query's own.
  lists = each_query_locked(*w.c, {a, b}, 20, model::FilterText{"cat = 0"});
  ASSERT_TRUE(lists);
  for (const auto& list : *lists) {
    // a gets 10 documents here rather than none, so "cat = 0" replaced its own "cat = 1" instead
    // of being combined with it.
    EXPECT_EQ(list.size(), N / 2);
    for (const auto& d : list) EXPECT_EQ(*d.field("cat"), JsonValue(0));
  }
  // A query never takes the DiskANN road here.
  ASSERT_TRUE(each_query_locked(*w.c, {w.query("v", 1), a}, 5, std::nullopt));
  // A query on DiskANN column "v" still leaves the counter at zero on this road.
  EXPECT_EQ(w.diskann_queries(), 0u);

  const auto failed = each_query_locked(*w.c, {a, w.query("bad", 1)}, 5, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid argument: unsupported MetricType value: 9");
}

TEST(QueryOpsTest, GroupedQuery) {
  World w;
  model::Query q = w.query("v", 0);
  q.filter_expr = model::FilterText{"cat = 0"};
  // A group size of 0 becomes 1. With no call filter, the query keeps its own "cat = 0".
  auto g = build_group_by_query(q, "grp", 0, 2, std::nullopt);
  EXPECT_EQ(g.group_topk, 1u);
  EXPECT_EQ(g.max_groups, 2u);
  EXPECT_EQ(text_of(g.query.filter_expr), "cat = 0");
  auto groups = group_by_query_locked(*w.c, g);
  ASSERT_TRUE(groups);
  // Two groups, not three, because max_groups is 2 of the three "grp" values.
  EXPECT_EQ(groups->size(), 2u);
  for (const auto& [key, docs] : *groups) {
    ASSERT_EQ(docs.size(), 1u) << key;
    EXPECT_EQ(*docs[0].field("cat"), JsonValue(0));
  }
  // The grouped query never reads the DiskANN file.
  EXPECT_EQ(w.diskann_queries(), 0u);

  // With max_groups 0, all three "grp" values come back; the call filter "cat = 1" replaces the
  // query's own.
  g = build_group_by_query(q, "grp", 5, 0, model::FilterText{"cat = 1"});
  EXPECT_EQ(g.group_topk, 5u);
  EXPECT_EQ(text_of(g.query.filter_expr), "cat = 1");
  groups = group_by_query_locked(*w.c, g);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 3u);

  const auto failed =
      group_by_query_locked(*w.c, build_group_by_query(w.query("bad", 0), "grp", 1, 0, {}));
  ASSERT_FALSE(failed);
  // Unlike the fused and per-query roads, this error's message has no "invalid argument: " prefix.
  EXPECT_EQ(failed.error(), TarnError::invalid_argument("unsupported MetricType value: 9"));
}

}  // namespace
}  // namespace tarn_core::service
