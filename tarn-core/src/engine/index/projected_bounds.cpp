/*
 * Builds the basis behind ProjectedBounds' proofs, projects rows with it, and sums projected
 * squared distances over interleaved blocks. make samples up to SAMPLE member rows evenly and
 * centres them. It runs ROUNDS rounds of subspace iteration with orthonormalise after each, stores
 * the basis in float, and derives the error terms from the stored basis's measured distance to
 * orthonormal. project_all and project_vectors apply one basis to all rows or to given vectors and
 * mark rows of another length with radius -1. TransposedCoords regroups projected rows sixteen at
 * a time so that transposed_l2sq can scan many rows per call, through a kernel chosen once per
 * process by CPU features.
 */
#include "engine/index/projected_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "concurrency/worker_pool.h"
#include "engine/index/farthest_points.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::index {

namespace {

constexpr size_t MAX_WIDTH = 32;
constexpr size_t SAMPLE = 1024;
constexpr size_t ROUNDS = 2;  // subspace iterations
// Rows per worker task in project_all.
constexpr size_t ROW_CHUNK = 512;
// Rows with a larger squared norm get no bounds, so that no coordinate or
// projected distance comes near the float range's end.
constexpr double LARGEST_SQUARED_NORM = 0x1p100;
// Slack for the roundings of the bound's own double arithmetic (each a few
// units of 2^-53).
constexpr double SLACK = 0x1p-30;

// Makes the columns of q (len x width, column j at q[j * len]) orthonormal
// by modified Gram-Schmidt, twice; a column that vanishes is replaced by
// the next unit vector that does not.
void orthonormalise(std::vector<double>& q, size_t len, size_t width) {
  // Shared across columns, so each replacement takes a unit vector not tried before.
  size_t next_unit = 0;
  for (size_t j = 0; j < width; ++j) {
    double* col = q.data() + j * len;
    for (size_t attempt = 0;; ++attempt) {
      double before = 0.0;
      for (size_t t = 0; t < len; ++t) before += col[t] * col[t];
      // The second pass removes what the first leaves along earlier columns through rounding when
      // much of the column cancels.
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < j; ++i) {
          const double* other = q.data() + i * len;
          double d = 0.0;
          for (size_t t = 0; t < len; ++t) d += other[t] * col[t];
          for (size_t t = 0; t < len; ++t) col[t] -= d * other[t];
        }
      }
      double after = 0.0;
      for (size_t t = 0; t < len; ++t) after += col[t] * col[t];
      // A column is kept only if more than 1e-12 of its squared norm survived; for example, with
      // before = 4, after must exceed 4e-12, since anything less is mostly rounding.
      if (after > 1e-12 * before && after > 0.0 && std::isfinite(after)) {
        const double inv = 1.0 / std::sqrt(after);
        for (size_t t = 0; t < len; ++t) col[t] *= inv;
        break;
      }
      // attempt > len bounds the loop even if successive unit vectors keep vanishing after
      // subtraction.
      if (next_unit >= len || attempt > len) {
        std::fill(col, col + len, 0.0);  // left as zero: the check refuses it
        break;
      }
      std::fill(col, col + len, 0.0);
      col[next_unit++] = 1.0;
    }
  }
}

}  // namespace

