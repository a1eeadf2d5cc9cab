// The pipeline against the literal reference on random collections: with
// no cache, with a cache shared by many queries, through the collection's
// own cache between writes of every kind, from several threads at once, and
// at every batch kernel level. Ids, scores (bit for bit) and order must be
// equal.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "engine/query/cache.h"
#include "engine/query/pipeline.h"
#include "engine/simd/kernels.h"
#include "service/ann_metadata.h"
#include "testing/doc_fixture.h"
#include "testing/query_fixture.h"
#include "testing/reference_query.h"

namespace tarn_core::engine::query {
namespace {

using testing::describe_results;
using testing::same_results;

// The collection's answer (through its cache) against the reference's;
// counts a non-empty answer in `non_empty`.
::testing::AssertionResult matches_reference(const testing::RandomWorld& w, const model::Query& q,
                                             uint64_t topk, uint32_t metric, uint64_t* non_empty) {
  const auto expect = reference::reference_query(*w.c, q, topk, metric);
  const auto got = w.c->query(q, topk, metric);
  *non_empty += expect.empty() ? 0 : 1;
  if (same_results(expect, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expect " << describe_results(expect) << "\ngot    " << describe_results(got);
}

TEST(PipelineDifferentialTest, FastPathsEqualTheLiteralSteps) {
  std::mt19937 rng(20240611);
  // The comparison means little unless every road ran and found something.
  uint64_t hnsw = 0, ivf = 0, linear = 0, fts = 0, non_empty = 0, queries = 0;
  for (int world = 0; world < 300; ++world) {
    const int variant = world % 5;
    const int level = simd::set_batch_kernel_level_for_testing(static_cast<int>(rng() % 4));
    testing::RandomWorld w = testing::random_world(rng, variant);
    QueryCache cache;
    for (int i = 0; i < 25; ++i) {
      const model::Query q = testing::random_query(rng, w);
      uint64_t topk = rng() % 16;
      if (rng() % 20 == 0) topk = uint64_t{1} << 62;
      const uint32_t metric = static_cast<uint32_t>(rng() % 5);
      const auto expect = reference::reference_query(*w.c, q, topk, metric);
      const auto uncached = run_query(w.c->state(), q, topk, metric, nullptr);
      auto snap = cache.snapshot(7);
      const auto cached = run_query(w.c->state(), q, topk, metric, snap.get());
      ASSERT_TRUE(same_results(expect, uncached))
          << "world " << world << " variant " << variant << " query " << i << " level " << level
          << "\nexpect " << describe_results(expect) << "\ngot    " << describe_results(uncached);
      ASSERT_TRUE(same_results(expect, cached))
          << "world " << world << " variant " << variant << " query " << i << " level " << level
          << "\nexpect " << describe_results(expect) << "\ngot    " << describe_results(cached);
      non_empty += expect.empty() ? 0 : 1;
      ++queries;
    }
    const auto& t = *w.c->telemetry();
    hnsw += t.ann_hnsw_query_count;
    ivf += t.ann_ivf_query_count;
    linear += t.ann_linear_query_count;
    fts += t.fts_query_count;
  }
  EXPECT_GT(hnsw, 100u);
  EXPECT_GT(ivf, 100u);
  EXPECT_GT(linear, 100u);
  EXPECT_GT(fts, 100u);
  EXPECT_GT(non_empty, queries / 2);
  std::printf("roads: hnsw %lu ivf %lu linear %lu fts %lu; %lu of %lu non-empty\n", hnsw, ivf,
              linear, fts, non_empty, queries);
  simd::set_batch_kernel_level_for_testing(3);
}

TEST(PipelineDifferentialTest, CachedQueriesSeeEveryWrite) {
  std::mt19937 rng(77);
  uint64_t non_empty = 0, queries = 0;
  for (int world = 0; world < 120; ++world) {
    testing::RandomWorld w = testing::random_world(rng, world % 5);
    for (int step = 0; step < 12; ++step) {
      // Several queries per state, so the cache is filled and then reused.
      for (int i = 0; i < 4; ++i) {
        const model::Query q = testing::random_query(rng, w);
        const uint64_t topk = rng() % 16;
        const uint32_t metric = static_cast<uint32_t>(rng() % 5);
        const auto expect = reference::reference_query(*w.c, q, topk, metric);
        const auto got = w.c->query(q, topk, metric);
        ASSERT_TRUE(same_results(expect, got))
            << "world " << world << " step " << step << " query " << i << "\nexpect "
            << describe_results(expect) << "\ngot    " << describe_results(got);
        non_empty += expect.empty() ? 0 : 1;
        ++queries;
      }
      testing::random_write(rng, *w.c, w.pool);
    }
  }
  EXPECT_GT(non_empty, queries / 3);
}

TEST(PipelineDifferentialTest, NarrowFiltersInLargerCollections) {
  // A value held by a handful of documents among thousands: the allow-set
  // is then kept as sorted positions rather than bits.
  std::mt19937 rng(31);
  uint64_t non_empty = 0, queries = 0;
  for (int world = 0; world < 10; ++world) {
    testing::RandomWorld w = testing::random_world(rng, world % 5, 3000);
    std::vector<model::Doc> patches;
    for (int k = 0; k < 6; ++k) {
      model::Doc patch;
      patch.id = testing::pool_id(rng, w.pool);
      patch.fields["rare"] = "x";
      patches.push_back(std::move(patch));
    }
    w.c->update(std::move(patches));
    w.c->build_inverted_index("rare", false);
    for (int i = 0; i < 30; ++i) {
      model::Query q = testing::random_query(rng, w);
      if (!q.fts) {
        if (!q.filter) q.filter.emplace();
        (*q.filter)["rare"] = "x";
      }
      const uint64_t topk = rng() % 16;
      const uint32_t metric = static_cast<uint32_t>(rng() % 5);
      ASSERT_TRUE(matches_reference(w, q, topk, metric, &non_empty))
          << "world " << world << " query " << i;
      ++queries;
    }
  }
  EXPECT_GT(non_empty, queries / 4);
}

TEST(PipelineDifferentialTest, FiltersOfEverySelectivityInLargerCollections) {
  // Graphs and lists built by the builders over a few thousand documents,
  // and filters from a handful of documents to most of them, as exact-match
  // maps and as texts: narrow ones are scored exactly, wide ones walk or
  // probe through the refused documents, and those that find too few fall
  // back to the admitted documents.
  std::mt19937 rng(43);
  uint64_t non_empty = 0, queries = 0;
  for (int world = 0; world < 12; ++world) {
    testing::RandomWorld w = testing::random_world(rng, world % 5, 3000);
    constexpr IndexType KINDS[] = {IndexType::HNSW, IndexType::VAMANA, IndexType::IVF};
    model::JsonValue param = {{"type", index_type_code(KINDS[world % 3])},
                              {"m", 4},
                              {"max_degree", 6},
                              {"search_list_size", 12},
                              {"n_list", 8},
                              {"n_iters", 2},
                              {"metric_type", 1}};
    if (world % 4 != 3 && service::populate_ann_metadata(*w.c, "v", param)) {
      ASSERT_TRUE(w.c->store_index_param("v", param));
    }
    std::vector<model::Doc> patches;
    for (int k = 0; k < 40; ++k) {
      model::Doc patch;
      patch.id = testing::pool_id(rng, w.pool);
      patch.fields["rare"] = k < 5 ? "x" : "y";
      patches.push_back(std::move(patch));
    }
    w.c->update(std::move(patches));
    w.c->build_inverted_index("rare", false);
    // Written after the build: some changed, some new.
    for (int k = 0; k < 3; ++k) testing::random_write(rng, *w.c, w.pool);
    for (int i = 0; i < 40; ++i) {
      model::Query q = testing::random_query(rng, w);
      if (q.fts) continue;
      q.param = model::JsonValue{{"ef", static_cast<int>(rng() % 12)}, {"nprobe", 1 + rng() % 3}};
      q.filter.reset();
      q.filter_expr.reset();
      switch (rng() % 6) {
        case 0:
          q.filter.emplace()["tag"] = "a";
          break;
        case 1:
          q.filter_expr = model::FilterText{"tag != 'c'"};
          break;
        case 2:
          q.filter.emplace()["rare"] = rng() % 2 ? "x" : "y";
          break;
        case 3:
          q.filter_expr = model::FilterText{"rare = 'y' or tag = 'b'"};
          break;
        case 4:
          q.filter.emplace()["tag"] = "b";
          q.filter_expr = model::FilterText{"text like '%a%'"};
          break;
        default:
          break;
      }
      const uint64_t topk = 1 + rng() % 20;
      const uint32_t metric = static_cast<uint32_t>(1 + rng() % 3);
      ASSERT_TRUE(matches_reference(w, q, topk, metric, &non_empty))
          << "world " << world << " query " << i;
      ++queries;
    }
  }
  EXPECT_GT(non_empty, queries / 2);
}

// The cache follows single-document writes from one generation to the next
// instead of starting over (cache.h): every road, after every kind of write
// that may leave a followed piece stale, answers as the reference does. Ids
// are unique and vectors plain, so that most writes are followed; the table
// holds the writes that move what a piece resolves (an id coming back, a
// repeated id, a vector gained, lost or of another form), the changes of
// the fields' maps and columns that the pieces of the vector column are
// followed across, and those that must start the pieces over (the vector
// index dropped or rebuilt).
TEST(PipelineDifferentialTest, FollowedPiecesSeeEverySingleWrite) {
  constexpr IndexType ROADS[] = {IndexType::HNSW, IndexType::VAMANA, IndexType::IVF};
  enum Write {
    INSERT_NEW,
    UPSERT_MOVED,
    UPSERT_SAME,
    PATCH_FIELDS,
    PATCH_VECTOR,
    DELETE_ONE,
    INSERT_DELETED_AGAIN,
    INSERT_REPEATED,
    UPSERT_ODD_LENGTH,
    UPSERT_QUANTISED,
    UPSERT_NO_VECTOR,
    ADD_FIELD_COLUMN,
    SCALAR_INDEX,
    DROP_INDEX,
    REBUILD_INDEX,
    QUANTISED_HELD_THEN_NONE,
    WRITES
  };
  std::mt19937 rng(2026);
  uint64_t non_empty = 0, queries = 0;
  for (int world = 0; world < 24; ++world) {
    const IndexType road = ROADS[world % 3];
    SCOPED_TRACE("world " + std::to_string(world));
    testing::RandomWorld w;
    w.pool = 40 + rng() % 40;
    uint64_t next_id = 0;
    std::vector<std::string> live, gone;
    auto doc = [&](std::string id) {
      model::Doc d = testing::random_doc(rng, w.pool);
      d.id = std::move(id);
      const auto v = testing::random_vec(rng, 8);
      d.vectors["v"] = model::Dense(v.begin(), v.end());
      return d;
    };
    std::vector<model::Doc> docs;
    for (size_t i = 0; i < w.pool; ++i) {
      live.push_back("d" + std::to_string(next_id++));
      docs.push_back(doc(live.back()));
    }
    model::CollectionSchema schema;
    schema.name = "c";
    schema.fields = {{"cat", DataType::Int64, true, std::nullopt},
                     {"tag", DataType::String, true, std::nullopt},
                     {"text", DataType::String, true, std::nullopt}};
    schema.vectors = {{"v", DataType::VectorFp32, 8, std::nullopt}};
    w.c = std::make_unique<Collection>(schema, std::move(docs), InvertedIndexMap{}, FtsIndexMap{});
    w.c->build_inverted_index("tag", false);
    auto build_index = [&] {
      model::JsonValue param = {{"type", index_type_code(road)}, {"m", 4},      {"max_degree", 4},
                                {"search_list_size", 12},        {"n_list", 4}, {"metric_type", 1}};
      ASSERT_TRUE(service::populate_ann_metadata(*w.c, "v", param));
      ASSERT_TRUE(w.c->store_index_param("v", param));
    };
    build_index();
    auto any_of = [&](std::vector<std::string>& ids) -> std::string {
      return ids.empty() ? "none" : ids[rng() % ids.size()];
    };
    for (int step = 0; step < 40; ++step) {
      // Mostly the writes a cache follows, and now and then each other one.
      const Write write =
          rng() % 3 ? static_cast<Write>(rng() % 5) : static_cast<Write>(rng() % WRITES);
      SCOPED_TRACE("step " + std::to_string(step) + " write " + std::to_string(write));
      switch (write) {
        case INSERT_NEW:
          live.push_back("d" + std::to_string(next_id++));
          w.c->insert({doc(live.back())});
          break;
        case UPSERT_MOVED:
        case UPSERT_SAME: {
          model::Doc d = doc(any_of(live));
          if (write == UPSERT_SAME) {
            if (auto now = w.c->get(d.id)) d = *now;
          }
          w.c->upsert({std::move(d)});
          break;
        }
        case PATCH_FIELDS:
        case PATCH_VECTOR: {
          model::Doc patch = doc(any_of(live));
          if (write == PATCH_FIELDS) patch.vectors = {};
          if (write == PATCH_VECTOR) patch.fields = {};
          w.c->update({std::move(patch)});
          break;
        }
        case DELETE_ONE:
          if (!live.empty()) {
            const size_t i = rng() % live.size();
            w.c->delete_docs(std::vector<std::string>{live[i]});
            gone.push_back(live[i]);
            live.erase(live.begin() + static_cast<ptrdiff_t>(i));
          }
          break;
        case INSERT_DELETED_AGAIN:
          if (!gone.empty()) {
            live.push_back(gone.back());
            gone.pop_back();
            w.c->insert({doc(live.back())});
          }
          break;
        case INSERT_REPEATED:
          w.c->insert({doc(any_of(live))});
          break;
        case UPSERT_ODD_LENGTH:
        case UPSERT_QUANTISED:
        case UPSERT_NO_VECTOR: {
          model::Doc d = doc(any_of(live));
          const auto v = testing::random_vec(rng, 8);
          if (write == UPSERT_ODD_LENGTH) d.vectors["v"] = model::Dense(v.begin(), v.begin() + 5);
          if (write == UPSERT_QUANTISED) d.vectors["v"] = model::DenseFp16{codec::encode_fp16(v)};
          if (write == UPSERT_NO_VECTOR) d.vectors = {};
          w.c->upsert({std::move(d)});
          break;
        }
        case ADD_FIELD_COLUMN:
          (void)w.c->add_field_column(
              {"extra" + std::to_string(step), DataType::Int64, true, std::nullopt});
          break;
        case SCALAR_INDEX:
          // A field's maps built, dropped or rebuilt, and its column's type
          // changed: the pieces of the vector column are followed across.
          switch (rng() % 4) {
            case 0:
              w.c->build_inverted_index("cat", rng() % 2 == 0);
              break;
            case 1:
              w.c->build_fts_index("text", "whitespace");
              break;
            case 2:
              (void)w.c->drop_index(rng() % 2 ? "tag" : "cat");
              break;
            default:
              (void)w.c->alter_field_column("tag", std::nullopt, rng() % 2 == 0);
              break;
          }
          break;
        case DROP_INDEX:
          ASSERT_TRUE(w.c->drop_index("v"));
          break;
        case REBUILD_INDEX:
          build_index();
          break;
        case QUANTISED_HELD_THEN_NONE: {
          // A quantised vector the index holds, read by a query (its decoded
          // copy cached), then taken away: that takes no stamp and leaves
          // the store's rows as they were, so the pieces are followed.
          model::Doc d = doc(any_of(live));
          const std::string id = d.id;
          const auto v = testing::random_vec(rng, 8);
          d.vectors["v"] = model::DenseFp16{codec::encode_fp16(v)};
          w.c->upsert({std::move(d)});
          build_index();
          model::Query q;
          q.field_name = "v";
          q.vector = model::Dense(v.begin(), v.end());
          ASSERT_TRUE(matches_reference(w, q, 3, 1, &non_empty));
          model::Doc none = doc(id);
          none.vectors = {};
          w.c->upsert({std::move(none)});
          break;
        }
        case WRITES:
          break;
      }
      // Several queries per state: the first follows (or makes) the pieces,
      // the others read them.
      for (int i = 0; i < 5; ++i) {
        const model::Query q = testing::random_query(rng, w);
        const uint64_t topk = 1 + rng() % 12;
        ASSERT_TRUE(matches_reference(w, q, topk, 1 + rng() % 3, &non_empty)) << "query " << i;
        ++queries;
      }
      // And in every state the queries that read the pieces brought forward
      // from the last one: the stored lists' rows (a probe without a
      // filter) and the documents a filter text alone admits.
      for (const char* text : {"", "tag = 'b' or cat = 1", "not (text like '%a%')"}) {
        model::Query q;
        q.field_name = "v";
        const auto v = testing::random_vec(rng, 8);
        q.vector = model::Dense(v.begin(), v.end());
        if (*text) q.filter_expr = model::FilterText{text};
        ASSERT_TRUE(matches_reference(w, q, 1 + rng() % 12, 1, &non_empty)) << text;
        ++queries;
      }
    }
  }
  EXPECT_GT(non_empty, queries / 2);
}

TEST(PipelineDifferentialTest, ConcurrentQueriesShareOneCache) {
  // Queries run side by side under the collection's shared lock; the first
  // ones of a generation fill the cache while the others read it.
  std::mt19937 rng(5);
  for (int world = 0; world < 20; ++world) {
    testing::RandomWorld w = testing::random_world(rng, world % 5);
    struct Asked {
      model::Query q;
      uint64_t topk;
      uint32_t metric;
      std::vector<model::Doc> expect;
    };
    std::vector<Asked> asked;
    for (int i = 0; i < 40; ++i) {
      Asked a{testing::random_query(rng, w), rng() % 16, static_cast<uint32_t>(rng() % 5), {}};
      a.expect = reference::reference_query(*w.c, a.q, a.topk, a.metric);
      asked.push_back(std::move(a));
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        for (size_t i = 0; i < asked.size(); ++i) {
          const Asked& a = asked[(i + 10 * k) % asked.size()];
          if (!same_results(a.expect, w.c->query(a.q, a.topk, a.metric))) ++mismatches[k];
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mismatches[k], 0) << "world " << world << " thread " << k;
  }
}

// The IVF probe reads each list's rows as one run; its answers stay those
// of scoring the lists' documents one by one in probe order: ids repeated
// in a list, across lists and among the documents, a vector of another
// length, a document without one, a vector changed after the lists were
// built, ties across lists, a window that ends inside a list (more entries
// than documents), a radius, and the same lists given with the query.
TEST(PipelineDifferentialTest, IvfListRowsEqualTheLiteralSteps) {
  using engine::testing::make_doc;
  using model::JsonValue;
  std::vector<model::Doc> docs;
  // [i % 4, 1]: d0 and d4 (and d1 and d5, ...) tie under every query.
  for (int i = 0; i < 8; ++i) {
    docs.push_back(
        make_doc("d" + std::to_string(i), {}, {{"v", model::Dense{float(i % 4), 1.0f}}}));
  }
  docs.push_back(make_doc("d2", {}, {{"v", model::Dense{3.0f, 1.0f}}}));  // d2 again
  docs.push_back(make_doc("odd", {}, {{"v", model::Dense{1.0f}}}));
  docs.push_back(make_doc("none", {}, {}));
  const JsonValue cents = {{0.0, 1.0}, {2.0, 1.0}, {3.0, 0.0}, {1.0}};
  JsonValue posts = JsonValue::array();
  posts.push_back({"d0", "d1", "odd", "d2", "d1", "none"});
  posts.push_back({"d4", "none", "d5", "d2", "ghost", "d0"});
  posts.push_back({"d3", "d6", "d7", "odd"});
  // More entries than documents: a window of every document ends inside.
  JsonValue long_list = JsonValue::array();
  for (int k = 0; k < 3; ++k) {
    for (const char* id : {"d6", "d7", "d3", "odd", "d2"}) long_list.push_back(id);
  }
  posts.push_back(long_list);
  const JsonValue lists = {
      {"type", 2}, {"n_list", 4}, {"coarse_centroids", cents}, {"postings", posts}};
  model::CollectionSchema schema;
  schema.name = "c";
  schema.vectors = {{"v", DataType::VectorFp32, 2, lists}};
  Collection c(schema, std::move(docs), InvertedIndexMap{}, FtsIndexMap{});
  struct Case {
    std::vector<float> query;
    uint64_t nprobe, topk;
    std::optional<double> radius;
  };
  const Case cases[] = {
      {{0, 1}, 1, 3, {}},   {{0, 1}, 2, 20, {}}, {{2, 1}, 2, 4, {}},
      {{3, 0}, 1, 30, {}},  {{3, 0}, 4, 30, {}}, {{1, 1}, 3, 5, 1.5},
      {{2, 0.5}, 4, 7, {}}, {{9, 9}, 4, 1, {}},  {{0, 0}, 4, 100, 1.0},
  };
  for (int write = 0; write < 2; ++write) {
    // Then d5 changes after the build: the lists hold it with its old vector.
    if (write == 1) c.upsert({make_doc("d5", {}, {{"v", model::Dense{2.5f, 0.5f}}})});
    for (const Case& k : cases) {
      for (const bool given : {false, true}) {
        model::Query q;
        q.field_name = "v";
        q.vector = model::Dense(k.query.begin(), k.query.end());
        q.param = given ? lists : JsonValue::object();
        (*q.param)["nprobe"] = k.nprobe;
        if (k.radius) (*q.param)["radius"] = *k.radius;
        const uint64_t ivf_before = c.telemetry()->ann_ivf_query_count;
        const auto expect = reference::reference_query(c, q, k.topk, 1);
        const auto got = c.query(q, k.topk, 1);
        EXPECT_EQ(c.telemetry()->ann_ivf_query_count, ivf_before + 1);
        EXPECT_FALSE(expect.empty());
        EXPECT_TRUE(same_results(expect, got))
            << "write " << write << " given " << given << " nprobe " << k.nprobe << " topk "
            << k.topk << "\nexpect " << describe_results(expect) << "\ngot    "
            << describe_results(got);
      }
    }
  }
}

TEST(PipelineDifferentialTest, ConcurrentQueriesFollowOneWrite) {
  // After each single write the first queries of the new generation, side by
  // side, bring the pieces of the last one forward while the others wait
  // for them or read them.
  std::mt19937 rng(11);
  for (int world = 0; world < 6; ++world) {
    testing::RandomWorld w;
    w.pool = 60;
    std::vector<model::Doc> docs;
    auto doc = [&](size_t i) {
      model::Doc d = testing::random_doc(rng, w.pool);
      d.id = "d" + std::to_string(i);
      const auto v = testing::random_vec(rng, 8);
      d.vectors["v"] = model::Dense(v.begin(), v.end());
      return d;
    };
    for (size_t i = 0; i < w.pool; ++i) docs.push_back(doc(i));
    model::CollectionSchema schema;
    schema.name = "c";
    schema.fields = {{"tag", DataType::String, true, std::nullopt}};
    schema.vectors = {{"v", DataType::VectorFp32, 8, std::nullopt}};
    w.c = std::make_unique<Collection>(schema, std::move(docs), InvertedIndexMap{}, FtsIndexMap{});
    constexpr IndexType ROADS[] = {IndexType::HNSW, IndexType::IVF, IndexType::VAMANA};
    model::JsonValue param = {{"type", index_type_code(ROADS[world % 3])},
                              {"m", 4},
                              {"max_degree", 4},
                              {"n_list", 4},
                              {"metric_type", 1}};
    ASSERT_TRUE(service::populate_ann_metadata(*w.c, "v", param));
    ASSERT_TRUE(w.c->store_index_param("v", param));
    for (int step = 0; step < 10; ++step) {
      w.c->upsert({doc(rng() % (w.pool + 3))});
      std::vector<std::pair<model::Query, std::vector<model::Doc>>> asked;
      for (int i = 0; i < 12; ++i) {
        model::Query q = testing::random_query(rng, w);
        auto expect = reference::reference_query(*w.c, q, 5, 1);
        asked.emplace_back(std::move(q), std::move(expect));
      }
      std::vector<int> mismatches(4, 0);
      std::vector<std::thread> threads;
      for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
          for (size_t i = 0; i < asked.size(); ++i) {
            const auto& [q, expect] = asked[(i + 3 * k) % asked.size()];
            if (!same_results(expect, w.c->query(q, 5, 1))) ++mismatches[k];
          }
        });
      }
      for (auto& t : threads) t.join();
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(mismatches[k], 0) << "world " << world << " step " << step << " thread " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::query
