// The field index maps against the documents they index. Index creation
// and removal, schema changes, compaction and reloads carry the maps with
// the documents, so an exact-match query answers as the same condition
// written as filter text, and the indexed full-text road admits only what
// the term-count road admits.

#include "engine/field_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"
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

// Results with their scores, in order.
std::vector<std::string> exactly(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(json::to_text(model::doc_to_json_value(d)));
  return out;
}

model::Query near_query() {
  model::Query q;
  q.field_name = "v";
  q.vector = model::Dense{1, 0};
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
  by_text.filter_expr = model::FilterText{condition_text(name, value)};
  return {c.query(by_map, ALL, IP), c.query(by_text, ALL, IP)};
}

model::Query text_query(const std::string& field, std::optional<std::string> query_string,
                        std::optional<std::string> match_string = {}, bool all = false) {
  model::Query q;
  q.field_name = field;
  q.fts = model::Fts{std::move(query_string), std::move(match_string)};
  if (all) q.param = JsonValue{{"operator", "and"}};
  return q;
}

// The same documents, schema without index parameters, and no maps: every
// full-text query takes the term-count road.
Collection without_maps(const Collection& c) {
  model::CollectionSchema schema = c.schema();
  for (auto& f : schema.fields) f.index_param.reset();
  for (auto& v : schema.vectors) v.index_param.reset();
  return Collection(std::move(schema), c.docs(), {}, {});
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
    ASSERT_TRUE(persistence::checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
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
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->inverted_indexes().empty());
    ASSERT_EQ(loaded->fts_indexes().size(), 1u);
    EXPECT_EQ(loaded->fts_indexes().at("t").doc_count(), 1u);
  }
}

// A full-text map read from its file, a second document under an id it
// holds (written before the checkpoint or after the load), then the first
// document replaced: only the first document's words leave the index, and
// the second is still found by its own.
TEST(FieldMapsTest, FullTextMapReadFromAFileFollowsARepeatedId) {
  for (bool repeated_on_disk : {false, true}) {
    SCOPED_TRACE(repeated_on_disk ? "repeated in the files" : "repeated after the load");
    MemFs fs;
    Collection c(base_schema());
    ASSERT_TRUE(service::create_index_locked(c, "", "t", obj(R"({"type": 11})"), 0, {}));
    c.insert({doc("x", {{"t", "crabs at night"}}), doc("y", {{"t", "tide"}})});
    const Doc second = doc("x", {{"t", "crabs at dawn"}});
    if (repeated_on_disk) c.insert({second});
    ASSERT_TRUE(persistence::checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    if (!repeated_on_disk) loaded->insert({second});
    loaded->upsert({doc("x", {{"t", "rock"}})});  // replaces the first "x"
    model::Query q;
    q.field_name = "t";
    q.fts = model::Fts{"crabs", std::nullopt};
    const std::vector<Doc> got = loaded->query(q, ALL, IP);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].field("t"), "crabs at dawn");
    EXPECT_EQ(loaded->fts_indexes().at("t").doc_count(), 3u);
  }
}

// Documents sharing an id in the files, then logged writes that replace or
// remove them. The load replays the log on the full-text map read from its
// file, where no id repeats any more once the log is applied: each replayed
// removal must take out exactly its own document, or the map counts
// documents that are gone (and BM25 reads a wrong count and mean length).
TEST(FieldMapsTest, LogReplayedOnAFullTextMapFromItsFileCountsTheDocumentsLeft) {
  struct Case {
    const char* name;
    std::vector<Doc> in_files;
    std::optional<Doc> upserted;  // logged before the delete of "x"
  };
  const Case CASES[] = {
      {"both documents of an id deleted",
       {doc("x", {{"t", "crabs"}}), doc("x", {{"t", "dawn"}}), doc("y", {{"t", "tide"}})},
       std::nullopt},
      {"the first replaced by one without the field, then the id deleted",
       {doc("x", {{"t", "crabs night"}}), doc("x", {{"t", "dawn"}}), doc("y", {{"t", "tide"}})},
       doc("x", {})},
      {"a wordless document and another of its id deleted",
       {doc("x", {{"t", ", "}}), doc("x", {{"t", "dawn tide"}}), doc("y", {{"t", "tide"}})},
       std::nullopt},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    Collection written(base_schema());
    ASSERT_TRUE(service::create_index_locked(written, "", "t", obj(R"({"type": 11})"), 0, {}));
    written.insert(c.in_files);
    persistence::WalWriter wal;
    ASSERT_TRUE(persistence::checkpoint(fs, written.state(), written.segment_num, DIR, &wal));
    std::vector<persistence::WalRecord> logged;
    if (c.upserted) logged.push_back(persistence::WalRecord::upsert({*c.upserted}));
    logged.push_back(persistence::WalRecord::remove({"x"}));
    for (persistence::WalRecord& record : logged) {
      ASSERT_TRUE(wal.append(fs, DIR, record, true));
      written.apply_wal_record(std::move(record));
    }
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->docs().size(), 1u);
    const fts::FtsIndex& index = loaded->fts_indexes().at("t");
    EXPECT_EQ(index.doc_count(), 1u);
    EXPECT_EQ(index.avg_doc_len(), 1.0f);
  }
}

// ---- Random sequences of every change, checked after each step.

// Words of the texts: few, so that queries find something.
const char* const WORDS[] = {"crabs", "night", "dawn", "tide", "pools", "rock"};
// Field names the documents, the columns and the changes draw from.
const char* const NAMES[] = {"n", "m", "t", "u"};

struct QueryString {
  const char* text;
  bool required;  // "+" terms: the index requires every word, the roads differ
};
const QueryString QUERY_STRINGS[] = {{"crabs", false},       {"+crabs", true},
                                     {"dawn -night", false}, {"\"tide pools\"", false},
                                     {"crabs night", false}, {"+tide -rock", true},
                                     {"-night", false},      {"rock \"pools tide\"", false}};

class World {
 public:
  explicit World(uint64_t seed) : rng_(seed), c_(base_schema()) {}

  // Applies one random change; returns what it did.
  std::string step() {
    const int roll = pick(100);
    if (roll < 20) {
      auto batch = docs(1 + pick(3));
      const std::string what = "insert " + ids(batch);
      c_.insert(std::move(batch));
      return what;
    }
    if (roll < 32) {
      auto batch = docs(1 + pick(3));
      const std::string what = "upsert " + ids(batch);
      c_.upsert(std::move(batch));
      return what;
    }
    if (roll < 40) {
      Doc patch = random_doc();
      patch.vectors = {};
      const std::string what = "update " + identity(patch);
      c_.update({std::move(patch)});
      return what;
    }
    if (roll < 46) {
      const std::vector<std::string> gone = {id()};
      c_.delete_docs(gone);
      return "delete " + gone[0];
    }
    if (roll < 56) {
      const std::string field = name();
      const char* const PARAMS[] = {
          R"({"type": 10, "enable_range_optimization": true})", R"({"type": 10})",
          R"({"type": 11, "tokenizer_name": "whitespace"})", R"({"type": 11})",
          R"({"type": 11, "tokenizer_name": "standard"})"};
      const char* param = PARAMS[pick(std::size(PARAMS))];
      const auto done = service::create_index_locked(c_, "", field, obj(param), 0, {});
      return "create_index " + field + " " + param + (done ? "" : " (refused)");
    }
    if (roll < 61) {
      const std::string field = name();
      return "drop_index " + field + (c_.drop_index(field) ? "" : " (refused)");
    }
    if (roll < 66) {
      const std::string field = name();
      return "drop_column " + field + (c_.drop_column(field) ? "" : " (refused)");
    }
    if (roll < 73) {
      model::FieldSchema column =
          field_column(name(), pick(2) ? DataType::Int64 : DataType::String);
      if (pick(4) == 0) column.index_param = obj(R"({"type": 11, "built": true})");
      const char* const DEFAULTS[] = {"", "3", "2.5", "\"dawn tide\"", "null", "crabs"};
      const char* expression = DEFAULTS[pick(std::size(DEFAULTS))];
      const std::string what = "add_column " + column.name +
                               (column.index_param ? " (index built)" : "") + " default '" +
                               expression + "'";
      const auto done =
          service::add_column_locked(c_, column, service::parse_expression_literal(expression));
      return what + (done ? "" : " (refused)");
    }
    if (roll < 82) {
      const std::string old_name = name();
      std::optional<std::string> new_name;
      if (pick(4) != 0) new_name = name();
      service::SchemaChanges changes;
      if (pick(3) == 0) changes.data_type = pick(2) ? DataType::Int64 : DataType::String;
      const auto done = service::alter_column_locked(c_, old_name, new_name, changes);
      return "alter_column " + old_name + " -> " + new_name.value_or("(same)") +
             (changes.data_type ? " with a type" : "") + (done ? "" : " (refused)");
    }
    if (roll < 90) {
      service::OptimizeSteps steps;
      steps.compact_docs = pick(2);
      steps.sort_by_id = pick(2);
      steps.prune_orphan_columns = pick(3) == 0;
      EXPECT_TRUE(service::optimize_locked(c_, DIR, steps, {}));
      return std::string("optimize") + (steps.compact_docs ? " compact" : "") +
             (steps.sort_by_id ? " sort" : "") + (steps.prune_orphan_columns ? " prune" : "");
    }
    return reload(pick(3) == 0);
  }

