#include "model/field_map.h"

#include <algorithm>

namespace tarn_core::model::field_map_detail {

PosIndex::PosIndex(size_t capacity)
    : slots_(std::bit_ceil(std::max<size_t>(2 * capacity, 2))),
      mask_(static_cast<uint32_t>(slots_.size() - 1)) {}

void PosIndex::insert(uint64_t hash, uint32_t pos) {
  const uint32_t h = fold(hash);
  uint32_t i = h & mask_;
  while (slots_[i].pos != NONE) i = (i + 1) & mask_;
  slots_[i] = {h, pos};
}

uint32_t PosIndex::slot_of(uint64_t hash, uint32_t pos) const {
  uint32_t i = fold(hash) & mask_;
  while (slots_[i].pos != pos) i = (i + 1) & mask_;  // the record is in the run
  return i;
}

void PosIndex::erase(uint64_t hash, uint32_t pos) {
  // Backward-shift deletion: walk the run after the hole; an entry may fill
  // the hole unless its home slot lies cyclically in (hole, entry], which
  // keeps every run unbroken without tombstones.
  uint32_t hole = slot_of(hash, pos);
  for (uint32_t j = (hole + 1) & mask_; slots_[j].pos != NONE; j = (j + 1) & mask_) {
    const uint32_t home = slots_[j].hash & mask_;
    const bool home_after_hole = ((j - home) & mask_) < ((j - hole) & mask_);
    if (!home_after_hole) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
}

void PosIndex::move(uint64_t hash, uint32_t from, uint32_t to) {
  slots_[slot_of(hash, from)].pos = to;
}

void PosIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
}

}  // namespace tarn_core::model::field_map_detail
