// The documents changed after an index build reach the disk with the
// checkpoint and come back with the load: a reopened collection counts the
// same documents as changed, per column, as the process that wrote them.

#include "engine/persistence/changed_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/index_settings.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/load.h"
#include "testing/mem_fs.h"
#include "testing/persist_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::make_doc;
using engine::testing::vector_column;
using model::Dense;
using model::JsonValue;
const std::string DIR = "/c";
const std::string FILE_PATH = DIR + "/changed_vectors.json";

// Columns of every kind: "v" HNSW, "w" IVF, "d" DiskANN, "f" flat, "p" no
// index. Every document holds a vector in each.
model::CollectionSchema schema() {
  model::CollectionSchema s;
  s.name = "c";
  s.vectors = {vector_column("v", DataType::VectorFp32, 2, JsonValue{{"type", 1}}),
               vector_column("w", DataType::VectorFp32, 2, JsonValue{{"type", "ivf"}}),
               vector_column("d", DataType::VectorFp32, 2, JsonValue{{"type", 5}}),
               vector_column("f", DataType::VectorFp32, 2, JsonValue{{"type", 3}}),
               vector_column("p", DataType::VectorFp32, 2)};
  return s;
}

model::Doc at(const std::string& id, float x) {
  return make_doc(id, {{"n", 1}},
                  {{"v", Dense{x, 0}},
                   {"w", Dense{x, 1}},
                   {"d", Dense{x, 2}},
                   {"f", Dense{x, 3}},
                   {"p", Dense{x, 4}}});
}

// Documents a, b, c, d; the indexes of v, w and d built in that order.
Collection built() {
  Collection c(schema());
  c.insert({at("a", 1), at("b", 2), at("c", 3), at("d", 4)});
  for (const char* column : {"v", "w", "d"}) {
    const JsonValue param =
        *std::find_if(c.schema().vectors.begin(), c.schema().vectors.end(), [&](const auto& v) {
           return v.name == column;
         })->index_param;
    EXPECT_TRUE(c.store_index_param(column, param));
  }
  return c;
}

void move_doc(Collection& c, const char* id, float x) {
  c.update({make_doc(id, {}, {{"v", Dense{x, 0}}})});
}

// Column -> id -> whether the document of that id counts as changed since
// the column's build, for every vector column and document.
using Counted = std::map<std::string, std::map<std::string, bool>>;
Counted counted(const Collection& c) {
  Counted out;
  const DocStore& store = c.store();
  for (const auto& column : c.schema().vectors) {
    for (size_t pos = 0; pos < store.size(); ++pos) {
      out[column.name][store.at(pos).id] =
          store.vector_stamp(pos) > store.index_built_at(column.name);
    }
  }
  return out;
}