  // Everything the maps promise, on the collection as it stands.
  void check() const {
    check_maps_follow_schema();
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* name : NAMES) {
      for (const JsonValue& value : probe_values()) {
        const auto [by_map, by_text] = both_filters(c_, name, value);
        ++exact_matches_;
        ASSERT_EQ(identities(by_map), identities(by_text))
            << "exact-match " << name << " = " << json::to_text(value);
      }
    }
    const Collection plain = without_maps(c_);
    for (const auto& [field, index] : c_.fts_indexes()) {
      if (index.tokenizer() != "standard") continue;  // the roads cut words alike only then
      for (const QueryString& qs : QUERY_STRINGS) {
        check_full_text(plain, text_query(field, qs.text), !qs.required);
        if (::testing::Test::HasFatalFailure()) return;
      }
      for (bool all : {false, true}) {
        check_full_text(plain, text_query(field, {}, "crabs dawn", all), !all);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

  // The exact-match and full-text queries of check(), answered: with
  // scores, in order; else the documents alone.
  std::vector<std::vector<std::string>> answers(bool with_scores) const {
    std::vector<std::vector<std::string>> out;
    const auto add = [&](const std::vector<Doc>& docs) {
      if (with_scores) {
        out.push_back(exactly(docs));
      } else {
        const std::multiset<std::string> found = identities(docs);
        out.emplace_back(found.begin(), found.end());
      }
    };
    for (const char* name : NAMES) {
      for (const JsonValue& value : probe_values()) add(both_filters(c_, name, value).first);
      for (const QueryString& qs : QUERY_STRINGS) {
        add(c_.query(text_query(name, qs.text), ALL, IP));
      }
    }
    return out;
  }

  uint64_t exact_matches() const { return exact_matches_; }
  uint64_t full_texts() const { return full_texts_; }

 private:
  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  std::string id() { return "d" + std::to_string(pick(8)); }
  std::string name() { return NAMES[pick(std::size(NAMES))]; }

  JsonValue random_value() {
    const int roll = pick(10);
    if (roll < 4) {
      std::string text;
      for (int n = 1 + pick(4); n > 0; --n) {
        if (!text.empty()) text += pick(5) == 0 ? ", " : " ";
        text += WORDS[pick(std::size(WORDS))];
      }
      return text;
    }
    if (roll < 7) return integer(pick(5) - 1);
    if (roll < 8) return pick(2) ? JsonValue(2.5) : JsonValue("2");
    if (roll < 9) return nullptr;
    return pick(2) == 0;
  }

  Doc random_doc() {
    Doc d;
    d.id = id();
    for (int n = pick(4); n > 0; --n) d.fields.insert_or_assign(name(), random_value());
    d.vectors.emplace("v", model::Dense{1, static_cast<float>(pick(5))});
    return d;
  }

  std::vector<Doc> docs(int n) {
    std::vector<Doc> out;
    for (; n > 0; --n) out.push_back(random_doc());
    return out;
  }

  static std::string ids(const std::vector<Doc>& batch) {
    std::string out;
    for (const Doc& d : batch) out += identity(d) + " ";
    return out;
  }

  // Values the exact-match queries ask for: one of each kind, and the
  // values documents hold.
  std::vector<JsonValue> probe_values() const {
    std::vector<JsonValue> out = {integer(-1), integer(0), integer(2), integer(3),
                                  2.5,         "2",        nullptr,    true};
    for (const Doc& d : c_.docs()) {
      for (const auto& [name, value] : d.fields) {
        if (value.is_string() && out.size() < 16) out.push_back(value);
      }
    }
    return out;
  }

  // The maps are exactly those the schema marks built, and each full-text
  // map counts the documents present.
  void check_maps_follow_schema() const {
    std::set<std::string> inverted, fts, want_inverted, want_fts;
    for (const auto& [field, index] : c_.inverted_indexes()) inverted.insert(field);
    for (const auto& [field, index] : c_.fts_indexes()) fts.insert(field);
    for (const auto& f : c_.schema().fields) {
      const auto& p = f.index_param;
      if (!p || !p->is_object() || !p->contains("built") || p->at("built") != true) continue;
      if (p->at("type") == 10) want_inverted.insert(f.name);
      if (p->at("type") == 11) want_fts.insert(f.name);
    }
    ASSERT_EQ(inverted, want_inverted);
    ASSERT_EQ(fts, want_fts);
    for (const auto& [field, index] : c_.fts_indexes()) {
      uint64_t texts = 0;
      for (const Doc& d : c_.docs()) texts += d.field(field) && d.field(field)->is_string();
      ASSERT_EQ(index.doc_count(), texts)
          << "documents counted by the full-text index of " << field;
    }
  }

  // The indexed road returns only documents the term-count road admits;
  // with `complete`, also every last document of an id that it admits.
  void check_full_text(const Collection& plain, const model::Query& q, bool complete) const {
    const std::string what = q.field_name + ": " + q.fts->query_string.value_or("") +
                             q.fts->match_string.value_or("") + (q.param ? " (and)" : "");
    const std::multiset<std::string> indexed = identities(c_.query(q, ALL, IP));
    const std::multiset<std::string> counted = identities(plain.query(q, ALL, IP));
    ++full_texts_;
    for (const std::string& d : indexed) {
      ASSERT_TRUE(counted.contains(d)) << what << ": the indexed road admits " << d;
    }
    if (!complete) return;
    model::StringMap<const Doc*> last;
    for (const Doc& d : c_.docs()) last[d.id] = &d;
    for (const auto& [id, d] : last) {
      const std::string key = identity(*d);
      if (counted.contains(key)) {
        ASSERT_TRUE(indexed.contains(key)) << what << ": the indexed road misses " << key;
      }
    }
  }

  // Checkpoints and loads the collection, which answers every query as
  // before; with `files_lost` the map files are removed first, as a crash
  // after the checkpoint removed them leaves the directory.
  std::string reload(bool files_lost) {
    MemFs fs;
    EXPECT_TRUE(persistence::checkpoint(fs, c_.state(), c_.segment_num, DIR, nullptr));
    if (files_lost) {
      (void)fs.remove(DIR + "/" + std::string(persistence::INVERTED_FILE));
      (void)fs.remove(DIR + "/" + std::string(persistence::FTS_FILE));
    }
    auto loaded = Collection::load_from_path(DIR, fs);
    EXPECT_TRUE(loaded) << loaded.error().message();
    if (!loaded) return "reload failed";
    // Full-text maps built afresh (without their files, or when ids repeat)
    // may differ from those kept write by write in the mean length's
    // rounding and, for a repeated id, in which of its documents gives the
    // length BM25 reads: then the same documents, scores aside.
    const bool with_scores = !files_lost && c_.store().ids_unique();
    const auto before = answers(with_scores);
    c_ = std::move(loaded).value();
    const auto after = answers(with_scores);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(before[i], after[i]) << "answer " << i << " changed across a reload";
    }
    return files_lost ? "reload without map files" : "reload";
  }

  std::mt19937_64 rng_;
  Collection c_;
  mutable uint64_t exact_matches_ = 0, full_texts_ = 0;
};

// Random sequences of document writes with repeated ids, index creation and
// removal, column adds, drops, renames and type changes, optimize steps and
// reloads, each followed by the checks of World::check. Failures name the
// seed and the steps that led there. TARN_FIELD_MAPS_SEEDS runs more seeds.
TEST(FieldMapsTest, RandomChangesKeepMapsInStepWithTheDocuments) {
  const char* more = std::getenv("TARN_FIELD_MAPS_SEEDS");
  const uint64_t seeds = more ? std::strtoull(more, nullptr, 10) : 20;
  constexpr int STEPS = 60;
  const auto start = std::chrono::steady_clock::now();
  uint64_t exact_matches = 0, full_texts = 0;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    World w(seed);
    std::string log;
    for (int step = 0; step < STEPS; ++step) {
      const std::string trace = "seed " + std::to_string(seed) + ", steps:\n" + log;
      std::string what;
      {
        SCOPED_TRACE(trace + std::to_string(step) + ": (failed while applied)");
        what = w.step();
      }
      log += std::to_string(step) + ": " + what + "\n";
      SCOPED_TRACE("seed " + std::to_string(seed) + ", steps:\n" + log);
      w.check();
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
    exact_matches += w.exact_matches();
    full_texts += w.full_texts();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lu seeds, %lu steps: %lu exact-match and %lu full-text comparisons, %.1f s\n",
              static_cast<unsigned long>(seeds), static_cast<unsigned long>(seeds * STEPS),
              static_cast<unsigned long>(exact_matches), static_cast<unsigned long>(full_texts),
              seconds);
}

}  // namespace
}  // namespace tarn_core::engine
