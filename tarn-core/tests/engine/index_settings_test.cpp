/*
 * Tests `read_index_settings` and the settings table cached by `Collection`. The `type` key
 * selects the kind from an integer code or an exact lowercase name, and each kind drives the
 * predicates and `stats_kind`. Keys of the wrong JSON type read as absent. The cached table must
 * be reused while the schema is unchanged, replaced after a change, and not carried over by
 * assignment.
 */
#include "engine/index_settings.h"

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::JsonValue;

TEST(IndexSettingsTest, KindsFollowTheTypeKey) {
  struct Case {
    const char* param;
    bool graph;
    bool ivf;
    bool inverted;
    std::string_view stats_kind;
  };
  // Some graph kinds (4, `hnsw_rabitq`, 14) report an empty stats kind. Names are case-sensitive,
  // and a non-object parameter gives no kind.
  const Case cases[] = {
      {R"({"type": 1})", true, false, false, "hnsw"},
      {R"({"type": "hnsw"})", true, false, false, "hnsw"},
      {R"({"type": 4})", true, false, false, ""},
      {R"({"type": "hnsw_rabitq"})", true, false, false, ""},
      {R"({"type": 5})", true, false, false, "diskann"},
      {R"({"type": "vamana"})", true, false, false, "diskann"},
      {R"({"type": 12})", true, false, false, "diskann"},
      {R"({"type": 14})", true, false, false, ""},
      {R"({"type": 2})", false, true, false, "ivf"},
      {R"({"type": "ivf"})", false, true, false, "ivf"},
      {R"({"type": 10})", false, false, true, ""},
      {R"({"type": "invert"})", false, false, true, ""},
      {R"({"type": 1.0})", false, false, false, ""},  // a float is no code
      {R"({"type": -1})", false, false, false, ""},
      {R"({"type": "HNSW"})", false, false, false, ""},
      {R"({})", false, false, false, ""},
      {R"([1])", false, false, false, ""},
  };
  for (const Case& c : cases) {
    const IndexSettings s = read_index_settings(JsonValue::parse(c.param));
    EXPECT_EQ(s.is_graph_kind(), c.graph) << c.param;
    EXPECT_EQ(s.is_ivf(), c.ivf) << c.param;
    EXPECT_EQ(s.is_inverted(), c.inverted) << c.param;
    EXPECT_EQ(s.stats_kind(), c.stats_kind) << c.param;
  }
  // Type 11 is full-text. Every other key is read alongside it.
  const IndexSettings s = read_index_settings(JsonValue::parse(
      R"({"type": 11, "built": true, "tokenizer_name": "jieba", "metric_type": 3,
          "enable_range_optimization": 1, "list_size": 40, "file": "index/v.diskann"})"));
  EXPECT_TRUE(s.is_fts());
  EXPECT_TRUE(s.built);
  EXPECT_EQ(s.tokenizer_name, "jieba");
  EXPECT_EQ(s.metric_code, 3u);
  EXPECT_FALSE(s.range_optimization);  // not a boolean
  EXPECT_EQ(s.list_size, 40u);
  EXPECT_EQ(s.file, "index/v.diskann");
  // Keys of another kind read as absent.
  const IndexSettings odd =
      read_index_settings(JsonValue::parse(R"({"list_size": -4, "file": 7, "metric_type": 1.0})"));
  // Negative, string-typed and float-typed values leave the optionals empty.
  EXPECT_FALSE(odd.list_size);
  EXPECT_FALSE(odd.file);
  EXPECT_FALSE(odd.metric_code);
}

TEST(IndexSettingsTest, CacheFollowsSchemaChanges) {
  Collection coll(
      {"c",
       {testing::field_column("f", DataType::String, JsonValue::parse(R"({"type": 10})"))},
       {testing::vector_column("v", DataType::VectorFp32, 2)}});
  const auto first = coll.index_settings();
  ASSERT_NE(first->find("f"), nullptr);
  EXPECT_EQ(first->find("v"), nullptr);
  // An unchanged schema returns the same table object.
  EXPECT_EQ(coll.index_settings(), first);  // nothing changed: the same table
  ASSERT_TRUE(coll.drop_index("f"));
  const auto second = coll.index_settings();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->find("f"), nullptr);
  // The first table, still held, keeps its old entries after the drop.
  EXPECT_TRUE(first->find("f")->is_inverted());  // a table held stays as it was
}

TEST(IndexSettingsTest, AssignedCollectionReadsItsOwnSchema) {
  // Both collections are new, so their generation numbers are equal: the
  // table of the one assigned over must not survive the assignment.
  Collection coll(
      {"c",
       {testing::field_column("f", DataType::String, JsonValue::parse(R"({"type": 10})"))},
       {}});
  ASSERT_NE(coll.index_settings()->find("f"), nullptr);
  // The new field carries no index parameter, so no entry may remain for it.
  coll = Collection({"c", {testing::field_column("f", DataType::String, std::nullopt)}, {}});
  EXPECT_EQ(coll.index_settings()->find("f"), nullptr);
}

}  // namespace
}  // namespace tarn_core::engine
