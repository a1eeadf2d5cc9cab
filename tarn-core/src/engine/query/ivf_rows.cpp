#include "engine/query/ivf_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/query/cache.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::query {

namespace {

// `count` floats, unset, released with std::free. A large block (the
// lists' slabs are as large as the column) is asked to sit on huge pages:
// probes read lists all over it, and with 4 KiB pages each list costs a page
// walk per 4 KiB and the hardware prefetchers stop at every page boundary
// (measured: a fifth more probes per second at 784 dimensions).
float* float_block(size_t count) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(float);
  void* p = nullptr;
  if (bytes < HUGE_PAGE) {
    p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();  // as the standard containers do
    return static_cast<float*>(p);
  }
  if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Advice only: without huge pages the block works the same.
  madvise(p, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(p);
}

}  // namespace

void IvfRows::Free::operator()(float* p) const {
  std::free(p);
}

IvfRows IvfRows::build(const IvfData& data, const ColumnVectors& column, bool copy) {
  IvfRows out;
  const auto& lists = *data.postings;
  const std::span<const float* const> rows = column.rows();
  out.begin.reserve(lists.size() + 1);
  out.begin.push_back(0);
  for (const auto& list : lists) {
    bool all = true;
    for (const IvfData::Entry& e : list) {
      if (e.doc_pos == NO_POS) continue;
      out.pos.push_back(e.doc_pos);
      out.row.push_back(rows[e.doc_pos]);
      if (rows[e.doc_pos] == nullptr) all = false;
    }
    out.begin.push_back(out.pos.size());
    out.all_rows.push_back(all ? 1 : 0);
  }
  const size_t dim = column.dim();
  if (!copy || dim == 0) return out;
  const std::vector<model::Dense>* centroids = data.centroids.get();
  const bool copy_centroids = centroids != nullptr && !centroids->empty() &&
                              std::all_of(centroids->begin(), centroids->end(),
                                          [&](const model::Dense& c) { return c.size() == dim; });
  if (copy_centroids) {
    out.centroids_at_ = 0;
    out.slots_ = (centroids->size() + 15) / 16 * 16;
  }
  out.copy_at_.assign(out.lists(), NONE);
  for (size_t l = 0; l < out.lists(); ++l) {
    if (!out.all_rows[l] || out.size(l) == 0) continue;
    out.copy_at_[l] = out.slots_;
    out.slots_ += (out.size(l) + 15) / 16 * 16;
  }
  out.dim_ = dim;
  out.block_.reset(float_block(out.slots_ * (dim + 1)));
  // Row `slot` of the copies: its slab's block, its tail, its sum of squares.
  float* const base = out.block_.get();
  const size_t body = dim / 4 * 4, rest = dim % 4;
  auto put = [&](const float* row, size_t slot) {
    const size_t first = slot - slot % 16;
    simd::put_slab_row(row, dim, slot % 16, base + first * body,
                       base + out.slots_ * body + first * rest);
    base[out.slots_ * (body + rest) + slot] = simd::sumsq_f32({row, dim});
  };
  // Every slot is written once: a run's rows, then zero rows up to its
  // whole slab (their scores are computed and never read).
  const std::vector<float> zeros(dim, 0.0f);
  auto put_run = [&](size_t first, size_t count, auto row_of) {
    for (size_t t = 0; t < count; ++t) put(row_of(t), first + t);
    for (size_t t = count; t % 16 != 0; ++t) put(zeros.data(), first + t);
  };
  if (copy_centroids) {
    put_run(0, centroids->size(), [&](size_t c) { return (*centroids)[c].data(); });
  }
  for (size_t l = 0; l < out.lists(); ++l) {
    if (out.copy_at_[l] == NONE) continue;
    put_run(out.copy_at_[l], out.size(l), [&](size_t t) { return out.row[out.begin[l] + t]; });
  }
  return out;
}

}  // namespace tarn_core::engine::query
