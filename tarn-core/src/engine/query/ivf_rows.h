#pragma once
// IVF posting lists translated to rows of the vector column: for each list,
// the entries that name a document, in list order, each with its document
// position and its row of the column's length. The stored lists of a column
// keep their rows copied side by side, list after list, so a probe reads a
// list as the linear road reads the column: one run of memory, scored in
// batches, with no per-candidate lookup by document position.
// The copied rows are the vectors of the listed documents when it was
// built; a document whose vector changed after the lists' build is left out
// of them (IvfData gives it NO_POS), so the copy serves as long as the
// decoded lists it was made from do, and the rows of lists brought forward
// after a write share it (follow).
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
                                      // (a vector of another length, or none)
  // Per list: every entry has a row.
  std::vector<uint8_t> all_rows;

  size_t lists() const { return all_rows.size(); }
  size_t size(size_t list) const { return count_[list]; }

  // From decoded lists (IvfData::postings set). `copy`: the rows are copied
  // into one block owned here (the column's stored lists, read by many
  // queries); else they point at the column's rows (lists given with one
  // query). An entry whose doc_pos is NO_POS is left out.
  static IvfRows build(const IvfData& data, const ColumnVectors& column, bool copy);
  // The rows `before`, built with `copy` from an earlier state of the same
  // stored lists (IvfData::same_build), brought to `data` after writes to
  // documents of the lists at `redo` (ascending, IvfData::lists_of) alone:
  // those lists are made again, every other one is kept where it is, and
  // the block of copied rows is shared. A written document keeps its
  // copied row while its entry stays: its vector is then the one copied.
  // None when a list made again holds a row `before` did not copy: build
  // then. Costs the entries of the lists made again, and now and then (when
  // the room behind the entries runs out) a copy of every entry.
  static std::optional<IvfRows> follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column, std::span<const size_t> redo);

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

  std::vector<size_t> count_;  // per list: its entries
  std::shared_ptr<Entries> entries_;
  std::shared_ptr<const float[]> block_;  // shared by the rows followed from these
  bool copied_ = false;                   // every row is in block_
};

}  // namespace tarn_core::engine::query
