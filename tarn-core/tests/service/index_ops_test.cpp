// Index and column operations: the expression literal of
// an added column, what create_index builds and stores, the checks of
// alter_column, optimize's rebuild, and on a handle the frame around them:
// refusals that change nothing on disk or in memory, and the synced
// checkpoint that follows every change.

#include "service/index_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "concurrency/cancel.h"
#include "engine/collection.h"
#include "engine/diskann/reader.h"
#include "engine/persistence/load.h"
#include "model/doc_json.h"
#include "model/schema_json.h"
#include "service/ann_metadata.h"
#include "service/config.h"
#include "service/query_ops.h"
#include "service/service_fixture.h"

namespace tarn_core::service {
namespace {

using namespace testing;
using engine::testing::field_column;
using engine::testing::vector_column;
using model::JsonValue;
namespace fs = std::filesystem;

JsonValue obj(const char* text) {
  return JsonValue::parse(text);
}

// Serialises the schema so two schemas, index parameter objects included, compare whole with one
// string equality.
std::string text_of(const model::CollectionSchema& schema) {
  std::string out;
  json::Writer w(out);
  model::write_collection_schema(w, schema);
  return out;
}

// Builds a JSON array in the collection's document order, so a collection a call left untouched
// compares equal to a copy taken before it.
JsonValue text_of(const std::vector<model::Doc>& docs) {
  JsonValue out = JsonValue::array();
  for (const model::Doc& d : docs) out.push_back(model::doc_to_json_value(d));
  return out;
}

// A field "n", a text field "t" and a vector "v" of dimension 4, with `n`
// documents.
engine::Collection small_collection(int n) {
  engine::Collection c(model::CollectionSchema{
      "c",
      {field_column("n", DataType::Int64), field_column("t", DataType::String)},
      {vector_column("v", DataType::VectorFp32, 4)}});
  std::vector<model::Doc> docs;
  for (int i = 0; i < n; ++i) {
    // Document i gets the vector (i, i%5, 1, i%3); d7, for example, gets (7, 2, 1, 1), so the
    // points differ and a build has distinct data.
    docs.push_back(make_doc("d" + std::to_string(i), {{"n", i}, {"t", "word" + std::to_string(i)}},
                            {{"v", model::Dense{float(i), float(i % 5), 1, float(i % 3)}}}));
  }
  c.insert(std::move(docs));
  return c;
}

// Returns the stored index object of the named vector column, or null when the column is absent or
// has none. field_param below does the same over the scalar fields.
const JsonValue* vector_param(const engine::Collection& c, std::string_view name) {
  for (const auto& v : c.schema().vectors) {
    if (v.name == name && v.index_param) return &*v.index_param;
  }
  return nullptr;
}

const JsonValue* field_param(const engine::Collection& c, std::string_view name) {
  for (const auto& f : c.schema().fields) {
    if (f.name == name && f.index_param) return &*f.index_param;
  }
  return nullptr;
}

// The cases show the rule. Blank text, the ideographic space included, gives no value. Text that
// parses whole as JSON gives that value. Anything else, even partial JSON like "[1, 2" or "1 2",
// becomes the trimmed text as a string.
TEST(IndexOpsTest, ExpressionLiteral) {
  const struct {
    const char* text;
    std::optional<JsonValue> value;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"abc", JsonValue("abc")},
      {"  abc def  ", JsonValue("abc def")},
      {"42", JsonValue(42)},
      {" [1, \"x\", 2.5] ", obj(R"([1, "x", 2.5])")},
      {"{\"a\": 1}", obj(R"({"a": 1})")},
      {"\"quoted\"", JsonValue("quoted")},
      {"null", JsonValue(nullptr)},
      {"[1, 2", JsonValue("[1, 2")},
      {"1 2", JsonValue("1 2")},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_expression_literal(k.text), k.value) << k.text;
}

// An array keeps its numbers in order and skips the rest. An object keeps its numeric members as a
// sparse vector. Any other JSON value gives an empty dense vector.
TEST(IndexOpsTest, DefaultVectorOfAJsonValue) {
  EXPECT_EQ(default_vector(obj(R"([1, "x", 2.5, null])")),
            model::StoredVector(model::Dense{1, 2.5}));
  EXPECT_EQ(default_vector(obj(R"({"a": 0.5, "b": "x"})")),
            model::StoredVector(model::Sparse{{"a", 0.5}}));
  for (const char* other : {"null", "true", "3", R"("s")"}) {
    EXPECT_EQ(default_vector(obj(other)), model::StoredVector(model::Dense())) << other;
  }
}

TEST(IndexOpsTest, CreateIndexStoresTheBuiltObject) {
  TempDir dir;
  engine::Collection c = small_collection(20);
  // Type 1 with m 4 and concurrency 7: the stored object gains "built", the passed concurrency and
  // a graph.
  ASSERT_TRUE(create_index_locked(c, dir.path(), "v", obj(R"({"type": 1, "m": 4})"), 7, {}));
  const JsonValue* p = vector_param(c, "v");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["built"], true);
  EXPECT_EQ((*p)["concurrency"], 7);
  // One adjacency list per document, 20 here.
  EXPECT_EQ((*p)["graph"]["adj"].size(), 20u);

