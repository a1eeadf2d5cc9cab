/*
 * Tests Collection's document writes: insert, upsert, update, delete, compaction, sorting and
 * pruning. It covers repeated ids, read-only mode, vector validation and filter lookups. After
 * each kind of write, the inverted and full-text indexes are compared with indexes built afresh
 * from the documents present. ListModel performs the same operations by linear scans of a plain
 * vector, and a seeded DocGen feeds random batches to both. The id-indexed collection must match
 * the model document for document after every step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <unordered_set>

#include "engine/collection.h"
#include "engine/store_check.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::Dense;
using model::DenseFp16;
using model::DenseInt4;
using model::DenseInt8;
using model::Doc;
using model::JsonValue;
using model::Sparse;
using testing::expect_store_consistent;
using testing::field_column;
using testing::ids_of;
using testing::make_doc;
using testing::vector_column;

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// Two field columns and three vector columns; "any" has dimension 0, which the validation cases
// show is exempt from length checks.
model::CollectionSchema schema() {
  return {"c",
          {field_column("tag", DataType::String), field_column("n", DataType::Int64)},
          {vector_column("v", DataType::VectorFp32, 4), vector_column("w", DataType::VectorFp32, 2),
           vector_column("any", DataType::VectorFp32, 0)}};
}

void expect_doc_eq(const Doc& actual, const Doc& expected) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.score, expected.score) << actual.id;
  EXPECT_EQ(actual.fields, expected.fields) << actual.id;
  EXPECT_EQ(actual.vectors, expected.vectors) << actual.id;
}

void expect_docs_eq(const std::vector<Doc>& actual, const std::vector<Doc>& expected) {
  // The id lists are asserted first so the loop below never reads past the shorter list.
  ASSERT_EQ(ids_of(actual), ids_of(expected));
  for (size_t i = 0; i < actual.size(); ++i) expect_doc_eq(actual[i], expected[i]);
}

// a(first), b, a(second): two documents share the id a.
Collection with_duplicate() {
  Collection coll(schema());
  // Insert keeps both documents with id a, in insertion order.
  coll.insert({make_doc("a", {{"n", 1}}), make_doc("b", {{"n", 2}}), make_doc("a", {{"n", 3}})});
  return coll;
}

TEST(CrudTest, RepeatedIdsActOnFirstDeleteAllCompactKeepsLast) {
  {
    Collection coll = with_duplicate();
    EXPECT_EQ(ids_of(coll.docs()), (std::vector<std::string>{"a", "b", "a"}));
    // get returns the first of the repeated documents, the one with n = 1.
    EXPECT_EQ(coll.get("a")->fields.at("n"), 1);
  }
  {
    Collection coll = with_duplicate();
    coll.update({make_doc("a", {{"n", 10}})});
    // The patch reaches only the first a; the second keeps n = 3.
    EXPECT_EQ(coll.docs()[0].fields.at("n"), 10);
    EXPECT_EQ(coll.docs()[2].fields.at("n"), 3);
  }
  {
    Collection coll = with_duplicate();
    coll.upsert({make_doc("a", {{"tag", "x"}})});
    expect_doc_eq(coll.docs()[0], make_doc("a", {{"tag", "x"}}));
    EXPECT_EQ(coll.docs()[2].fields.at("n"), 3);
    EXPECT_EQ(coll.docs().size(), 3u);
  }
  {
    Collection coll = with_duplicate();
    const std::vector<std::string> ids = {"a", "a", "zz"};
    // Every document with id a goes, whether a is named once or twice, and the unknown zz is
    // ignored.
    coll.delete_docs(ids);
    EXPECT_EQ(ids_of(coll.docs()), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(coll.get("a"));
    EXPECT_EQ(coll.get("b")->fields.at("n"), 2);
  }
  {
    Collection coll = with_duplicate();
    // One document is dropped: the later a (n = 3) survives and keeps its place after b, so the
    // order becomes b, a.
    EXPECT_EQ(coll.compact_keep_latest_by_id(), 1u);
    EXPECT_EQ(ids_of(coll.docs()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(coll.get("a")->fields.at("n"), 3);
    // With no repeats left, a second compaction removes nothing.
    EXPECT_EQ(coll.compact_keep_latest_by_id(), 0u);
  }
}

TEST(CrudTest, ScoreHandling) {
  struct Case {
    const char* name;
    bool use_upsert;
    std::optional<double> patch_score;
    std::optional<double> expected;
  };
  // Upsert replaces the whole document, so a patch without a score clears the old 0.5; update
  // copies only what the patch carries.
  const Case cases[] = {
      {"upsert without score drops the old one", true, std::nullopt, std::nullopt},
      {"upsert with score replaces it", true, 2.0, 2.0},
      {"update without score keeps the old one", false, std::nullopt, 0.5},
      {"update with score replaces it", false, 2.0, 2.0},
  };
  for (const auto& c : cases) {
    Collection coll(schema());
    coll.insert({make_doc("a", {{"n", 1}}, {}, 0.5)});
    std::vector<Doc> batch = {make_doc("a", {{"tag", "t"}}, {}, c.patch_score)};
    c.use_upsert ? coll.upsert(std::move(batch)) : coll.update(std::move(batch));
    EXPECT_EQ(coll.get("a")->score, c.expected) << c.name;
    // Upsert replaces every field; update keeps the fields it does not name.
    EXPECT_EQ(coll.get("a")->has_field("n"), !c.use_upsert) << c.name;
  }
}

TEST(CrudTest, UpdatePatchesInPlace) {
  Collection coll(schema());
  coll.insert({make_doc("a", {{"tag", "x"}, {"n", 1}}, {{"v", Dense{1, 2, 3, 4}}}), make_doc("b")});
  // The patch for "missing" is dropped rather than inserted. Setting tag to null stores a JSON
  // null instead of removing the field, and "new" is added although no column has that name.
  coll.update({make_doc("a", {{"tag", nullptr}, {"new", true}}, {{"w", Dense{5, 6}}}),
               make_doc("missing", {{"n", 9}})});
  expect_docs_eq(coll.docs(), {make_doc("a", {{"tag", nullptr}, {"n", 1}, {"new", true}},
                                        {{"v", Dense{1, 2, 3, 4}}, {"w", Dense{5, 6}}}),
                               make_doc("b")});
}

TEST(CrudTest, UpsertBatchSeesItsOwnEarlierDocuments) {
  Collection coll(schema());
  coll.insert({make_doc("x")});
  // The second n in the same batch finds the first one already added and replaces it, leaving a
  // single n with n = 2 after x.
  coll.upsert({make_doc("n", {{"n", 1}}), make_doc("n", {{"n", 2}})});
  expect_docs_eq(coll.docs(), {make_doc("x"), make_doc("n", {{"n", 2}})});
}

TEST(CrudTest, DeleteKeepsSurvivorOrder) {
  Collection coll(schema());
  for (const char* id : {"a", "b", "c", "d", "e"}) coll.insert({make_doc(id)});
  const std::vector<std::string> ids = {"d", "b"};
  coll.delete_docs(ids);
  EXPECT_EQ(ids_of(coll.docs()), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(coll.get("e")->id, "e");
  // An empty id list changes nothing.
  coll.delete_docs({});
  EXPECT_EQ(coll.docs().size(), 3u);
}

TEST(CrudTest, ReadOnlyMutatorsDoNothing) {
  Collection coll(schema());
  // The stray field and the repeated b give prune and compact something they would otherwise
  // remove.
  coll.insert({make_doc("b", {{"n", 1}, {"stray", 1}}), make_doc("a"), make_doc("b")});
  const std::vector<Doc> before = coll.docs();
  coll.read_only = true;
  coll.insert({make_doc("c")});
  coll.upsert({make_doc("a", {{"n", 5}}), make_doc("d")});
  coll.update({make_doc("b", {{"n", 5}})});
  const std::vector<std::string> ids = {"a", "b"};
  coll.delete_docs(ids);
  coll.sort_docs_by_id();
  // Under read_only, even pruning and compaction report 0 removals.
  EXPECT_EQ(coll.prune_orphan_columns(), 0u);
  EXPECT_EQ(coll.compact_keep_latest_by_id(), 0u);
  expect_docs_eq(coll.docs(), before);
  // get still finds the first b, unchanged at n = 1.
  EXPECT_EQ(coll.get("b")->fields.at("n"), 1);
}

TEST(CrudTest, SortByIdBytesIsStable) {
  Collection coll(schema());
  coll.insert({make_doc("b"), make_doc("ab", {}, {}, 1.0), make_doc("a"),
               make_doc("ab", {}, {}, 2.0), make_doc("B")});
  coll.sort_docs_by_id();
  // Byte order puts uppercase B before every lowercase id. The sort is stable, so the two ab
  // documents keep their insertion order (scores 1.0 then 2.0), and get returns the first.
  EXPECT_EQ(ids_of(coll.docs()), (std::vector<std::string>{"B", "a", "ab", "ab", "b"}));
  EXPECT_EQ(coll.docs()[2].score, 1.0);
  EXPECT_EQ(coll.docs()[3].score, 2.0);
  EXPECT_EQ(coll.get("ab")->score, 1.0);
}

TEST(CrudTest, PruneRemovesEntriesThatAreNoColumn) {
  Collection coll(schema());
  coll.insert({make_doc("a", {{"tag", "t"}, {"stray", 1}, {"v", 2}},
                        {{"v", Dense{1, 2, 3, 4}}, {"tag", Dense{1}}, {"gone", Dense{}}}),
               make_doc("b", {{"n", 1}})});
  // Four entries go: the fields stray and v (v is a vector column, not a field column) and the
  // vectors tag and gone. tag and v stay wherever their own kind of column exists.
  EXPECT_EQ(coll.prune_orphan_columns(), 4u);
  expect_docs_eq(coll.docs(), {make_doc("a", {{"tag", "t"}}, {{"v", Dense{1, 2, 3, 4}}}),
                               make_doc("b", {{"n", 1}})});
  EXPECT_EQ(coll.prune_orphan_columns(), 0u);
}

TEST(CrudTest, ValidateDocVectors) {
  struct Case {
    const char* name;
    std::vector<Doc> docs;
    const char* error;  // nullptr: valid
  };
  // The cases pin the order of checks. All length checks come before any finiteness check, and
  // columns are checked in schema order across all documents, so d2's v is reported before d1's w.
  // Within one document, the smallest bad name wins. Finiteness applies under any name, and fp16
  // patterns are not read as floats.
  const Case cases[] = {
      {"matching lengths",
       {make_doc("d", {}, {{"v", Dense{1, 2, 3, 4}}, {"w", Dense{1, 2}}})},
       nullptr},
      {"short dense vector",
       {make_doc("ok", {}, {{"v", Dense{1, 2, 3, 4}}}),
        make_doc("d1", {}, {{"v", Dense{1, 2, 3}}})},
       "vector dimension mismatch for doc 'd1' field 'v': expected 4, got 3"},
      {"int8, fp16, int4 and sparse forms are not length-checked",
       {make_doc("d", {}, {{"v", DenseInt8{{1, 2, 3}, 0.5f}}, {"w", DenseFp16{{1}}}}),
        make_doc("e", {}, {{"v", DenseInt4{{1}, 1.0f, 2}}, {"w", Sparse{{"k", 1.0}}}})},
       nullptr},
      {"dimension 0 and non-column names are not length-checked",
       {make_doc("d", {}, {{"any", Dense{1}}, {"other", Dense{1, 2, 3}}})},
       nullptr},
      {"first column in schema order wins over list order",
       {make_doc("d1", {}, {{"w", Dense{1}}}), make_doc("d2", {}, {{"v", Dense{1}}})},
       "vector dimension mismatch for doc 'd2' field 'v': expected 4, got 1"},
      {"NaN dense element",
       {make_doc("d", {}, {{"v", Dense{1, NaN, 3, 4}}})},
       "non-finite vector value for doc 'd' field 'v'"},
      {"infinite element under a name that is no column",
       {make_doc("d", {}, {{"x", Dense{-Inf}}})},
       "non-finite vector value for doc 'd' field 'x'"},
      {"infinite int8 scale",
       {make_doc("d", {}, {{"v", DenseInt8{{1}, Inf}}})},
       "non-finite vector value for doc 'd' field 'v'"},
      {"NaN int4 scale",
       {make_doc("d", {}, {{"w", DenseInt4{{1}, NaN, 2}}})},
       "non-finite vector value for doc 'd' field 'w'"},
      {"infinite sparse weight",
       {make_doc("d", {},
                 {{"s", Sparse{{"k", 1.0}, {"j", std::numeric_limits<double>::infinity()}}}})},
       "non-finite vector value for doc 'd' field 's'"},
      {"fp16 infinity pattern is stored data, not a float",
       {make_doc("d", {}, {{"w", DenseFp16{{0x7C00, 0x7E00}}}})},
       nullptr},
      {"lengths are checked before finiteness",
       {make_doc("d1", {}, {{"v", Dense{NaN, 1, 2, 3}}}), make_doc("d2", {}, {{"w", Dense{1}}})},
       "vector dimension mismatch for doc 'd2' field 'w': expected 2, got 1"},
      {"the smallest offending name is reported",
       {make_doc("d", {}, {{"zz", Dense{NaN}}, {"b", Dense{Inf}}, {"a", Dense{1}}})},
       "non-finite vector value for doc 'd' field 'b'"},
  };
  const Collection coll(schema());
  for (const auto& c : cases) {
    const Result<void> r = coll.validate_doc_vectors(c.docs);
    if (!c.error) {
      // gtest evaluates the streamed message only on failure, so error() is not read from a valid
      // result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), TarnError::invalid_argument(c.error)) << c.name;
    }
  }
}

TEST(CrudTest, IdsMatchingFilter) {
  Collection coll(schema());
  // An empty collection gives an empty list, not an error.
  EXPECT_EQ(*coll.ids_matching_filter("n > 1"), std::vector<std::string>{});
  coll.insert({make_doc("a", {{"n", 1}}), make_doc("b", {{"n", 5}}), make_doc("c"),
               make_doc("b", {{"n", 7}})});
  // Each matching document is listed, so a repeated id appears once per document.
  EXPECT_EQ(*coll.ids_matching_filter("n > 1"), (std::vector<std::string>{"b", "b"}));
  const auto bad = coll.ids_matching_filter("n >");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
  // A parse failure is an invalid-argument error whose message starts with a fixed prefix.
  EXPECT_TRUE(bad.error().message().starts_with("invalid filter: ")) << bad.error().message();
}

// The value keys of `index` with their documents' ids in byte order; keys
// without documents left out.
model::StringMap<std::vector<std::string>> live_entries(const InvertedIndex& index,
                                                        const DocStore& store) {
  model::StringMap<std::vector<std::string>> live;
  index.for_each_key([&](std::string_view key, std::span<const uint32_t> numbers) {
    // Skipped so that a key emptied by removals still matches a build, which has no such key.
    if (numbers.empty()) return;
    std::vector<std::string>& ids = live[std::string(key)];
    for (uint32_t n : numbers) {
      const auto pos = store.position_of(n);
      // A number with no document shows as a readable placeholder instead of failing the lookup,
      // so a stale entry appears in the mismatch message.
      ids.push_back(pos ? store.at(*pos).id : "<no document " + std::to_string(n) + ">");
    }
    // Sorting makes the comparison independent of the order in which numbers were added.
    std::sort(ids.begin(), ids.end());
  });
  return live;
}

// Every inverted index equals a build over the current documents, lists left
// empty by removals aside; with `check_fts`, every full-text index answers as
// a build over the current documents does.
void expect_indexes_match_rebuild(const Collection& coll, bool check_fts = true) {
  for (const auto& [field, index] : coll.inverted_indexes()) {
    // The rebuild uses the kept index's range flag, so only the contents are compared.
    const InvertedIndex rebuilt = InvertedIndex::build(coll.store(), field, index.range_enabled());
    EXPECT_EQ(live_entries(index, coll.store()), live_entries(rebuilt, coll.store()))
        << "inverted index of " << field;
  }
  if (!check_fts) return;
  // These are the only words the test texts use.
  const std::vector<std::string> words = {"apple", "pear", "plum", "fig"};
  for (const auto& [field, index] : coll.fts_indexes()) {
    const fts::FtsIndex rebuilt = fts::FtsIndex::build(coll.docs(), field, index.tokenizer());
    EXPECT_EQ(index.doc_count(), rebuilt.doc_count()) << field;
    // The kept mean is updated write by write in floats, so it is compared within a tolerance.
    EXPECT_NEAR(index.avg_doc_len(), rebuilt.avg_doc_len(), 1e-4) << field;
    for (const std::string& word : words) {
      const std::vector<std::string> term = {word};
      EXPECT_EQ(index.posting_candidates(term, true), rebuilt.posting_candidates(term, true))
          << field << " " << word;
      // BM25 is compared per document for each single word; afterwards the candidates for all four
      // words at once are compared with the flag false.
      for (const Doc& d : coll.docs()) {
        EXPECT_NEAR(index.bm25_score(d.id, term, false), rebuilt.bm25_score(d.id, term, false),
                    1e-9)
            << field << " " << word << " " << d.id;
      }
    }
    EXPECT_EQ(index.posting_candidates(words, false), rebuilt.posting_candidates(words, false));
  }
}

TEST(CrudTest, FieldIndexesFollowEveryWrite) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> write;
    bool check_fts;  // the full-text index is kept per id: checked without repeated ids
  };
  // Turns a braced list into a named vector<string> for delete_docs.
  const auto ids = [](std::vector<std::string> v) { return v; };
  const Case cases[] = {
      {"insert",
       [](Collection& c) {
         c.insert({make_doc("e", {{"tag", "red"}, {"text", "fig"}})});
       },
       true},
      {"insert a repeated id",
       [](Collection& c) {
         // This leaves two documents with id a, so the full-text check is skipped.
         c.insert({make_doc("a", {{"tag", "red"}, {"text", "plum"}})});
       },
       false},
      {"upsert replacing",
       [](Collection& c) {
         c.upsert({make_doc("b", {{"tag", "blue"}, {"text", "pear pear"}})});
       },
       true},
      {"upsert replacing with fewer fields", [](Collection& c) { c.upsert({make_doc("a")}); },
       true},
      {"upsert appending",
       [](Collection& c) {
         c.upsert({make_doc("z", {{"tag", 1}, {"text", "apple"}})});
       },
       true},
      {"update",
       [](Collection& c) {
         // Setting tag to null and patching zz, which is absent, must leave both indexes equal to
         // a build.
         c.update({make_doc("c", {{"tag", nullptr}, {"text", "fig plum"}}), make_doc("zz")});
       },
       true},
      {"update adding an indexed field",
       [](Collection& c) {
         c.update({make_doc("d", {{"tag", "red"}})});
       },
       true},
      {"delete",
       [&](Collection& c) {
         c.delete_docs(ids({"a", "c", "missing"}));
       },
       true},
      {"delete every document",
       [&](Collection& c) {
         // Every document is removed, so the kept indexes hold only empty lists, which
         // live_entries ignores.
         c.delete_docs(ids({"a", "b", "c", "d"}));
       },
       true},
      {"update a repeated id",
       [](Collection& c) {
         c.insert({make_doc("b", {{"tag", "red"}})});
         // Only the first b turns green; the repeated b keeps red, and the inverted index must
         // list both values.
         c.update({make_doc("b", {{"tag", "green"}})});
       },
       false},
      {"upsert a repeated id",
       [](Collection& c) {
         c.insert({make_doc("b", {{"tag", "red"}})});
         // The first b is replaced and the second stays, so ids repeat and the full-text index is
         // not compared.
         c.upsert({make_doc("b", {{"tag", "red"}})});
       },
       false},
      {"delete a repeated id",
       [&](Collection& c) {
         c.insert({make_doc("b", {{"tag", "red"}})});
         // Delete removes both b documents, so ids are unique again and the full-text index is
         // compared.
         c.delete_docs(ids({"b"}));
       },
       true},
      {"compact",
       [](Collection& c) {
         c.insert({make_doc("a", {{"tag", "green"}, {"text", "pear"}}), make_doc("b", {{"n", 1}})});
         // The earlier a and b are the two dropped; the later ones supply the indexed values from
         // then on.
         EXPECT_EQ(c.compact_keep_latest_by_id(), 2u);
       },
       true},
      {"sort",
       [](Collection& c) {
         c.insert({make_doc("0", {{"tag", "red"}, {"text", "apple"}})});
         // The id "0" sorts before every letter, so the new document moves to the front of the
         // list.
         c.sort_docs_by_id();
       },
       true},
  };
  for (const auto& c : cases) {
    Collection coll(schema());
    coll.insert({make_doc("a", {{"tag", "red"}, {"text", "apple pear"}}),
                 make_doc("b", {{"tag", "red"}, {"text", "pear"}}),
                 make_doc("c", {{"tag", "blue"}, {"text", "plum apple"}}), make_doc("d")});
    // Range optimization is switched on; the final check in the loop verifies that no write turns
    // it off.
    coll.build_inverted_index("tag", true);
    coll.build_fts_index("text", "standard");
    c.write(coll);
    SCOPED_TRACE(c.name);
    expect_indexes_match_rebuild(coll, c.check_fts);
    EXPECT_TRUE(coll.inverted_indexes().at("tag").range_enabled());
  }
}

// A full-text index kept write by write updates its mean length in floats,
// so after many writes it drifts from the mean of the documents present.
// Compaction builds it afresh even when no id repeats: BM25 then reads
// exactly the figures of the documents present.
TEST(CrudTest, CompactionGivesTheFullTextFiguresOfTheDocumentsPresent) {
  std::mt19937 rng(5);
  const char* const words[] = {"apple", "pear", "plum", "fig"};
  const auto text = [&] {
    std::string t;
    // Each text has 1 to 9 words drawn from the four.
    for (size_t n = 1 + rng() % 9; n > 0; --n) t += std::string(words[rng() % 4]) + " ";
    return t;
  };
  Collection coll(schema());
  coll.build_fts_index("text", "standard");
  for (int i = 0; i < 400; ++i) {
    // 400 upserts over 40 ids replace each id many times, giving the kept mean many float updates
    // to drift through, while ids stay unique.
    coll.upsert({make_doc("d" + std::to_string(rng() % 40), {{"text", text()}})});
  }
  // Nothing is dropped; what compaction contributes here is the fresh build.
  EXPECT_EQ(coll.compact_keep_latest_by_id(), 0u);
  const fts::FtsIndex built = fts::FtsIndex::build(coll.docs(), "text", "standard");
  const fts::FtsIndex& kept = coll.fts_indexes().at("text");
  EXPECT_EQ(kept.doc_count(), built.doc_count());
  // These are exact equalities, not tolerances: after compaction the figures must be the build's
  // own.
  EXPECT_EQ(kept.avg_doc_len(), built.avg_doc_len());
  const std::vector<std::string> terms = {"pear", "fig"};
  for (const Doc& d : coll.docs()) {
    EXPECT_EQ(kept.bm25_score(d.id, terms, false), built.bm25_score(d.id, terms, false)) << d.id;
  }
}

TEST(CrudTest, RebuildInMemoryIndexesReadsBuiltParameters) {
  const auto param = [](const char* text) { return std::optional(JsonValue::parse(text)); };
  // Only an object whose built is the boolean true and whose type is an integer or a word yields
  // an index. A type written as 10.0, built given as the string "true", a missing built, an array,
  // and the vector column all yield none.
  model::CollectionSchema s{
      "c",
      {field_column("inv", DataType::String, param(R"({"type": 10, "built": true})")),
       field_column(
           "inv_word", DataType::String,
           param(R"({"type": "invert", "built": true, "enable_range_optimization": true})")),
       field_column("not_built", DataType::String, param(R"({"type": 10})")),
       field_column("built_text", DataType::String, param(R"({"type": 10, "built": "true"})")),
       field_column("float_type", DataType::String, param(R"({"type": 10.0, "built": true})")),
       field_column("fts", DataType::String, param(R"({"type": "fts", "built": true})")),
       field_column("fts_code", DataType::String,
                    param(R"({"type": 11, "built": true, "tokenizer_name": "whitespace"})")),
       field_column("fts_empty", DataType::String,
                    param(R"({"type": 11, "built": true, "tokenizer_name": ""})")),
       field_column("array_param", DataType::String, param(R"([10, true])")),
       field_column("plain", DataType::String)},
      {vector_column("v", DataType::VectorFp32, 4, param(R"({"type": 10, "built": true})"))}};
  InvertedIndexMap stale;
  // This is an index on a field the schema marks for none, which the rebuild must drop.
  stale.emplace("other", InvertedIndex{});
  std::vector<Doc> docs = {make_doc("a", {{"inv", "x"}, {"inv_word", "y"}, {"fts", "apple"}})};
  Collection coll(std::move(s), std::move(docs), std::move(stale), {});
  coll.rebuild_in_memory_indexes();

  std::vector<std::string> inverted;
  for (const auto& [field, index] : coll.inverted_indexes()) inverted.push_back(field);
  std::sort(inverted.begin(), inverted.end());
  // The map of a field the schema marks no index on goes.
  EXPECT_EQ(inverted, (std::vector<std::string>{"inv", "inv_word"}));
  EXPECT_FALSE(coll.inverted_indexes().at("inv").range_enabled());
  EXPECT_TRUE(coll.inverted_indexes().at("inv_word").range_enabled());
  // The rebuilt index is filled from the documents, and doc a holds x.
  EXPECT_EQ(coll.inverted_indexes().at("inv").lookup_eq("x").size(), 1u);

  std::vector<std::string> fts_fields;
  for (const auto& [field, index] : coll.fts_indexes()) fts_fields.push_back(field);
  std::sort(fts_fields.begin(), fts_fields.end());
  EXPECT_EQ(fts_fields, (std::vector<std::string>{"fts", "fts_code", "fts_empty"}));
  // A missing tokenizer_name gives "standard", while an empty one is kept as empty.
  EXPECT_EQ(coll.fts_indexes().at("fts").tokenizer(), "standard");
  EXPECT_EQ(coll.fts_indexes().at("fts_code").tokenizer(), "whitespace");
  EXPECT_EQ(coll.fts_indexes().at("fts_empty").tokenizer(), "");
  EXPECT_EQ(coll.fts_indexes().at("fts").doc_count(), 1u);
}

// The document operations done by linear scans from the front of a
// plain list: the reference for the id-indexed collection.
struct ListModel {
  // Kept in insertion order with repeated ids allowed, as in the collection.
  std::vector<Doc> docs;

  // Returns the first document with the id, or null; each id-keyed operation of the model acts on
  // it.
  Doc* first(std::string_view id) {
    auto it = std::find_if(docs.begin(), docs.end(), [&](const Doc& d) { return d.id == id; });
    return it == docs.end() ? nullptr : &*it;
  }
  void insert(const std::vector<Doc>& batch) {
    docs.insert(docs.end(), batch.begin(), batch.end());
  }
  void upsert(const std::vector<Doc>& batch) {
    for (const Doc& d : batch) {
      // The first match is replaced whole, score included, so a later document in a batch can
      // replace one added earlier in the same batch.
      if (Doc* t = first(d.id)) {
        *t = d;
      } else {
        docs.push_back(d);
      }
    }
  }
  void update(const std::vector<Doc>& patches) {
    for (const Doc& p : patches) {
      Doc* t = first(p.id);
      if (!t) continue;
      // The score is overwritten only when the patch has one; fields and vectors are merged key by
      // key.
      if (p.score) t->score = p.score;
      for (const auto& [k, v] : p.fields) t->fields[k] = v;
      for (const auto& [k, v] : p.vectors) t->vectors[k] = v;
    }
  }
  void remove(const std::vector<std::string>& ids) {
    const std::unordered_set<std::string> set(ids.begin(), ids.end());
    // Every document with a listed id is removed; unknown ids do nothing.
    std::erase_if(docs, [&](const Doc& d) { return set.contains(d.id); });
  }
  uint64_t compact() {
    std::unordered_set<std::string> seen;
    std::vector<Doc> kept;
    // Scanning from the back keeps the last document of each id, and the reverse restores list
    // order. For a, b, a: kept is a(second), b, which reverses to b, a(second).
    for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
      if (seen.insert(it->id).second) kept.push_back(*it);
    }
    std::reverse(kept.begin(), kept.end());
    const uint64_t removed = docs.size() - kept.size();
    docs = std::move(kept);
    return removed;
  }
  void sort() {
    // The sort is stable, and std::string's < gives byte order.
    std::stable_sort(docs.begin(), docs.end(),
                     [](const Doc& a, const Doc& b) { return a.id < b.id; });
  }
};

// Random documents over a small pool of ids, so ids repeat often.
class DocGen {
 public:
  DocGen(uint64_t seed, int id_pool) : rng_(seed), id_pool_(id_pool) {}

  // Ids come from id_pool values, so small pools repeat constantly.
  std::string id() { return "id" + std::to_string(pick(id_pool_)); }
  Doc doc() {
    Doc d;
    d.id = id();
    // Half of the documents get a score, in quarters from 0 to 24.75.
    if (pick(2)) d.score = pick(100) / 4.0;
    // Tags span several JSON kinds, including null and an array, so the tag index sees mixed
    // values.
    const JsonValue tags[] = {"red", "blue", 1, 1.0, nullptr, JsonValue::array({1, 2})};
    if (pick(4)) d.fields["tag"] = tags[pick(6)];
    if (pick(2)) d.fields["n"] = pick(5);
    const char* words[] = {"apple", "pear", "plum", "fig"};
    if (pick(3)) d.fields["text"] = std::string(words[pick(4)]) + " " + words[pick(4)];
    // v is dense, int8 or absent, one third of the time each.
    switch (pick(3)) {
      case 0:
        d.vectors["v"] = Dense{float(pick(9)), 1, 2, 3};
        break;
      case 1:
        d.vectors["v"] = DenseInt8{{int8_t(pick(9))}, 0.5f};
        break;
      default:
        break;
    }
    // w has 1 to 3 copies of one value, so its length often differs from the column's 2.
    if (pick(2)) d.vectors["w"] = Dense(pick(3) + 1, float(pick(9)));
    return d;
  }
  std::vector<Doc> docs(int max_batch) {
    // Batches hold 1 to max_batch documents.
    std::vector<Doc> out(pick(max_batch) + 1);
    for (Doc& d : out) d = doc();
    return out;
  }
  std::vector<std::string> ids(int max_batch) {
    // The count runs from 0 to max_batch.
    std::vector<std::string> out(pick(max_batch + 1));  // sometimes empty
    for (auto& id : out) id = this->id();
    return out;
  }
  // Uniform over 0..n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  int id_pool_;
};

TEST(CrudTest, IdIndexedOperationsMatchLinearScans) {
  struct Case {
    int id_pool;
    int max_batch;
    int ops;
    int index_check_every;  // steps between comparisons of the field indexes with a build
  };
  // Small pools repeat ids constantly; the large one grows the id index and
  // moves many documents on each delete.
  const Case cases[] = {{4, 3, 300, 1}, {12, 4, 300, 1}, {3000, 60, 120, 10}};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    for (const auto& c : cases) {
      // The seed differs per case and per round, so runs repeat exactly but are not alike.
      DocGen gen(seed * 1000 + c.id_pool, c.id_pool);
      Collection coll(schema());
      coll.build_inverted_index("tag", false);
      coll.build_fts_index("text", "standard");
      ListModel model;
      for (int step = 0; step < c.ops; ++step) {
        // Out of 20 values: 5 insert, 5 upsert, 4 update, 4 delete, 1 compact and 1 sort.
        const int op = gen.pick(20);
        std::string what;
        if (op < 5) {
          auto batch = gen.docs(c.max_batch);
          // The model copies the batch before it is moved into the collection; the other order
          // would hand the model a moved-from vector.
          model.insert(batch);
          coll.insert(std::move(batch));
          what = "insert";
        } else if (op < 10) {
          auto batch = gen.docs(c.max_batch);
          model.upsert(batch);
          coll.upsert(std::move(batch));
          what = "upsert";
        } else if (op < 14) {
          auto batch = gen.docs(c.max_batch);
          model.update(batch);
          coll.update(std::move(batch));
          what = "update";
        } else if (op < 18) {
          auto ids = gen.ids(c.max_batch);
          model.remove(ids);
          coll.delete_docs(ids);
          what = "delete";
        } else if (op < 19) {
          const uint64_t dropped = coll.compact_keep_latest_by_id();
          // Both must drop the same number of documents.
          EXPECT_EQ(dropped, model.compact());
          what = "compact";
        } else {
          model.sort();
          coll.sort_docs_by_id();
          what = "sort";
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " pool " + std::to_string(c.id_pool) +
                     " step " + std::to_string(step) + " " + what);
        // ASSERT ends this case at the first id mismatch, because the loop below indexes
        // coll.docs() by the model's size.
        ASSERT_EQ(ids_of(coll.docs()), ids_of(model.docs));
        for (size_t i = 0; i < model.docs.size(); ++i) expect_doc_eq(coll.docs()[i], model.docs[i]);
        // The full-text index keeps some of its state per id (the length
        // and the first posting BM25 reads), which a build takes from other
        // documents of a repeated id: it is compared whenever ids are
        // unique, however many repeated before. (The inverted index is
        // compared at every check.)
        std::unordered_set<std::string_view> distinct;
        for (const Doc& d : model.docs) distinct.insert(d.id);
        const bool fts_comparable = distinct.size() == model.docs.size();
        // Index and store checks run at every step for the small pools and every tenth step for
        // the large one.
        if (step % c.index_check_every == 0) {
          expect_indexes_match_rebuild(coll, fts_comparable);
          expect_store_consistent(coll.store(), coll.schema());
        }
        for (int probe = 0; probe < 8; ++probe) {
          // Probes draw from the same pool, so absent ids are tried as well as present ones; get
          // must return the first document with the id, as the model does.
          const std::string id = gen.id();
          const Doc* expected = model.first(id);
          const auto actual = coll.get(id);
          ASSERT_EQ(actual.has_value(), expected != nullptr) << id;
          if (expected) expect_doc_eq(*actual, *expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine
