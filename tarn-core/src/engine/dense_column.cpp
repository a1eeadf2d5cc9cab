#include "engine/dense_column.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tarn_core::engine {

namespace {

// Blocks start small, so a column of a few documents costs little, and
// double up to about 1 MiB, so a large column is a few hundred blocks.
constexpr size_t FIRST_BLOCK_ROWS = 16;
constexpr size_t MAX_BLOCK_BYTES = size_t{1} << 20;
// Rows start on cache-line boundaries when the row length allows it.
constexpr size_t BLOCK_ALIGN = 64;

}  // namespace

void DenseColumn::FreeBlock::operator()(float* p) const {
  if (mapped_bytes != 0) {
    model::FloatArena::unmap(p, mapped_bytes);
  } else {
    std::free(p);
  }
}

void DenseColumn::adopt_blocks(std::vector<model::FloatArena::Block> blocks) {
  if (blocks.empty()) return;
  const size_t row_floats = std::max<size_t>(dim_, 1);
  // The column's newest block stays last, so take_row goes on filling it.
  Block newest = blocks_.empty() ? Block() : std::move(blocks_.back());
  if (!blocks_.empty()) blocks_.pop_back();
  for (const auto& b : blocks) {
    blocks_.emplace_back(b.data, FreeBlock{b.bytes});
    adopted_.emplace_back(b.data, b.data + b.floats);
    reserved_rows_ += b.floats / row_floats;
  }
  if (newest) {
    blocks_.push_back(std::move(newest));
  } else {
    // No block of its own yet: the last adopted one counts as the newest,
    // full, so the next take_row starts a block twice its size (up to the
    // usual bound; one row at least, whatever the row length).
    newest_capacity_ = next_in_block_ =
        std::max<size_t>(1, std::min(blocks.back().floats / row_floats,
                                     MAX_BLOCK_BYTES / (row_floats * sizeof(float))));
  }
  std::sort(adopted_.begin(), adopted_.end());
}

bool DenseColumn::adopt_row(const float* floats) {
  auto it = std::upper_bound(adopted_.begin(), adopted_.end(), floats,
                             [](const float* p, const auto& range) { return p < range.first; });
  if (it == adopted_.begin()) return false;
  --it;
  if (floats + dim_ > it->second || (floats - it->first) % dim_ != 0) return false;
  ++held_;
  return true;
}

float* DenseColumn::take_row() {
  ++held_;
  if (!free_rows_.empty()) {
    float* row = free_rows_.back();
    free_rows_.pop_back();
    return row;
  }
  if (blocks_.empty() || next_in_block_ == newest_capacity_) {
    const size_t row_bytes = std::max<size_t>(size_t{dim_} * sizeof(float), sizeof(float));
    const size_t max_rows = std::max<size_t>(1, MAX_BLOCK_BYTES / row_bytes);
    const size_t rows =
        std::min(max_rows, blocks_.empty() ? FIRST_BLOCK_ROWS : 2 * newest_capacity_);
    const size_t bytes = (rows * row_bytes + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
    auto* block = static_cast<float*>(std::aligned_alloc(BLOCK_ALIGN, bytes));
    if (block == nullptr) throw std::bad_alloc();
    blocks_.emplace_back(block);
    newest_capacity_ = rows;
    next_in_block_ = 0;
    reserved_rows_ += rows;
  }
  return blocks_.back().get() + next_in_block_++ * size_t{dim_};
}

void DenseColumn::give_back(float* row) {
  --held_;
  free_rows_.push_back(row);
}

bool DenseColumn::wants_repack() const {
  return free_rows_.size() > 1024 && free_rows_.size() > held_ / 4;
}

}  // namespace tarn_core::engine
