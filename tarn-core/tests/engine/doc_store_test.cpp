#include "engine/doc_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/docs_file.h"
#include "engine/store_check.h"
#include "model/doc_array.h"
#include "model/float_arena.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::Dense;
using model::DenseInt8;
using model::Doc;
using model::Sparse;
using testing::expect_store_consistent;
using testing::make_doc;
using testing::vector_column;

model::CollectionSchema schema() {
  return {"c",
          {},
          {vector_column("v", DataType::VectorFp32, 2),
           vector_column("s", DataType::SparseVectorFp32, 0),
           vector_column("any", DataType::VectorFp32, 0)}};
}

Collection sample() {
  Collection coll(schema());
  coll.insert({
      make_doc("a", {}, {{"v", Dense{1, 2}}, {"any", Dense{1, 2, 3}}}),
      make_doc("b", {}, {{"v", Dense{3}}}),  // another length: kept by the document
      make_doc("c", {}, {{"v", DenseInt8{{1, 2}, 0.5f}}}),
      make_doc("d", {}, {{"s", Sparse{{"k", 1.0}}}, {"orphan", Dense{5, 6}}}),
      make_doc("e", {}, {{"v", Dense{7, 8}}}),
  });
  return coll;
}

TEST(DocStoreTest, DenseColumnHoldsExactlyTheMatchingVectors) {
  Collection coll = sample();
  expect_store_consistent(coll.store(), coll.schema());
  const DenseColumn* v = coll.store().dense_column("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->held(), 2u);
  EXPECT_EQ(std::vector<float>(v->row(4), v->row(4) + 2), (std::vector<float>{7, 8}));
  EXPECT_EQ(coll.store().dense_column("s"), nullptr);    // sparse
  EXPECT_EQ(coll.store().dense_column("any"), nullptr);  // dimension 0
}

// A copy taken out of the store owns its floats: later writes do not reach it.
TEST(DocStoreTest, CopiesOutlastTheRowTheyCameFrom) {
  Collection coll = sample();
  const std::optional<Doc> before = coll.get("a");
  ASSERT_TRUE(before);
  coll.upsert({make_doc("a", {}, {{"v", Dense{9, 9}}})});
  coll.delete_docs(std::vector<std::string>{"a"});
  coll.insert({make_doc("x", {}, {{"v", Dense{4, 4}}})});  // may reuse the row
  EXPECT_EQ(*before->dense_vec("v"), (Dense{1, 2}));
  EXPECT_FALSE(before->dense_vec("v")->is_borrowed());
  expect_store_consistent(coll.store(), coll.schema());
}

// Every operation that changes vectors or vector columns leaves the column
// storage in step with the documents.
TEST(DocStoreTest, ColumnStorageFollowsEveryChange) {
  struct Case {
    const char* name;
    void (*change)(Collection&);
  };
  const Case cases[] = {
      {"upsert same length",
       [](Collection& c) {
         c.upsert({make_doc("e", {}, {{"v", Dense{0, 1}}})});
       }},
      {"upsert other length",
       [](Collection& c) {
         c.upsert({make_doc("e", {}, {{"v", Dense{0}}})});
       }},
      {"update to matching",
       [](Collection& c) {
         c.update({make_doc("b", {}, {{"v", Dense{3, 3}}})});
       }},
      {"update to int8",
       [](Collection& c) {
         c.update({make_doc("a", {}, {{"v", DenseInt8{{1, 1}, 1}}})});
       }},
      {"delete",
       [](Collection& c) {
         c.delete_docs(std::vector<std::string>{"a", "c"});
       }},
      {"sort",
       [](Collection& c) {
         c.insert({make_doc("0", {}, {{"v", Dense{0, 0}}})});
         c.sort_docs_by_id();
       }},
      {"compact",
       [](Collection& c) {
         c.insert({make_doc("a", {}, {{"v", Dense{5, 5}}})});
         c.compact_keep_latest_by_id();
       }},
      {"quantize", [](Collection& c) { c.quantize_field_fp16("v"); }},
      {"prune", [](Collection& c) { c.prune_orphan_columns(); }},
      {"drop column", [](Collection& c) { ASSERT_TRUE(c.drop_column("v")); }},
      {"rename column", [](Collection& c) { ASSERT_TRUE(c.rename_vector_column("v", "w")); }},
      // Documents holding a vector under the new name keep it when they have
      // no vector under the old one; the column storage takes it in.
      {"rename onto orphans",
       [](Collection& c) { ASSERT_TRUE(c.rename_vector_column("v", "orphan")); }},
      {"alter dimension",
       [](Collection& c) {
         c.delete_docs(std::vector<std::string>{"a", "b", "e"});
         c.upsert({make_doc("n", {}, {{"v", Dense{1, 2, 3}}})});
         ASSERT_TRUE(c.alter_vector_column("v", std::nullopt, 3));
       }},
      {"alter to sparse",
       [](Collection& c) {
         ASSERT_TRUE(c.alter_vector_column("v", DataType::SparseVectorFp32, std::nullopt));
       }},
      {"add and backfill",
       [](Collection& c) {
         ASSERT_TRUE(c.add_vector_column(vector_column("n", DataType::VectorFp32, 2)));
         c.backfill_vector_column("n", Dense{1, 1});
       }},
      {"add over orphans",
       [](Collection& c) {
         ASSERT_TRUE(c.add_vector_column(vector_column("orphan", DataType::VectorFp16, 2)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection coll = sample();
    const uint64_t generation = coll.generation();
    c.change(coll);
    EXPECT_GT(coll.generation(), generation);
    expect_store_consistent(coll.store(), coll.schema());
    // The documents read the same whether their vectors borrow rows or not.
    for (const Doc& d : coll.docs()) {
      for (const auto& [name, vector] : d.vectors) {
        const model::StoredVector copy = vector;
        EXPECT_EQ(copy, vector) << d.id << " " << name;
      }
    }
  }
}

// Documents may come in with vectors that borrow a caller's floats (a file
// read into an arena). The store copies every such vector, column or not,
// so the documents read the same after the arena's memory is unmapped.
TEST(DocStoreTest, VectorsBorrowingACallersFloatsAreCopiedIn) {
  struct Case {
    const char* name;
    void (*take)(Collection&, std::vector<Doc>);
  };
  const Case cases[] = {
      {"construct",
       [](Collection& c, std::vector<Doc> docs) {
         c = Collection(schema(), std::move(docs), {}, {});
       }},
      {"insert",
       [](Collection& c, std::vector<Doc> docs) {
         c = Collection(schema());  // insert does not replace, so it starts empty
         c.insert(std::move(docs));
       }},
      {"upsert", [](Collection& c, std::vector<Doc> docs) { c.upsert(std::move(docs)); }},
      {"update", [](Collection& c, std::vector<Doc> docs) { c.update(std::move(docs)); }},
  };
  // Ids of sample(): "a" and "e" replace or patch stored documents ("c"'s
  // int8 vector is replaced by a plain one), "z" is new.
  const auto borrowed_docs = [](model::FloatArena& arena) {
    using Vectors = std::initializer_list<std::pair<const char*, std::initializer_list<float>>>;
    std::vector<Doc> docs;
    const auto add = [&](const char* id, Vectors vectors) {
      Doc& doc = docs.emplace_back(make_doc(id));
      for (const auto& [name, values] : vectors) {
        float* floats = arena.take(values.size());
        std::copy(values.begin(), values.end(), floats);
        doc.vectors.emplace(name,
                            Dense::borrow(floats, values.size()));  // moved in, still borrowed
      }
    };
    add("a", {{"v", {1, 1}}, {"orphan", {2, 2}}});
    add("c", {{"v", {3, 3}}});
    add("e", {{"v", {4}}, {"any", {5, 5, 5}}});
    add("z", {{"v", {6, 6}}, {"new", {7}}});
    return docs;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection coll = sample();
    {
      model::FloatArena arena;
      c.take(coll, borrowed_docs(arena));
    }  // the arena's blocks are unmapped here
    expect_store_consistent(coll.store(), coll.schema());
    const bool kept_new = std::string_view(c.name) != "update";
    const std::pair<const char*, const char*> probes[] = {
        {"a", "v"}, {"a", "orphan"}, {"c", "v"}, {"e", "v"}, {"e", "any"}};
    const std::vector<std::vector<float>> expected = {{1, 1}, {2, 2}, {3, 3}, {4}, {5, 5, 5}};
    for (size_t i = 0; i < std::size(probes); ++i) {
      const std::optional<Doc> doc = coll.get(probes[i].first);
      ASSERT_TRUE(doc) << probes[i].first;
      const Dense* dense = doc->dense_vec(probes[i].second);
      ASSERT_NE(dense, nullptr) << probes[i].first << " " << probes[i].second;
      EXPECT_EQ(std::vector<float>(dense->begin(), dense->end()), expected[i])
          << probes[i].first << " " << probes[i].second;
    }
    const std::optional<Doc> z = coll.get("z");
    ASSERT_EQ(z.has_value(), kept_new);
    if (kept_new) {
      EXPECT_EQ(*z->dense_vec("v"), (Dense{6, 6}));
      EXPECT_EQ(*z->dense_vec("new"), (Dense{7}));
    }
  }
}

// A store made over documents read into arenas takes each column's lane of
// floats over as its rows: the rows are the floats the reader wrote, nothing
// copied, and they outlive the arenas; vectors of another length or of no
// column get floats of their own. Appends and a repacking after that work
// on the taken blocks like on the column's own.
TEST(DocStoreTest, ColumnsTakeOverTheirArenaLanes) {
  std::vector<Doc> written;
  for (int i = 0; i < 3000; ++i) {
    const float f = static_cast<float>(i);
    Doc d = make_doc("d" + std::to_string(i), {}, {{"v", Dense{f, -f}}});
    if (i % 7 == 0) d.vectors.insert_or_assign("v", Dense{f, f, f});  // another length
    if (i % 5 == 0) d.vectors.emplace("orphan", Dense{f, 1});         // no column
    written.push_back(std::move(d));
  }
  std::vector<const Doc*> all;
  for (const Doc& d : written) all.push_back(&d);
  const std::string text = persistence::docs_to_json(all);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<model::FloatArena> arenas;
    model::DocArrayOptions options;
    options.arenas = &arenas;
    options.chunk_bytes = 4096;
    options.threads = threads;
    auto docs = model::read_doc_array(text, options);
    ASSERT_TRUE(docs);
    std::vector<const float*> read_at;
    for (const Doc& d : *docs) read_at.push_back(d.dense_vec("v")->data());
    DocStore store(std::move(docs).value(), schema(), &arenas);
    arenas.clear();  // every block left unmapped
    const DenseColumn* v = store.dense_column("v");
    ASSERT_NE(v, nullptr);
    for (size_t pos = 0; pos < store.size(); ++pos) {
      if (pos % 7 == 0) {
        EXPECT_EQ(v->row(pos), nullptr);
        EXPECT_FALSE(store.at(pos).dense_vec("v")->is_borrowed());
      } else {
        EXPECT_EQ(v->row(pos), read_at[pos]) << pos;
      }
    }
    expect_store_consistent(store, schema());
    for (int i = 0; i < 100; ++i) {
      store.append(make_doc("n" + std::to_string(i), {}, {{"v", Dense{0.5f, float(i)}}}));
    }
    std::vector<uint64_t> gone;
    for (uint64_t pos = 0; pos < store.size(); ++pos) {
      if (pos % 10 != 0) gone.push_back(pos);
    }
    store.erase(gone);  // enough to repack
    expect_store_consistent(store, schema());
    for (size_t pos = 0; pos < store.size(); ++pos) {
      const Doc& d = store.at(pos);
      const size_t was = pos * 10;  // its position before the erase
      const float f = static_cast<float>(was);
      if (d.id[0] == 'n') {
        EXPECT_EQ(*d.dense_vec("v"), (Dense{0.5f, f - 3000}));
        continue;
      }
      EXPECT_EQ(*d.dense_vec("v"), was % 7 == 0 ? (Dense{f, f, f}) : (Dense{f, -f}));
      EXPECT_EQ(*d.dense_vec("orphan"), (Dense{f, 1}));  // every tenth is a fifth
    }
  }
}

// Rows longer than a whole block of the column's own: a document appended
// after the column took over its lane still gets a row of its full length.
TEST(DocStoreTest, RowsLongerThanABlockAfterTakingOverALane) {
  constexpr uint32_t DIM = (uint32_t{1} << 18) + 3;  // more than 1 MiB of floats
  const model::CollectionSchema big = {"c", {}, {vector_column("v", DataType::VectorFp32, DIM)}};
  Dense first(DIM), second(DIM);
  for (uint32_t i = 0; i < DIM; ++i) {
    first[i] = static_cast<float>(i % 1000);
    second[i] = -static_cast<float>(i % 777);
  }
  const Doc written = make_doc("a", {}, {{"v", first}});
  const Doc* all[] = {&written};
  std::vector<model::FloatArena> arenas;
  model::DocArrayOptions options;
  options.arenas = &arenas;
  auto docs = model::read_doc_array(persistence::docs_to_json(all), options);
  ASSERT_TRUE(docs);
  DocStore store(std::move(docs).value(), big, &arenas);
  arenas.clear();
  store.append(make_doc("b", {}, {{"v", second}}));
  expect_store_consistent(store, big);
  EXPECT_EQ(*store.at(0).dense_vec("v"), first);
  EXPECT_EQ(*store.at(1).dense_vec("v"), second);
}

// Deleting most documents gives the freed rows back in one repacking, which
// keeps the survivors' vectors.
TEST(DocStoreTest, ManyDeletesRepackTheRows) {
  Collection coll(schema());
  std::vector<Doc> docs;
  for (int i = 0; i < 5000; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {}, {{"v", Dense{float(i), float(-i)}}}));
  }
  coll.insert(std::move(docs));
  std::vector<std::string> gone;
  for (int i = 0; i < 5000; ++i) {
    if (i % 10 != 0) gone.push_back("d" + std::to_string(i));
  }
  coll.delete_docs(gone);
  expect_store_consistent(coll.store(), coll.schema());
  const DenseColumn* v = coll.store().dense_column("v");
  EXPECT_EQ(v->held(), 500u);
  EXPECT_LT(v->reserved_bytes(), size_t{4096} * 2 * sizeof(float));
  for (size_t pos = 0; pos < coll.docs().size(); ++pos) {
    const float i = static_cast<float>(pos * 10);
    EXPECT_EQ(v->row(pos)[0], i);
    EXPECT_EQ(v->row(pos)[1], -i);
  }
  // Rows lie one after another in position order after repacking.
  for (size_t pos = 1; pos < 16; ++pos) EXPECT_EQ(v->row(pos), v->row(pos - 1) + 2);
}

// Long rows: a few fill a block, and a row longer than the largest block
// gets a block of its own. Rows of both survive writes, deletes and reuse.
TEST(DocStoreTest, LongRowsKeepTheirFloats) {
  constexpr uint32_t LONG_ROW = 65536;     // 256 KiB
  constexpr uint32_t OVER_BLOCK = 600000;  // 2.4 MB, above the largest block
  Collection coll({"c",
                   {},
                   {vector_column("p", DataType::VectorFp32, LONG_ROW),
                    vector_column("o", DataType::VectorFp32, OVER_BLOCK)}});
  // Every float of a row names its document, so a row that moved or was
  // overwritten shows.
  const auto doc = [](int i, bool big) {
    Doc d = make_doc("d" + std::to_string(i));
    d.vectors.emplace("p", Dense(LONG_ROW, float(i)));
    if (big) d.vectors.emplace("o", Dense(OVER_BLOCK, float(-i)));
    return d;
  };
  std::vector<Doc> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(doc(i, i < 3));
  coll.insert(std::move(docs));
  coll.delete_docs(std::vector<std::string>{"d1", "d9", "d10"});
  coll.upsert({doc(30, true), doc(31, false), doc(2, false)});
  expect_store_consistent(coll.store(), coll.schema());

  const DenseColumn* p = coll.store().dense_column("p");
  const DenseColumn* o = coll.store().dense_column("o");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(p->held(), 19u);
  EXPECT_EQ(o->held(), 2u);  // d0 and d30; d2 was replaced without one
  for (size_t pos = 0; pos < coll.docs().size(); ++pos) {
    const float i = std::stof(coll.docs()[pos].id.substr(1));
    const float* row = p->row(pos);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::count(row, row + LONG_ROW, i), LONG_ROW) << pos;
    if (const float* big = o->row(pos)) {
      EXPECT_EQ(std::count(big, big + OVER_BLOCK, -i), OVER_BLOCK) << pos;
    }
  }
}

// The empty name is a column name like any other: a schema change that
// keeps such a column keeps its rows, and one that drops it gives its
// vectors back first.
TEST(DocStoreTest, ColumnWithTheEmptyNameSurvivesSchemaChanges) {
  Collection coll = sample();
  coll.backfill_vector_column("", Dense{10});
  ASSERT_TRUE(coll.add_vector_column(vector_column("", DataType::VectorFp32, 1)));
  ASSERT_TRUE(coll.drop_column("s"));  // the "" and "v" columns carry over
  expect_store_consistent(coll.store(), coll.schema());
  for (const Doc& d : coll.docs()) EXPECT_EQ(*d.dense_vec(""), (Dense{10})) << d.id;
  ASSERT_TRUE(coll.drop_column(""));
  expect_store_consistent(coll.store(), coll.schema());
  EXPECT_EQ(*coll.docs()[4].dense_vec("v"), (Dense{7, 8}));
}

TEST(DocStoreTest, NumbersStayWithTheirDocuments) {
  Collection coll = sample();
  const uint32_t e = coll.store().number_of(4);
  coll.delete_docs(std::vector<std::string>{"a"});
  EXPECT_EQ(coll.store().position_of(e), 3u);
  coll.sort_docs_by_id();
  EXPECT_EQ(coll.docs()[*coll.store().position_of(e)].id, "e");
  coll.insert({make_doc("f")});  // reuses a's number, never e's
  EXPECT_EQ(coll.docs()[*coll.store().position_of(e)].id, "e");
  expect_store_consistent(coll.store(), coll.schema());
}

// A document's vector stamp moves when a write sets one of its vectors to
// something new, and only then: the query roads score such a document
// exactly when an index was built before, so a write that leaves the
// vectors as they were must not make it one.
TEST(DocStoreTest, VectorStampsMoveWhenAVectorChanges) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    void (*write)(Collection& c);
    const char* id;  // whose stamp is watched
    bool moves;
  };
  const Case cases[] = {
      {"fields patched",
       [](Collection& c) {
         c.update({make_doc("a", {{"f", 1}})});
       },
       "a", false},
      {"replaced with the same vectors",
       [](Collection& c) {
         c.upsert({make_doc("a", {{"f", 2}}, {{"v", Dense{1, 2}}, {"any", Dense{1, 2, 3}}})});
       },
       "a", false},
      {"row rewritten in place",
       [](Collection& c) {
         c.update({make_doc("a", {}, {{"v", Dense{1, 2.5f}}})});
       },
       "a", true},
      {"row patched with its own floats",
       [](Collection& c) {
         c.update({make_doc("a", {}, {{"v", Dense{1, 2}}})});
       },
       "a", false},
      {"another length, same floats",
       [](Collection& c) {
         c.update({make_doc("b", {}, {{"v", Dense{3}}})});
       },
       "b", false},
      {"another length, new floats",
       [](Collection& c) {
         c.update({make_doc("b", {}, {{"v", Dense{4}}})});
       },
       "b", true},
      {"int8 codes kept",
       [](Collection& c) {
         c.update({make_doc("c", {}, {{"v", DenseInt8{{1, 2}, 0.5f}}})});
       },
       "c", false},
      {"int8 scale changed",
       [](Collection& c) {
         c.update({make_doc("c", {}, {{"v", DenseInt8{{1, 2}, 0.25f}}})});
       },
       "c", true},
      {"int8 replaced by floats",
       [](Collection& c) {
         c.update({make_doc("c", {}, {{"v", Dense{0.5f, 1}}})});
       },
       "c", true},
      {"sparse weight changed",
       [](Collection& c) {
         c.update({make_doc("d", {}, {{"s", Sparse{{"k", 2.0}}}})});
       },
       "d", true},
      {"vector removed", [](Collection& c) { c.upsert({make_doc("e")}); }, "e", false},
      {"vector added",
       [](Collection& c) {
         c.update({make_doc("e", {}, {{"any", Dense{1}}})});
       },
       "e", true},
      {"deleted and inserted again",
       [](Collection& c) {
         c.delete_docs(std::vector<std::string>{"e"});
         c.insert({make_doc("e", {}, {{"v", Dense{7, 8}}})});
       },
       "e", true},
      {"whole column quantised", [](Collection& c) { c.quantize_field_int8("v"); }, "a", false},
  };
  for (const Case& k : cases) {
    Collection coll = sample();
    // NaN floats: the same bits are the same vector.
    coll.update({make_doc("e", {}, {{"v", Dense{7, nan}}})});
    const uint64_t clock = coll.store().vector_clock();
    coll.update({make_doc("e", {}, {{"v", Dense{7, nan}}})});
    EXPECT_EQ(coll.store().vector_clock(), clock) << k.name;
    coll.update({make_doc("e", {}, {{"v", Dense{7, 8}}})});
    const uint64_t before = coll.store().vector_stamp(*coll.store().find(k.id));
    k.write(coll);
    const uint64_t after = coll.store().vector_stamp(*coll.store().find(k.id));
    EXPECT_EQ(after != before, k.moves) << k.name;
    if (k.moves) {
      EXPECT_EQ(after, coll.store().vector_clock()) << k.name;
    }
    expect_store_consistent(coll.store(), coll.schema());
  }
}