std::optional<ProjectedBounds> ProjectedBounds::make(const NodeVectors& rows,
                                                     std::span<const uint32_t> members,
                                                     size_t len) {
  if (len < MIN_LEN || members.empty()) return std::nullopt;
  // One direction per 8 coordinates, at most 32; len >= MIN_LEN gives at least 8. Example: len 128
  // gives 16, len 768 gives 32.
  const size_t width = std::min(MAX_WIDTH, len / 8);
  const size_t s = std::min(members.size(), SAMPLE);
  // The sample, centred: evenly spread members.
  std::vector<double> x(s * len);
  std::vector<double> mean(len, 0.0);
  for (size_t i = 0; i < s; ++i) {
    // Sample i is member i * |members| / s, which stays below |members| since i < s; with 3000
    // members and s = 1024 the picks are members 0, 2, 5, and so on.
    const float* r = rows.row(members[i * members.size() / s]).data();
    for (size_t t = 0; t < len; ++t) {
      // A single non-finite value in the sample yields no basis at all.
      if (!std::isfinite(r[t])) return std::nullopt;
      x[i * len + t] = r[t];
      mean[t] += r[t];
    }
  }
  for (double& m : mean) m /= static_cast<double>(s);
  for (size_t i = 0; i < s; ++i) {
    for (size_t t = 0; t < len; ++t) x[i * len + t] -= mean[t];
  }
  // Start from spread sample rows, then subspace iteration: q <- X^T X q.
  std::vector<double> q(width * len, 0.0);
  for (size_t j = 0; j < width; ++j) {
    // Column j starts as sample row j * s / width; with s = 1024 and width 32 these are rows 0,
    // 32, 64, and so on.
    const size_t i = j * s / width;
    std::copy(x.begin() + static_cast<ptrdiff_t>(i * len),
              x.begin() + static_cast<ptrdiff_t>((i + 1) * len), q.begin() + j * len);
  }
  orthonormalise(q, len, width);
  std::vector<double> w(s * width);
  for (size_t round = 0; round < ROUNDS; ++round) {
    // First half of q <- X^T X q: w = X q, sixty-four sample rows per task, each task writing only
    // its own rows of w.
    concurrency::worker_pool().parallel_for((s + 63) / 64, [&](size_t c) {
      for (size_t i = c * 64; i < std::min(s, (c + 1) * 64); ++i) {
        const double* xi = x.data() + i * len;
        for (size_t j = 0; j < width; ++j) {
          const double* qj = q.data() + j * len;
          double d = 0.0;
          for (size_t t = 0; t < len; ++t) d += xi[t] * qj[t];
          w[i * width + j] = d;
        }
      }
    });
    constexpr size_t SPAN = 64;
    // Second half: q = X^T w, split by coordinate span so each task writes only its own span of
    // every column and sums samples in fixed order, which makes q independent of how tasks are
    // scheduled.
    concurrency::worker_pool().parallel_for((len + SPAN - 1) / SPAN, [&](size_t c) {
      const size_t t0 = c * SPAN, t1 = std::min(len, t0 + SPAN);
      for (size_t j = 0; j < width; ++j) std::fill(&q[j * len + t0], &q[j * len + t1], 0.0);
      for (size_t i = 0; i < s; ++i) {
        const double* xi = x.data() + i * len;
        for (size_t j = 0; j < width; ++j) {
          const double wij = w[i * width + j];
          double* qj = q.data() + j * len;
          for (size_t t = t0; t < t1; ++t) qj[t] += xi[t] * wij;
        }
      }
    });
    orthonormalise(q, len, width);
  }
  ProjectedBounds b;
  b.len_ = len;
  b.width_ = width;
  b.basis_.resize(width * len);
  // The proofs use this float copy, so the check below measures it rather than q.
  for (size_t i = 0; i < width * len; ++i) b.basis_[i] = static_cast<float>(q[i]);
  // How far the stored basis is from orthonormal (products of floats are
  // exact in double; the sums' rounding is far below the slack).
  double e = 0.0;
  for (size_t i = 0; i < width; ++i) {
    // B^T B is symmetric, so the lower triangle with the diagonal covers every entry.
    for (size_t j = 0; j <= i; ++j) {
      double d = 0.0;
      for (size_t t = 0; t < len; ++t) {
        d += static_cast<double>(b.basis_[i * len + t]) * b.basis_[j * len + t];
      }
      e = std::max(e, std::abs(d - (i == j ? 1.0 : 0.0)));
    }
  }
  // Written as !(e < 0.01) so that a NaN deviation also gives no basis.
  if (!(e < 0.01)) return std::nullopt;
  e += 1e-9;
  // Example: width 32 and e = 1e-6 give s = 1.000032.
  b.scale_ = 1.0 + static_cast<double>(width) * e;
  const double u = 0x1p-24;
  const double k = static_cast<double>(len + 2);
  // k u / (1 - k u) bounds a length-(len + 2) float dot product's relative error; sqrt(1 + e)
  // bounds each basis vector's norm, and sqrt(width) turns the per-coordinate bound into one for
  // the whole projection.
  b.gamma_ = k * u / (1.0 - k * u) * std::sqrt(1.0 + e) * std::sqrt(static_cast<double>(width));
  b.row_rel_ = (static_cast<double>(len) + 8.0) * 0x1p-23;
  b.proj_rel_ = (static_cast<double>(width) + 8.0) * 0x1p-23;
  return b;
}

