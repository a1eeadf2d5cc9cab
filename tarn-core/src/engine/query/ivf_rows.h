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
// decoded lists it was made from do.
// Thread safety: immutable once built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarn_core::engine::query {

struct IvfData;
class ColumnVectors;

struct IvfRows {
  // Entry e of list l, for begin[l] <= e < begin[l + 1]:
  std::vector<size_t> begin;      // one more than there are lists
  std::vector<uint64_t> pos;      // the document's position
  std::vector<const float*> row;  // its row of the column's length (the
                                  // column's own), or null (a vector of
                                  // another length, or none)
  // Per list: every entry has a row.
  std::vector<uint8_t> all_rows;

  size_t lists() const { return all_rows.size(); }
  size_t size(size_t list) const { return begin[list + 1] - begin[list]; }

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
  };
  Slabs slabs(size_t list) const {
    return list < copy_at_.size() ? at_slot(copy_at_[list]) : Slabs{};
  }
  // The stored centroids in slabs, centroid c as row c, when the rows were
  // copied and every centroid has the rows' length; else null `slabs`.
  Slabs centroids() const { return at_slot(centroids_at_); }

  // From decoded lists (IvfData::postings set). `copy`: each list whose
  // entries all have rows is copied into slabs owned here (the
  // column's stored lists, read by many queries); else only the row
  // addresses are kept (lists given with one query). An entry whose doc_pos
  // is NO_POS is left out. The row addresses point at the column's rows:
  // `column` outlives the result.
  static IvfRows build(const IvfData& data, const ColumnVectors& column, bool copy);

 private:
  static constexpr size_t NONE = SIZE_MAX;
  Slabs at_slot(size_t slot) const {
    if (slot == NONE) return {};
    const size_t body = dim_ / 4 * 4, rest = dim_ % 4;
    const float* base = block_.get();
    return {base + slot * body, base + slots_ * body + slot * rest,
            base + slots_ * (body + rest) + slot, dim_};
  }
  struct Free {
    void operator()(float* p) const;
  };

  size_t dim_ = 0;
  // Row slots of the copies, each run of them from a whole slab on: the
  // centroids' (at centroids_at_), then each copied list's (at copy_at_).
  size_t slots_ = 0;
  size_t centroids_at_ = NONE;
  std::vector<size_t> copy_at_;
  // One block: the slabs of every slot (slots_ * (dim_ / 4 * 4) floats),
  // then their tails (slots_ * (dim_ % 4)), then their sums of squares
  // (slots_).
  std::unique_ptr<float[], Free> block_;
};

}  // namespace tarn_core::engine::query
