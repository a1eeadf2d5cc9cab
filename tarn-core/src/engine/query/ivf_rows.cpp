#include "engine/query/ivf_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "engine/query/cache.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::query {

namespace {

// `count` floats, unset, released with std::free. A large block (the
// lists' slabs are as large as the column) is asked to sit on huge pages:
// probes read lists all over it, and with 4 KiB pages each list costs a page
// walk per 4 KiB and the hardware prefetchers stop at every page boundary
// (measured: a fifth more probes per second at 784 dimensions).
float* float_block(size_t count, bool huge) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(float);
  void* p = nullptr;
  if (bytes < HUGE_PAGE || !huge) {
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

size_t whole_slabs(size_t rows) {
  return (rows + 15) / 16 * 16;
}

}  // namespace

void IvfRows::Slabs::get(size_t t, float* out) const {
  const size_t blocks = dim / 4, rest = dim % 4;
  const float* slab = slabs + (t / 16) * blocks * 64 + 4 * (t % 16);
  for (size_t k = 0; k < blocks; ++k) std::copy(slab + 64 * k, slab + 64 * k + 4, out + 4 * k);
  std::copy(tails + t * rest, tails + t * rest + rest, out + 4 * blocks);
}

void IvfRows::make_entries(size_t live) {
  entries_ = std::make_shared<Entries>(std::max<size_t>(2 * live, 1));
  pos = {entries_->pos.get(), entries_->capacity};
  row = {entries_->row.get(), entries_->capacity};
}

IvfRows::SlabRoom::SlabRoom(size_t capacity, size_t dim, bool huge)
    : block(float_block(capacity * (dim + 1), huge)), capacity(capacity), dim(dim) {}

IvfRows::SlabRoom::~SlabRoom() {
  std::free(block);
}

IvfRows::Slabs IvfRows::SlabRoom::at(size_t slot) const {
  const size_t body = dim / 4 * 4, rest = dim % 4;
  return {block + slot * body, block + capacity * body + slot * rest,
          block + capacity * (body + rest) + slot, dim};
}

template <typename RowOf>
void IvfRows::copy_slabs(std::span<const size_t> which, const IvfData* with_centroids, size_t dim,
                         RowOf row_of) {
  constexpr size_t NONE = SIZE_MAX;
  const std::vector<model::Dense>* centroids =
      with_centroids != nullptr ? with_centroids->centroids.get() : nullptr;
  const bool copy_centroids = centroids != nullptr && !centroids->empty() &&
                              std::all_of(centroids->begin(), centroids->end(),
                                          [&](const model::Dense& c) { return c.size() == dim; });
  // Row slots, each run of them from a whole slab on: the centroids' first,
  // then each copied list's.
  size_t need = copy_centroids ? whole_slabs(centroids->size()) : 0;
  std::vector<size_t> at(which.size(), NONE);
  for (size_t i = 0; i < which.size(); ++i) {
    const size_t l = which[i];
    if (!all_rows[l] || count_[l] == 0) continue;
    at[i] = need;
    need += whole_slabs(count_[l]);
  }
  if (need == 0) return;
  // The room behind the last slabs filled, or a new room: as large as the
  // slots asked for when made by a build, else a quarter of the build's
  // slots, so that a room's pages are asked for once per many follows.
  size_t first = room_ ? room_->used.fetch_add(need, std::memory_order_relaxed) : NONE;
  if (first == NONE || first > room_->capacity || need > room_->capacity - first) {
    // Only a build's room asks for huge pages: a follow fills a list's
    // worth of a room's fresh pages at a time, and a huge page's first
    // touch may wait for the kernel to gather 2 MiB (measured at 1M rows:
    // 6 ms a write with huge pages, 1.4 ms without).
    const bool by_build = build_slots_ == 0;
    const size_t capacity = by_build ? need : std::max(need, build_slots_ / 4);
    room_ = std::make_shared<SlabRoom>(capacity, dim, by_build);
    room_->used.store(need, std::memory_order_relaxed);
    first = 0;
    if (build_slots_ == 0) build_slots_ = need;
  }
  const SlabRoom& room = *room_;
  auto put = [&](const float* r, size_t slot) {
    const Slabs whole = room.at(slot - slot % 16);
    simd::put_slab_row(r, dim, slot % 16, const_cast<float*>(whole.slabs),
                       const_cast<float*>(whole.tails));
    room.block[room.capacity * (dim / 4 * 4 + dim % 4) + slot] = simd::sumsq_f32({r, dim});
  };
  // Every slot is written once: a run's rows, then zero rows up to its
  // whole slab (their scores are computed and never read).
  const std::vector<float> zeros(dim, 0.0f);
  auto put_run = [&](size_t from, size_t count, auto row_of) {
    for (size_t t = 0; t < count; ++t) put(row_of(t), from + t);
    for (size_t t = count; t % 16 != 0; ++t) put(zeros.data(), from + t);
  };
  if (copy_centroids) {
    put_run(first, centroids->size(), [&](size_t c) { return (*centroids)[c].data(); });
    centroids_ = room.at(first);
    centroids_room_ = room_;
  }
  for (size_t i = 0; i < which.size(); ++i) {
    if (at[i] == NONE) continue;
    const size_t l = which[i];
    put_run(first + at[i], count_[l], [&](size_t t) { return row_of(l, t); });
    slabs_[l] = room.at(first + at[i]);
    rooms_[l] = room_;
  }
}

IvfRows IvfRows::build(const IvfData& data, const ColumnVectors& column, bool copy) {
  IvfRows out;
  const auto& lists = *data.postings;
  const std::span<const float* const> rows = column.rows();
  size_t live = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    for (const IvfData::Entry& e : lists[l]) live += e.doc_pos != NO_POS ? 1 : 0;
  }
  out.make_entries(live);
  uint64_t* pos = out.entries_->pos.get();
  const float** row = out.entries_->row.get();
  out.begin.reserve(lists.size());
  out.count_.reserve(lists.size());
  out.all_rows.reserve(lists.size());
  size_t at = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    out.begin.push_back(at);
    bool all = true;
    for (const IvfData::Entry& e : lists[l]) {
      if (e.doc_pos == NO_POS) continue;
      pos[at] = e.doc_pos;
      row[at] = rows[e.doc_pos];
      if (row[at] == nullptr) all = false;
      ++at;
    }
    out.count_.push_back(at - out.begin.back());
    out.all_rows.push_back(all ? 1 : 0);
  }
  out.entries_->used.store(at, std::memory_order_relaxed);
  out.slabs_.assign(out.lists(), Slabs{});
  out.rooms_.assign(out.lists(), nullptr);
  out.copied_ = copy;
  const size_t dim = column.dim();
  if (!copy || dim == 0) return out;
  std::vector<size_t> every(out.lists());
  std::iota(every.begin(), every.end(), size_t{0});
  out.copy_slabs(every, &data, dim, [&](size_t l, size_t t) { return out.row[out.begin[l] + t]; });
  return out;
}