  // Full text with an empty tokenizer name builds with that name.
  ASSERT_TRUE(
      create_index_locked(c, dir.path(), "t", obj(R"({"type": 11, "tokenizer_name": ""})"), 0, {}));
  EXPECT_EQ((*field_param(c, "t"))["tokenizer"], "");
  EXPECT_EQ((*field_param(c, "t"))["concurrency"], 0);
  EXPECT_TRUE(c.fts_indexes().contains("t"));
  // Type 10 on the Int64 field builds an in-memory inverted index.
  ASSERT_TRUE(create_index_locked(c, dir.path(), "n", obj(R"({"type": 10})"), 0, {}));
  EXPECT_TRUE(c.inverted_indexes().contains("n"));
  // A later create_index replaces the column's object.
  ASSERT_TRUE(create_index_locked(c, dir.path(), "v", obj(R"({"type": 3})"), 1, {}));
  // The new object is not merged with the old one. The earlier "m" and "graph" are gone, and only
  // the new parameters plus "built" and "concurrency" remain.
  EXPECT_EQ(*vector_param(c, "v"), obj(R"({"type": 3, "built": true, "concurrency": 1})"));
}

// Each failure must leave everything as it was: the schema, the documents, the in-memory indexes,
// the drop callback and the directory. The failures cover an unknown column for three index types,
// an unsupported metric, an n_list of 0, and a vector type on a scalar field.
TEST(IndexOpsTest, FailedCreateIndexChangesNothing) {
  const struct {
    const char* field;
    const char* param;
    const char* message;
  } cases[] = {
      {"missing", R"({"type": 11})", "column not found for build_index: missing"},
      {"missing", R"({"type": 10})", "column not found for build_index: missing"},
      {"missing", R"({"type": 5})", "column not found for build_index: missing"},
      {"v", R"({"type": 1, "metric_type": 9, "quantize_type": 2})",
       "invalid argument: unsupported MetricType value: 9"},
      {"v", R"({"type": 2, "n_list": 0, "quantize_type": 1})", "ivf n_list must be > 0"},
      {"n", R"({"type": 2})", "no dense vectors found for field: n"},
  };
  // A fresh directory and collection per case, so leftovers of one case cannot hide those of
  // another.
  for (const auto& k : cases) {
    TempDir dir;
    engine::Collection c = small_collection(10);
    const model::CollectionSchema schema = c.schema();
    const std::vector<model::Doc> docs = c.docs();
    bool dropped = false;
    auto r = create_index_locked(c, dir.path(), k.field, obj(k.param), 0,
                                 [&](const std::string&) { dropped = true; });
    ASSERT_FALSE(r) << k.param;
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(text_of(c.schema()), text_of(schema)) << k.param;
    EXPECT_EQ(text_of(c.docs()), text_of(docs)) << k.param;
    EXPECT_TRUE(c.fts_indexes().empty());
    EXPECT_TRUE(c.inverted_indexes().empty());
    EXPECT_FALSE(dropped);
    // Nothing on disk either, including for type 5, which writes a file when it succeeds.
    EXPECT_TRUE(fs::is_empty(dir.path())) << k.param;
  }
}