// An index build is marked per column; the mark moves with a renamed column,
// and documents the store was made with count as held by an index it was
// made with.
TEST(DocStoreTest, IndexBuildMarksFollowTheirColumn) {
  Collection coll = sample();
  const DocStore& store = coll.store();
  EXPECT_EQ(store.index_built_at("v"), 0u);
  EXPECT_EQ(store.vector_stamp(4), store.vector_clock());  // "e", inserted last
  ASSERT_TRUE(coll.store_index_param("v", model::JsonValue{{"type", 1}}));
  EXPECT_EQ(store.index_built_at("v"), store.vector_clock());
  coll.update({make_doc("e", {}, {{"v", Dense{0, 0}}})});
  EXPECT_GT(store.vector_stamp(*store.find("e")), store.index_built_at("v"));
  EXPECT_LE(store.vector_stamp(*store.find("a")), store.index_built_at("v"));
  const uint64_t built = store.index_built_at("v");
  ASSERT_TRUE(coll.rename_vector_column("v", "w"));
  EXPECT_EQ(store.index_built_at("w"), built);
  EXPECT_EQ(store.index_built_at("v"), 0u);

  const Collection made(schema(), {make_doc("x", {}, {{"v", Dense{1, 1}}})}, {}, {});
  EXPECT_EQ(made.store().vector_stamp(0), 0u);
  EXPECT_EQ(made.store().index_built_at("v"), 0u);
}

