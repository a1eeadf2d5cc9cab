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
  // Entry e of list l, for begin[l] <= e < begin[l + 1]:
  std::vector<size_t> begin;      // one more than there are lists
  std::vector<uint64_t> pos;      // the document's position
  std::vector<const float*> row;  // its row of the column's length, or null
                                  // (a vector of another length, or none)
  // Per list: every entry has a row.
  std::vector<uint8_t> all_rows;

  size_t lists() const { return all_rows.size(); }
  size_t size(size_t list) const { return begin[list + 1] - begin[list]; }

  // From decoded lists (IvfData::postings set). `copy`: the rows are copied
  // into one block owned here (the column's stored lists, read by many
  // queries); else they point at the column's rows (lists given with one
  // query). An entry whose doc_pos is NO_POS is left out.
  static IvfRows build(const IvfData& data, const ColumnVectors& column, bool copy);
  // The rows `before`, built with `copy` from an earlier state of the same
  // stored lists (IvfData::same_build), brought to `data` after writes to
  // documents of the lists at `redo` (ascending, IvfData::lists_of) alone:
  // those lists are made again, every other one is kept as it is, and the
  // block of copied rows is shared. A written document keeps its copied row
  // while its entry stays: its vector is then the one copied. None when a
  // list made again holds a row `before` did not copy: build then.
  static std::optional<IvfRows> follow(const IvfRows& before, const IvfData& data,
                                       const ColumnVectors& column,
                                       std::span<const size_t> redo);

 private:
  std::shared_ptr<const float[]> block_;  // shared by the rows followed from these
  bool copied_ = false;                   // every row is in block_
};

}  // namespace tarn_core::engine::query
