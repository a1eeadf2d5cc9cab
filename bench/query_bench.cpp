// Query pipeline benchmarks, driven by bench/query_bench.py (which measures
// the numpy and faiss peers on the same data in the same run):
//
//   query_bench linear ROWS QUERIES K REPEAT
//       ROWS and QUERIES are raw little-endian float32 files of 128-float
//       rows. Builds a collection of the rows (vector column "v", no index),
//       warms the query cache once, then runs every query REPEAT times
//       through the linear road with top K; prints "qps <value>".
//   query_bench filtered N
//       N documents of 128 floats with a field "c1" (1% of documents per
//       value) and "c01" (0.1%), both with inverted indexes; runs 200
//       exact-match queries on each, five times (the best pass counts), and
//       checks every result against brute force (the
//       filter applied to all documents, exact scores, stable sort); prints
//       queries/s and recall per selectivity.
//   query_bench scan MIB
//       The scan kernel over MIB mebibytes of rows (use ten times the
//       last-level cache) beside a plain 64-bit read of the same buffer,
//       (and beside the same read prefetching ahead, as the kernel does),
//       alternating, three rounds each: the kernel over evenly spaced rows,
//       and over rows given by address in blocks of 256 (as the linear road
//       passes a column's rows); prints the best bytes/s of each and their
//       ratio to the read.
// Everything runs on the calling thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/simd/kernels.h"

namespace {

using namespace tarn_core;
using Clock = std::chrono::steady_clock;
constexpr size_t DIM = 128;

std::vector<float> read_floats(const char* path) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  const size_t bytes = static_cast<size_t>(f.tellg());
  f.seekg(0);
  std::vector<float> v(bytes / sizeof(float));
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

engine::Collection collection_of(const std::vector<float>& rows, size_t n,
                                 const std::vector<std::pair<std::string, int>>& fields) {
  model::CollectionSchema s;
  s.name = "bench";
  for (const auto& [name, mod] : fields) s.fields.push_back({name, DataType::Int64, true, {}});
  s.vectors = {{"v", DataType::VectorFp32, DIM, std::nullopt}};
  std::vector<model::Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i].id = "doc" + std::to_string(i);
    docs[i].vectors["v"] = model::Dense(rows.begin() + i * DIM, rows.begin() + (i + 1) * DIM);
    for (const auto& [name, mod] : fields) docs[i].fields[name] = int64_t(i % mod);
  }
  return engine::Collection(s, std::move(docs), {}, {});
}

model::Query vector_query(const float* q) {
  model::Query query;
  query.field_name = "v";
  query.vector = model::Dense(q, q + DIM);
  return query;
}

int linear(const char* rows_path, const char* queries_path, uint64_t k, int repeat) {
  const std::vector<float> rows = read_floats(rows_path);
  const std::vector<float> queries = read_floats(queries_path);
  const size_t n = rows.size() / DIM, nq = queries.size() / DIM;
  const engine::Collection c = collection_of(rows, n, {});
  size_t sink = c.query(vector_query(queries.data()), k, 1).size();  // fills the query cache
  const auto t0 = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (size_t i = 0; i < nq; ++i) {
      sink += c.query(vector_query(queries.data() + i * DIM), k, 1).size();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("qps %.1f kernel %s sink %zu\n", double(nq) * repeat / secs,
              engine::simd::batch_kernel_name(), sink);
  return 0;
}

int filtered(size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> val(-1, 1);
  std::vector<float> rows(n * DIM);
  for (auto& x : rows) x = val(rng);
  engine::Collection c = collection_of(rows, n, {{"c1", 100}, {"c01", 1000}});
  c.build_inverted_index("c1", false);
  c.build_inverted_index("c01", false);
  for (const auto& [field, mod] :
       std::vector<std::pair<std::string, int>>{{"c1", 100}, {"c01", 1000}}) {
    constexpr int QUERIES = 200;
    constexpr uint64_t K = 10;
    std::vector<model::Query> qs;
    for (int i = 0; i < QUERIES; ++i) {
      std::vector<float> q(DIM);
      for (auto& x : q) x = val(rng);
      model::Query query = vector_query(q.data());
      query.filter.emplace();
      (*query.filter)[field] = int64_t(rng() % mod);
      qs.push_back(std::move(query));
    }
    c.query(qs[0], K, 1);  // fills the query cache
    // Five timed passes (the machine may be shared: the best one counts);
    // the results of the last are checked.
    std::vector<std::vector<model::Doc>> got;
    double secs = 1e300;
    for (int pass = 0; pass < 5; ++pass) {
      got.clear();
      const auto t0 = Clock::now();
      for (const auto& q : qs) got.push_back(c.query(q, K, 1));
      secs = std::min(secs, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // Brute force: every matching document, exact L2, stable sort.
    size_t hits = 0, wanted = 0;
    for (int i = 0; i < QUERIES; ++i) {
      const model::Query& q = qs[i];
      std::vector<std::pair<float, size_t>> all;
      const int64_t value = (*q.filter).begin()->second.get<int64_t>();
      std::vector<float> qf(q.vector->begin(), q.vector->end());
      for (size_t d = 0; d < n; ++d) {
        if (int64_t(d % mod) != value) continue;
        all.push_back({-engine::simd::l2sq_scalar(qf, {rows.data() + d * DIM, DIM}), d});
      }
      std::stable_sort(all.begin(), all.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t j = 0; j < K && j < all.size(); ++j) {
        ++wanted;
        hits += j < got[i].size() && got[i][j].id == "doc" + std::to_string(all[j].second);
      }
    }
    std::printf("filtered %s selectivity %.3f%% qps %.1f recall %.4f\n", field.c_str(), 100.0 / mod,
                QUERIES / secs, double(hits) / double(wanted));
  }
  return 0;
}

int scan(size_t mib) {
  const size_t bytes = mib << 20;
  const size_t count = bytes / (DIM * sizeof(float));
  std::unique_ptr<float[], decltype(&std::free)> rows(
      static_cast<float*>(std::aligned_alloc(64, count * DIM * sizeof(float))), &std::free);
  uint32_t state = 12345;
  for (size_t i = 0; i < count * DIM; ++i) {
    state = state * 1664525u + 1013904223u;
    rows[i] = float(state >> 8) * (1.0f / 16777216.0f);
  }
  std::vector<float> query(DIM, 0.5f);
  constexpr size_t BLOCK = 256;  // as the linear road scores them
  std::vector<float> out(BLOCK);
  const float* ptrs[BLOCK];
  auto seconds_since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double best_strided = 0, best_rows = 0, best_read = 0, best_read_ahead = 0;
  uint64_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    const uint64_t* p = reinterpret_cast<const uint64_t*>(rows.get());
    const size_t words = count * DIM * sizeof(float) / 8;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i + 4 <= words; i += 4) {
      a += p[i];
      b += p[i + 1];
      c += p[i + 2];
      d += p[i + 3];
    }
    sink += a + b + c + d;
    best_read = std::max(best_read, bytes / seconds_since(t0));

    // The same read asking for each line 8 KiB ahead, as the scan kernel
    // asks for its next rows: the stronger of the two reads is the bar.
    t0 = Clock::now();
    a = b = c = d = 0;
    for (size_t i = 0; i + 4 <= words; i += 4) {
      if (i % 8 == 0) __builtin_prefetch(p + i + 1024);
      a += p[i];
      b += p[i + 1];
      c += p[i + 2];
      d += p[i + 3];
    }
    sink += a + b + c + d;
    best_read_ahead = std::max(best_read_ahead, bytes / seconds_since(t0));

    t0 = Clock::now();
    for (size_t r = 0; r < count; r += BLOCK) {
      const size_t m = std::min(BLOCK, count - r);
      engine::simd::l2sq_batch(query.data(), DIM, rows.get() + r * DIM, DIM, m, out.data());
      sink += static_cast<uint64_t>(out[0]);
    }
    best_strided = std::max(best_strided, bytes / seconds_since(t0));

    t0 = Clock::now();
    for (size_t r = 0; r < count; r += BLOCK) {
      const size_t m = std::min(BLOCK, count - r);
      for (size_t i = 0; i < m; ++i) ptrs[i] = rows.get() + (r + i) * DIM;
      engine::simd::l2sq_rows(query.data(), DIM, ptrs, m, out.data());
      sink += static_cast<uint64_t>(out[0]);
    }
    best_rows = std::max(best_rows, bytes / seconds_since(t0));
  }
  const double bar = std::max(best_read, best_read_ahead);
  std::printf(
      "read %.2f GB/s, read with prefetch %.2f GB/s; scan by stride %.2f GB/s (%.3f of the "
      "faster read); scan by address %.2f GB/s (%.3f); kernel %s, %zu MiB, sink %lu\n",
      best_read / 1e9, best_read_ahead / 1e9, best_strided / 1e9, best_strided / bar,
      best_rows / 1e9, best_rows / bar, engine::simd::batch_kernel_name(), mib,
      static_cast<unsigned long>(sink & 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An optional last argument "level=N" runs a narrower batch kernel.
  if (argc >= 3 && std::strncmp(argv[argc - 1], "level=", 6) == 0) {
    engine::simd::set_batch_kernel_level_for_testing(std::atoi(argv[argc - 1] + 6));
    --argc;
  }
  if (argc >= 6 && std::strcmp(argv[1], "linear") == 0) {
    return linear(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "filtered") == 0)
    return filtered(std::strtoull(argv[2], nullptr, 10));
  if (argc >= 3 && std::strcmp(argv[1], "scan") == 0)
    return scan(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: see the header of bench/query_bench.cpp\n");
  return 2;
}