std::optional<IvfRows> IvfRows::follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column,
                                       std::span<const size_t> written) {
  const auto& lists = *data.postings;
  if (!before.copied_ || lists.size() != before.lists()) return std::nullopt;
  const std::span<const float* const> rows = column.rows();
  // The lists made again: those holding a written document, and each list
  // without slabs, whose row addresses belong to the state of `before`.
  std::vector<size_t> redo;
  auto next_written = written.begin();
  for (size_t l = 0; l < lists.size(); ++l) {
    while (next_written != written.end() && *next_written < l) ++next_written;
    const bool was_written = next_written != written.end() && *next_written == l;
    if (was_written || (before.slabs_[l].slabs == nullptr && before.count_[l] > 0)) {
      redo.push_back(l);
    }
  }
  IvfRows out;
  out.copied_ = true;
  out.begin = before.begin;
  out.count_ = before.count_;
  out.all_rows = before.all_rows;
  out.slabs_ = before.slabs_;
  out.rooms_ = before.rooms_;
  out.centroids_ = before.centroids_;
  out.centroids_room_ = before.centroids_room_;
  out.room_ = before.room_;
  out.build_slots_ = before.build_slots_;
  // The entries of the lists made again, one list after another, and
  // where each one's row lies in the slabs of `before` (NO_SLAB: read from
  // the column). Entries only leave a list as its documents change, so the
  // entries kept are found in order among the list's entries in `before`,
  // and their rows are the ones copied then (a changed vector takes its
  // entry out of the lists); reading them from the slabs, one run of
  // memory, is cheaper than from rows all over the column.
  constexpr size_t NO_SLAB = SIZE_MAX;
  std::vector<uint64_t> new_pos;
  std::vector<const float*> new_row;
  std::vector<size_t> new_begin;
  std::vector<size_t> in_slab;
  for (size_t l : redo) {
    new_begin.push_back(new_pos.size());
    const bool had_slabs = before.slabs_[l].slabs != nullptr;
    const size_t b = before.begin[l], e = b + before.count_[l];
    size_t k = b;
    bool all = true;
    for (const IvfData::Entry& entry : lists[l]) {
      if (entry.doc_pos == NO_POS) continue;
      const float* r = rows[entry.doc_pos];
      if (r == nullptr) all = false;
      size_t from = NO_SLAB;
      if (had_slabs && r != nullptr) {
        size_t j = k;
        while (j < e && before.pos[j] != entry.doc_pos) ++j;
        if (j < e) {
          from = j - b;
          k = j + 1;
        }
      }
      new_pos.push_back(entry.doc_pos);
      new_row.push_back(r);
      in_slab.push_back(from);
    }
    out.count_[l] = new_pos.size() - new_begin.back();
    out.all_rows[l] = all ? 1 : 0;
    out.slabs_[l] = Slabs{};
    out.rooms_[l] = nullptr;
  }
  const size_t need = new_pos.size();
  // The room behind the entries of `before`, taken whole by this follow.
  const size_t at = before.entries_->used.fetch_add(need, std::memory_order_relaxed);
  if (at <= before.entries_->capacity && need <= before.entries_->capacity - at) {
    out.entries_ = before.entries_;
    out.pos = before.pos;
    out.row = before.row;
    std::copy(new_pos.begin(), new_pos.end(), out.entries_->pos.get() + at);
    std::copy(new_row.begin(), new_row.end(), out.entries_->row.get() + at);
    for (size_t i = 0; i < redo.size(); ++i) out.begin[redo[i]] = at + new_begin[i];
  } else {
    // No room left: every list copied to new entries, in list order.
    size_t live = 0;
    for (size_t l = 0; l < lists.size(); ++l) live += out.count_[l];
    out.make_entries(live);
    uint64_t* pos = out.entries_->pos.get();
    const float** row = out.entries_->row.get();
    size_t next = 0;
    auto next_redo = redo.begin();
    for (size_t l = 0; l < lists.size(); ++l) {
      const uint64_t* from_pos = before.pos.data() + before.begin[l];
      const float* const* from_row = before.row.data() + before.begin[l];
      if (next_redo != redo.end() && *next_redo == l) {
        const size_t i = static_cast<size_t>(next_redo - redo.begin());
        from_pos = new_pos.data() + new_begin[i];
        from_row = new_row.data() + new_begin[i];
        ++next_redo;
      }
      std::copy(from_pos, from_pos + out.count_[l], pos + next);
      std::copy(from_row, from_row + out.count_[l], row + next);
      out.begin[l] = next;
      next += out.count_[l];
    }
    out.entries_->used.store(next, std::memory_order_relaxed);
  }
  if (column.dim() != 0) {
    std::vector<float> read_back(column.dim());
    size_t i = 0;  // the index in `redo` of list l below
    out.copy_slabs(redo, nullptr, column.dim(), [&](size_t l, size_t t) -> const float* {
      while (redo[i] != l) ++i;
      const size_t at = new_begin[i] + t;
      if (in_slab[at] == NO_SLAB) return new_row[at];
      before.slabs_[l].get(in_slab[at], read_back.data());
      return read_back.data();
    });
  }
  return out;
}

}  // namespace tarn_core::engine::query