// Type 5 writes index/v.diskann from the 30 f32 vectors and calls the drop callback once for v.
// quantize_type 2 then re-stores the column's vectors as int8.
TEST(IndexOpsTest, DiskAnnThenQuantisation) {
  TempDir dir;
  engine::Collection c = small_collection(30);
  std::vector<std::string> dropped;
  const auto drop = [&](const std::string& column) { dropped.push_back(column); };
  ASSERT_TRUE(
      create_index_locked(c, dir.path(), "v", obj(R"({"type": 5, "quantize_type": 2})"), 0, drop));
  EXPECT_EQ(dropped, std::vector<std::string>{"v"});
  const JsonValue first = *vector_param(c, "v");
  EXPECT_EQ(first["file"], "index/v.diskann");
  EXPECT_EQ(first["doc_count"], 30);
  EXPECT_TRUE(fs::exists(dir.file("index/v.diskann")));
  // Built from the f32 vectors, then re-stored as int8.
  EXPECT_EQ(c.docs()[0].dense_vec("v"), nullptr);
  EXPECT_TRUE(std::holds_alternative<model::DenseInt8>(*c.docs()[0].vector("v")));

  // Again on the quantised column: no plain vectors, so no file key.
  ASSERT_TRUE(create_index_locked(c, dir.path(), "v", obj(R"({"type": 5})"), 0, drop));
  EXPECT_FALSE(vector_param(c, "v")->contains("file"));
  EXPECT_EQ((*vector_param(c, "v"))["built"], true);
}

