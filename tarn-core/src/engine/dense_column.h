#pragma once
// DenseColumn: the float rows of one dense vector column, held in blocks so
// that the column is read row after row from contiguous memory.
//
// A row holds the vector of one stored document: the document whose
// vector under the column's name is a plain dense vector of the column's
// dimension. That document's vector borrows its row (model::DenseVector), so
// the floats are held once. `row(pos)` answers by document position, so a
// scan over the documents needs neither a name lookup nor a look at the
// vector's form per document.
//
// Rows are handed out from blocks that never move (a borrowed vector keeps
// pointing at its row); blocks grow geometrically up to about 1 MiB. Rows
// given back are reused. Only the document store (doc_store.h) changes a
// column.
//
// Thread safety: none of its own; the owning collection's lock covers it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "model/float_arena.h"

namespace tarn_core::engine {

class DenseColumn {
 public:
  explicit DenseColumn(uint32_t dim) : dim_(dim) {}
  DenseColumn(DenseColumn&&) noexcept = default;
  DenseColumn& operator=(DenseColumn&&) noexcept = default;
  DenseColumn(const DenseColumn&) = delete;
  DenseColumn& operator=(const DenseColumn&) = delete;

  uint32_t dim() const { return dim_; }
  // The row of the document at position `pos` (dim() floats), or nullptr
  // when that document's vector is not held here.
  const float* row(size_t pos) const { return rows_[pos]; }
  // Every document's row, by position (nullptr where none).
  std::span<const float* const> rows() const { return {rows_.data(), rows_.size()}; }
  // Rows in use.
  size_t held() const { return held_; }
  // Bytes of row memory reserved, used or not.
  size_t reserved_bytes() const { return reserved_rows_ * size_t{dim_} * sizeof(float); }

 private:
  friend class DocStore;

  // Frees a block from the allocator, or unmaps one of `mapped_bytes`
  // taken over from a model::FloatArena.
  struct FreeBlock {
    size_t mapped_bytes = 0;
    void operator()(float* p) const;
  };
  using Block = std::unique_ptr<float[], FreeBlock>;

  // A row not in use, taken from the free rows or the newest block.
  float* take_row();
  void give_back(float* row);
  // True when so many rows were given back that repacking is worth it.
  bool wants_repack() const;
  // Takes over `blocks` (floats of a model::FloatArena lane whose pieces
  // are this column's rows); rows come from them through adopt_row.
  void adopt_blocks(std::vector<model::FloatArena::Block> blocks);
  // True when `floats` is a row of an adopted block, which it then holds.
  bool adopt_row(const float* floats);

  uint32_t dim_;
  std::vector<float*> rows_;  // by document position
  std::vector<Block> blocks_;
  size_t next_in_block_ = 0;    // rows used in the newest block
  size_t newest_capacity_ = 0;  // rows of the newest block
  size_t reserved_rows_ = 0;
  size_t held_ = 0;
  std::vector<float*> free_rows_;
  // The adopted blocks' [begin, end) by address, for adopt_row; emptied
  // once the rows are taken.
  std::vector<std::pair<const float*, const float*>> adopted_;
};

}  // namespace tarn_core::engine
