// Recall and queries per second of built graphs and IVF lists through the
// query pipeline (query::run_query with the collection's query cache, as
// Collection::query answers with it; one thread).
//
// Run (bench/ann_build_bench.py --queries drives it):
//   build/bench/bench/ann_query_bench DATA N DIM QUERIES NQ TRUTH KIND INDEX PARAM...
// DATA: N x DIM float32 rows; QUERIES: NQ x DIM float32; TRUTH: NQ x 10
// int32 ids of the exact nearest rows; KIND hnsw|vamana|ivf; INDEX: the file
// ann_build_bench wrote with OUT; PARAM: ef values (graphs) or nprobe
// values (ivf). The documents get ids "0".."N-1" and column "v", whose
// index parameters carry the built data as the service stores it ("graph"
// with "adj", "entry_ids" and "entry_id"; "coarse_centroids" and
// "postings"). Each query asks for the top 10 under L2 with {"ef": P} or
// {"nprobe": P}. Prints per value "param=P recall=R qps=Q".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/query/cache.h"
#include "engine/query/pipeline.h"
#include "model/query.h"

namespace {

using tarn_core::model::JsonValue;

std::vector<float> read_floats(const std::string& path, size_t count) {
  std::vector<float> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * 4));
  return v;
}

uint32_t get_u32(std::ifstream& in) {
  uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 4);
  return v;
}

// The index parameters of column "v" with the built data in them.
JsonValue index_param(const std::string& kind, std::ifstream& in) {
  JsonValue p = JsonValue::object();
  p["metric_type"] = 1;
  if (kind == "ivf") {
    p["type"] = 2;
    const uint32_t count = get_u32(in), dim = get_u32(in);
    JsonValue centroids = JsonValue::array(), postings = JsonValue::array();
    for (uint32_t c = 0; c < count; ++c) {
      std::vector<float> v(dim);
      in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(dim * 4));
      JsonValue& out = centroids.emplace_back(JsonValue::array());
      for (float x : v) out.push_back(static_cast<double>(x));
    }
    for (uint32_t c = 0; c < count; ++c) {
      JsonValue& out = postings.emplace_back(JsonValue::array());
      for (uint32_t k = get_u32(in); k > 0; --k) out.push_back(std::to_string(get_u32(in)));
    }
    p["n_list"] = count;
    p["coarse_centroids"] = std::move(centroids);
    p["postings"] = std::move(postings);
    return p;
  }
  p["type"] = kind == "hnsw" ? 1 : 6;
  JsonValue graph = JsonValue::object();
  JsonValue entries = JsonValue::array();
  for (uint32_t k = get_u32(in); k > 0; --k) entries.push_back(std::to_string(get_u32(in)));
  graph["entry_id"] = entries.empty() ? JsonValue("") : entries[0];
  graph["entry_ids"] = std::move(entries);
  JsonValue adj = JsonValue::object();
  for (uint32_t node = 0; in.peek() != EOF; ++node) {
    JsonValue list = JsonValue::array();
    for (uint32_t k = get_u32(in); k > 0; --k) list.push_back(std::to_string(get_u32(in)));
    adj[std::to_string(node)] = std::move(list);
  }
  graph["adj"] = std::move(adj);
  p["graph"] = std::move(graph);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::cerr << "usage: ann_query_bench DATA N DIM QUERIES NQ TRUTH KIND INDEX PARAM...\n";
    return 2;
  }
  const size_t n = std::stoul(argv[2]), dim = std::stoul(argv[3]), nq = std::stoul(argv[5]);
  const std::vector<float> data = read_floats(argv[1], n * dim);
  const std::vector<float> queries = read_floats(argv[4], nq * dim);
  std::vector<int32_t> truth(nq * 10);
  {
    std::ifstream in(argv[6], std::ios::binary);
    in.read(reinterpret_cast<char*>(truth.data()), static_cast<std::streamsize>(truth.size() * 4));
  }
  const std::string kind = argv[7];
  std::ifstream index(argv[8], std::ios::binary);
  std::vector<tarn_core::model::Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i].id = std::to_string(i);
    docs[i].vectors.emplace(
        "v", tarn_core::model::Dense(data.begin() + i * dim, data.begin() + (i + 1) * dim));
  }
  tarn_core::model::CollectionSchema schema{
      "bench",
      {},
      {{"v", tarn_core::DataType::VectorFp32, static_cast<uint32_t>(dim),
        index_param(kind, index)}}};
  const tarn_core::engine::Collection coll(std::move(schema), std::move(docs), {}, {});
  std::vector<tarn_core::model::Query> qs;
  qs.reserve(nq);
  for (size_t qi = 0; qi < nq; ++qi) {
    tarn_core::model::Query& q = qs.emplace_back();
    q.field_name.push_back('v');
    q.vector =
        tarn_core::model::Dense(queries.begin() + qi * dim, queries.begin() + (qi + 1) * dim);
  }

  // The first value runs once untimed so page faults and the pipeline's
  // caches (the decoded graph or lists, the id map) are not charged to it.
  tarn_core::engine::query::QueryCache cache;
  auto snap = cache.snapshot(coll.generation());
  for (int a = 8; a < argc; ++a) {
    const size_t param = std::stoul(argv[a == 8 ? 9 : a]);
    const JsonValue p = {{kind == "ivf" ? "nprobe" : "ef", param}};
    for (auto& q : qs) q.param = p;
    size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t qi = 0; qi < nq; ++qi) {
      const auto found =
          tarn_core::engine::query::run_query(coll.state(), qs[qi], 10, 1, snap.get());
      const int32_t* want = truth.data() + qi * 10;
      for (const auto& doc : found) {
        hits += std::count(want, want + 10, static_cast<int32_t>(std::stoul(doc.id)));
      }
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a == 8) continue;
    std::cout << "param=" << param << " recall=" << double(hits) / double(nq * 10)
              << " qps=" << double(nq) / s << "\n";
  }
  return 0;
}