TEST(IndexOpsTest, DiskAnnOnAColumnWithoutDenseVectorsStoresNoFile) {
  TempDir dir;
  engine::Collection c = small_collection(5);
  // Field n holds no dense vectors, so nothing is written. Only the parameters with "built" and
  // the concurrency 2 are recorded.
  ASSERT_TRUE(create_index_locked(c, dir.path(), "n", obj(R"({"type": 5})"), 2, {}));
  EXPECT_EQ(*field_param(c, "n"), obj(R"({"type": 5, "built": true, "concurrency": 2})"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Renaming to the same name or to an empty name succeeds and changes nothing. A target already
// taken is refused, whether by a field (t) or by a vector column (v). A dimension in the changes
// of a scalar column is refused as well. Every refusal is InvalidArgument and leaves the documents
// and field names unchanged.
TEST(IndexOpsTest, AlterColumnChecksBeforeItChanges) {
  const struct {
    const char* old_name;
    std::optional<std::string> new_name;
    SchemaChanges changes;
    const char* message;  // nullptr: succeeds
    std::vector<std::string> fields_after;
  } cases[] = {
      {"n", "m", {}, nullptr, {"m", "t"}},
      {"n", "n", {}, nullptr, {"n", "t"}},
      {"n", "", {}, nullptr, {"n", "t"}},
      {"n", "t", {DataType::String, false, {}}, "rename target already exists: t", {"n", "t"}},
      {"n", "v", {}, "rename target already exists: v", {"n", "t"}},
      {"n",
       "m",
       {DataType::Int64, true, 8},
       "scalar alter_column does not support dimension update",
       {"n", "t"}},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh three-document collection, so a successful rename cannot
    // affect the next case.
    engine::Collection c = small_collection(3);
    const std::vector<model::Doc> docs = c.docs();
    auto r = alter_column_locked(c, k.old_name, k.new_name, k.changes);
    if (k.message == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.message);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(text_of(c.docs()), text_of(docs));
    }
    std::vector<std::string> names;
    for (const auto& f : c.schema().fields) names.push_back(f.name);
    // Field order is kept: renaming n gives m, t and not t, m.
    EXPECT_EQ(names, k.fields_after) << k.old_name << " -> " << k.new_name.value_or("none");
  }
}

TEST(IndexOpsTest, SchemaChangesOfASchemaObject) {
  // No schema gives no changes at all.
  EXPECT_FALSE(extract_schema_changes(std::nullopt).data_type);
  const SchemaChanges vector = extract_schema_changes(
      ColumnSchema(vector_column("x", DataType::VectorFp16, 0, obj(R"({"type": 1})"))));
  EXPECT_EQ(vector.data_type, DataType::VectorFp16);
  EXPECT_FALSE(vector.dimension);  // 0 keeps the dimension
  // A vector schema carries no nullable change, unlike a field schema below, which gives its type
  // and its nullable.
  EXPECT_FALSE(vector.nullable);
  const SchemaChanges field =
      extract_schema_changes(ColumnSchema(model::FieldSchema{"x", DataType::Int32, false, {}}));
  EXPECT_EQ(field.data_type, DataType::Int32);
  EXPECT_EQ(field.nullable, false);
}

TEST(IndexOpsTest, AddColumnBackfillsTheDefault) {
  engine::Collection c = small_collection(3);
  ASSERT_TRUE(
      add_column_locked(c, field_column("w", DataType::String), parse_expression_literal("abc")));
  // The default is written into every existing document, here the last of three.
  EXPECT_EQ(*c.docs()[2].field("w"), "abc");
  ASSERT_TRUE(add_column_locked(c, vector_column("u", DataType::VectorFp32, 2),
                                parse_expression_literal(R"([1, "x", 2])")));
  // The string element is skipped, so [1, "x", 2] gives (1, 2).
  EXPECT_EQ(*c.docs()[1].dense_vec("u"), (model::Dense{1, 2}));
  ASSERT_TRUE(
      add_column_locked(c, field_column("e", DataType::String), parse_expression_literal("  ")));
  // Blank text parses to no value, so the documents get no "e" entry at all.
  EXPECT_EQ(c.docs()[0].field("e"), nullptr);

  // A taken name and a default beyond float range change nothing.
  const model::CollectionSchema schema = c.schema();
  const std::vector<model::Doc> docs = c.docs();
  // "v" is taken by a vector column, so a field of that name is refused too.
  EXPECT_FALSE(add_column_locked(c, field_column("v", DataType::String), JsonValue(1)));
  auto r = add_column_locked(c, vector_column("big", DataType::VectorFp32, 1),
                             parse_expression_literal("[1e300]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "non-finite vector value in the default of column 'big'");
  EXPECT_EQ(text_of(c.schema()), text_of(schema));
  EXPECT_EQ(text_of(c.docs()), text_of(docs));
}

// Each vector column is built from its declared object. Type 1 gains a graph but no "built" key.
// Type 2 with n_list 2 gains two postings lists. Type 3's object stays exactly as declared,
// although no document has a vector in column c.
TEST(IndexOpsTest, RebuildBuildsDeclaredParametersAndReplacesAllOrNone) {
  TempDir dir;
  engine::Collection c(model::CollectionSchema{
      "c",
      {},
      {vector_column("a", DataType::VectorFp32, 2, obj(R"({"type": 1, "m": 4})")),
       vector_column("b", DataType::VectorFp32, 2, obj(R"({"type": 2, "n_list": 2})")),
       vector_column("c", DataType::VectorFp32, 2, obj(R"({"type": 3})"))}});
  std::vector<model::Doc> docs;
  for (int i = 0; i < 8; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {},
                            {{"a", model::Dense{float(i), 1}}, {"b", model::Dense{1, float(i)}}}));
  }
  c.insert(std::move(docs));
  ASSERT_TRUE(rebuild_all_ann_metadata_locked(c, dir.path(), {}));
  EXPECT_TRUE(vector_param(c, "a")->contains("graph"));
  EXPECT_FALSE(vector_param(c, "a")->contains("built"));
  EXPECT_EQ((*vector_param(c, "b"))["postings"].size(), 2u);
  EXPECT_EQ(*vector_param(c, "c"), obj(R"({"type": 3})"));

  // The last column fails: the earlier ones keep their objects.
  engine::Collection bad(model::CollectionSchema{
      "c",
      {},
      {vector_column("a", DataType::VectorFp32, 2, obj(R"({"type": 1})")),
       vector_column("b", DataType::VectorFp32, 2, obj(R"({"type": 2})"))}});
  // Only "a" has a vector, so "b" fails the dense-vector check after "a" was built.
  bad.insert({make_doc("x", {}, {{"a", model::Dense{1, 2}}})});
  auto r = rebuild_all_ann_metadata_locked(bad, dir.path(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no dense vectors found for field: b");
  // "a" keeps its declared object: nothing is replaced unless every column succeeds.
  EXPECT_EQ(*vector_param(bad, "a"), obj(R"({"type": 1})"));
}

// A build whose work is cancelled stores nothing: not the index, not a
// DiskANN file, not the rebuilt parameters, and the handle's opened file of
// the column stays.
TEST(IndexOpsTest, CancelledBuildsStoreNothing) {
  // Four index types, each taking its own build path. Each is stored as the declared parameter
  // first, so the rebuild step has an object to rebuild from.
  for (const char* text :
       {R"({"type": 1})", R"({"type": 6})", R"({"type": 2})", R"({"type": 5})"}) {
    TempDir dir;
    engine::Collection c = small_collection(40);
    ASSERT_TRUE(c.store_index_param("v", obj(text)));
    const std::string before = text_of(c.schema());
    bool dropped = false;
    const DropCachedIndex drop = [&](const std::string&) { dropped = true; };
    concurrency::CancelFlag flag;
    flag.cancel();
    // The flag is cancelled before the scope starts, so the builds see a stop request from their
    // first check.
    concurrency::CancelScope scope(&flag);
    // Step 0 runs create_index and step 1 the full rebuild, both on the same still-untouched
    // collection.
    for (int step = 0; step < 2; ++step) {
      auto r = step == 0 ? create_index_locked(c, dir.path(), "v", obj(text), 0, drop)
                         : rebuild_all_ann_metadata_locked(c, dir.path(), drop);
      ASSERT_FALSE(r) << text << " " << step;
      EXPECT_EQ(r.error(), error::cancelled_error()) << text << " " << step;
      EXPECT_EQ(text_of(c.schema()), before) << text << " " << step;
      // Not even the index directory may be created.
      EXPECT_FALSE(fs::exists(dir.file("index"))) << text << " " << step;
      EXPECT_FALSE(dropped) << text << " " << step;
    }
  }
}

// A vector moved after its column's index was built, saved by a checkpoint
// that prunes the log, is found at its new place by a fresh load of the
// directory: a narrow search there walks or probes other documents only,
// so the load must know the document moved, and score it exactly.
TEST(IndexOpsTest, AVectorMovedAfterTheBuildIsFoundAfterAReload) {
  struct Road {
    const char* name;
    const char* index;
    const char* query;
  };
  // Each road pairs an index type with the narrowest query setting it takes: ef 1, nprobe 1 or
  // list_size 1.
  const Road ROADS[] = {
      {"hnsw", R"({"type": 1, "metric_type": 1, "m": 4, "ef_construction": 20})", R"({"ef": 1})"},
      {"vamana", R"({"type": 6, "metric_type": 1, "max_degree": 4, "search_list_size": 10})",
       R"({"ef": 1})"},
      {"ivf", R"({"type": 2, "metric_type": 1, "n_list": 4})", R"({"nprobe": 1})"},
      {"diskann", R"({"type": 5, "metric_type": 1, "max_degree": 4, "list_size": 10})",
       R"({"list_size": 1})"},
  };
  for (const Road& road : ROADS) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    const std::string path = dir.file("c");
    // Manual mode ignores the interval, so the explicit flush below is what writes the checkpoint.
    auto h = create(path, settings("manual"));
    ASSERT_NE(h, nullptr);
    // Four tight clusters along the first axis, at 0, 100, 200 and 300;
    // c8 sits in the first.
    std::vector<model::Doc> docs;
    for (int i = 0; i < 200; ++i) {
      docs.push_back(
          make_doc("c" + std::to_string(i), {{"n", i}},
                   {{"v", model::Dense{100.0f * (i % 4) + 0.01f * i, 0.01f * (i % 7), 0, 0}}}));
    }
    ASSERT_TRUE(upsert(*h, std::move(docs)));
    ASSERT_TRUE(create_index(*h, "v", obj(road.index), {}));
    // Beyond the last cluster.
    ASSERT_TRUE(upsert(*h, {make_doc("c8", {{"n", 8}}, {{"v", model::Dense{1000, 0, 0, 0}}})}));
    ASSERT_TRUE(flush(*h));
    // Loaded from the directory alone, without the handle or its caches.
    auto loaded = engine::Collection::load_from_path(path, engine::persistence::posix_fs());
    ASSERT_TRUE(loaded) << loaded.error().message();
    model::Query q;
    q.field_name = "v";
    q.vector = model::Dense{1000, 0, 0, 0};
    q.param = obj(road.query);
    DiskAnnCache cache;
    // With k 1 and the query exactly at c8's new place, the only right answer is c8, with score 0.
    auto got = query_one_locked(*loaded, path, cache, q, 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(engine::testing::ids_of(*got), std::vector<std::string>{"c8"});
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().score, 0.0);
  }
}

// ---- On a handle.

class IndexOpsHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory budget is process-wide and outlives a test, so it is reset to 0 before building.
    // The memory budget case below restores 0 in the same way.
    ASSERT_TRUE(replace_config({{"memory_limit_mb", 0}}));
    path_ = dir_.file("c");
    h_ = create(path_, settings("manual"));
    ASSERT_NE(h_, nullptr);
    std::vector<model::Doc> docs;
    // Twelve documents d0 to d11, written with a single upsert.
    for (int i = 0; i < 12; ++i) docs.push_back(doc_n("d" + std::to_string(i), i));
    ASSERT_TRUE(upsert(*h_, std::move(docs)));
  }
  // Reset again in case a test failed between setting a limit and restoring it.
  void TearDown() override { ASSERT_TRUE(replace_config({{"memory_limit_mb", 0}})); }

  // Read through the handle, so it shows in-memory changes without any reload.
  model::CollectionSchema schema() const { return *collection_schema(*h_); }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Handle> h_;
};

// The cases share one handle and run in order, each relying on the ones before. Index v is created
// and then dropped. Column w is added, renamed to w2 and then dropped. optimize runs with every
// step enabled and the checkpoint flag set.
TEST_F(IndexOpsHandleTest, EveryChangeEndsWithASavedCheckpoint) {
  const struct {
    const char* name;
    std::function<Result<void>(Handle&)> op;
  } cases[] = {
      {"create_index", [](Handle& h) { return create_index(h, "v", obj(R"({"type": 1})"), 3); }},
      {"drop_index", [](Handle& h) { return drop_index(h, "v"); }},
      {"add_column",
       [](Handle& h) { return add_column(h, field_column("w", DataType::String), "x"); }},
      {"alter_column", [](Handle& h) { return alter_column(h, "w", "w2", std::nullopt); }},
      {"drop_column", [](Handle& h) { return drop_column(h, "w2"); }},
      {"optimize",
       [](Handle& h) {
         return optimize(h, OptimizeSteps{true, true, true, true}, true);
       }},
  };
  for (const auto& k : cases) {
    // The upsert leaves pending operations, so a zero counter afterwards shows that the operation
    // itself checkpointed.
    ASSERT_TRUE(upsert(*h_, {doc_n("extra", 1)}));
    EXPECT_GT(h_->ops_counter.load(), 0u);
    auto r = k.op(*h_);
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(h_->ops_counter.load(), 0u) << k.name;
    // The byte counter must be cleared too, not only the operation count.
    EXPECT_EQ(h_->wal_bytes_counter.load(), 0u) << k.name;
    // A fresh load of the directory sees the change.
    auto loaded = engine::Collection::load_from_path(path_);
    ASSERT_TRUE(loaded) << k.name;
    EXPECT_EQ(text_of(loaded->schema()), text_of(schema())) << k.name;
  }
  auto loaded = engine::Collection::load_from_path(path_);
  ASSERT_TRUE(loaded);
  // 12 from SetUp plus "extra". Each of the six rounds upserts the same id, which replaces the
  // document rather than adding one, giving 13.
  EXPECT_EQ(loaded->docs().size(), 13u);
}

TEST_F(IndexOpsHandleTest, OptimizeWithoutCheckpointKeepsTheCounters) {
  // No steps and the checkpoint flag false: the single upsert in SetUp, 12 documents in one call,
  // still counts as the one pending operation.
  ASSERT_TRUE(optimize(*h_, OptimizeSteps{}, false));
  EXPECT_EQ(h_->ops_counter.load(), 1u);
}

TEST_F(IndexOpsHandleTest, CreateIndexTakesTheHandleDefaultConcurrency) {
  h_->default_index_concurrency.store(4);
  // Without a concurrency argument the handle's default of 4 is stored.
  ASSERT_TRUE(create_index(*h_, "v", obj(R"({"type": 3})"), std::nullopt));
  EXPECT_EQ((*schema().vectors[0].index_param)["concurrency"], 4);
  ASSERT_TRUE(create_index(*h_, "v", obj(R"({"type": 3})"), 0u));
  // An explicit 0 is kept as 0 and not replaced by the default.
  EXPECT_EQ((*schema().vectors[0].index_param)["concurrency"], 0);
}

TEST_F(IndexOpsHandleTest, DiskAnnBuildDropsOnlyThisHandlesOpenedFile) {
  ASSERT_TRUE(create_index(*h_, "v", obj(R"({"type": 5})"), {}));
  EXPECT_TRUE(diskann_loaded());
  // A second handle on the same path, which will hold its own opened copy of the file.
  auto other = open_with(path_);
  ASSERT_TRUE(other);
  for (Handle* h : {h_.get(), other->get()}) {
    auto index = engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                     dir_.file("c/index/v.diskann"));
    ASSERT_TRUE(index);
    // Each handle opens and caches its own copy of v's file.
    h->cache_diskann("v", std::move(*index));
  }
  // A failed build keeps the opened file.
  ASSERT_FALSE(create_index(*h_, "v", obj(R"({"type": 5, "metric_type": 7})"), {}));
  EXPECT_NE(h_->cached_diskann("v"), nullptr);
  ASSERT_TRUE(create_index(*h_, "v", obj(R"({"type": 5})"), {}));
  // Only the handle doing the build drops its copy; the other handle keeps its own.
  EXPECT_EQ(h_->cached_diskann("v"), nullptr);
  EXPECT_NE((*other)->cached_diskann("v"), nullptr);
  // optimize rebuilds the file and drops it too; drop_index leaves it.
  (*other)->drop_cached_diskann("v");
  h_->cache_diskann("v", *engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                              dir_.file("c/index/v.diskann")));
  // Dropping the index of n leaves v's cached file alone.
  ASSERT_TRUE(drop_index(*h_, "n"));
  EXPECT_NE(h_->cached_diskann("v"), nullptr);
  // Only the fourth step is enabled, the one that rebuilds v's file, and it drops this handle's
  // copy.
  ASSERT_TRUE(optimize(*h_, OptimizeSteps{false, false, false, true}, true));
  EXPECT_EQ(h_->cached_diskann("v"), nullptr);
}

