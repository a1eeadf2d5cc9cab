#pragma once
// Product quantisation for DiskANN index files.
//
// A vector of `dim` floats is cut into `num_chunks` consecutive chunks; every
// chunk but the last is `chunk_dim` wide and the last takes the remainder
// (dim 10 in 3 chunks: widths 3, 3, 4). Each chunk has its own set of at most
// 256 centroids, so a vector's code is one byte per chunk: the index of the
// nearest centroid of that chunk. A query's distance table holds, for every
// chunk, its distance to each centroid of that chunk; the estimated distance
// of a coded vector is the sum of the entries its code selects.
//
// Thread safety: a PqCodebook is a plain value; const members are safe from
// any thread. `train` runs its chunks on the process-wide worker pool and its
// result does not depend on the pool's size.

#include <cstdint>
#include <span>
#include <vector>

namespace tarn_core::engine::diskann::pq {

// Training uses every vector up to this count, and every s-th one above it.
inline constexpr size_t MAX_TRAINING_SAMPLES = 200000;
// One byte per chunk code.
inline constexpr uint32_t MAX_CENTROIDS = 256;
// Lloyd rounds per chunk; there is no convergence test, so the work and the
// result are fixed by the input alone.
inline constexpr int LLOYD_ROUNDS = 12;
// A DiskANN file header holds at most this many per-chunk centroid counts.
inline constexpr uint32_t MAX_FILE_CHUNKS = 989;

using Code = std::vector<uint8_t>;
// One row per chunk, one entry per centroid of that chunk.
using DistanceTable = std::vector<std::vector<float>>;

struct PqCodebook {
  // Chunk c's centroids, concatenated: centroid t is at t*w .. t*w + w - 1,
  // w being the chunk's width.
  std::vector<std::vector<float>> centroids;
  // Number of centroids of each chunk (0 to 256).
  std::vector<uint32_t> centroids_per_chunk;
  uint32_t dim = 0;             // the vector length trained for
  uint32_t num_chunks = 1;      // m, at least 1 for a trained codebook
  uint32_t chunk_dim = 0;       // width of every chunk but the last: dim / m
  uint32_t last_chunk_dim = 0;  // dim - chunk_dim * (m - 1)

  // Trains a codebook on `vectors` for vectors of length `dim` cut into
  // `chunks` chunks (0 means 1; more than dim gives dim chunks of width 1).
  // Samples: all vectors when there are at most 200000, else every s-th from
  // the first, s = count / 200000. Per chunk, one task on the worker pool:
  // k = min(sub-vectors, 256) centroids chosen farthest-point first from the
  // first sub-vector, then exactly 12 Lloyd rounds. A sample too short for a
  // chunk gives that chunk nothing; a chunk without sub-vectors has no
  // centroids. Never fails; the result is independent of the thread count.
  // When the thread's work is cancelled (concurrency/cancel.h) it stops
  // early with a codebook the caller must drop.
  static PqCodebook train(std::span<const std::vector<float>> vectors, uint32_t dim,
                          uint32_t chunks);

  // The width of chunk c (REQUIRES: c < num_chunks).
  uint32_t chunk_width(uint32_t c) const {
    return c + 1 == num_chunks ? last_chunk_dim : chunk_dim;
  }

  // The code of `v`: per chunk, the index of the centroid nearest to v's part
  // of the chunk (the positions v holds; none when v ends before the chunk
  // starts), the lowest index on ties, 0 for a chunk without centroids or
  // whose distances are all NaN or infinite. Never fails.
  Code encode(std::span<const float> v) const;

  // The distance table of query `q` for metric code `metric`: per chunk and
  // centroid, the negated dot product of q's part of the chunk and the
  // centroid for codes 2 (inner product) and 3 (cosine, not normalised),
  // else their squared Euclidean distance. A query that ends before a chunk
  // starts contributes nothing to that chunk: its row is all zeros. Smaller
  // is closer in both forms. Never fails.
  DistanceTable adc_table(std::span<const float> q, uint32_t metric) const;
};

// The chunk count a build uses when none is asked for: dim / 2 for dim above
// 3, else 1, and never more than a file header can describe (989).
uint32_t default_chunk_count(uint32_t dim);

}  // namespace tarn_core::engine::diskann::pq
