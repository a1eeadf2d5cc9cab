#pragma once
// SlotTable: finds the slot number of a string key whose text is held
// elsewhere (in the slots themselves), with one probe in the common case.
//
// Open addressing with linear probing over 64-bit entries (32 bits of the
// key's hash, then the slot), at most half full, deletion by backward shift
// so no tombstones pile up. Every member that compares keys takes
// `key_of(slot) -> std::string_view`, which must answer for every slot in
// the table.
// Thread safety: none of its own; const members may run concurrently.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tarn_core::engine::fts {

class SlotTable {
 public:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  SlotTable() : entries_(16, EMPTY), mask_(15) {}

  // The slot of `key`, or NONE.
  template <class KeyOf>
  uint32_t find(std::string_view key, const KeyOf& key_of) const {
    const uint32_t h = hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t e = entries_[i];
      if (e == EMPTY) return NONE;
      if (static_cast<uint32_t>(e >> 32) == h && key_of(slot(e)) == key) return slot(e);
    }
  }

  // Adds `key` -> `slot`. REQUIRES: `key` absent, slot != NONE.
  void insert(std::string_view key, uint32_t slot) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    place((uint64_t{hash(key)} << 32) | slot);
    ++size_;
  }

  // Removes `key` if present.
  template <class KeyOf>
  void erase(std::string_view key, const KeyOf& key_of) {
    const uint32_t h = hash(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint64_t e = entries_[i];
      if (e == EMPTY) return;
      if (static_cast<uint32_t>(e >> 32) == h && key_of(slot(e)) == key) break;
    }
    // Backward shift: move later entries of the probe run into the hole
    // unless that would put them before their home position.
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      const uint64_t e = entries_[j];
      if (e == EMPTY) break;
      const size_t home = static_cast<uint32_t>(e >> 32) & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        entries_[i] = e;
        i = j;
      }
    }
    entries_[i] = EMPTY;
    --size_;
  }

  size_t size() const { return size_; }

 private:
  static constexpr uint64_t EMPTY = ~uint64_t{0};

  static uint32_t hash(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  static uint32_t slot(uint64_t e) { return static_cast<uint32_t>(e); }

  void place(uint64_t e) {
    size_t i = static_cast<uint32_t>(e >> 32) & mask_;
    while (entries_[i] != EMPTY) i = (i + 1) & mask_;
    entries_[i] = e;
  }

  void grow() {
    std::vector<uint64_t> old(entries_.size() * 2, EMPTY);
    old.swap(entries_);
    mask_ = entries_.size() - 1;
    for (const uint64_t e : old) {
      if (e != EMPTY) place(e);
    }
  }

  std::vector<uint64_t> entries_;
  size_t mask_;
  size_t size_ = 0;
};

}  // namespace tarn_core::engine::fts