TEST_F(IndexOpsHandleTest, RefusalsChangeNothing) {
  // Flushed first so the file list, schema and count below are a settled baseline that every
  // refusal must keep.
  ASSERT_TRUE(flush(*h_));
  const auto files = files_of(path_);
  const model::CollectionSchema before = schema();
  const uint64_t docs = count(*h_);

  // A read-only handle on the same path refuses every change with one message.
  auto ro = open_with(path_, true);
  ASSERT_TRUE(ro);
  Handle& read_only = **ro;
  const struct {
    const char* name;
    std::function<Result<void>()> op;
    const char* message;
  } cases[] = {
      {"read-only create_index",
       [&] { return create_index(read_only, "v", obj(R"({"type": 1})"), {}); },
       "collection is read-only"},
      {"read-only drop_index", [&] { return drop_index(read_only, "v"); },
       "collection is read-only"},
      {"read-only drop_column", [&] { return drop_column(read_only, "n"); },
       "collection is read-only"},
      {"read-only add_column",
       [&] { return add_column(read_only, field_column("w", DataType::String), ""); },
       "collection is read-only"},
      {"read-only alter_column", [&] { return alter_column(read_only, "n", "m", std::nullopt); },
       "collection is read-only"},
      {"read-only optimize", [&] { return optimize(read_only, OptimizeSteps{}, true); },
       "collection is read-only"},
      {"unknown column", [&] { return create_index(*h_, "nope", obj(R"({"type": 11})"), {}); },
       "column not found for build_index: nope"},
      {"drop_index unknown", [&] { return drop_index(*h_, "nope"); },
       "column not found for drop_index: nope"},
      {"drop_column unknown", [&] { return drop_column(*h_, "nope"); },
       "column not found for drop_column: nope"},
      {"add_column taken",
       [&] { return add_column(*h_, field_column("n", DataType::String), "1"); }, nullptr},
      {"alter onto another column", [&] { return alter_column(*h_, "n", "v", std::nullopt); },
       "rename target already exists: v"},
      {"diskann file name", [&] { return create_index(*h_, "..", obj(R"({"type": 5})"), {}); },
       "column not found for build_index: .."},
      {"memory budget",
       [&]() -> Result<void> {
         // A 1 MB budget makes the HNSW build fail; its message is not checked. The budget is
         // restored before returning, so the limit cannot outlast the case.
         EXPECT_TRUE(replace_config({{"memory_limit_mb", 1}}));
         auto r = create_index(*h_, "v", obj(R"({"type": 1})"), {});
         EXPECT_TRUE(replace_config({{"memory_limit_mb", 0}}));
         return r;
       },
       nullptr},
  };
  // Messages are compared only where the case gives one. A taken name for add_column and the
  // budget case are only required to fail.
  for (const auto& k : cases) {
    auto r = k.op();
    ASSERT_FALSE(r) << k.name;
    if (k.message != nullptr) {
      EXPECT_EQ(r.error().message(), k.message) << k.name;
    }
    EXPECT_EQ(text_of(schema()), text_of(before)) << k.name;
    EXPECT_EQ(count(*h_), docs) << k.name;
    // The directory must look as it did, even after refusals that reach the build.
    EXPECT_EQ(files_of(path_), files) << k.name;
  }
}

