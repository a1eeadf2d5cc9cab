// ANN metadata: the kind an index parameter object asks for, the lenient
// reading of its build parameters, and what the graph, IVF and DiskANN
// builds write into the object and the collection directory.

#include "service/ann_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "concurrency/worker_pool.h"
#include "engine/collection.h"
#include "engine/diskann/reader.h"
#include "engine/index/ann_graph.h"
#include "engine/index/builder_fixture.h"
#include "testing/doc_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::service {
namespace {

using engine::testing::make_doc;
using engine::testing::vector_column;
using model::JsonValue;
using tarn_core::testing::TempDir;

// Each call parses afresh, so a test can compare a parameter object after a call with an unchanged
// copy of the same text.
JsonValue obj(const char* text) {
  return JsonValue::parse(text);
}

// `n` documents "d0".. with `dim`-dimensional vectors spread on a line.
engine::Collection collection_of(uint32_t dim, int n) {
  // No scalar fields, and one VectorFp32 column "v" of the given dimension.
  engine::Collection c(
      model::CollectionSchema{"c", {}, {vector_column("v", DataType::VectorFp32, dim)}});
  std::vector<model::Doc> docs;
  for (int i = 0; i < n; ++i) {
    model::Dense v(dim);
    // Component k of document i is (i*(k+1) mod 17) + 0.25k; for i = 3, k = 1 that is 6 + 0.25 =
    // 6.25.
    for (uint32_t k = 0; k < dim; ++k) v[k] = static_cast<float>(i * (k + 1) % 17) + 0.25f * k;
    docs.push_back(make_doc("d" + std::to_string(i), {}, {{"v", v}}));
  }
  c.insert(std::move(docs));
  return c;
}

// The type may be a lower-case name or an integer. "hnsw_rabitq" and 4 both give kHnsw. An
// upper-case name, a float, a negative number, null, a missing type or a non-object all give
// kNone.
TEST(AnnMetadataTest, KindFromType) {
  const struct {
    const char* param;
    AnnKind kind;
  } cases[] = {
      {R"({"type": "ivf"})", AnnKind::kIvf},
      {R"({"type": 2})", AnnKind::kIvf},
      {R"({"type": "hnsw"})", AnnKind::kHnsw},
      {R"({"type": "hnsw_rabitq"})", AnnKind::kHnsw},
      {R"({"type": 1})", AnnKind::kHnsw},
      {R"({"type": 4})", AnnKind::kHnsw},
      {R"({"type": "vamana"})", AnnKind::kVamana},
      {R"({"type": 6})", AnnKind::kVamana},
      {R"({"type": "diskann"})", AnnKind::kDiskAnn},
      {R"({"type": 5})", AnnKind::kDiskAnn},
      {R"({"type": 3})", AnnKind::kNone},
      {R"({"type": 10})", AnnKind::kNone},
      {R"({"type": 11})", AnnKind::kNone},
      {R"({"type": 12})", AnnKind::kNone},
      {R"({"type": -1})", AnnKind::kNone},
      {R"({"type": 1.5})", AnnKind::kNone},
      {R"({"type": "HNSW"})", AnnKind::kNone},
      {R"({"type": null})", AnnKind::kNone},
      {R"({})", AnnKind::kNone},
      {R"([1])", AnnKind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ann_kind_from_obj(obj(c.param)), c.kind) << c.param;
    // is_diskann_index must agree with the kind on every case, including the kNone ones.
    EXPECT_EQ(is_diskann_index(obj(c.param)), c.kind == AnnKind::kDiskAnn) << c.param;
  }
}

// m falls back to max_degree only when m is absent: an "m" holding a string gives the default 16,
// not the 8 in max_degree. In the same way, a list_size of 3.5 gives DiskANN's default 50 even
// though search_list_size holds 9. An integer alpha is read as a double, and saturate_graph must
// be a JSON boolean, so 1 reads as false.
TEST(AnnMetadataTest, ParametersTakeTheirKeyOnlyWhenItHoldsTheRightKind) {
  EXPECT_EQ(resolve_hnsw_params(obj(R"({"max_degree": 8})")).m, 8u);
  EXPECT_EQ(resolve_hnsw_params(obj(R"({"m": "x", "max_degree": 8})")).m, 16u);
  EXPECT_EQ(resolve_hnsw_params(obj(R"({"m": 12, "max_degree": 8})")).m, 12u);
  EXPECT_EQ(resolve_hnsw_params(obj(R"({"metric_type": -1})")).metric, 2u);
  EXPECT_EQ(resolve_vamana_params(obj(R"({"alpha": 2})")).alpha, 2.0);
  EXPECT_EQ(resolve_vamana_params(obj(R"({"alpha": null})")).alpha, 1.2);
  EXPECT_EQ(resolve_vamana_params(obj(R"({"list_size": 7})")).list_size, 7u);
  EXPECT_EQ(resolve_vamana_params(obj(R"({"search_list_size": 9, "list_size": 7})")).list_size, 9u);
  EXPECT_FALSE(resolve_vamana_params(obj(R"({"saturate_graph": 1})")).saturate);
  EXPECT_TRUE(resolve_vamana_params(obj(R"({"saturate_graph": true})")).saturate);
  EXPECT_EQ(resolve_diskann_params(obj(R"({"search_list_size": 9})")).list_size, 9u);
  EXPECT_EQ(resolve_diskann_params(obj(R"({"list_size": 3.5, "search_list_size": 9})")).list_size,
            50u);
  EXPECT_EQ(resolve_ivf_params(obj(R"({"n_list": 4, "n_iters": 2})")).n_list, 4u);
  EXPECT_EQ(resolve_ivf_params(obj(R"({})")).n_list, 16u);
}

TEST(AnnMetadataTest, GraphAndIvfKeys) {
  engine::Collection c = collection_of(4, 30);

  // "other" is not an ANN key; the build must keep it while adding "graph".
  JsonValue hnsw = obj(R"({"type": "hnsw", "m": 4, "other": 1})");
  ASSERT_TRUE(populate_ann_metadata(c, "v", hnsw));
  const JsonValue& graph = hnsw["graph"];
  // One adjacency list per document, 30 in all.
  EXPECT_EQ(graph["adj"].size(), 30u);
  ASSERT_FALSE(graph["entry_ids"].empty());
  // entry_id repeats the first of entry_ids.
  EXPECT_EQ(graph["entry_id"], graph["entry_ids"][0]);
  EXPECT_EQ(hnsw["other"], 1);

  JsonValue vamana = obj(R"({"type": 6, "max_degree": 8})");
  ASSERT_TRUE(populate_ann_metadata(c, "v", vamana));
  EXPECT_EQ(vamana["graph"]["adj"].size(), 30u);

  // More lists than documents: every centroid keeps its list, empty or not,
  // and every document is in one.
  JsonValue ivf = obj(R"({"type": 2, "n_list": 40})");
  ASSERT_TRUE(populate_ann_metadata(c, "v", ivf));
  // One posting list per centroid, so 40 lists may stand for 30 documents.
  ASSERT_EQ(ivf["postings"].size(), ivf["coarse_centroids"].size());
  size_t posted = 0;
  for (const JsonValue& list : ivf["postings"]) posted += list.size();
  EXPECT_EQ(posted, 30u);

  // Types 3, 10 and 11 and an object without a type have no ANN kind. Type 5 is DiskANN, whose
  // file is written by build_diskann_metadata, not here. In every one of these cases the object
  // must stay byte-for-byte as parsed.
  for (const char* unchanged :
       {R"({"type": 3})", R"({"type": 10})", R"({"type": 11})", R"({"type": 5})", R"({})"}) {
    JsonValue p = obj(unchanged);
    ASSERT_TRUE(populate_ann_metadata(c, "v", p));
    EXPECT_EQ(p, obj(unchanged));
  }
}

// How many ids of a stored "graph" a walk from all its entry ids over its
// "adj" lists reaches, as a query walks it.
size_t reached_from_entry_ids(const JsonValue& graph) {
  // Breadth-first walk. Entry ids are counted once even when repeated.
  const JsonValue& adj = graph["adj"];
  std::set<std::string> seen;
  std::vector<std::string> queue;
  for (const JsonValue& id : graph["entry_ids"]) {
    if (seen.insert(id.get<std::string>()).second) queue.push_back(id.get<std::string>());
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    auto it = adj.find(queue[head]);
    // An id without an adjacency list is still reached; it just has no edges to follow.
    if (it == adj.end()) continue;
    for (const JsonValue& y : *it) {
      if (seen.insert(y.get<std::string>()).second) queue.push_back(y.get<std::string>());
    }
  }
  // The count includes the entry ids themselves.
  return seen.size();
}

// The "graph" object of a builder's graph as it was stored before any join.
JsonValue stored_as_built(const engine::index::AnnGraph& g) {
  JsonValue adj = JsonValue::object();
  for (const auto& [id, list] : g.adjacency()) adj[id] = list;
  // With no entry ids, entry_id is stored as an empty string.
  return {{"adj", adj},
          {"entry_id", g.entry_ids.empty() ? std::string() : g.entry_ids.front()},
          {"entry_ids", g.entry_ids}};
}

// 60 documents in 12 well-separated clusters of 5: these graphs, as built,
// leave whole clusters that no walk from the entry ids reaches.
const struct GraphCase {
  // Parameter object handed to populate_ann_metadata.
  const char* param;
  // Metric passed to Collection::query when each document is looked up.
  uint32_t metric;
  // Upper bound on every stored adjacency list: twice m for HNSW (m 2 gives 4, m 3 gives 6) and
  // max_degree for Vamana.
  size_t degree;
} CLUSTER_GRAPHS[] = {
    {R"({"type": "hnsw", "m": 2, "metric_type": 1})", 1, 4},
    {R"({"type": 1, "m": 3, "metric_type": 3})", 3, 6},
    {R"({"type": "vamana", "max_degree": 3, "search_list_size": 4, "metric_type": 1})", 1, 3},
    {R"({"type": 6, "max_degree": 4, "list_size": 4, "metric_type": 3})", 3, 4},
};

TEST(AnnMetadataTest, StoredGraphsReachEveryDocumentFromTheirEntryIds) {
  const auto docs = engine::testing::separated_clusters(60, 8, 12, 1);
  for (const GraphCase& k : CLUSTER_GRAPHS) {
    SCOPED_TRACE(k.param);
    JsonValue p = obj(k.param);
    // The collection is a temporary; only the written "graph" in p is kept for the checks that
    // follow.
    ASSERT_TRUE(populate_ann_metadata(engine::testing::vector_collection(8, docs), "v", p));
    const JsonValue& graph = p["graph"];
    ASSERT_EQ(graph["adj"].size(), 60u);
    // The stored graph must reach all 60 documents even though the graph as built does not, so the
    // stored form differs from the built one here.
    EXPECT_EQ(reached_from_entry_ids(graph), 60u);
    // Whatever edges make the stored graph reach everything must keep each list within the degree
    // bound.
    for (const auto& [id, list] : graph["adj"].items()) EXPECT_LE(list.size(), k.degree) << id;

    // Every document is the best answer for its own vector through the
    // stored graph, with a walk wide enough to visit all it reaches.
    const engine::Collection c(
        model::CollectionSchema{"c", {}, {vector_column("v", DataType::VectorFp32, 8, p)}},
        engine::testing::vector_collection(8, docs).docs(), {}, {});
    // Counts documents that their own vector does not return first.
    size_t missed = 0;
    for (const auto& [id, v] : docs) {
      const auto& dense = std::get<model::Dense>(v);
      model::Query q;
      q.field_name = "v";
      q.vector = model::Dense(dense.begin(), dense.end());
      // An ef of 500 is well above the 60 documents, so the walk is not cut short before it
      // reaches the right document.
      q.param = obj(R"({"ef": 500})");
      const auto found = c.query(q, 1, k.metric);
      if (found.empty() || found[0].id != id) ++missed;
    }
    EXPECT_EQ(missed, 0u);
  }
}

TEST(AnnMetadataTest, StoredGraphIsTheSameForOneAndSeveralThreads) {
  const engine::Collection c =
      engine::testing::vector_collection(16, engine::testing::separated_clusters(3000, 16, 90, 2));
  for (const char* param : {R"({"type": "hnsw", "m": 4, "metric_type": 1})",
                            R"({"type": "vamana", "max_degree": 8, "list_size": 10})"}) {
    SCOPED_TRACE(param);
    std::vector<std::string> stored;
    // The same parameters are built with one and with four worker threads.
    for (unsigned threads : {1u, 4u}) {
      concurrency::WorkerPool pool(threads);
      // use is declared after pool, so it is destroyed first and never outlives the pool it names.
      concurrency::ScopedPoolOverride use(pool);
      JsonValue p = obj(param);
      ASSERT_TRUE(populate_ann_metadata(c, "v", p));
      EXPECT_EQ(reached_from_entry_ids(p["graph"]), 3000u);
      // The dumped text is compared, so list order and entry order must match, not just the set of
      // edges.
      stored.push_back(p["graph"].dump());
    }
    EXPECT_EQ(stored[0], stored[1]);
  }
}

TEST(AnnMetadataTest, GraphsReachedEverywhereAreStoredAsBuilt) {
  const engine::Collection line = collection_of(4, 30);
  const engine::Collection overlapping =
      engine::testing::vector_collection(8, engine::testing::clustered_docs(400, 8, 3));
  const engine::Collection twelve = engine::testing::twelve_points();
  const struct {
    const char* name;
    const engine::Collection& c;
    const char* param;
    // Calls the collection's builder directly, with arguments matching the case's parameter
    // object, to get the graph before anything else touches it.
    std::function<Result<engine::index::AnnGraph>(const engine::Collection&)> build;
  } cases[] = {
      {"hnsw on overlapping clusters", overlapping, R"({"type": "hnsw", "m": 16})",
       [](const engine::Collection& c) { return c.build_hnsw_graph("v", 16, 2); }},
      {"vamana on a line", line, R"({"type": 6, "max_degree": 8})",
       [](const engine::Collection& c) {
         return c.build_vamana_graph("v", 8, 100, 0, false, 2, 1.2);
       }},
      {"hnsw on twelve points", twelve, R"({"type": 1, "m": 2, "metric_type": 1})",
       [](const engine::Collection& c) { return c.build_hnsw_graph("v", 2, 1); }},
      {"vamana on twelve points", twelve,
       R"({"type": 6, "max_degree": 2, "list_size": 4, "metric_type": 1})",
       [](const engine::Collection& c) {
         return c.build_vamana_graph("v", 2, 4, 0, false, 1, 1.2);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto built = k.build(k.c);
    ASSERT_TRUE(built);
    const JsonValue want = stored_as_built(*built);
    // Precondition: the built graph already reaches every document, so storing it must not change
    // it.
    ASSERT_EQ(reached_from_entry_ids(want), want["adj"].size());
    JsonValue p = obj(k.param);
    ASSERT_TRUE(populate_ann_metadata(k.c, "v", p));
    // Equal dumps mean the same entry ids, entry_id and lists in the same order.
    EXPECT_EQ(p["graph"].dump(), want.dump());
  }
}

TEST(AnnMetadataTest, BuilderErrorsLeaveTheObjectUnchanged) {
  engine::Collection c = collection_of(4, 10);
  const struct {
    const char* param;
    const char* field;
    const char* message;
  } cases[] = {
      {R"({"type": 1, "metric_type": 5})", "v",
       "invalid argument: unsupported MetricType value: 5"},
      {R"({"type": 1, "m": 0})", "v", "hnsw m must be > 0"},
      {R"({"type": 6, "max_degree": 0})", "v", "vamana max_degree must be > 0"},
      {R"({"type": 2, "n_list": 0})", "v", "ivf n_list must be > 0"},
      {R"({"type": 2})", "missing", "no dense vectors found for field: missing"},
  };
  for (const auto& k : cases) {
    JsonValue p = obj(k.param);
    // Every case is a builder or lookup error, and afterwards p must equal a fresh parse, so
    // nothing may be written into p before the error.
    auto r = populate_ann_metadata(c, k.field, p);
    ASSERT_FALSE(r) << k.param;
    EXPECT_EQ(r.error().message(), k.message);
    // Errors raised inside the builders, such as "hnsw m must be > 0", also come back as
    // InvalidArgument.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(p, obj(k.param));
  }
}

TEST(AnnMetadataTest, DiskAnnChunkCountAndKeys) {
  const struct {
    uint32_t dim;
    const char* param;
    uint32_t chunks;
  } cases[] = {
      {3, R"({"type": 5, "pq_chunk_num": 0})", 1},
      {10, R"({"type": 5, "pq_chunk_num": 0})", 5},
      {10, R"({"type": 5})", 5},
      {10, R"({"type": 5, "pq_chunk_num": 2})", 2},
  };
  // Worked chunk counts: dimension 3 with pq_chunk_num 0 gives 1; dimension 10 gives 5 whether the
  // key is 0 or absent; an explicit 2 is kept.
  for (const auto& k : cases) {
    // A fresh directory per case, so each file check sees only this build.
    TempDir dir;
    engine::Collection c = collection_of(k.dim, 40);
    JsonValue p = obj(k.param);
    p["graph"] = obj(R"({"adj": {}})");  // left by an earlier graph build
    ASSERT_TRUE(build_diskann_metadata(c, dir.path(), "v", p));
    EXPECT_EQ(p["pq_chunk_num"], k.chunks) << k.dim << " " << k.param;
    EXPECT_EQ(p["file"], "index/v.diskann");
    EXPECT_EQ(p["doc_count"], 40);
    // The DiskANN build removes a "graph" key left behind in the object.
    EXPECT_FALSE(p.contains("graph"));
    // The file is reopened from disk, and its header must agree with the keys written into p.
    auto index = engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                     dir.file("index/v.diskann"));
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ((*index)->num_nodes(), 40u);
    EXPECT_EQ((*index)->header().dim, k.dim);
    EXPECT_EQ((*index)->header().num_chunks, k.chunks);
    EXPECT_EQ((*index)->header().entry_point, p["entry_point"].get<uint32_t>());
  }
}

// 12 well-separated clusters of 50 vectors: with a candidate pool of 10 the
// Vamana graph has no edge between clusters, and a search of the file starts
// from one entry node.
TEST(AnnMetadataTest, DiskAnnFileOfClusteredDataIsSearchableFromItsEntryPoint) {
  // 600 vectors, assigned to the 12 clusters round robin by i % CLUSTERS, so each cluster holds
  // 50.
  constexpr size_t N = 600, DIM = 16, CLUSTERS = 12;
  // Fixed seed, so the data and the query points are the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> spread(0.0f, 1.0f);
  std::uniform_real_distribution<float> place(-10.0f, 10.0f);
  std::vector<model::Dense> centres(CLUSTERS, model::Dense(DIM));
  for (auto& c : centres) {
    for (float& x : c) x = place(rng);
  }
  // Each call draws fresh noise around a centre. The queries below also use it and continue the
  // same random sequence.
  auto near = [&](size_t cluster) {
    model::Dense v = centres[cluster];
    for (float& x : v) x += spread(rng);
    return v;
  };
  std::vector<model::Dense> vectors;
  std::vector<model::Doc> docs;
  for (size_t i = 0; i < N; ++i) {
    vectors.push_back(near(i % CLUSTERS));
    docs.push_back(make_doc("d" + std::to_string(i), {}, {{"v", vectors.back()}}));
  }
  engine::Collection c(
      model::CollectionSchema{"c", {}, {vector_column("v", DataType::VectorFp32, DIM)}});
  c.insert(std::move(docs));

  // The graph alone: a walk from its first entry node misses whole clusters.
  {
    auto graph = c.build_vamana_graph("v", 8, 10, 0, false, 1, 1.2);
    ASSERT_TRUE(graph);
    // Maps a node index to its position in graph->lists; SIZE_MAX marks a node without a list.
    std::vector<size_t> list_of(graph->node_ids.size(), SIZE_MAX);
    for (size_t k = 0; k < graph->list_nodes.size(); ++k) list_of[graph->list_nodes[k]] = k;
    // The walk starts at the node index of the first entry id.
    const auto entry =
        std::find(graph->node_ids.begin(), graph->node_ids.end(), graph->entry_ids.front()) -
        graph->node_ids.begin();
    std::vector<uint8_t> seen(graph->node_ids.size(), 0);
    std::vector<uint32_t> queue{static_cast<uint32_t>(entry)};
    seen[entry] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
      // A node without a list is reached but leads nowhere.
      if (list_of[queue[head]] == SIZE_MAX) continue;
      for (uint32_t y : graph->lists[list_of[queue[head]]]) {
        if (!seen[y]) {
          seen[y] = 1;
          queue.push_back(y);
        }
      }
    }
    // Fewer than 300 of the 600 nodes are reached, which is the gap the file build has to close.
    ASSERT_LT(queue.size(), N / 2);
  }

  // The file, built with one worker thread and with four: the same bytes.
  std::vector<std::string> bytes;
  TempDir dir;
  // Both builds write to the same path, so the second build replaces the file of the first.
  for (unsigned threads : {1u, 4u}) {
    concurrency::WorkerPool pool(threads);
    concurrency::ScopedPoolOverride use(pool);
    JsonValue p = obj(
        R"({"type": 5, "max_degree": 8, "list_size": 10, "metric_type": 1, "pq_chunk_num": 8})");
    ASSERT_TRUE(build_diskann_metadata(c, dir.path(), "v", p));
    std::ifstream in(dir.file("index/v.diskann"), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    bytes.push_back(all.str());
  }
  ASSERT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0], bytes[1]);