double ProjectedBounds::project(const float* v, float* out) const {
  double norm = 0.0;
  // Each product of two floats is exact in double, so norm is the row's squared norm up to the
  // sum's rounding.
  for (size_t t = 0; t < len_; ++t) norm += static_cast<double>(v[t]) * v[t];
  if (!(norm < LARGEST_SQUARED_NORM)) return -1.0;  // also NaN and infinity
  simd::dot_batch(v, len_, basis_.data(), len_, width_, out);
  // Per coordinate: gamma |b_i| |v| plus the absolute error of values that
  // fall below the normal range (len 2^-149 at most).
  return (gamma_ * std::sqrt(norm) + std::sqrt(static_cast<double>(width_)) * 0x1p-100) *
         (1.0 + SLACK);
}

double ProjectedBounds::threshold(float m, double radii) const {
  constexpr double NONE = std::numeric_limits<double>::infinity();
  if (!std::isfinite(m) || !(m >= TRIANGLE_SMALLEST) || !(radii >= 0.0)) return NONE;
  // The computed l2sq is at least (1 - row_rel_) times the exact one, so an exact row distance
  // above root proves it exceeds m, with s covering the basis; adding the radii and squaring,
  // widened by the projected sum's own relative error, gives the bound on p. Example: m = 4, scale
  // 1, row_rel near 0, radii 0.1 give root 2, r 2.1, threshold about 4.41.
  const double root = std::sqrt(static_cast<double>(m) * scale_ / (1.0 - row_rel_));
  const double r = root + radii;
  return (1.0 + proj_rel_) * r * r * (1.0 + SLACK);
}

std::optional<Projection> project_all(const NodeVectors& rows, size_t len) {
  // Only rows of exactly len feed the sample; every row still gets a projection slot.
  std::vector<uint32_t> members;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.len(i) == len) members.push_back(static_cast<uint32_t>(i));
  }
  auto bounds = ProjectedBounds::make(rows, members, len);
  if (!bounds) return std::nullopt;
  Projection p{std::move(*bounds), {}};
  const size_t n = rows.size(), w = p.bounds.width();
  // Rows without bounds keep zero coordinates; their radius of -1 is what marks them.
  p.rows.coords.assign(n * w, 0.0f);
  p.rows.radius.resize(n);
  const size_t chunks = (n + ROW_CHUNK - 1) / ROW_CHUNK;
  // One maximum per chunk, so tasks share no variable; starting from 0 keeps the -1 radii from
  // counting.
  std::vector<double> chunk_max(chunks, 0.0);
  concurrency::worker_pool().parallel_for(chunks, [&](size_t c) {
    double most = 0.0;
    for (size_t i = c * ROW_CHUNK; i < std::min(n, (c + 1) * ROW_CHUNK); ++i) {
      const double r = rows.len(i) == len
                           ? p.bounds.project(rows.row(i).data(), p.rows.coords.data() + i * w)
                           : -1.0;
      p.rows.radius[i] = r;
      most = std::max(most, r);
    }
    chunk_max[c] = most;
  });
  for (double r : chunk_max) p.rows.max_radius = std::max(p.rows.max_radius, r);
  return p;
}

ProjectedRows project_vectors(const ProjectedBounds& b,
                              std::span<const std::vector<float>> vectors) {
  ProjectedRows p;
  const size_t w = b.width();
  p.coords.assign(vectors.size() * w, 0.0f);
  p.radius.resize(vectors.size());
  // Runs on the calling thread, unlike project_all.
  for (size_t i = 0; i < vectors.size(); ++i) {
    const double r =
        vectors[i].size() == b.len() ? b.project(vectors[i].data(), p.coords.data() + i * w) : -1.0;
    p.radius[i] = r;
    p.max_radius = std::max(p.max_radius, r);
  }
  return p;
}

