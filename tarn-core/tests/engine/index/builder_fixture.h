#pragma once
// Collections for the index builder tests: column "v" with a declared
// dimension and documents holding the given stored vectors.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/collection.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::testing {

inline Collection vector_collection(uint32_t dim,
                                    std::vector<std::pair<std::string, model::StoredVector>> docs) {
  model::CollectionSchema schema{"c", {}, {vector_column("v", DataType::VectorFp32, dim)}};
  std::vector<model::Doc> list;
  for (auto& [id, v] : docs) list.push_back(make_doc(id, {}, {{"v", std::move(v)}}));
  return Collection(std::move(schema), std::move(list), {}, {});
}

// `n` ids "d0".."d{n-1}" with vectors around `clusters` random centres.
inline std::vector<std::pair<std::string, model::StoredVector>> clustered_docs(size_t n, size_t dim,
                                                                               uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<model::Dense> centres(8, model::Dense(dim));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * normal(rng);
  }
  std::vector<std::pair<std::string, model::StoredVector>> docs;
  for (size_t i = 0; i < n; ++i) {
    model::Dense v = centres[rng() % centres.size()];
    for (float& x : v) x += normal(rng);
    docs.emplace_back("d" + std::to_string(i), std::move(v));
  }
  return docs;
}

// `n` ids "d0".."d{n-1}" in `clusters` well-separated clusters: centres
// uniform in [-10, 10]^dim, points N(centre, 1), document i in cluster
// i % clusters. With more clusters than a graph has entry ids and clusters
// no larger than a node's candidate pool, the builders leave whole clusters
// that no walk from the entry ids reaches.
inline std::vector<std::pair<std::string, model::StoredVector>> separated_clusters(size_t n,
                                                                                   size_t dim,
                                                                                   size_t clusters,
                                                                                   uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> spread(0.0f, 1.0f);
  std::uniform_real_distribution<float> place(-10.0f, 10.0f);
  std::vector<model::Dense> centres(clusters, model::Dense(dim));
  for (auto& c : centres) {
    for (float& x : c) x = place(rng);
  }
  std::vector<std::pair<std::string, model::StoredVector>> docs;
  for (size_t i = 0; i < n; ++i) {
    model::Dense v = centres[i % clusters];
    for (float& x : v) x += spread(rng);
    docs.emplace_back("d" + std::to_string(i), std::move(v));
  }
  return docs;
}

// Twelve points in three dimensions ("p0".."p11"): the small fixture whose
// graphs, centroids and postings the builder tests compare with values
// computed by the plain reference of the builder rules (ann_reference.py).
inline Collection twelve_points() {
  const float pts[12][3] = {{0, 0, 0},  {1, 0, 0},  {0, 1, 0},     {5, 5, 1},
                            {6, 5, 1},  {5, 6, 1},  {-4, 2, 2},    {-5, 3, 2},
                            {2, -6, 0}, {3, -6, 1}, {0.5, 0.5, 0}, {9, 9, 9}};
  std::vector<std::pair<std::string, model::StoredVector>> docs;
  for (int i = 0; i < 12; ++i) {
    docs.emplace_back("p" + std::to_string(i), model::Dense(pts[i], pts[i] + 3));
  }
  return vector_collection(3, std::move(docs));
}

}  // namespace tarn_core::engine::testing