  auto index = engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                   dir.file("index/v.diskann"));
  ASSERT_TRUE(index) << index.error().message();
  // A list as long as the file expands every node the entry point reaches.
  EXPECT_EQ((*index)->search_raw(vectors[5], 1, N, 1).visited, N);

  // Recall@10 of the file's search against brute force.
  size_t found = 0, wanted = 0;
  for (size_t q = 0; q < 60; ++q) {
    const model::Dense query = near(q % CLUSTERS);
    std::vector<std::pair<float, size_t>> exact;
    for (size_t i = 0; i < N; ++i) {
      float d = 0.0f;
      // Squared Euclidean distance, which ranks the same as the distance itself.
      for (size_t j = 0; j < DIM; ++j) d += (vectors[i][j] - query[j]) * (vectors[i][j] - query[j]);
      exact.push_back({d, i});
    }
    // Only the ten nearest need to be in order.
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::string> truth;
    for (size_t k = 0; k < 10; ++k) truth.insert("d" + std::to_string(exact[k].second));
    for (const auto& hit : (*index)->search_raw(query, 10, 40, 2).hits) {
      // id maps a file node back to its document id, so hits are checked against the brute-force
      // ids by name.
      found += truth.count(std::string((*index)->id(hit.node)));
    }
    wanted += 10;
  }
  // 60 queries of 10 wanted give 600, so at least 540 hits must match the true top ten.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
}

TEST(AnnMetadataTest, DiskAnnNumbersOnlyPlainVectorsOfTheFilesDimension) {
  TempDir dir;
  engine::Collection c(
      model::CollectionSchema{"c", {}, {vector_column("v", DataType::VectorFp32, 4)}});
  std::vector<model::Doc> docs;
  // A document without a vector, a sparse vector and an empty dense vector are all skipped. The 12
  // plain vectors are the only ones written.
  docs.push_back(make_doc("no-vector"));
  docs.push_back(make_doc("sparse", {}, {{"v", model::Sparse{{"a", 1.0}}}}));
  // A backfilled empty vector must neither decide the dimension nor go in.
  docs.push_back(make_doc("empty", {}, {{"v", model::Dense()}}));
  for (int i = 0; i < 12; ++i) {
    docs.push_back(
        make_doc("x" + std::to_string(i), {}, {{"v", model::Dense{float(i), 1, float(i % 3), 2}}}));
  }
  c.insert(std::move(docs));
  JsonValue p = obj(R"({"type": "diskann"})");
  ASSERT_TRUE(build_diskann_metadata(c, dir.path(), "v", p));
  EXPECT_EQ(p["doc_count"], 12);
  auto index = engine::diskann::DiskAnnIndex::open(engine::persistence::posix_fs(),
                                                   dir.file("index/v.diskann"));
  ASSERT_TRUE(index);
  // File nodes are numbered in the insertion order of the plain vectors: x0 is node 0 and x11 is
  // node 11.
  EXPECT_EQ((*index)->id(0), "x0");
  EXPECT_EQ((*index)->id(11), "x11");
  EXPECT_EQ((*index)->header().dim, 4u);
}

TEST(AnnMetadataTest, DiskAnnWithoutPlainVectorsWritesNothing) {
  TempDir dir;
  engine::Collection c(
      model::CollectionSchema{"c", {}, {vector_column("v", DataType::VectorFp32, 4)}});
  c.insert({make_doc("a", {}, {{"v", model::Sparse{{"k", 1.0}}}})});
  JsonValue p = obj(R"({"type": 5})");
  ASSERT_TRUE(build_diskann_metadata(c, dir.path(), "v", p));
  // With nothing to index, the build still succeeds but writes no keys and creates no index
  // directory.
  EXPECT_EQ(p, obj(R"({"type": 5})"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("index")));
}

TEST(AnnMetadataTest, DiskAnnRefusesColumnNamesThatLeaveTheIndexDirectory) {
  // Empty, ".", "..", names holding a slash, and a name with an embedded NUL; the length-3
  // constructor keeps the NUL in the string.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    TempDir dir;
    engine::Collection c(
        model::CollectionSchema{"c", {}, {vector_column(name, DataType::VectorFp32, 2)}});
    c.insert({make_doc("a", {}, {{name, model::Dense{1, 2}}}),
              make_doc("b", {}, {{name, model::Dense{2, 1}}})});
    JsonValue p = obj(R"({"type": 5})");
    auto r = build_diskann_metadata(c, dir.path(), name, p);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(p, obj(R"({"type": 5})"));
    // The directory stays empty, so the name is refused before any directory or file is created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << name;
  }
}

}  // namespace
}  // namespace tarn_core::service