TransposedCoords::TransposedCoords(const float* coords, size_t rows, size_t width)
    : rows_(rows), width_(width), data_(blocks() * 16 * width, 0.0f) {
  for (size_t i = 0; i < rows; ++i) {
    // Row i goes to lane i % 16 of block i / 16. Example with width 4: row 17, coordinate 2, lands
    // at block offset 64 plus 16 * 2 + 1, so data_[97].
    float* block = data_.data() + (i / 16) * 16 * width;
    for (size_t j = 0; j < width; ++j) block[16 * j + i % 16] = coords[i * width + j];
  }
}

namespace {

using Sixteen = float __attribute__((vector_size(64)));

// Four blocks side by side, so that four chains of adds are in flight.
// Inlined into one copy per instruction set below, picked at run time
// (explicit copies rather than compiler-made clones: a clone's resolver runs
// while the program is being relocated, before a sanitizer's runtime is
// ready, and crashes it).
__attribute__((always_inline)) inline void transposed_l2sq_body(const float* q, size_t width,
                                                                const float* data, size_t first,
                                                                size_t last, float* out) {
  const size_t block_len = 16 * width;
  size_t b = first;
  // Four blocks at a time while four remain, then one at a time; each block writes sixteen
  // results.
  for (; b + 4 <= last; b += 4) {
    const float* block = data + b * block_len;
    Sixteen acc[4] = {};
    for (size_t j = 0; j < width; ++j) {
      for (size_t u = 0; u < 4; ++u) {
        Sixteen x;
        // memcpy loads the 64 bytes without requiring data_ to be aligned for the vector type.
        std::memcpy(&x, block + u * block_len + 16 * j, sizeof x);
        // The scalar q[j] is subtracted from all sixteen lanes, one row per lane.
        const Sixteen d = x - q[j];
        acc[u] += d * d;
      }
    }
    std::memcpy(out + 16 * (b - first), acc, sizeof acc);
  }
  for (; b < last; ++b) {
    const float* block = data + b * block_len;
    Sixteen acc = {};
    for (size_t j = 0; j < width; ++j) {
      Sixteen x;
      std::memcpy(&x, block + 16 * j, sizeof x);
      const Sixteen d = x - q[j];
      acc += d * d;
    }
    std::memcpy(out + 16 * (b - first), &acc, sizeof acc);
  }
}

using TransposedL2sq = void (*)(const float*, size_t, const float*, size_t, size_t, float*);

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void transposed_l2sq_avx512(const float* q, size_t width,
                                                               const float* data, size_t first,
                                                               size_t last, float* out) {
  transposed_l2sq_body(q, width, data, first, last, out);
}
__attribute__((target("avx2"))) void transposed_l2sq_avx2(const float* q, size_t width,
                                                          const float* data, size_t first,
                                                          size_t last, float* out) {
  transposed_l2sq_body(q, width, data, first, last, out);
}
#endif
void transposed_l2sq_plain(const float* q, size_t width, const float* data, size_t first,
                           size_t last, float* out) {
  transposed_l2sq_body(q, width, data, first, last, out);
}

// The widest instruction set the processor reports is taken first.
TransposedL2sq pick_transposed_l2sq() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return transposed_l2sq_avx512;
  if (__builtin_cpu_supports("avx2")) return transposed_l2sq_avx2;
#endif
  return transposed_l2sq_plain;
}

void transposed_l2sq(const float* q, size_t width, const float* data, size_t first, size_t last,
                     float* out) {
  // A function-local static is initialised once, thread-safely, so the CPU check runs on the first
  // call only.
  static const TransposedL2sq fn = pick_transposed_l2sq();
  fn(q, width, data, first, last, out);
}

}  // namespace

// first and last are block numbers, not row numbers, and out must hold 16 * (last - first) floats.
void TransposedCoords::l2sq(const float* q, size_t first, size_t last, float* out) const {
  transposed_l2sq(q, width_, data_.data(), first, last, out);
}

}  // namespace tarn_core::engine::index
