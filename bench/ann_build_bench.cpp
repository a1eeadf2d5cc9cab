// Index build time of the HNSW, Vamana and IVF builders on a float32 file.
//
// Run (bench/ann_build_bench.py drives it and measures the peers):
//   build/bench/bench/ann_build_bench DATA N DIM THREADS BUILD [OUT [OUT_AS_BUILT]]
// DATA holds N * DIM little-endian float32 values, row after row. BUILD is
//   hnsw:M:METRIC | vamana:R:L:METRIC | ivf:NLIST:NITERS | diskann:R:L:METRIC
// The documents get ids "0" .. "N-1" and the vectors go into column "v";
// the build runs through Collection's builder with a private worker pool of
// THREADS threads. Prints one line: "seconds=S" (the builder call only);
// for graphs also the step the service runs before it stores a graph
// (every id joined to what a walk from the entry ids reaches,
// engine/index/reach.h): "link_seconds=L links=K" (its time and the edges
// it added) and "unreached_before=U unreached_after=V" (ids no walk from
// the entry ids reaches, as built and as stored). A DiskANN build is timed
// as the service prepares its file (the Vamana graph, the lists joined to
// the entry point, the codebook trained and every vector encoded), the
// writing of the file left out; it prints "seconds=S".
// With OUT, the result is written there for the driver's recall measure
// (graphs: as stored; with OUT_AS_BUILT also the builder's graph before the
// join):
//   graph: u32 entry count, entry node numbers, then per node 0..N-1 a u32
//          count and that many neighbour node numbers;
//   ivf:   u32 centroid count, u32 dim, the centroids as float32, then per
//          centroid a u32 count and that many node numbers.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "concurrency/worker_pool.h"
#include "engine/collection.h"
#include "engine/index/ann_graph.h"
#include "engine/index/hnsw.h"
#include "engine/index/node_vectors.h"
#include "engine/index/reach.h"
#include "service/ann_metadata.h"

