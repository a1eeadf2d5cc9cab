#include "engine/diskann/pq.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <limits>

#include "concurrency/cancel.h"
#include "concurrency/worker_pool.h"
#include "engine/simd/builder_kernels.h"

namespace tarn_core::engine::diskann::pq {
namespace {

// Squared Euclidean distance over `len` values, summed in index order.
float l2sq(const float* a, const float* b, size_t len) {
  float sum = 0.0f;
  for (size_t j = 0; j < len; ++j) {
    float d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

float dot(const float* a, const float* b, size_t len) {
  float sum = 0.0f;
  for (size_t j = 0; j < len; ++j) sum += a[j] * b[j];
  return sum;
}

// The positions [begin, end) of chunk c that `v_len` values reach.
struct Span {
  size_t begin;
  size_t len;
};
Span chunk_part(const PqCodebook& cb, uint32_t c, size_t v_len) {
  uint64_t start = uint64_t{c} * cb.chunk_dim;
  uint64_t end = std::min<uint64_t>(start + cb.chunk_width(c), v_len);
  if (start >= end) return {0, 0};
  return {static_cast<size_t>(start), static_cast<size_t>(end - start)};
}

struct ChunkResult {
  std::vector<float> centroids;
  uint32_t count = 0;
};

// k-means of one chunk: farthest-point initialisation, then LLOYD_ROUNDS
// rounds. `samples` are the training vectors in order.
//
// The sub-vectors are held twice: row after row (for the centroid sums) and
// transposed, value j of sub-vector i at j * n + i, so that the seeding
// kernel measures 16 sub-vectors at once. The centroids are transposed the
// same way before each round's assignment. The kernels sum every distance
// in index order and keep this function's tie rules (builder_kernels.h).
ChunkResult train_chunk(std::span<const std::vector<float>* const> samples, uint64_t start,
                        size_t w) {
  // Sub-vectors, one after another (a sample too short gives none).
  std::vector<float> subs;
  size_t n = 0;
  for (const std::vector<float>* s : samples) {
    if (s->size() < start + w) continue;
    subs.insert(subs.end(), s->begin() + static_cast<ptrdiff_t>(start),
                s->begin() + static_cast<ptrdiff_t>(start + w));
    ++n;
  }
  ChunkResult out;
  if (n == 0) return out;
  const size_t k = std::min<size_t>(n, MAX_CENTROIDS);
  const float* sub = subs.data();
  std::vector<float> by_value(w * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < w; ++j) by_value[j * n + i] = sub[i * w + j];
  }

  // Farthest-point initialisation. nearest[i] is the smallest distance of
  // sub-vector i to the centroids chosen so far; NaN distances never lower
  // it, and a later sub-vector wins ties for the largest.
  std::vector<float> cent;
  cent.reserve(k * w);
  cent.insert(cent.end(), sub, sub + w);
  std::vector<float> nearest(n, FLT_MAX);
  for (size_t have = 1; have < k; ++have) {
    if (concurrency::stop_requested()) return out;
    const float* last = cent.data() + (have - 1) * w;
    const size_t pick =
        simd::farthest_step_transposed(by_value.data(), n, n, w, last, nearest.data());
    cent.insert(cent.end(), sub + pick * w, sub + (pick + 1) * w);
  }

  // Lloyd rounds: the nearest centroid of every sub-vector (ties keep the
  // lower index), then the mean of each centroid's members.
  const size_t stride = (k + 15) / 16 * 16;
  std::vector<float> transposed(w * stride, 0.0f);
  std::vector<uint32_t> owner(n);
  std::vector<float> sums(k * w);
  std::vector<uint32_t> members(k);
  for (int round = 0; round < LLOYD_ROUNDS; ++round) {
    if (concurrency::stop_requested()) return out;
    for (size_t t = 0; t < k; ++t) {
      for (size_t j = 0; j < w; ++j) transposed[j * stride + t] = cent[t * w + j];
    }
    for (size_t i = 0; i < n; ++i) {
      owner[i] = simd::nearest_transposed(sub + i * w, w, transposed.data(), stride, k);
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(members.begin(), members.end(), 0u);
    for (size_t i = 0; i < n; ++i) {
      float* acc = sums.data() + size_t{owner[i]} * w;
      const float* x = sub + i * w;
      for (size_t j = 0; j < w; ++j) acc[j] += x[j];
      ++members[owner[i]];
    }
    for (size_t t = 0; t < k; ++t) {
      if (members[t] == 0) continue;  // an empty cluster keeps its centroid
      const float count = static_cast<float>(members[t]);
      for (size_t j = 0; j < w; ++j) cent[t * w + j] = sums[t * w + j] / count;
    }
  }
  out.centroids = std::move(cent);
  out.count = static_cast<uint32_t>(k);
  return out;
}

}  // namespace

PqCodebook PqCodebook::train(std::span<const std::vector<float>> vectors, uint32_t dim,
                             uint32_t chunks) {
  PqCodebook cb;
  cb.dim = dim;
  cb.num_chunks = chunks == 0 ? 1 : std::min(chunks, std::max(dim, 1u));
  cb.chunk_dim = dim / cb.num_chunks;
  cb.last_chunk_dim = dim - cb.chunk_dim * (cb.num_chunks - 1);

  std::vector<const std::vector<float>*> samples;
  const size_t step =
      vectors.size() <= MAX_TRAINING_SAMPLES ? 1 : vectors.size() / MAX_TRAINING_SAMPLES;
  samples.reserve(vectors.size() / step + 1);
  for (size_t i = 0; i < vectors.size(); i += step) samples.push_back(&vectors[i]);

  // One task per chunk; each writes only its own slot.
  std::vector<ChunkResult> results(cb.num_chunks);
  concurrency::worker_pool().parallel_for(cb.num_chunks, [&](size_t c) {
    if (concurrency::stop_requested()) return;
    results[c] =
        train_chunk(samples, uint64_t{c} * cb.chunk_dim, cb.chunk_width(static_cast<uint32_t>(c)));
  });
  cb.centroids.reserve(cb.num_chunks);
  cb.centroids_per_chunk.reserve(cb.num_chunks);
  for (ChunkResult& r : results) {
    cb.centroids.push_back(std::move(r.centroids));
    cb.centroids_per_chunk.push_back(r.count);
  }
  return cb;
}

Code PqCodebook::encode(std::span<const float> v) const {
  Code code(num_chunks, 0);
  const size_t chunks =
      std::min({size_t{num_chunks}, centroids.size(), centroids_per_chunk.size()});
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t count = centroids_per_chunk[c];
    const size_t w = chunk_width(c);
    assert(centroids[c].size() >= size_t{count} * w);
    Span part = chunk_part(*this, c, v.size());
    float best_d = FLT_MAX;
    uint32_t best = 0;
    for (uint32_t t = 0; t < count; ++t) {
      float d = l2sq(v.data() + part.begin, centroids[c].data() + size_t{t} * w, part.len);
      if (d < best_d) {
        best_d = d;
        best = t;
      }
    }
    code[c] = static_cast<uint8_t>(best);
  }
  return code;
}

DistanceTable PqCodebook::adc_table(std::span<const float> q, uint32_t metric) const {
  const bool inner_product = metric == 2 || metric == 3;
  DistanceTable table(std::min({size_t{num_chunks}, centroids.size(), centroids_per_chunk.size()}));
  for (uint32_t c = 0; c < table.size(); ++c) {
    const uint32_t count = centroids_per_chunk[c];
    const size_t w = chunk_width(c);
    assert(centroids[c].size() >= size_t{count} * w);
    Span part = chunk_part(*this, c, q.size());
    std::vector<float>& row = table[c];
    row.resize(count);
    const float* qp = q.data() + part.begin;
    for (uint32_t t = 0; t < count; ++t) {
      const float* ct = centroids[c].data() + size_t{t} * w;
      row[t] = inner_product ? -dot(qp, ct, part.len) : l2sq(qp, ct, part.len);
    }
  }
  return table;
}

uint32_t default_chunk_count(uint32_t dim) {
  return dim > 3 ? std::min(dim / 2, MAX_FILE_CHUNKS) : 1;
}

}  // namespace tarn_core::engine::diskann::pq
