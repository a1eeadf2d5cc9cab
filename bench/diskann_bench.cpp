// The DiskANN pieces on one data set: product-quantisation training on one
// thread and on every core, encoding, writing the index file, opening it and
// searching it at several list sizes; then the whole DiskANN road of a
// query (Collection::diskann_query: the search, every candidate re-scored
// with its document's vector in memory, the documents the file does not hold
// scored beside them) over a collection of the same vectors.
//
// Run it through bench/diskann_bench.py, which makes the data (clustered
// float32 vectors, queries, their exact top 10 and the graph), measures
// faiss on the same data in the same run and prints the table. Alone:
//   build/bench/bench/diskann_bench DIR
// where DIR holds base.f32 (n x dim), queries.f32 (q x dim), truth.i32
// (q x 10), graph.i32 (n x R, -1 for an unused slot) and meta.txt ("n dim q
// R"). Prints one "key=value ..." line per measurement.
//
// With a second argument "vamana R L", the vectors also go into a
// collection whose Vamana graph (max degree R, list size L, alpha 1.2, no
// saturation, as a DiskANN index build makes it) is written into two more
// files with the same codebook: its lists as the graph has them ("raw"),
// and after connect_lists ("linked", what a DiskANN index build writes),
// each searched at the same list sizes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/worker_pool.h"
#include "engine/collection.h"
#include "engine/diskann/connect.h"
#include "engine/diskann/pq.h"
#include "engine/diskann/reader.h"
#include "engine/diskann/writer.h"
#include "engine/index/ann_graph.h"
#include "engine/index/node_vectors.h"
#include "engine/persistence/files.h"

namespace {

using namespace tarn_core::engine::diskann;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <class T>
std::vector<T> read_raw(const std::string& path, size_t count) {
  std::vector<T> out(count);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return out;
}

// Recall@10 against `truth`, queries/s on this thread and nodes visited, per
// list size (beam width 2).
void search_all(const DiskAnnIndex& index, const std::vector<float>& queries,
                const std::vector<int32_t>& truth, size_t nq, size_t dim, const char* graph) {
  for (uint64_t list : {10, 20, 40, 80, 160, 320}) {
    size_t found = 0;
    uint64_t visited = 0;
    Clock::time_point t;
    // One warm-up pass over the queries pages the file in; the second is timed.
    for (int pass = 0; pass < 2; ++pass) {
      found = 0;
      visited = 0;
      t = Clock::now();
      for (size_t qi = 0; qi < nq; ++qi) {
        const std::span<const float> q(&queries[qi * dim], dim);
        const SearchResult r = index.search_raw(q, 10, list, 2);
        visited += r.visited;
        if (pass == 1) {
          std::set<int32_t> want(&truth[qi * 10], &truth[qi * 10 + 10]);
          for (const SearchHit& h : r.hits) found += want.count(static_cast<int32_t>(h.node));
        }
      }
    }
    const double s = seconds_since(t);
    std::printf("case=search graph=%s list=%llu recall=%.4f qps=%.1f visited=%.1f\n", graph,
                static_cast<unsigned long long>(list), static_cast<double>(found) / (nq * 10.0),
                static_cast<double>(nq) / s, static_cast<double>(visited) / nq);
    std::fflush(stdout);
  }
}

// How many nodes a walk over `lists` from `entry` reaches.
size_t reached_from(const std::vector<std::vector<uint32_t>>& lists, uint32_t entry) {
  std::vector<uint8_t> seen(lists.size(), 0);
  std::vector<uint32_t> queue{entry};
  seen[entry] = 1;
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t y : lists[queue[head]]) {
      if (!seen[y]) {
        seen[y] = 1;
        queue.push_back(y);
      }
    }
  }
  return queue.size();
}

