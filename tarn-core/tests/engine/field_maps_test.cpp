// The field index maps against the documents they index. Index creation
// and removal, schema changes, compaction and reloads carry the maps with
// the documents, so an exact-match query answers as the same condition
// written as filter text, and the indexed full-text road admits only what
// the term-count road admits.

#include "engine/field_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "json/writer.h"
#include "model/doc_json.h"
#include "model/schema_json.h"
#include "service/index_ops.h"
#include "testing/doc_fixture.h"
#include "testing/mem_fs.h"

namespace tarn_core::engine {
namespace {

using model::Doc;
using model::JsonValue;
using persistence::MemFs;
using testing::field_column;
using testing::make_doc;
using testing::vector_column;

constexpr uint32_t IP = 2;
constexpr uint64_t ALL = uint64_t{1} << 20;
const std::string DIR = "/c";

// One kind per integer, as the JSON reader and the binding give them: a
// non-negative integer is unsigned, a negative one signed.
JsonValue integer(int64_t v) {
  return v >= 0 ? JsonValue(static_cast<uint64_t>(v)) : JsonValue(v);
}

JsonValue obj(const char* text) {
  return JsonValue::parse(text);
}

// A document as JSON text without its score: which document a result is.
std::string identity(Doc d) {
  d.score.reset();
  return json::to_text(model::doc_to_json_value(d));
}

std::multiset<std::string> identities(const std::vector<Doc>& docs) {
  std::multiset<std::string> out;
  for (const Doc& d : docs) out.insert(identity(d));
  return out;
}

model::Query near_query() {
  model::Query q;
  q.field_name = "v";
  q.vector = std::vector<double>{1, 0};
  return q;
}

// `name = value` as filter text, for the kinds the filter language spells.
std::string condition_text(const std::string& name, const JsonValue& value) {
  if (value.is_string()) return name + " = '" + value.get<std::string>() + "'";
  return name + " = " + json::to_text(value);
}

// The documents the exact-match map {name: value} admits, and those the
// filter text `name = value` admits.
std::pair<std::vector<Doc>, std::vector<Doc>> both_filters(const Collection& c,
                                                           const std::string& name,
                                                           const JsonValue& value) {
  model::Query by_map = near_query();
  by_map.filter.emplace()[name] = value;
  model::Query by_text = near_query();
  by_text.filter_expr = condition_text(name, value);
  return {c.query(by_map, ALL, IP), c.query(by_text, ALL, IP)};
}

model::CollectionSchema base_schema() {
  return {"c",
          {field_column("n", DataType::Int64), field_column("t", DataType::String)},
          {vector_column("v", DataType::VectorFp32, 2)}};
}

Doc doc(std::string id, std::initializer_list<model::FieldMap<JsonValue>::value_type> fields,
        float x = 1) {
  Doc d = make_doc(std::move(id), fields, {{"v", model::Dense{1, x}}});
  return d;
}

TEST(FieldMapsTest, ExactMatchAgreesWithFilterTextAfterSchemaChanges) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> change;
    const char* field;
    JsonValue value;
    size_t expected;  // documents both filters admit
  };
  const JsonValue invert = obj(R"({"type": 10})");
  const auto create = [](Collection& c, const char* field, const JsonValue& param) {
    ASSERT_TRUE(service::create_index_locked(c, "", field, param, 0, {}));
  };
  const Case cases[] = {
      {"dropped column added again with a default",
       [&](Collection& c) {
         create(c, "n", invert);
         ASSERT_TRUE(c.drop_column("n"));
         ASSERT_TRUE(service::add_column_locked(c, field_column("n", DataType::Int64), integer(3)));
       },
       "n", integer(3), 5},
      {"renamed, compacted and renamed back",
       [&](Collection& c) {
         create(c, "n", invert);
         ASSERT_TRUE(service::alter_column_locked(c, "n", "m", {}));
         c.compact_keep_latest_by_id();
         ASSERT_TRUE(service::alter_column_locked(c, "m", "n", {}));
       },
       "n", integer(3), 2},
      {"renamed onto a name documents already held",
       [&](Collection& c) {
         create(c, "n", invert);
         ASSERT_TRUE(service::alter_column_locked(c, "n", "stray", {}));
       },
       "stray", integer(3), 3},
      {"backfilled existing column",
       [&](Collection& c) {
         create(c, "n", invert);
         c.backfill_field_column("n", integer(3));
       },
       "n", integer(3), 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // d0 and d3 hold n = 3; d2 holds no n but a stray field "stray" = 3;
    // d1 repeats its id.
    Collection c(base_schema());
    c.insert({doc("d0", {{"n", integer(3)}}), doc("d1", {{"n", integer(1)}}),
              doc("d2", {{"stray", integer(3)}}), doc("d3", {{"n", integer(3)}}),
              doc("d1", {{"n", integer(2)}})});
    k.change(c);
    const auto [by_map, by_text] = both_filters(c, k.field, k.value);
    EXPECT_EQ(identities(by_map), identities(by_text));
    EXPECT_EQ(by_text.size(), k.expected);
  }
}

// Number kinds stay strict in an exact-match map, as in the documents'
// JSON: the map's integer 83 does not match a stored 83.0, which the
// filter text `x = 83` does match; with or without an equality index.
TEST(FieldMapsTest, ExactMatchKeepsNumberKindsApart) {
  for (bool indexed : {false, true}) {
    Collection c(base_schema());
    c.insert({doc("int", {{"n", integer(83)}}), doc("float", {{"n", 83.0}})});
    if (indexed) {
      ASSERT_TRUE(service::create_index_locked(c, "", "n", obj(R"({"type": 10})"), 0, {}));
    }
    const auto [by_map, by_text] = both_filters(c, "n", integer(83));
    EXPECT_EQ(testing::ids_of(by_map), std::vector<std::string>{"int"}) << indexed;
    EXPECT_EQ(by_text.size(), 2u) << indexed;
    const auto [float_map, float_text] = both_filters(c, "n", 83.0);
    EXPECT_EQ(testing::ids_of(float_map), std::vector<std::string>{"float"}) << indexed;
  }
}

// Which maps a collection holds after each change: those the scalar
// columns' parameters mark built, and no other.
TEST(FieldMapsTest, MapsAreThoseTheSchemaMarksBuilt) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> change;
    std::vector<std::string> inverted, fts;
  };
  const auto create = [](Collection& c, const char* field, const char* param) {
    ASSERT_TRUE(service::create_index_locked(c, "", field, obj(param), 0, {}));
  };
  const Case cases[] = {
      {"created", [&](Collection& c) { create(c, "n", R"({"type": 10})"); }, {"n"}, {"t"}},
      {"index dropped", [](Collection& c) { ASSERT_TRUE(c.drop_index("t")); }, {}, {}},
      {"column dropped", [](Collection& c) { ASSERT_TRUE(c.drop_column("t")); }, {}, {}},
      {"replaced by another kind",
       [&](Collection& c) { create(c, "t", R"({"type": 10})"); },
       {"t"},
       {}},
      {"renamed",
       [](Collection& c) { ASSERT_TRUE(service::alter_column_locked(c, "t", "u", {})); },
       {},
       {"u"}},
      {"added with parameters that mark an index built",
       [](Collection& c) {
         model::FieldSchema column = field_column(
             "u", DataType::String, JsonValue::parse(R"({"type": 10, "built": true})"));
         ASSERT_TRUE(service::add_column_locked(c, column, JsonValue("x")));
         EXPECT_EQ(c.inverted_indexes().at("u").lookup_eq("x").size(), 1u);
       },
       {"u"},
       {"t"}},
      {"equality index on a vector column",
       [&](Collection& c) { create(c, "v", R"({"type": 10})"); },
       {},
       {"t"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Collection c(base_schema());
    c.insert({doc("a", {{"n", integer(1)}, {"t", "crabs at night"}})});
    create(c, "t", R"({"type": 11})");
    k.change(c);
    std::vector<std::string> inverted, fts;
    for (const auto& [field, index] : c.inverted_indexes()) inverted.push_back(field);
    for (const auto& [field, index] : c.fts_indexes()) fts.push_back(field);
    std::sort(inverted.begin(), inverted.end());
    std::sort(fts.begin(), fts.end());
    EXPECT_EQ(inverted, k.inverted);
    EXPECT_EQ(fts, k.fts);
  }
}

// A directory whose map files hold maps the schema does not mark built (as
// a drop of the index or the column wrote them before maps followed) loads
// without them, and a map the schema marks built but the file lacks is
// built from the documents. A crash that removed the map files loads the
// same maps.
TEST(FieldMapsTest, LoadKeepsTheMapsTheSchemaMarks) {
  for (bool files_lost : {false, true}) {
    SCOPED_TRACE(files_lost ? "map files lost" : "map files read");
    MemFs fs;
    Collection c(base_schema());
    c.insert({doc("a", {{"n", integer(1)}, {"t", "crabs"}, {"old", "x"}})});
    // Maps of a field without a column and of a column without parameters,
    // as older writes left them, and none yet for "t", which is marked.
    c.build_inverted_index("old", false);
    c.build_fts_index("n", "standard");
    model::CollectionSchema schema = c.schema();
    ASSERT_TRUE(persistence::checkpoint(fs, c, DIR, nullptr));
    schema.fields[1].index_param = obj(R"({"type": 11, "built": true})");
    fs.put(DIR + "/schema.json", [&] {
      std::string out;
      json::Writer w(out);
      model::write_collection_schema(w, schema);
      return out;
    }());
    if (files_lost) {
      ASSERT_TRUE(fs.remove(DIR + "/" + std::string(persistence::INVERTED_FILE)));
      ASSERT_TRUE(fs.remove(DIR + "/" + std::string(persistence::FTS_FILE)));
    }
    auto loaded = persistence::load_collection(fs, DIR);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->inverted_indexes().empty());
    ASSERT_EQ(loaded->fts_indexes().size(), 1u);
    EXPECT_EQ(loaded->fts_indexes().at("t").doc_count(), 1u);
  }
}

}  // namespace
}  // namespace tarn_core::engine
