/*
 * Copies rows into a layout of four rows per group, with each row's blocks of four floats
 * interleaved inside the group and the dim % 4 leftover floats kept in a separate tail array. The
 * two constructors and assign() all size data_ and tails_ from the row count and dim, then call
 * fill() once per group. The distance methods only turn a group range into offsets in both arrays
 * and pass them to the simd kernels.
 */
#include "engine/index/interleaved_rows.h"

#include <algorithm>

#include "concurrency/worker_pool.h"
#include "engine/simd/builder_kernels.h"

namespace tarn_core::engine::index {

namespace {
constexpr size_t FILL_CHUNK = 256;  // groups per parallel task
}

// Row r's block k lands at 16k + 4r inside group g, and its tail at r * rest. For example, with
// dim = 10 (blocks_ = 2, rest = 2), element 5 of row 1 is in block 1, lane 1, so it goes to
// out[21], and its elements 8 and 9 go to tail[2..3].
void InterleavedRows::fill(size_t g, const float* const rows[4]) {
  float* out = data_.data() + g * blocks_ * 16;
  const size_t rest = dim_ - blocks_ * 4;
  float* tail = tails_.data() + g * 4 * rest;
  for (size_t r = 0; r < 4; ++r) {
    const float* row = rows[r];
    // A null row is a padding slot of the last group, so it is zeroed and the kernels read defined
    // values there.
    if (row == nullptr) {
      for (size_t k = 0; k < blocks_; ++k) std::fill_n(out + 16 * k + 4 * r, 4, 0.0f);
      std::fill_n(tail + r * rest, rest, 0.0f);
      continue;
    }
    for (size_t k = 0; k < blocks_; ++k) std::copy_n(row + 4 * k, 4, out + 16 * k + 4 * r);
    std::copy_n(row + blocks_ * 4, rest, tail + r * rest);
  }
}

InterleavedRows::InterleavedRows(const NodeVectors& rows, std::span<const uint32_t> members,
                                 size_t dim)
    : count_(members.size()), dim_(dim), blocks_(dim / 4) {
  data_.resize(groups() * blocks_ * 16);
  tails_.resize(groups() * 4 * (dim - blocks_ * 4));
  // Groups are handed out FILL_CHUNK at a time, and each task writes only the slices of data_ and
  // tails_ that belong to its own groups.
  const size_t tasks = (groups() + FILL_CHUNK - 1) / FILL_CHUNK;
  concurrency::worker_pool().parallel_for(tasks, [&](size_t t) {
    for (size_t g = t * FILL_CHUNK; g < std::min(groups(), (t + 1) * FILL_CHUNK); ++g) {
      const float* four[4];
      for (size_t r = 0; r < 4; ++r) {
        const size_t m = 4 * g + r;
        four[r] = m < count_ ? rows.row(members[m]).data() : nullptr;
      }
      fill(g, four);
    }
  });
}

InterleavedRows::InterleavedRows(std::span<const std::vector<float>> vectors, size_t dim)
    : count_(vectors.size()), dim_(dim), blocks_(dim / 4) {
  data_.resize(groups() * blocks_ * 16);
  tails_.resize(groups() * 4 * (dim - blocks_ * 4));
  for (size_t g = 0; g < groups(); ++g) {
    const float* four[4];
    for (size_t r = 0; r < 4; ++r) {
      const size_t m = 4 * g + r;
      four[r] = m < count_ ? vectors[m].data() : nullptr;
    }
    fill(g, four);
  }
}

void InterleavedRows::assign(const NodeVectors& rows, std::span<const uint32_t> members,
                             size_t dim) {
  count_ = members.size();
  dim_ = dim;
  blocks_ = dim / 4;
  data_.resize(groups() * blocks_ * 16);
  tails_.resize(groups() * 4 * (dim - blocks_ * 4));
  // The rows are usually scattered over a large column: ask for all their
  // cache lines first, so the misses overlap instead of coming one by one.
  for (uint32_t m : members) {
    const char* p = reinterpret_cast<const char*>(rows.row(m).data());
    // Requests one prefetch per 64-byte step across the row.
    for (size_t b = 0; b < dim * sizeof(float); b += 64) __builtin_prefetch(p + b);
  }
  for (size_t g = 0; g < groups(); ++g) {
    const float* four[4];
    for (size_t r = 0; r < 4; ++r) {
      const size_t m = 4 * g + r;
      four[r] = m < count_ ? rows.row(members[m]).data() : nullptr;
    }
    fill(g, four);
  }
}

void InterleavedRows::l2sq(const float* q, size_t first, size_t last, float* out) const {
  const size_t rest = dim_ - blocks_ * 4;
  // Group `first` begins at first * blocks_ * 16 in data_ and at first * 4 * rest in tails_, and
  // the kernel is given last - first groups.
  simd::l2sq_interleaved(q, data_.data() + first * blocks_ * 16, last - first, dim_,
                         tails_.data() + first * 4 * rest, out);
}

void InterleavedRows::l2sq_tile(const float* const* qs, size_t nq, float* out) const {
  simd::l2sq_interleaved_tile(qs, nq, data_.data(), groups(), dim_, tails_.data(), out);
}

void InterleavedRows::dot(const float* q, size_t first, size_t last, float* out) const {
  const size_t rest = dim_ - blocks_ * 4;
  simd::dot_interleaved(q, data_.data() + first * blocks_ * 16, last - first, dim_,
                        tails_.data() + first * 4 * rest, out);
}

}  // namespace tarn_core::engine::index