// Ctrl-C during a build: the caller's poll answers true while the build
// runs, and the call returns the cancelled error with the collection, its
// files and the handle as they were. The IVF parameters ask for 2^24 Lloyd
// rounds, far more than the cancel lets run. optimize rebuilds the
// DiskANN file of "v" (whose documents changed since it was built) before
// it meets that column: the file must not be written either.
TEST_F(IndexOpsHandleTest, CancelledCallsLeaveTheCollectionAsItWas) {
  const char* long_ivf = R"({"type": 2, "n_iters": 16777216})";
  // v's DiskANN file is built before the upsert below changes v's documents, so optimize finds
  // that file out of date.
  ASSERT_TRUE(create_index(*h_, "v", obj(R"({"type": 5})"), {}));
  ASSERT_TRUE(
      add_column(*h_, model::VectorSchema{"w", DataType::VectorFp32, 4, obj(long_ivf)}, ""));
  std::vector<model::Doc> docs;
  for (int i = 0; i < 20; ++i) {
    const float x = float(i);
    docs.push_back(make_doc("x" + std::to_string(i), {{"n", i}},
                            {{"v", model::Dense{x, 1, 2, 3}}, {"w", model::Dense{3, x, 1, 0}}}));
  }
  ASSERT_TRUE(upsert(*h_, std::move(docs)));
  ASSERT_TRUE(flush(*h_));
  // Each cancelled call must leave this opened copy in place.
  h_->cache_diskann("v", *engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                              dir_.file("c/index/v.diskann")));
  const auto files = files_of(path_);
  const model::CollectionSchema before = schema();
  const uint64_t docs_before = count(*h_);

  // A plain int is enough because the poll runs only on the calling thread.
  int polls = 0;
  const CancelPoll poll = [&] {
    ++polls;
    return true;
  };
  const struct {
    const char* name;
    std::function<Result<void>()> op;
  } cases[] = {
      {"create_index", [&] { return create_index(*h_, "w", obj(long_ivf), {}, poll); }},
      {"optimize",
       [&] {
         return optimize(*h_, OptimizeSteps{false, false, false, true}, true, poll);
       }},
  };
  for (const auto& k : cases) {
    polls = 0;
    auto r = k.op();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), error::cancelled_error()) << k.name;
    // Exactly one poll: after a true answer the caller only waits for the work to stop.
    EXPECT_EQ(polls, 1) << k.name;
    EXPECT_EQ(text_of(schema()), text_of(before)) << k.name;
    EXPECT_EQ(count(*h_), docs_before) << k.name;
    EXPECT_TRUE(files_of(path_) == files) << k.name << ": the directory changed";
    EXPECT_NE(h_->cached_diskann("v"), nullptr) << k.name;
  }
}