// A reopened store learns, per column, which documents changed after that
// column's index was built. The lists a store saves always nest (the
// column built earliest lists the most), and then each column counts
// exactly its own list; lists that do not nest make a document count for
// more columns than list it, never fewer; later writes and builds behave
// as in the store that saved the lists.
TEST(DocStoreTest, RestoredStampsTellEachColumnItsChangedDocuments) {
  using Lists = std::vector<DocStore::ChangedSinceBuild>;
  // The positions each column counts as changed (stamp above its build).
  auto changed = [](const DocStore& store, std::string_view column) {
    std::vector<size_t> out;
    for (size_t pos = 0; pos < store.size(); ++pos) {
      if (store.vector_stamp(pos) > store.index_built_at(column)) out.push_back(pos);
    }
    return out;
  };
  struct Case {
    const char* name;
    Lists lists;
    // What each of "v", "s", "any" counts afterwards.
    std::vector<size_t> v, s, any;
  };
  const Case cases[] = {
      {"none", {}, {}, {}, {}},
      {"one column", {{"v", {1, 3}}}, {1, 3}, {}, {}},
      {"nested lists", {{"s", {3}}, {"v", {0, 1, 3}}, {"any", {1, 3}}}, {0, 1, 3}, {3}, {1, 3}},
      {"equal lists", {{"v", {2}}, {"s", {2}}}, {2}, {2}, {}},
      {"a column listed twice", {{"v", {0}}, {"v", {4}}}, {0, 4}, {}, {}},
      // {0, 1} and {3}: the larger list counts first, so 3 counts for "v" too.
      {"lists that do not nest", {{"v", {0, 1}}, {"s", {3}}}, {0, 1, 3}, {3}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Collection coll = sample();
    Collection made(schema(), coll.docs(), {}, {});
    made.restore_changed_since_build(k.lists);
    const DocStore& store = made.store();
    EXPECT_EQ(changed(store, "v"), k.v);
    EXPECT_EQ(changed(store, "s"), k.s);
    EXPECT_EQ(changed(store, "any"), k.any);
    EXPECT_EQ(changed(store, "never_built"), std::vector<size_t>{});
    // A write after the restore counts for every column; a build after it
    // holds every document.
    made.update({make_doc("e", {}, {{"v", Dense{0, 0}}})});
    for (const char* column : {"v", "s", "any", "never_built"}) {
      const auto now = changed(store, column);
      EXPECT_TRUE(std::binary_search(now.begin(), now.end(), size_t{4})) << column;
    }
    ASSERT_TRUE(made.store_index_param("v", model::JsonValue{{"type", 1}}));
    EXPECT_EQ(changed(store, "v"), std::vector<size_t>{});
    expect_store_consistent(store, made.schema());
  }
}

}  // namespace
}  // namespace tarn_core::engine