int vamana_files(const std::string& dir, const std::vector<std::vector<float>>& vectors,
                 const std::vector<std::string>& ids, const pq::PqCodebook& codebook,
                 const std::vector<pq::Code>& codes, const std::vector<float>& queries,
                 const std::vector<int32_t>& truth, size_t nq, size_t dim, uint64_t degree,
                 uint64_t list_size) {
  namespace model = tarn_core::model;
  namespace index = tarn_core::engine::index;
  const size_t n = vectors.size();
  std::vector<model::Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i].id = ids[i];
    docs[i].vectors["v"] = model::Dense(vectors[i].begin(), vectors[i].end());
  }
  model::CollectionSchema schema{
      "c", {}, {{"v", tarn_core::DataType::VectorFp32, static_cast<uint32_t>(dim), {}}}};
  tarn_core::engine::Collection c(std::move(schema), std::move(docs), {}, {});

  auto t = Clock::now();
  auto graph = c.build_vamana_graph("v", degree, list_size, 0, false, 1, 1.2);
  if (!graph) {
    std::fprintf(stderr, "vamana failed: %s\n", graph.error().message().c_str());
    return 1;
  }
  std::printf("case=vamana seconds=%.3f\n", seconds_since(t));
  // Every vector is a graph node, in row order: node numbers are rows.
  std::vector<std::vector<uint32_t>> lists(n);
  for (size_t k = 0; k < graph->list_nodes.size(); ++k) {
    lists[graph->list_nodes[k]] = graph->lists[k];
  }
  std::vector<uint32_t> hubs;
  for (const std::string& id : graph->entry_ids) hubs.push_back(std::stoul(id.substr(4)));
  const uint32_t entry = hubs.empty() ? 0 : hubs.front();

  auto& fs = tarn_core::engine::persistence::posix_fs();
  for (const char* which : {"raw", "linked"}) {
    if (std::string(which) == "linked") {
      index::NodeVectors rows;
      for (size_t i = 0; i < n; ++i) rows.push_borrowed(&ids[i], vectors[i]);
      t = Clock::now();
      const ConnectStats stats = connect_lists(rows, 1, degree, entry, hubs, lists);
      std::printf("case=connect seconds=%.3f hub_links=%zu repair_links=%zu\n", seconds_since(t),
                  stats.hub_links, stats.repair_links);
    }
    std::printf("case=reach graph=%s reached=%zu nodes=%zu\n", which, reached_from(lists, entry),
                n);
    const std::string path = dir + "/" + which + ".diskann";
    auto w = format::write_diskann_file(fs, path, static_cast<uint32_t>(dim), 1,
                                        static_cast<uint32_t>(degree), entry, codebook, codes,
                                        lists, vectors, ids);
    if (!w) {
      std::fprintf(stderr, "write failed: %s\n", w.error().message().c_str());
      return 1;
    }
    auto file = DiskAnnIndex::open(fs, path);
    if (!file) {
      std::fprintf(stderr, "open failed: %s\n", file.error().message().c_str());
      return 1;
    }
    search_all(**file, queries, truth, nq, dim, which);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: diskann_bench DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  size_t n, dim, nq, degree;
  {
    std::ifstream meta(dir + "/meta.txt");
    meta >> n >> dim >> nq >> degree;
  }
  const auto base = read_raw<float>(dir + "/base.f32", n * dim);
  const auto queries = read_raw<float>(dir + "/queries.f32", nq * dim);
  const auto truth = read_raw<int32_t>(dir + "/truth.i32", nq * 10);
  const auto graph_raw = read_raw<int32_t>(dir + "/graph.i32", n * degree);

  std::vector<std::vector<float>> vectors(n);
  for (size_t i = 0; i < n; ++i) vectors[i].assign(&base[i * dim], &base[(i + 1) * dim]);
  std::vector<std::vector<uint32_t>> graph(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < degree; ++k) {
      const int32_t x = graph_raw[i * degree + k];
      if (x >= 0) graph[i].push_back(static_cast<uint32_t>(x));
    }
  }
  const uint32_t chunks = pq::default_chunk_count(static_cast<uint32_t>(dim));

  // Training: one thread, then every core.
  pq::PqCodebook codebook;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, cores}) {
    tarn_core::concurrency::WorkerPool pool(threads);
    tarn_core::concurrency::ScopedPoolOverride use(pool);
    const auto t = Clock::now();
    codebook = pq::PqCodebook::train(vectors, static_cast<uint32_t>(dim), chunks);
    std::printf("case=train threads=%u chunks=%u seconds=%.3f\n", threads, chunks,
                seconds_since(t));
    std::fflush(stdout);
  }

  auto t = Clock::now();
  std::vector<pq::Code> codes;
  codes.reserve(n);
  for (const auto& v : vectors) codes.push_back(codebook.encode(v));
  std::printf("case=encode seconds=%.3f\n", seconds_since(t));

  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("doc-" + std::to_string(i));
  auto& fs = tarn_core::engine::persistence::posix_fs();
  const std::string path = dir + "/v.diskann";
  t = Clock::now();
  auto w = format::write_diskann_file(fs, path, static_cast<uint32_t>(dim), 1,
                                      static_cast<uint32_t>(degree), 0, codebook, codes, graph,
                                      vectors, ids);
  const double write_s = seconds_since(t);
  if (!w) {
    std::fprintf(stderr, "write failed: %s\n", w.error().message().c_str());
    return 1;
  }
  std::printf("case=write seconds=%.3f bytes=%llu\n", write_s,
              static_cast<unsigned long long>(*fs.file_size(path)));

  t = Clock::now();
  auto index = DiskAnnIndex::open(fs, path);
  if (!index) {
    std::fprintf(stderr, "open failed: %s\n", index.error().message().c_str());
    return 1;
  }
  std::printf("case=open seconds=%.3f\n", seconds_since(t));

  search_all(**index, queries, truth, nq, dim, "file");

  // The road through a collection holding the same documents, plus 1% more
  // written after the build (scored exactly beside the file's candidates).
  tarn_core::model::CollectionSchema schema;
  schema.name = "bench";
  schema.vectors.push_back(
      {"v", tarn_core::DataType::VectorFp32, static_cast<uint32_t>(dim),
       tarn_core::model::JsonValue{{"type", 5}, {"metric_type", 1}, {"file", "v.diskann"}}});
  std::vector<tarn_core::model::Doc> docs(n + n / 100);
  for (size_t i = 0; i < docs.size(); ++i) {
    const size_t from = i < n ? i : (i * 7919) % n;  // a copy of some base vector
    docs[i].id = i < n ? ids[i] : "late-" + std::to_string(i);
    docs[i].vectors["v"] = tarn_core::model::Dense(vectors[from].begin(), vectors[from].end());
  }
  const tarn_core::engine::Collection c(std::move(schema), std::move(docs), {}, {});
  for (uint64_t list : {40, 160}) {
    size_t found = 0;
    for (int pass = 0; pass < 2; ++pass) {
      found = 0;
      t = Clock::now();
      for (size_t qi = 0; qi < nq; ++qi) {
        tarn_core::model::Query q;
        q.field_name = "v";
        q.vector = tarn_core::model::Dense(&queries[qi * dim], &queries[(qi + 1) * dim]);
        const auto got = c.diskann_query(**index, q, 10, 1, list);
        if (pass == 1) {
          std::set<std::string> want;
          for (size_t k = 0; k < 10; ++k) want.insert(ids[truth[qi * 10 + k]]);
          for (const auto& d : got) found += want.count(d.id);
        }
      }
    }
    const double s = seconds_since(t);
    std::printf("case=road list=%llu recall=%.4f qps=%.1f\n", static_cast<unsigned long long>(list),
                static_cast<double>(found) / (nq * 10.0), static_cast<double>(nq) / s);
    std::fflush(stdout);
  }
  if (argc >= 5 && std::string(argv[2]) == "vamana") {
    return vamana_files(dir, vectors, ids, codebook, codes, queries, truth, nq, dim,
                        std::stoull(argv[3]), std::stoull(argv[4]));
  }
  return 0;
}
