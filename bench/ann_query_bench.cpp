// Recall and queries per second of built graphs and IVF lists, walked by the
// query road's candidate rules in this harness (not through the query
// pipeline, which is not built yet: no JSON graph, document map or final
// copy is involved, so these rates are an upper bound for the pipeline's).
//
// Run (bench/ann_build_bench.py --queries drives it):
//   build/bench/bench/ann_query_bench DATA N DIM QUERIES NQ TRUTH KIND INDEX PARAM...
// DATA: N x DIM float32 rows; QUERIES: NQ x DIM float32; TRUTH: NQ x 10
// int32 ids of the exact nearest rows; KIND graph|ivf; INDEX: the file
// ann_build_bench wrote with OUT; PARAM: ef values (graph) or nprobe values
// (ivf). Prints per value "param=P recall=R qps=Q" on one thread.
//
// Graph walk (the query road's expansion): seeds are the entry ids; e =
// max(ef, 1); at most max(4e, seeds) pops and max(8e, 4 seeds) visited
// nodes; a max-heap by score (minus the squared distance), ties to the
// larger id string; a popped node's neighbours not yet visited are scored,
// marked and pushed, until the visited limit is reached; the answer is the
// best 10 of all visited nodes by score. IVF: the nprobe centroids nearest
// to the query (stable on ties), their posting lists' rows scored, the best
// 10 kept.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <queue>
#include <string>
#include <vector>

#include "engine/simd/kernels.h"

namespace {

using tarn_core::engine::simd::l2sq_neon;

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

struct Scored {
  float score;
  uint32_t node;
};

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
  auto row = [&](uint32_t i) { return std::span<const float>(data.data() + size_t(i) * dim, dim); };
  std::vector<std::string> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = std::to_string(i);

  std::vector<uint32_t> entries;
  std::vector<std::vector<uint32_t>> adj;
  std::vector<std::vector<float>> centroids;
  std::vector<std::vector<uint32_t>> postings;
  if (kind == "graph") {
    entries.resize(get_u32(index));
    for (auto& e : entries) e = get_u32(index);
    adj.resize(n);
    for (auto& list : adj) {
      list.resize(get_u32(index));
      for (auto& v : list) v = get_u32(index);
    }
  } else {
    centroids.resize(get_u32(index));
    const uint32_t cdim = get_u32(index);
    for (auto& c : centroids) {
      c.resize(cdim);
      index.read(reinterpret_cast<char*>(c.data()), static_cast<std::streamsize>(cdim * 4));
    }
    postings.resize(centroids.size());
    for (auto& list : postings) {
      list.resize(get_u32(index));
      for (auto& v : list) v = get_u32(index);
    }
  }

  std::vector<uint32_t> mark(n, 0);
  uint32_t epoch = 0;
  std::vector<Scored> visited;
  std::vector<uint32_t> result(10);
  // The first value runs once untimed so page faults and cold caches are
  // not charged to it.
  for (int a = 8; a < argc; ++a) {
    const size_t param = std::stoul(argv[a == 8 ? 9 : a]);
    size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t qi = 0; qi < nq; ++qi) {
      const std::span<const float> q(queries.data() + qi * dim, dim);
      visited.clear();
      ++epoch;
      if (kind == "graph") {
        const size_t e = std::max<size_t>(param, 1);
        const size_t pop_limit = std::max(4 * e, entries.size());
        const size_t visit_limit = std::max(8 * e, 4 * entries.size());
        auto worse = [&](const Scored& x, const Scored& y) {
          if (x.score != y.score && !std::isnan(x.score) && !std::isnan(y.score)) {
            return x.score < y.score;
          }
          return ids[x.node] < ids[y.node];
        };
        std::priority_queue<Scored, std::vector<Scored>, decltype(worse)> heap(worse);
        for (uint32_t s : entries) {
          if (mark[s] == epoch) continue;
          mark[s] = epoch;
          const Scored item{-l2sq_neon(q, row(s)), s};
          visited.push_back(item);
          heap.push(item);
        }
        size_t pops = 0;
        while (!heap.empty() && visited.size() < visit_limit) {
          const uint32_t c = heap.top().node;
          heap.pop();
          for (uint32_t nb : adj[c]) {
            if (mark[nb] == epoch) continue;
            mark[nb] = epoch;
            const Scored item{-l2sq_neon(q, row(nb)), nb};
            visited.push_back(item);
            heap.push(item);
            if (visited.size() >= visit_limit) break;
          }
          if (++pops >= pop_limit) break;
        }
      } else {
        std::vector<std::pair<float, uint32_t>> probes;
        for (uint32_t c = 0; c < centroids.size(); ++c)
          probes.push_back({l2sq_neon(q, centroids[c]), c});
        std::stable_sort(probes.begin(), probes.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        probes.resize(std::min(probes.size(), param));
        for (const auto& [d, c] : probes) {
          for (uint32_t v : postings[c]) visited.push_back({-l2sq_neon(q, row(v)), v});
        }
      }
      const size_t k = std::min<size_t>(10, visited.size());
      std::partial_sort(visited.begin(), visited.begin() + k, visited.end(),
                        [](const Scored& x, const Scored& y) { return x.score > y.score; });
      for (size_t t = 0; t < k; ++t) {
        const int32_t* want = truth.data() + qi * 10;
        hits += std::count(want, want + 10, static_cast<int32_t>(visited[t].node));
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