// After each history: the file a checkpoint writes (none when nothing is
// listed), and a load of it that counts, for the columns whose index holds
// documents, what the writing process counts. Renamed, dropped and rebuilt
// columns take their list with them or lose it.
TEST(ChangedVectors, TheCheckpointSavesWhatALoadCountsAgain) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> history;
    std::optional<std::string> file;
  };
  const Case CASES[] = {
      {"nothing written", [](Collection&) {}, std::nullopt},
      {"fields patched, the same vector written again",
       [](Collection& c) {
         c.update({make_doc("a", {{"n", 2}})});
         c.upsert({at("b", 2)});
       },
       std::nullopt},
      {"one vector moved", [](Collection& c) { move_doc(c, "b", 9); },
       R"({"d":["b"],"v":["b"],"w":["b"]})"},
      {"a document added", [](Collection& c) { c.insert({at("e", 5)}); },
       R"({"d":["e"],"v":["e"],"w":["e"]})"},
      {"moved, then deleted",
       [](Collection& c) {
         move_doc(c, "b", 9);
         c.delete_docs(std::vector<std::string>{"b"});
       },
       std::nullopt},
      {"a flat or unindexed column's vector moved",
       [](Collection& c) {
         c.update({make_doc("c", {}, {{"p", Dense{0, 0}}})});
       },
       R"({"d":["c"],"v":["c"],"w":["c"]})"},
      {"moved between builds",
       [](Collection& c) {
         move_doc(c, "a", 7);
         ASSERT_TRUE(c.store_index_param("w", JsonValue{{"type", "ivf"}}));
         move_doc(c, "c", 8);
       },
       R"({"d":["a","c"],"v":["a","c"],"w":["c"]})"},
      {"every index rebuilt",
       [](Collection& c) {
         move_doc(c, "a", 7);
         for (const char* column : {"d", "w", "v"}) {
           ASSERT_TRUE(c.store_index_param(column, JsonValue{{"type", 1}}));
         }
       },
       std::nullopt},
      {"a column renamed",
       [](Collection& c) {
         move_doc(c, "a", 7);
         ASSERT_TRUE(c.store_index_param("w", JsonValue{{"type", "ivf"}}));
         ASSERT_TRUE(c.rename_vector_column("v", "x"));
       },
       R"({"d":["a"],"x":["a"]})"},
      {"a column dropped",
       [](Collection& c) {
         move_doc(c, "a", 7);
         ASSERT_TRUE(c.drop_column("v"));
       },
       R"({"d":["a"],"w":["a"]})"},
      {"an index dropped",
       [](Collection& c) {
         move_doc(c, "a", 7);
         ASSERT_TRUE(c.drop_index("w"));
       },
       R"({"d":["a"],"v":["a"]})"},
      {"a column dropped and another renamed to its name",
       [](Collection& c) {
         move_doc(c, "a", 7);
         ASSERT_TRUE(c.store_index_param("w", JsonValue{{"type", "ivf"}}));
         ASSERT_TRUE(c.drop_column("v"));
         ASSERT_TRUE(c.rename_vector_column("d", "v"));
       },
       R"({"v":["a"]})"},
  };
  for (const Case& k : CASES) {
    SCOPED_TRACE(k.name);
    MemFs fs;
    Collection c = built();
    ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
    ASSERT_EQ(fs.contents(FILE_PATH), std::nullopt);
    k.history(c);
    ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
    EXPECT_EQ(fs.contents(FILE_PATH), k.file);
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(changed_vectors_of(loaded->store(), loaded->schema()),
              changed_vectors_of(c.store(), c.schema()));
    Counted want = counted(c);
    // Columns whose index holds no documents (flat, dropped, none) have no
    // list: nothing counts there after a load, whatever the writing process
    // counted.
    for (const auto& column : c.schema().vectors) {
      const IndexSettings settings = read_index_settings(column.index_param.value_or(JsonValue()));
      if (settings.is_graph_kind() || settings.is_ivf()) continue;
      for (auto& [id, is_changed] : want[column.name]) is_changed = false;
    }
    EXPECT_EQ(counted(*loaded), want);
    // The loaded collection saves the same file again.
    ASSERT_TRUE(checkpoint(fs, loaded->state(), loaded->segment_num, DIR, nullptr));
    EXPECT_EQ(fs.contents(FILE_PATH), k.file);
  }
}

// The ids of a repeated id are listed once, and a load counts every
// document of a listed id: the one that did not change too.
TEST(ChangedVectors, AListedIdCountsEveryDocumentOfTheId) {
  MemFs fs;
  Collection c = built();
  c.insert({at("a", 11)});  // a second document "a"
  ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
  EXPECT_EQ(fs.contents(FILE_PATH), R"({"d":["a"],"v":["a"],"w":["a"]})");
  auto loaded = Collection::load_from_path(DIR, fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const DocStore& store = loaded->store();
  for (size_t pos = 0; pos < store.size(); ++pos) {
    EXPECT_EQ(store.vector_stamp(pos) > store.index_built_at("v"), store.at(pos).id == "a") << pos;
  }
}

// A file that exists but does not read counts every document as changed
// for every column whose index holds documents: the queries then score
// them exactly, slower but never missing a moved one. Entries the
// collection cannot use are ignored.
TEST(ChangedVectors, AFileThatDoesNotReadCountsEveryDocument) {
  const std::vector<std::string> ALL = {"a", "b", "c", "d"};
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> changed;  // for v, w and d
  };
  const Case CASES[] = {
      {"not JSON", "{\"v\": [", ALL},
      {"bytes that are no text", "\xff\xfe", ALL},
      {"not an object", R"(["a"])", ALL},
      {"a list that is no array", R"({"v": "a"})", ALL},
      {"an id that is no string", R"({"v": ["a", 3]})", ALL},
      {"empty", "", ALL},
      {"an empty object", "{}", {}},
      {"unknown columns and ids", R"({"f": ["a"], "nope": ["b"], "v": ["zz"]})", {}},
      {"ids out of order, repeated, a column twice",
       R"({"v": ["c", "a", "c"], "w": ["c", "a"], "d": ["a"], "d": ["c"]})",
       {"a", "c"}},
  };
  for (const Case& k : CASES) {
    SCOPED_TRACE(k.name);
    MemFs fs;
    Collection c = built();
    ASSERT_TRUE(checkpoint(fs, c.state(), c.segment_num, DIR, nullptr));
    fs.put(FILE_PATH, k.text);
    auto loaded = Collection::load_from_path(DIR, fs);
    ASSERT_TRUE(loaded) << loaded.error().message();
    for (const auto& [column, ids] : counted(*loaded)) {
      std::vector<std::string> got;
      for (const auto& [id, is_changed] : ids) {
        if (is_changed) got.push_back(id);
      }
      const bool holds = column == "v" || column == "w" || column == "d";
      EXPECT_EQ(got, holds ? k.changed : std::vector<std::string>{}) << column;
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence
