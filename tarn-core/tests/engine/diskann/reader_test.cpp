#include "engine/diskann/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/diskann/diskann_fixture.h"
#include "testing/mem_fs.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::diskann {
namespace {

using format::DiskAnnHeader;
using persistence::MemFs;
using testing::file_bytes;
using testing::FileInput;
using testing::metric_distance;
using testing::with_header;

const std::string PATH = "/c/index/v.diskann";

std::unique_ptr<DiskAnnIndex> open_bytes(const std::string& bytes) {
  MemFs fs;
  EXPECT_TRUE(fs.create_dirs("/c/index"));
  fs.put(PATH, bytes);
  auto index = DiskAnnIndex::open(fs, PATH);
  EXPECT_TRUE(index) << (index ? "" : index.error().message());
  return index ? std::move(index).value() : nullptr;
}

// Clustered vectors with a navigable graph: each node's 8 nearest, a ring
// edge (i -> i + 1, so every node is reachable from the entry) and three
// long edges to fixed pseudo-random nodes.
FileInput clustered_input(size_t n, uint32_t dim, uint32_t metric, uint32_t chunks,
                          size_t clusters = 8) {
  auto v = testing::clustered(n, dim, clusters, 3);
  auto g = testing::knn_graph(v, 8);
  for (size_t i = 0; i < n; ++i) {
    g[i].push_back(static_cast<uint32_t>((i + 1) % n));
    std::mt19937_64 rng(i);
    for (int t = 0; t < 3; ++t) g[i].push_back(static_cast<uint32_t>(rng() % n));
  }
  return testing::make_input(std::move(v), std::move(g), 12, metric, chunks);
}

// The exact top k of `q` by the file's metric, ties by node number.
std::vector<std::pair<float, uint32_t>> brute_force(const FileInput& in,
                                                    const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, uint32_t>> d;
  for (size_t i = 0; i < in.vectors.size(); ++i) {
    d.push_back({metric_distance(in.vectors[i], q, in.metric), static_cast<uint32_t>(i)});
  }
  std::sort(d.begin(), d.end());
  d.resize(std::min(k, d.size()));
  return d;
}

std::vector<float> query_near(const FileInput& in, size_t i, float shift) {
  std::vector<float> q = in.vectors[i];
  for (size_t j = 0; j < q.size(); ++j) q[j] += shift * static_cast<float>(j % 3) - shift;
  return q;
}

TEST(DiskAnnIndexTest, FullListSearchEqualsBruteForce) {
  // With L as large as the graph, every reachable node is expanded and
  // re-ranked exactly: the answer is the exact top k, distances included.
  struct Case {
    const char* name;
    size_t n;
    uint32_t dim, metric, chunks;
  };
  const Case cases[] = {
      {"l2", 300, 16, 1, 8},
      {"inner product", 300, 16, 2, 4},
      {"cosine ranks by the raw dot product", 200, 12, 3, 0},
      {"records over a sector", 40, 1030, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileInput in = clustered_input(c.n, c.dim, c.metric, c.chunks);
    auto index = open_bytes(file_bytes(in));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->num_nodes(), c.n);
    for (size_t qi = 0; qi < 20; ++qi) {
      const std::vector<float> q = query_near(in, qi * 7 % c.n, 0.3f);
      const auto expected = brute_force(in, q, 10);
      const SearchResult r = index->search_raw(q, 10, c.n, 2);
      EXPECT_EQ(r.visited, c.n);
      const std::vector<SearchHit>& hits = r.hits;
      ASSERT_EQ(hits.size(), expected.size());
      for (size_t k = 0; k < expected.size(); ++k) {
        const float want = c.metric == 1 ? std::sqrt(expected[k].first) : expected[k].first;
        EXPECT_EQ(hits[k].distance, want) << "query " << qi << " rank " << k;
        EXPECT_EQ(index->id(hits[k].node), in.ids[expected[k].second]);
      }
    }
  }
}

TEST(DiskAnnIndexTest, ShortListsFindMostNeighboursOnce) {
  // A list of 40 on 2000 nodes: a walk, not a scan, that still finds most of
  // the exact ten. Asked for 40 hits (as the query side asks for 4 * topk),
  // it returns 40 distinct nodes: a node met again after a closer candidate
  // moved the cursor back is not expanded, nor offered to the results, twice.
  const FileInput in = clustered_input(2000, 32, 1, 16);
  auto index = open_bytes(file_bytes(in));
  ASSERT_TRUE(index);
  size_t found = 0, asked = 0, visited = 0;
  for (size_t qi = 0; qi < 50; ++qi) {
    const std::vector<float> q = query_near(in, qi * 37 % 2000, 0.5f);
    std::set<uint32_t> truth;
    for (auto [d, node] : brute_force(in, q, 10)) truth.insert(node);
    const SearchResult r = index->search_raw(q, 40, 40, 2);
    ASSERT_EQ(r.hits.size(), 40u);
    std::set<uint32_t> nodes;
    for (const SearchHit& h : r.hits) nodes.insert(h.node);
    EXPECT_EQ(nodes.size(), 40u) << "query " << qi;
    for (size_t k = 1; k < r.hits.size(); ++k)
      EXPECT_LE(r.hits[k - 1].distance, r.hits[k].distance);
    for (size_t k = 0; k < 10; ++k) found += truth.contains(r.hits[k].node);
    asked += 10;
    visited += r.visited;
  }
  EXPECT_GE(found, asked * 9 / 10);
  EXPECT_LT(visited, 50u * 2000 / 2);
}

// A filter given by node number.
struct NodesWhere final : NodeFilter {
  bool (*admitted)(uint32_t node);
  explicit NodesWhere(bool (*f)(uint32_t)) : admitted(f) {}
  bool admits(uint32_t node) const override { return admitted(node); }
};

// A filtered search returns admitted nodes only, passes through the refused
// ones (expanding them) and counts only admitted candidates toward its list;
// with a list as long as the graph it is the exact top k of the admitted
// nodes, and a filter that admits every node changes nothing. For a filter
// drawn apart from the data, its recall among the admitted nodes is not
// below the unfiltered search's at the same list size. (A filter that keeps
// whole clusters away from the query is harder: the search must cross to
// them. The road scores so narrow a set exactly; a wide one costs recall.)
TEST(DiskAnnIndexTest, FilteredSearchPassesThroughRefusedNodes) {
  constexpr size_t N = 2000;
  const FileInput in = clustered_input(N, 32, 1, 16);  // node i in cluster i % 8
  auto index = open_bytes(file_bytes(in));
  ASSERT_TRUE(index);
  struct Case {
    const char* name;
    bool (*admitted)(uint32_t node);
    bool apart_from_clusters;
  };
  const Case cases[] = {
      {"every node", [](uint32_t) { return true; }, true},
      {"a third", [](uint32_t n) { return n % 3 == 1; }, true},
      {"one in fifty", [](uint32_t n) { return n % 50 == 7; }, true},
      {"one cluster", [](uint32_t n) { return n % 8 == 5; }, false},
      {"half the clusters", [](uint32_t n) { return n % 8 < 4; }, false},
      {"none", [](uint32_t) { return false; }, false},
  };
  // The exact top k among the admitted nodes.
  auto truth = [&](const std::vector<float>& q, bool (*admitted)(uint32_t), size_t k) {
    std::vector<std::pair<float, uint32_t>> d;
    for (uint32_t i = 0; i < N; ++i) {
      if (admitted(i)) d.push_back({metric_distance(in.vectors[i], q, in.metric), i});
    }
    std::sort(d.begin(), d.end());
    d.resize(std::min(k, d.size()));
    return d;
  };
  size_t unfiltered_found = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodesWhere filter(c.admitted);
    const bool every_node = c.name == std::string("every node");
    size_t found = 0;
    for (size_t qi = 0; qi < 40; ++qi) {
      const std::vector<float> q = query_near(in, qi * 37 % N, 0.5f);
      const auto want = truth(q, c.admitted, 10);
      // A list as long as the graph: exact.
      const SearchResult full = index->search_raw(q, 10, N, 2, &filter);
      ASSERT_EQ(full.hits.size(), want.size()) << qi;
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(full.hits[k].node, want[k].second) << qi << " rank " << k;
      }
      // A short list.
      const SearchResult r = index->search_raw(q, 10, 40, 2, &filter);
      if (every_node) {
        const SearchResult plain = index->search_raw(q, 10, 40, 2);
        EXPECT_EQ(r.hits, plain.hits) << qi;
        EXPECT_EQ(r.visited, plain.visited) << qi;
      }
      ASSERT_EQ(r.hits.size(), want.size()) << qi;
      for (const SearchHit& h : r.hits) {
        EXPECT_TRUE(c.admitted(h.node)) << h.node;
        for (const auto& [d, node] : want) found += node == h.node ? 1 : 0;
      }
    }
    if (every_node) unfiltered_found = found;
    if (c.apart_from_clusters) {
      EXPECT_GE(found, unfiltered_found);
    }
  }
}

TEST(DiskAnnIndexTest, OpenErrors) {
  const std::string good = file_bytes(clustered_input(50, 8, 1, 4));
  const std::string quoted = "\"/c/index/v.diskann\"";
  std::string flipped = good;
  flipped[300] ^= 0x20;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"short", good.substr(0, 4095), "diskann bad header in " + quoted},
      {"empty", "", "diskann bad header in " + quoted},
      {"not an index", std::string(5000, 'x'), "diskann bad header in " + quoted},
      {"crc mismatch", flipped, "diskann bad header in " + quoted},
      {"more chunks than a header holds",
       with_header(good, [](DiskAnnHeader& h) { h.num_chunks = 990; }),
       "diskann bad header in " + quoted},
      {"pivots past the end",
       with_header(good, [&](DiskAnnHeader& h) { h.pivots_len = good.size() - 4095; }),
       "diskann pivot section out of range"},
      {"pivot range overflows",
       with_header(
           good, [](DiskAnnHeader& h) { h.pivots_offset = std::numeric_limits<uint64_t>::max(); }),
       "diskann pivot section out of range"},
      {"centroid count beyond the section",
       with_header(good, [](DiskAnnHeader& h) { h.centroids_per_chunk[1] = 0x7FFFFFFF; }),
       "diskann pivot parse failed"},
      {"geometry wider than the section",
       with_header(good, [](DiskAnnHeader& h) { h.chunk_dim = 1000; }),
       "diskann pivot parse failed"},
  };
  for (const Case& c : cases) {
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/c/index"));
    fs.put(PATH, c.bytes);
    auto r = DiskAnnIndex::open(fs, PATH);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  MemFs fs;
  auto missing = DiskAnnIndex::open(fs, "/c/a\"b.diskann");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "diskann open \"/c/a\\\"b.diskann\": No such file or directory");
}

TEST(DiskAnnIndexTest, OpensOnlyRegularFiles) {
  // A FIFO would block a plain open until a writer came; a directory maps
  // nothing. Both are refused at once.
  tarn_core::testing::TempDir dir;
  const std::string fifo = dir.file("f.diskann");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = DiskAnnIndex::open(persistence::posix_fs(), fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("diskann open \"" + fifo + "\": ", 0), 0u)
      << r.error().message();
  auto d = DiskAnnIndex::open(persistence::posix_fs(), dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "diskann open \"" + dir.path() + "\": Is a directory");
}

TEST(DiskAnnIndexTest, VersionIsNotChecked) {
  const FileInput in = clustered_input(50, 8, 1, 4);
  auto index = open_bytes(with_header(file_bytes(in), [](DiskAnnHeader& h) { h.version = 2; }));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->search_raw(in.vectors[3], 1, 50, 2).hits.at(0).node, 3u);
}

TEST(DiskAnnIndexTest, IdsAndCodes) {
  FileInput in = clustered_input(6, 4, 1, 2);
  in.ids = {"a", "", "\xFF\xFE", "d\xC3\xA9", "e", "f"};
  auto index = open_bytes(file_bytes(in));
  ASSERT_TRUE(index);
  const std::string_view expected[] = {"a", "", "", "d\xC3\xA9", "e", "f"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(index->id(i), expected[i]) << i;
  EXPECT_EQ(index->id(6), "");
  EXPECT_TRUE(index->contains_id(""));
  EXPECT_TRUE(index->contains_id("d\xC3\xA9"));
  EXPECT_FALSE(index->contains_id("\xFF\xFE"));
  for (size_t i = 0; i < 6; ++i) {
    auto c = index->code(i);
    EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.end()), in.codes[i]) << i;
  }
  EXPECT_TRUE(index->code(6).empty());
  EXPECT_EQ(index->codebook().centroids, in.codebook.centroids);
  EXPECT_EQ(index->codebook().centroids_per_chunk, in.codebook.centroids_per_chunk);
}

TEST(DiskAnnIndexTest, DamagedFilesOpenAndSearchWithinTheirBytes) {
  const FileInput in = clustered_input(120, 8, 1, 4);
  const std::string good = file_bytes(in);
  auto h = DiskAnnHeader::from_bytes(good).value();
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t nodes;    // num_nodes() after open
    uint64_t last_id;  // a node whose id must read ""
  };
  const Case cases[] = {
      {"cut inside the nodes", good.substr(0, h.nodes_offset + 5000), 120, 0},
      {"cut inside the codes", good.substr(0, h.codes_offset + 10), 120, 0},
      {"node count far beyond the file",
       with_header(good, [](DiskAnnHeader& x) { x.num_nodes = 0xFFFFFFFFu; }), 0xFFFFFFFFu,
       0xFFFFFFFEu},
      {"sections beyond the file",
       with_header(good,
                   [](DiskAnnHeader& x) {
                     x.codes_offset = x.ids_offset = x.nodes_offset = uint64_t{1} << 62;
                   }),
       120, 5},
      {"huge records and degree",
       with_header(good,
                   [](DiskAnnHeader& x) { x.node_bytes = x.max_degree = x.dim = 0xFFFFFFFFu; }),
       120, 200},
      {"no records per sector", with_header(good, [](DiskAnnHeader& x) { x.nodes_per_sector = 0; }),
       120, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = open_bytes(c.bytes);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->num_nodes(), c.nodes);
    EXPECT_EQ(index->id(c.last_id) == "", c.last_id != 0 || c.bytes.size() < good.size());
    for (size_t qi = 0; qi < 5; ++qi) {
      const SearchResult r = index->search_raw(in.vectors[qi], 10, 50, 2);
      EXPECT_LE(r.hits.size(), 10u);
      EXPECT_LE(r.visited, 121u);  // the file holds at most 120 records
    }
  }
}

// Three nodes of 2 values; node 0's neighbours are given, the others have none.
std::string three_nodes(std::vector<uint32_t> from_zero, uint32_t degree) {
  std::vector<std::vector<float>> v = {{0, 0}, {1, 0}, {0, 2}};
  std::vector<std::vector<uint32_t>> g = {std::move(from_zero), {}, {}};
  return file_bytes(testing::make_input(std::move(v), std::move(g), degree, 1, 1));
}

TEST(DiskAnnIndexTest, SearchEdgeCases) {
  const std::vector<float> q = {0, 0};
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> query;
    uint64_t topk, list_size;
    std::vector<SearchHit> hits;
    uint64_t visited;
  };
  const std::string all = three_nodes({1, 2}, 2);
  const Case cases[] = {
      {"all found", all, q, 3, 3, {{0, 0}, {1, 1}, {2, 2}}, 3},
      {"topk 0", all, q, 0, 3, {}, 0},
      {"list below topk searches with topk", all, q, 3, 1, {{0, 0}, {1, 1}, {2, 2}}, 3},
      {"topk cuts", all, q, 2, 3, {{0, 0}, {1, 1}}, 3},
      {"entry outside the graph",
       with_header(all, [](DiskAnnHeader& h) { h.entry_point = 3; }),
       q,
       3,
       3,
       {},
       0},
      {"no nodes", with_header(all, [](DiskAnnHeader& h) { h.num_nodes = 0; }), q, 3, 3, {}, 0},
      {"count cut to max degree",
       with_header(all, [](DiskAnnHeader& h) { h.max_degree = 1; }),
       q,
       3,
       3,
       {{0, 0}, {1, 1}},
       2},
      {"neighbour without an id is skipped", three_nodes({7, 2}, 2), q, 3, 3, {{0, 0}, {2, 2}}, 2},
      {"short query padded with zeros", all, {0}, 3, 3, {{0, 0}, {1, 1}, {2, 2}}, 3},
      {"long query cut to dim", all, {1, 0, 100}, 1, 3, {{1, 0}}, 3},
      {"empty query", all, {}, 1, 3, {{0, 0}}, 3},
      {"no records per sector",
       with_header(all, [](DiskAnnHeader& h) { h.nodes_per_sector = 0; }),
       {3, 4},
       3,
       3,
       {{0, 5}},
       1},
  };
  for (const Case& c : cases) {
    auto index = open_bytes(c.bytes);
    ASSERT_TRUE(index) << c.name;
    const SearchResult r = index->search_raw(c.query, c.topk, c.list_size, 2);
    EXPECT_EQ(r.hits, c.hits) << c.name;
    EXPECT_EQ(r.visited, c.visited) << c.name;
  }
}

TEST(DiskAnnIndexTest, NaNQueryDoesNotFail) {
  const FileInput in = clustered_input(100, 8, 1, 4);
  auto index = open_bytes(file_bytes(in));
  ASSERT_TRUE(index);
  std::vector<float> q(8, NAN);
  q[0] = 1;
  const SearchResult r = index->search_raw(q, 5, 20, 2);
  EXPECT_EQ(r.hits.size(), 5u);
  EXPECT_GE(r.visited, 5u);
}

TEST(DiskAnnIndexTest, IndexKeepsItsMappingAfterTheFileIsReplaced) {
  tarn_core::testing::TempDir dir;
  const std::string path = dir.file("v.diskann");
  const FileInput first = clustered_input(60, 8, 1, 4);
  ASSERT_TRUE(testing::write_input(persistence::posix_fs(), path, first));
  auto index = DiskAnnIndex::open(persistence::posix_fs(), path);
  ASSERT_TRUE(index);
  FileInput second = clustered_input(30, 8, 1, 4);
  second.ids = testing::numbered_ids(30);
  for (auto& id : second.ids) id += "-new";
  ASSERT_TRUE(testing::write_input(persistence::posix_fs(), path, second));
  EXPECT_EQ((*index)->num_nodes(), 60u);
  EXPECT_EQ((*index)->id(0), "doc-0");
  EXPECT_EQ((*index)->search_raw(first.vectors[5], 1, 60, 2).hits.at(0).node, 5u);
}

}  // namespace
}  // namespace tarn_core::engine::diskann
