#pragma once
// Data sets, exact k-nearest-neighbour graphs and whole DiskANN files for the
// DiskANN tests: a file is built the way the index build does it (train,
// encode, write) on an in-memory file system.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/diskann/format.h"
#include "engine/diskann/pq.h"
#include "engine/diskann/writer.h"
#include "testing/mem_fs.h"

namespace tarn_core::engine::diskann::testing {

// `n` vectors of `dim` values around `clusters` centres, fixed by `seed`.
inline std::vector<std::vector<float>> clustered(size_t n, uint32_t dim, size_t clusters,
                                                 uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> spread(0.0f, 1.0f);
  std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < dim; ++j) out[i][j] = centres[i % clusters][j] + spread(rng);
  }
  return out;
}

// The distance the file's metric ranks by: squared L2, or the negated dot
// product for metrics 2 and 3; summed in index order like the reader.
inline float metric_distance(const std::vector<float>& a, const std::vector<float>& b,
                             uint32_t metric) {
  float sum = 0.0f;
  for (size_t j = 0; j < a.size(); ++j) {
    if (metric == 2 || metric == 3) {
      sum += a[j] * b[j];
    } else {
      float d = a[j] - b[j];
      sum += d * d;
    }
  }
  return metric == 2 || metric == 3 ? -sum : sum;
}

// The `k` nearest other vectors of every vector by squared L2, ties by index.
inline std::vector<std::vector<uint32_t>> knn_graph(const std::vector<std::vector<float>>& v,
                                                    size_t k) {
  std::vector<std::vector<uint32_t>> graph(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::vector<std::pair<float, uint32_t>> d;
    for (size_t j = 0; j < v.size(); ++j) {
      if (j != i) d.push_back({metric_distance(v[i], v[j], 1), static_cast<uint32_t>(j)});
    }
    const size_t take = std::min(k, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<ptrdiff_t>(take), d.end());
    for (size_t j = 0; j < take; ++j) graph[i].push_back(d[j].second);
  }
  return graph;
}

inline std::vector<std::string> numbered_ids(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("doc-" + std::to_string(i));
  return ids;
}

// Everything a file is written from.
struct FileInput {
  uint32_t dim = 0;
  uint32_t metric = 1;
  uint32_t max_degree = 0;
  uint32_t entry_point = 0;
  pq::PqCodebook codebook;
  std::vector<pq::Code> codes;
  std::vector<std::vector<uint32_t>> neighbours;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> ids;
};

// Trains and encodes `vectors` for a graph of `max_degree` slots.
inline FileInput make_input(std::vector<std::vector<float>> vectors,
                            std::vector<std::vector<uint32_t>> graph, uint32_t max_degree,
                            uint32_t metric, uint32_t chunks) {
  FileInput in;
  in.dim = vectors.empty() ? 0 : static_cast<uint32_t>(vectors[0].size());
  in.metric = metric;
  in.max_degree = max_degree;
  in.codebook = pq::PqCodebook::train(vectors, in.dim, chunks);
  for (const auto& v : vectors) in.codes.push_back(in.codebook.encode(v));
  in.neighbours = std::move(graph);
  in.ids = numbered_ids(vectors.size());
  in.vectors = std::move(vectors);
  return in;
}

inline Result<void> write_input(persistence::Fs& fs, const std::string& path, const FileInput& in) {
  return format::write_diskann_file(fs, path, in.dim, in.metric, in.max_degree, in.entry_point,
                                    in.codebook, in.codes, in.neighbours, in.vectors, in.ids);
}

// The bytes of the file written from `in`.
inline std::string file_bytes(const FileInput& in) {
  persistence::MemFs fs;
  EXPECT_TRUE(fs.create_dirs("/c/index"));
  auto r = write_input(fs, "/c/index/v.diskann", in);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return fs.contents("/c/index/v.diskann").value_or("");
}

// `bytes` with its header changed by `edit` and its CRC made valid again.
template <class Edit>
std::string with_header(std::string bytes, Edit edit) {
  auto h = format::DiskAnnHeader::from_bytes(bytes);
  EXPECT_TRUE(h.has_value());
  if (!h) return bytes;
  edit(*h);
  auto head = h->to_bytes();
  bytes.replace(0, head.size(), head.data(), head.size());
  return bytes;
}

}  // namespace tarn_core::engine::diskann::testing
