/*
 * Tests for a Collection's schema operations: adding, altering, renaming and dropping field and
 * vector columns, dropping and storing index parameters, and backfilling missing entries. Each
 * test builds a fresh collection from make_collection, so no case sees another's changes. A
 * failing operation must return a Result whose TarnError carries the expected kind and message,
 * and must leave schema and documents exactly as a Snapshot recorded them. Succeeding operations
 * are checked against column order, each document's field and vector maps, the inverted index map
 * and the store's write log.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/collection.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::Dense;
using model::DenseInt8;
using model::Doc;
using model::JsonValue;
using model::Sparse;
using testing::field_column;
using testing::make_doc;
using testing::vector_column;

// Schema: fields a (Int64, inverted index params), s (String), f (Double);
// vectors v (fp32, dim 4), sp (sparse). Documents hold a mix of values; `d3`
// replaces the empty third document.
Collection make_collection(Doc d3 = make_doc("d3")) {
  // Fields come in the order a, s, f and vectors in the order v, sp, so tests reach a column by
  // its position in fields or vectors.
  model::CollectionSchema schema{
      "c",
      {field_column("a", DataType::Int64, JsonValue{{"type", 10}, {"built", true}}),
       field_column("s", DataType::String), field_column("f", DataType::Double)},
      {vector_column("v", DataType::VectorFp32, 4, JsonValue{{"type", 1}}),
       vector_column("sp", DataType::SparseVectorFp32, 0)}};
  // d1 holds a full row. d2 holds a null a, no s, a field b that no column names, and an int8
  // vector of three codes. The failure cases rely on s holding "7", f holding 1 and 2.5, and d1's
  // v having length 4.
  std::vector<Doc> docs = {
      make_doc("d1", {{"a", -5}, {"s", "7"}, {"f", 1}},
               {{"v", Dense{1, 2, 3, 4}}, {"sp", Sparse{{"k", 1.0}}}}, 0.5),
      make_doc("d2", {{"a", nullptr}, {"f", 2.5}, {"b", "stray"}},
               {{"v", DenseInt8{{1, 2, 3}, 0.5f}}}),
      std::move(d3),
  };
  // Only a gets an inverted index map, so tests can watch that map disappear under drop_index and
  // drop_column.
  InvertedIndexMap inverted;
  inverted.emplace("a", InvertedIndex{});
  return Collection(std::move(schema), std::move(docs), std::move(inverted), {});
}

// Copies taken before an operation, so that after a failed one the collection can be compared
// against them.
struct Snapshot {
  std::vector<Doc> docs;
  model::CollectionSchema schema;
};

Snapshot snapshot(const Collection& c) {
  return {c.docs(), c.schema()};
}

// Compares id, score, fields and vectors document by document in order; a size mismatch stops the
// check before the loop.
void expect_same_docs(const std::vector<Doc>& a, const std::vector<Doc>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].score, b[i].score);
    EXPECT_EQ(a[i].fields, b[i].fields) << a[i].id;
    EXPECT_EQ(a[i].vectors, b[i].vectors) << a[i].id;
  }
}

// Compares the attributes an operation may touch, column by column in schema order, so a
// reordering also shows up as a mismatch.
void expect_same_schema(const model::CollectionSchema& a, const model::CollectionSchema& b) {
  ASSERT_EQ(a.fields.size(), b.fields.size());
  ASSERT_EQ(a.vectors.size(), b.vectors.size());
  for (size_t i = 0; i < a.fields.size(); ++i) {
    EXPECT_EQ(a.fields[i].name, b.fields[i].name);
    EXPECT_EQ(a.fields[i].data_type, b.fields[i].data_type);
    EXPECT_EQ(a.fields[i].nullable, b.fields[i].nullable);
    EXPECT_EQ(a.fields[i].index_param, b.fields[i].index_param);
  }
  for (size_t i = 0; i < a.vectors.size(); ++i) {
    EXPECT_EQ(a.vectors[i].name, b.vectors[i].name);
    EXPECT_EQ(a.vectors[i].data_type, b.vectors[i].data_type);
    EXPECT_EQ(a.vectors[i].dimension, b.vectors[i].dimension);
    EXPECT_EQ(a.vectors[i].index_param, b.vectors[i].index_param);
  }
}

TEST(SchemaOpsTest, FailuresReportKindAndMessageAndChangeNothing) {
  struct Case {
    const char* name;
    // Each case's operation runs against its own fresh collection and returns the Result under
    // test.
    std::function<Result<void>(Collection&)> op;
    ErrorKind kind;
    const char* message;
  };
  // Wraps a DataType so it binds to the optional new-type parameter of the alter calls.
  const auto T = [](DataType t) { return std::optional<DataType>(t); };
  // The cases fix each check's reach and order. Alter finds columns by kind, so v is no field
  // column and a is no vector column. The string "7" is not read as a number, 1 and 2.5 both block
  // Bool, and 2.5 blocks Int64. A rename's target is checked before its source, so renaming a
  // column to its own name fails too.
  const Case cases[] = {
      {"drop_index of no column", [](Collection& c) { return c.drop_index("zz"); },
       ErrorKind::NotFound, "column not found for drop_index: zz"},
      {"drop_column of no column", [](Collection& c) { return c.drop_column("b"); },
       ErrorKind::NotFound, "column not found for drop_column: b"},
      {"add field of vector type",
       [](Collection& c) {
         // A sparse type counts as a vector type, so a field column may not take it.
         return c.add_field_column(field_column("n", DataType::SparseVectorFp16));
       },
       ErrorKind::InvalidArgument, "field column data_type must be scalar"},
      {"add field named like a vector column",
       [](Collection& c) { return c.add_field_column(field_column("v", DataType::Int32)); },
       ErrorKind::InvalidArgument, "column already exists: v"},
      {"add vector of scalar type",
       [](Collection& c) {
         // ArrayFloat counts as scalar here, so a vector column may not take it.
         return c.add_vector_column(vector_column("n", DataType::ArrayFloat, 4));
       },
       ErrorKind::InvalidArgument, "vector column data_type must be vector"},
      {"add dense vector of dimension 0",
       [](Collection& c) {
         // The positive-dimension rule binds only dense types; the fixture's sparse column sp has
         // dimension 0.
         return c.add_vector_column(vector_column("n", DataType::VectorFp32, 0));
       },
       ErrorKind::InvalidArgument, "dense vector column dimension must be > 0"},
      {"add vector named like a field column",
       [](Collection& c) {
         // Field and vector columns share one name space, so s blocks a new vector column just as
         // v blocks a new field column.
         return c.add_vector_column(vector_column("s", DataType::VectorFp32, 2));
       },
       ErrorKind::InvalidArgument, "column already exists: s"},
      {"alter missing field (a vector column's name)",
       [&](Collection& c) { return c.alter_field_column("v", T(DataType::Int32), true); },
       ErrorKind::NotFound, "field column not found: v"},
      {"alter field to vector type",
       [&](Collection& c) { return c.alter_field_column("a", T(DataType::VectorFp32), true); },
       ErrorKind::InvalidArgument, "cannot change scalar field to vector type"},
      {"alter string column holding \"7\" to int32",
       [&](Collection& c) { return c.alter_field_column("s", T(DataType::Int32), false); },
       ErrorKind::InvalidArgument, "existing doc value incompatible with new type for field: s"},
      {"alter column holding 2.5 to string",
       [&](Collection& c) { return c.alter_field_column("f", T(DataType::String), false); },
       ErrorKind::InvalidArgument, "existing doc value incompatible with new type for field: f"},
      {"alter column holding 1 to bool",
       [&](Collection& c) { return c.alter_field_column("f", T(DataType::Bool), std::nullopt); },
       ErrorKind::InvalidArgument, "existing doc value incompatible with new type for field: f"},
      {"alter column holding 2.5 to int64",
       [&](Collection& c) { return c.alter_field_column("f", T(DataType::Int64), std::nullopt); },
       ErrorKind::InvalidArgument, "existing doc value incompatible with new type for field: f"},
      {"alter missing vector column",
       [&](Collection& c) { return c.alter_vector_column("a", std::nullopt, 3); },
       ErrorKind::NotFound, "vector column not found: a"},
      {"alter vector to scalar type",
       [&](Collection& c) { return c.alter_vector_column("v", T(DataType::Float), std::nullopt); },
       ErrorKind::InvalidArgument, "cannot change vector column to scalar type"},
      {"alter dense vector to dimension 0",
       [&](Collection& c) { return c.alter_vector_column("v", std::nullopt, 0); },
       ErrorKind::InvalidArgument, "dense vector column dimension must be > 0"},
      {"alter sparse column to dense type with dimension 0",
       [&](Collection& c) { return c.alter_vector_column("sp", T(DataType::VectorFp16), 0); },
       ErrorKind::InvalidArgument, "dense vector column dimension must be > 0"},
      {"alter vector to a dimension a dense vector lacks",
       [&](Collection& c) { return c.alter_vector_column("v", std::nullopt, 3); },
       ErrorKind::InvalidArgument, "existing doc vector dimension mismatch for column: v"},
      {"new type kept back when the dimension check fails",
       [&](Collection& c) { return c.alter_vector_column("v", T(DataType::VectorFp16), 3); },
       ErrorKind::InvalidArgument, "existing doc vector dimension mismatch for column: v"},
      {"sparse column altered to a dense type with a dimension",
       [&](Collection& c) { return c.alter_vector_column("sp", T(DataType::VectorFp32), 1); },
       ErrorKind::InvalidArgument, "existing doc vector incompatible for column: sp"},
      {"rename onto an existing column",
       [](Collection& c) { return c.rename_field_column("a", "v"); }, ErrorKind::InvalidArgument,
       "rename target already exists: v"},
      {"rename to its own name", [](Collection& c) { return c.rename_field_column("a", "a"); },
       ErrorKind::InvalidArgument, "rename target already exists: a"},
      {"rename of a missing column to a taken name: target checked first",
       [](Collection& c) { return c.rename_field_column("zz", "s"); }, ErrorKind::InvalidArgument,
       "rename target already exists: s"},
      {"rename a missing field column",
       [](Collection& c) { return c.rename_field_column("v", "w"); }, ErrorKind::NotFound,
       "field column not found: v"},
      {"rename a missing vector column",
       [](Collection& c) { return c.rename_vector_column("a", "w"); }, ErrorKind::NotFound,
       "vector column not found: a"},
      {"rename vector onto a field column",
       [](Collection& c) { return c.rename_vector_column("v", "f"); }, ErrorKind::InvalidArgument,
       "rename target already exists: f"},
  };
  for (const auto& c : cases) {
    // A fresh collection per case keeps any partial change from one case out of the next.
    Collection coll = make_collection();
    const Snapshot before = snapshot(coll);
    const Result<void> r = c.op(coll);
    ASSERT_FALSE(r) << c.name;
    // Kind and message must both match, and each message names the column the call was given.
    EXPECT_EQ(r.error(), TarnError(c.kind, c.message)) << c.name;
    // A failed call must change nothing in the schema, not even the type when only the later
    // dimension check fails.
    expect_same_schema(coll.schema(), before.schema);
    expect_same_docs(coll.docs(), before.docs);
  }
}

TEST(SchemaOpsTest, EnsureChecks) {
  Collection coll = make_collection();
  EXPECT_TRUE(coll.ensure_column_absent("b"));  // a document field, not a column
  EXPECT_EQ(coll.ensure_column_absent("sp").error(),
            TarnError::invalid_argument("column already exists: sp"));
  EXPECT_TRUE(coll.ensure_rename_target_absent("A"));  // names compare by exact bytes
  EXPECT_EQ(coll.ensure_rename_target_absent("f").error(),
            TarnError::invalid_argument("rename target already exists: f"));
}

TEST(SchemaOpsTest, AlterFieldAcceptsFittingValues) {
  struct Case {
    const char* column;
    DataType new_type;
  };
  const Case cases[] = {
      {"a", DataType::Uint32},      // -5: no range check against the width
      {"f", DataType::Float},       // 1 and 2.5
      {"a", DataType::Double},      // integers and null are numbers enough
      {"s", DataType::String},      // "7"
      {"s", DataType::ArrayInt32},  // any value for the other types
      {"f", DataType::Undefined},
  };
  for (const auto& c : cases) {
    Collection coll = make_collection();
    const Snapshot before = snapshot(coll);
    // The new type and nullable false are applied together, and the checks below confirm both.
    ASSERT_TRUE(coll.alter_field_column(c.column, c.new_type, false)) << c.column;
    const auto& col = *std::find_if(coll.schema().fields.begin(), coll.schema().fields.end(),
                                    [&](const auto& f) { return f.name == c.column; });
    EXPECT_EQ(col.data_type, c.new_type);
    EXPECT_FALSE(col.nullable);
    expect_same_docs(coll.docs(), before.docs);  // values are never converted
  }
  Collection coll = make_collection();
  // With no new type the column keeps Int64 and only its nullable flag changes.
  ASSERT_TRUE(coll.alter_field_column("a", std::nullopt, false));
  EXPECT_EQ(coll.schema().fields[0].data_type, DataType::Int64);
  EXPECT_FALSE(coll.schema().fields[0].nullable);
}

TEST(SchemaOpsTest, AlterVectorColumn) {
  {
    // Dense length 4 and int8 codes of length 3: the codes are not checked.
    Collection coll = make_collection();
    // Only d1's dense length 4 is checked against the new dimension, and the type change converts
    // nothing.
    ASSERT_TRUE(coll.alter_vector_column("v", DataType::VectorFp16, 4));
    EXPECT_EQ(coll.schema().vectors[0].data_type, DataType::VectorFp16);
    EXPECT_EQ(coll.schema().vectors[0].dimension, 4u);
    // The stored value is still a Dense, showing that no conversion to another vector kind took
    // place.
    EXPECT_TRUE(std::holds_alternative<Dense>(coll.docs()[0].vectors.at("v")));
  }
  {
    // A sparse target type checks no document and takes any dimension.
    Collection coll = make_collection();
    // Moving v to a sparse type skips the check of d1's four values and d2's codes, and accepts
    // dimension 0.
    ASSERT_TRUE(coll.alter_vector_column("v", DataType::SparseVectorFp32, 0));
    EXPECT_EQ(coll.schema().vectors[0].dimension, 0u);
  }
  {
    Collection coll = make_collection();
    // The sparse column keeps its type and takes dimension 77, since the dimension rules bind only
    // dense types.
    ASSERT_TRUE(coll.alter_vector_column("sp", std::nullopt, 77));
    EXPECT_EQ(coll.schema().vectors[1].dimension, 77u);
  }
}

TEST(SchemaOpsTest, DropIndexClearsParametersAndMaps) {
  Collection coll = make_collection();
  const std::vector<Doc> docs = coll.docs();
  // Documents are compared afterwards to show that dropping an index changes only schema
  // parameters and maps.
  ASSERT_TRUE(coll.drop_index("a"));
  EXPECT_FALSE(coll.schema().fields[0].index_param.has_value());
  EXPECT_EQ(coll.inverted_indexes().count("a"), 0u);  // the map goes with its index
  expect_same_docs(coll.docs(), docs);
  // A vector column's index is dropped by name the same way, clearing its parameters.
  ASSERT_TRUE(coll.drop_index("v"));
  EXPECT_FALSE(coll.schema().vectors[0].index_param.has_value());
  ASSERT_TRUE(coll.drop_index("s"));  // a column without parameters
}

// The query cache follows the store's writes across a change that moves
// no document, position or vector (a field's maps, index or column), and
// starts over after a change of a vector column's index: the store keeps
// its log of writes across the first kind only.
TEST(SchemaOpsTest, OnlyVectorIndexChangesStartTheWriteLogOver) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> change;
    bool followed;
  };
  // Field-side changes must keep the write log readable from the mark, while vector index changes
  // must not; every change must raise the generation.
  const Case CASES[] = {
      {"equality index built", [](Collection& c) { c.build_inverted_index("s", true); }, true},
      {"full-text index built", [](Collection& c) { c.build_fts_index("s", "whitespace"); }, true},
      {"field index dropped", [](Collection& c) { ASSERT_TRUE(c.drop_index("a")); }, true},
      {"field index stored",
       [](Collection& c) {
         ASSERT_TRUE(c.store_index_param("s", JsonValue{{"type", 10}}));
       },
       true},
      {"field column added",
       [](Collection& c) { ASSERT_TRUE(c.add_field_column(field_column("u", DataType::Int64))); },
       true},
      {"field column altered",
       [](Collection& c) { ASSERT_TRUE(c.alter_field_column("f", std::nullopt, false)); }, true},
      {"vector index dropped", [](Collection& c) { ASSERT_TRUE(c.drop_index("v")); }, false},
      {"vector index stored",
       [](Collection& c) {
         ASSERT_TRUE(c.store_index_param("v", JsonValue{{"type", 1}}));
       },
       false},
  };
  for (const Case& c : CASES) {
    // Tags every failure in the case with its name, including failed asserts inside the change
    // lambdas.
    SCOPED_TRACE(c.name);
    Collection coll = make_collection();
    // The generation taken before the upsert marks where written_since starts reading.
    const uint64_t before = coll.store().generation();
    // Upserting d1 again writes the document at position 0, the one write the followed cases must
    // report.
    coll.upsert(
        {make_doc("d1", {{"a", 3}}, {{"v", Dense{4, 3, 2, 1}}, {"sp", Sparse{{"k", 1.0}}}})});
    c.change(coll);
    // Even the changes that keep the log must raise the generation past the mark.
    EXPECT_GT(coll.store().generation(), before);
    const auto written = coll.store().written_since(before);
    // An empty optional means the log no longer reaches back to the mark, so a cache following it
    // must start over.
    ASSERT_EQ(written.has_value(), c.followed);
    if (c.followed) {
      EXPECT_EQ(*written, std::vector<uint64_t>{0});
    }
  }
}

TEST(SchemaOpsTest, DropColumnRemovesEntriesFromFieldsAndVectors) {
  // A document field named like the vector column goes too.
  Collection coll = make_collection(make_doc("d3", {{"v", 1}}));
  // Dropping v removes the column, each document's v vector and d3's v field alike.
  ASSERT_TRUE(coll.drop_column("v"));
  // Of v and sp only sp remains.
  EXPECT_EQ(coll.schema().vectors.size(), 1u);
  for (const Doc& d : coll.docs()) {
    EXPECT_FALSE(d.has_vector("v")) << d.id;
    EXPECT_FALSE(d.has_field("v")) << d.id;
  }
  // Dropping a field column removes its document entries and, for a, its inverted map as well.
  ASSERT_TRUE(coll.drop_column("a"));
  EXPECT_EQ(coll.schema().fields.size(), 2u);
  EXPECT_FALSE(coll.docs()[0].has_field("a"));
  EXPECT_EQ(coll.inverted_indexes().count("a"), 0u);
}

TEST(SchemaOpsTest, AddColumnsAppend) {
  Collection coll = make_collection();
  // Undefined and array types are accepted for field columns, and a sparse vector column takes
  // dimension 0.
  ASSERT_TRUE(coll.add_field_column(field_column("u", DataType::Undefined)));
  ASSERT_TRUE(coll.add_field_column(field_column("arr", DataType::ArrayString)));
  ASSERT_TRUE(coll.add_vector_column(vector_column("sp0", DataType::SparseVectorFp16, 0)));
  ASSERT_TRUE(coll.add_vector_column(vector_column("w", DataType::VectorInt8, 8)));
  // Added columns go to the end of their list, after the fixture's own.
  EXPECT_EQ(coll.schema().fields.back().name, "arr");
  EXPECT_EQ(coll.schema().vectors.back().name, "w");
  // Three fixture fields plus two added, and two fixture vectors plus two added.
  EXPECT_EQ(coll.schema().fields.size(), 5u);
  EXPECT_EQ(coll.schema().vectors.size(), 4u);
}

TEST(SchemaOpsTest, RenameMovesDocumentEntries) {
  // d2 holds a field b (no column) and no s: its b stays. d3 holds both: its
  // s replaces its b.
  Collection coll = make_collection(make_doc("d3", {{"b", "old"}, {"s", "new"}}));
  // Renaming s onto b succeeds because b is only a document field, not a column.
  ASSERT_TRUE(coll.rename_field_column("s", "b"));
  EXPECT_EQ(coll.schema().fields[1].name, "b");
  EXPECT_EQ(coll.docs()[0].fields.at("b"), "7");
  EXPECT_FALSE(coll.docs()[0].has_field("s"));
  EXPECT_EQ(coll.docs()[1].fields.at("b"), "stray");
  EXPECT_EQ(coll.docs()[2].fields.at("b"), "new");
  // A size of 1 shows the old b was overwritten, not kept beside the moved value.
  EXPECT_EQ(coll.docs()[2].fields.size(), 1u);

  // Vector renames move each document's entry the same way, d2's int8 vector included.
  ASSERT_TRUE(coll.rename_vector_column("v", "w"));
  EXPECT_EQ(coll.schema().vectors[0].name, "w");
  EXPECT_EQ(coll.docs()[0].vectors.at("w"), (model::StoredVector{Dense{1, 2, 3, 4}}));
  EXPECT_FALSE(coll.docs()[0].has_vector("v"));
  EXPECT_TRUE(coll.docs()[1].has_vector("w"));
}

TEST(SchemaOpsTest, BackfillFillsOnlyMissingEntries) {
  Collection coll = make_collection();
  // The index map for a is copied so backfill can be shown to leave inverted maps alone.
  const auto index_before = coll.inverted_indexes().at("a");
  ASSERT_TRUE(coll.add_field_column(field_column("n", DataType::Int32)));
  // Backfill writes the value only where a document lacks the field: all three documents lack n,
  // so all three get 0.
  coll.backfill_field_column("n", 0);
  // The string goes into the Double column f with no type check, but only d3 lacks f, so only d3
  // takes it.
  coll.backfill_field_column("f", "filled");
  for (const Doc& d : coll.docs()) EXPECT_EQ(d.fields.at("n"), 0) << d.id;
  EXPECT_EQ(coll.docs()[0].fields.at("f"), 1);
  EXPECT_EQ(coll.docs()[2].fields.at("f"), "filled");
  EXPECT_EQ(coll.inverted_indexes().at("a"), index_before);

  // An empty Dense fills d3's missing v with no dimension check against 4, while d1's and d2's
  // vectors stay as they were.
  coll.backfill_vector_column("v", Dense{});
  EXPECT_EQ(coll.docs()[0].vectors.at("v"), (model::StoredVector{Dense{1, 2, 3, 4}}));
  EXPECT_EQ(coll.docs()[2].vectors.at("v"), (model::StoredVector{Dense{}}));
}

}  // namespace
}  // namespace tarn_core::engine