namespace {

using tarn_core::DataType;
using tarn_core::engine::Collection;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

void put_u32(std::ofstream& out, uint32_t v) {
  out.write(reinterpret_cast<const char*>(&v), 4);
}

void write_graph(const std::string& path, const tarn_core::engine::index::AnnGraph& g, size_t n) {
  std::ofstream out(path, std::ios::binary);
  put_u32(out, static_cast<uint32_t>(g.entry_ids.size()));
  for (const auto& id : g.entry_ids) put_u32(out, static_cast<uint32_t>(std::stoul(id)));
  std::vector<std::vector<uint32_t>> by_node(n);
  for (size_t k = 0; k < g.list_nodes.size(); ++k) {
    auto& list = by_node[std::stoul(g.node_ids[g.list_nodes[k]])];
    for (uint32_t nb : g.lists[k])
      list.push_back(static_cast<uint32_t>(std::stoul(g.node_ids[nb])));
  }
  for (const auto& list : by_node) {
    put_u32(out, static_cast<uint32_t>(list.size()));
    for (uint32_t v : list) put_u32(out, v);
  }
}

// How many ids of `g` a walk from its entry ids over its lists misses.
size_t unreached(const tarn_core::engine::index::AnnGraph& g) {
  std::vector<size_t> list_of(g.node_ids.size(), SIZE_MAX);
  for (size_t k = 0; k < g.list_nodes.size(); ++k) list_of[g.list_nodes[k]] = k;
  std::vector<uint8_t> seen(g.node_ids.size(), 0);
  std::vector<uint32_t> queue;
  for (const auto& id : g.entry_ids) {
    const uint32_t node = static_cast<uint32_t>(std::stoul(id));
    if (!seen[node]) queue.push_back(node);
    seen[node] = 1;
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    if (list_of[queue[head]] == SIZE_MAX) continue;
    for (uint32_t y : g.lists[list_of[queue[head]]]) {
      if (!seen[y]) queue.push_back(y);
      seen[y] = 1;
    }
  }
  return g.list_nodes.size() - queue.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: ann_build_bench DATA N DIM THREADS BUILD [OUT [OUT_AS_BUILT]]\n";
    return 2;
  }
  const std::string path = argv[1];
  const size_t n = std::stoul(argv[2]);
  const size_t dim = std::stoul(argv[3]);
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[4]));
  const std::vector<std::string> build = split(argv[5], ':');
  const std::string out_path = argc > 6 ? argv[6] : "";
  const std::string as_built_path = argc > 7 ? argv[7] : "";

  std::vector<float> data(n * dim);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::vector<tarn_core::model::Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i].id = std::to_string(i);
    docs[i].vectors.emplace(
        "v", tarn_core::model::Dense(data.begin() + i * dim, data.begin() + (i + 1) * dim));
  }
  tarn_core::model::CollectionSchema schema{
      "bench", {}, {{"v", DataType::VectorFp32, static_cast<uint32_t>(dim), std::nullopt}}};
  const Collection coll(std::move(schema), std::move(docs), {}, {});

  tarn_core::concurrency::WorkerPool pool(threads);
  tarn_core::concurrency::ScopedPoolOverride use(pool);
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (build[0] == "hnsw" || build[0] == "vamana") {
    auto g = build[0] == "hnsw"
                 ? coll.build_hnsw_graph("v", std::stoul(build[1]), std::stoul(build[2]))
                 : coll.build_vamana_graph("v", std::stoul(build[1]), std::stoul(build[2]), 0,
                                           false, std::stoul(build[3]), 1.2);
    const double s = seconds();
    if (!g) {
      std::cerr << g.error().message() << "\n";
      return 1;
    }
    if (!as_built_path.empty()) write_graph(as_built_path, *g, n);
    const size_t before = unreached(*g);
    const auto link_start = std::chrono::steady_clock::now();
    const auto rows = tarn_core::engine::index::gather_dense_rows(coll.store(), "v");
    const uint64_t degree = build[0] == "hnsw"
                                ? tarn_core::engine::index::hnsw_base_degree(std::stoul(build[1]))
                                : std::stoul(build[1]);
    const uint32_t metric = static_cast<uint32_t>(std::stoul(build[build[0] == "hnsw" ? 2 : 3]));
    const size_t links = tarn_core::engine::index::join_unreached(rows, metric, degree, *g);
    const double link_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - link_start).count();
    std::cout << "seconds=" << s << " link_seconds=" << link_s << " links=" << links
              << " unreached_before=" << before << " unreached_after=" << unreached(*g) << "\n";
    if (!out_path.empty()) write_graph(out_path, *g, n);
  } else if (build[0] == "diskann") {
    tarn_core::model::JsonValue param = {{"max_degree", std::stoul(build[1])},
                                         {"list_size", std::stoul(build[2])},
                                         {"metric_type", std::stoul(build[3])}};
    auto file = tarn_core::service::prepare_diskann_file(coll, "v", param);
    const double s = seconds();
    if (!file || !*file) {
      std::cerr << (file ? "no vectors" : file.error().message()) << "\n";
      return 1;
    }
    std::cout << "seconds=" << s << "\n";
  } else if (build[0] == "ivf") {
    auto c = coll.build_ivf_coarse_centroids("v", std::stoul(build[1]), std::stoul(build[2]));
    if (!c) {
      std::cerr << c.error().message() << "\n";
      return 1;
    }
    auto p = coll.build_ivf_postings("v", *c);
    const double s = seconds();
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 1;
    }
    std::cout << "seconds=" << s << "\n";
    if (!out_path.empty()) {
      std::ofstream out(out_path, std::ios::binary);
      put_u32(out, static_cast<uint32_t>(c->size()));
      put_u32(out, static_cast<uint32_t>(dim));
      for (const auto& centroid : *c) {
        out.write(reinterpret_cast<const char*>(centroid.data()),
                  static_cast<std::streamsize>(centroid.size() * 4));
      }
      for (const auto& list : *p) {
        put_u32(out, static_cast<uint32_t>(list.size()));
        for (const auto& id : list) put_u32(out, static_cast<uint32_t>(std::stoul(id)));
      }
    }
  } else {
    std::cerr << "unknown build " << argv[5] << "\n";
    return 2;
  }
  return 0;
}
