#pragma once
// IVF posting lists translated to rows of the vector column: for each list,
// the entries that name a document, in list order, each with its document
// position and its row of the column's length. A probe reads a list as the
// linear road reads the column, scored in batches, with no per-candidate
// lookup by document position.
// The stored lists of a column also keep a copy of each list's rows, and of
// the centroids, in slabs (simd::l2sq_slabs: sixteen rows, their blocks of
// four values side by side), so that a probe reads one run of memory and
// the wide kernels score whole registers of rows without shuffles, every
// row still summed in its own lane order.
// The copied rows are the vectors of the listed documents when it was
// built; a document whose vector changed after the lists' build is left out
// of them (IvfData gives it NO_POS), so the copy serves as long as the
// decoded lists it was made from do, and the rows of lists brought forward
// after a write share it (follow).
// The row addresses (`row`) point into the column of the state the rows
// were built or followed for. A list with slabs is read from its slabs only
// (IvfRows::Slabs::get for a query the slab kernel cannot take), so its
// addresses may be carried to later states unread; a list without slabs is
// made again by every follow.
// Thread safety: immutable once built.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarn_core::engine::query {

struct IvfData;
class ColumnVectors;

struct IvfRows {
  // Entry e of list l, for begin[l] <= e < begin[l] + size(l):
  std::vector<size_t> begin;          // one per list
  std::span<const uint64_t> pos;      // the document's position
  std::span<const float* const> row;  // its row of the column's length, or null
                                      // (a vector of another length, or none);
                                      // read only for a list without slabs
  // Per list: every entry has a row.
  std::vector<uint8_t> all_rows;

  size_t lists() const { return all_rows.size(); }
  size_t size(size_t list) const { return count_[list]; }

  // A list's rows in slabs (simd::l2sq_slabs), entry begin[l] + t as row
  // t: ceil(size(l) / 16) slabs of the column's length, the padding rows of
  // a last partial slab zeros. `sumsq[t]` is simd::sumsq_f32 of row t (the
  // cosine's norm). Null `slabs` where the list has none: a list with an
  // entry without a row, or rows that were not copied.
  struct Slabs {
    const float* slabs = nullptr;
    const float* tails = nullptr;
    const float* sumsq = nullptr;
    size_t dim = 0;
    // The same rows from row t on. REQUIRES: t % 16 == 0.
    Slabs from(size_t t) const {
      return {slabs + t * (dim / 4 * 4), tails + t * (dim % 4), sumsq + t, dim};
    }
    // Row t's `dim` values, written to `out`.
    void get(size_t t, float* out) const;
  };
  Slabs slabs(size_t list) const { return list < slabs_.size() ? slabs_[list] : Slabs{}; }
  // The stored centroids in slabs, centroid c as row c, when the rows were
  // copied and every centroid has the rows' length; else null `slabs`.
  Slabs centroids() const { return centroids_; }

  // From decoded lists (IvfData::postings set). `copy`: each list whose
  // entries all have rows is copied into slabs owned here (the column's
  // stored lists, read by many queries); else only the row addresses are
  // kept (lists given with one query). An entry whose doc_pos is NO_POS is
  // left out. The row addresses point at the column's rows: `column`
  // outlives the result.
  static IvfRows build(const IvfData& data, const ColumnVectors& column, bool copy);
  // The rows `before`, built with `copy` from an earlier state of the same
  // stored lists (IvfData::same_build), brought to `data` and `column`
  // after writes to documents of the lists at `written` (ascending,
  // IvfData::lists_of) alone: those lists, and every list without slabs,
  // are made again from `column` (with new slabs where all their entries
  // have rows); every other list is kept where it is, its slabs shared.
  // None when `before` was not built with `copy` or holds another number
  // of lists. Costs the rows of the lists made again, and now and then
  // (when the room behind the entries runs out) a copy of every entry.
  static std::optional<IvfRows> follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column,
                                       std::span<const size_t> written);

 private:
  // The entries of every list, side by side, with room behind them: a list
  // made again by follow goes into that room, so the rows followed from one
  // another share the entries of the lists no write changed. Each follow
  // takes its room with one atomic step and writes there alone, before the
  // rows it makes are handed out; an entry once handed out is never written
  // again, so readers of any of the rows need no lock.
  struct Entries {
    explicit Entries(size_t capacity)
        : pos(std::make_unique<uint64_t[]>(capacity)),
          row(std::make_unique<const float*[]>(capacity)),
          capacity(capacity) {}
    std::unique_ptr<uint64_t[]> pos;
    std::unique_ptr<const float*[]> row;
    const size_t capacity;
    std::atomic<size_t> used{0};
  };
  // Entries with room for `live` entries and as many again, and spans over
  // them.
  void make_entries(size_t live);
  // Row slots of slabs in one block: the slabs of every slot (capacity *
  // (dim / 4 * 4) floats), then their tails (capacity * (dim % 4)), then
  // their sums of squares (capacity). Each follow takes the slots it fills
  // with one atomic step and writes there alone, as with Entries.
  struct SlabRoom {
    // `huge`: on huge pages where large (float_block in ivf_rows.cpp).
    SlabRoom(size_t capacity, size_t dim, bool huge);
    SlabRoom(const SlabRoom&) = delete;
    SlabRoom& operator=(const SlabRoom&) = delete;
    ~SlabRoom();
    Slabs at(size_t slot) const;
    float* const block;
    const size_t capacity;
    const size_t dim;
    std::atomic<size_t> used{0};
  };
  // Copies the rows of each list in `which` whose entries all have rows
  // (and, given `with_centroids`, its centroids when every one has `dim`
  // values) into slabs: into the room behind the slabs of `room_` when it
  // has the space, else into a new room.
  // `row_of(l, t)` gives entry t of list l's row.
  template <typename RowOf>
  void copy_slabs(std::span<const size_t> which, const IvfData* with_centroids, size_t dim,
                  RowOf row_of);

  std::vector<size_t> count_;  // per list: its entries
  std::shared_ptr<Entries> entries_;
  std::vector<Slabs> slabs_;  // per list, when copied
  Slabs centroids_;
  // The rooms the slabs of each list and of the centroids lie in, shared by
  // the rows followed from these; a room goes once no list's slabs lie in
  // it. `room_` is the last one filled.
  std::vector<std::shared_ptr<const SlabRoom>> rooms_;
  std::shared_ptr<const SlabRoom> centroids_room_;
  std::shared_ptr<SlabRoom> room_;
  size_t build_slots_ = 0;  // the slots the build filled
  bool copied_ = false;     // built with `copy`
};

}  // namespace tarn_core::engine::query