// A cancel that comes while the call still waits for the collection lock
// is seen once it has the lock, before anything is built (the inverted
// index build below looks at no flag of its own).
TEST_F(IndexOpsHandleTest, ACancelWhileWaitingForTheLockBuildsNothing) {
  const model::CollectionSchema before = schema();
  std::atomic<int> polls{0};
  std::optional<Result<void>> r;
  std::thread call;
  {
    // Holding the collection's write lock makes create_index wait. The lock is released only after
    // the first poll, so the cancel is already set when the call gets the lock.
    concurrency::WriteLock held(h_->engine().mu);
    call = std::thread([&] {
      r.emplace(create_index(*h_, "n", obj(R"({"type": 10})"), {}, [&] {
        polls.fetch_add(1);
        return true;
      }));
    });
    while (polls.load() == 0) std::this_thread::yield();
  }
  // The thread wrote r before the join, which makes its value visible here.
  call.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), error::cancelled_error());
  EXPECT_EQ(text_of(schema()), text_of(before));
  // No inverted index on n exists in memory either.
  EXPECT_FALSE(with_read_lock(h_->engine(), [](const engine::Collection& c) -> Result<bool> {
                 return c.inverted_indexes().contains("n");
               }).value());
}

// Once the build succeeded the call is past cancelling: a cancel that
// arrives while the DiskANN file is written still stores the index and
// saves it with the checkpoint.
TEST_F(IndexOpsHandleTest, ACancelAfterTheBuildIsTooLate) {
  // The gate records that the temporary DiskANN file was opened, which happens only after the
  // build; every poll answers true.
  CancelAtOpenFs gate("v.diskann.tmp");
  use_fs(*h_, gate);
  // A nonzero counter, so a zero afterwards shows the checkpoint ran.
  h_->ops_counter.store(5);
  auto r = create_index(*h_, "v", obj(R"({"type": 5})"), {}, [] { return true; });
  // The real file system is restored before any assertion can return early.
  use_fs(*h_, engine::persistence::posix_fs());
  EXPECT_TRUE(gate.reached());
  ASSERT_TRUE(r) << r.error().message();
  // The index and its file key are kept despite the cancel.
  EXPECT_TRUE(schema().vectors[0].index_param->contains("file"));
  EXPECT_EQ(h_->ops_counter.load(), 0u);
  auto loaded = engine::Collection::load_from_path(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(text_of(loaded->schema()), text_of(schema()));
}

}  // namespace
}  // namespace tarn_core::service
