/*
 * Implements the id index as a linear-probing table of (short hash, position) slots, reading ids
 * back from the document span. rebuild sizes the table once and feeds every position through
 * add_appended, which grows the table through reserve_one and skips ids already present, so the
 * first occurrence wins. find compares the short hash, then the document's id. erase_at and
 * erase_slot remove entries by backward shift, and close_gaps renumbers positions after removals
 * without moving any slot.
 */
#include "engine/id_index.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>

namespace tarn_core::engine {

uint64_t IdIndex::hash_of(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

void IdIndex::clear() {
  slots_.clear();
  count_ = 0;
}

void IdIndex::rebuild(std::span<const model::Doc> docs) {
  clear();
  // Size for every document up front (repeated ids only leave it emptier).
  const uint64_t wanted = std::bit_ceil(std::max<uint64_t>(16, docs.size() * 4 / 3 + 1));
  slots_.assign(wanted, Slot{});
  for (uint64_t pos = 0; pos < docs.size(); ++pos) add_appended(docs, pos);
}

std::optional<uint64_t> IdIndex::find(std::span<const model::Doc> docs, std::string_view id,
                                      uint64_t hash) const {
  // An index that was never built, or was cleared, has no slots, and mask() would wrap around, so
  // the answer is none.
  if (slots_.empty()) return std::nullopt;
  const uint32_t h = short_hash(hash);
  for (uint64_t i = h & mask();; i = (i + 1) & mask()) {
    const Slot& s = slots_[i];
    if (s.pos == EMPTY) return std::nullopt;
    // Comparing the short hash first avoids reading a document on most mismatches; equal 32-bit
    // hashes still need the id comparison.
    if (s.hash == h && docs[s.pos].id == id) return s.pos;
  }
}

void IdIndex::prefetch_slot(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[short_hash(hash) & mask()]);
}

std::optional<uint64_t> IdIndex::peek(uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  // Only the slots on the home slot's 64-byte line, which prefetch_slot
  // asked for: a hint must not wait for memory.
  const auto line_of = [](const Slot* s) {
    return reinterpret_cast<uintptr_t>(s) & ~uintptr_t{63};
  };
  const uint32_t h = short_hash(hash);
  const uintptr_t line = line_of(&slots_[h & mask()]);
  // The scan stops at the end of the vector instead of wrapping. A match is by short hash only, so
  // it may belong to another id with the same 32 bits.
  for (uint64_t i = h & mask(); i < slots_.size() && line_of(&slots_[i]) == line; ++i) {
    const Slot& s = slots_[i];
    if (s.pos == EMPTY) return std::nullopt;
    if (s.hash == h) return s.pos;
  }
  return std::nullopt;
}

bool IdIndex::add_appended(std::span<const model::Doc> docs, uint64_t pos) {
  reserve_one();
  const std::string_view id = docs[pos].id;
  // Positions are stored in 32 bits, and UINT32_MAX marks a free slot.
  assert(pos < EMPTY);
  const uint32_t hash = short_hash(hash_of(id));
  uint64_t i = hash & mask();
  for (; slots_[i].pos != EMPTY; i = (i + 1) & mask()) {
    if (slots_[i].hash == hash && docs[slots_[i].pos].id == id) return false;
  }
  slots_[i] = {hash, static_cast<uint32_t>(pos)};
  ++count_;
  return true;
}

void IdIndex::erase_at(std::string_view id, uint64_t pos) {
  if (slots_.empty()) return;
  const uint32_t hash = short_hash(hash_of(id));
  for (uint64_t i = hash & mask(); slots_[i].pos != EMPTY; i = (i + 1) & mask()) {
    // Matching by position drops the entry only when it points at pos, so removing a later
    // duplicate leaves the first occurrence indexed.
    if (slots_[i].pos == pos) {
      erase_slot(i);
      return;
    }
  }
}

void IdIndex::close_gaps(std::span<const uint64_t> removed) {
  if (removed.empty()) return;
  // Slot placement depends on the hash only, so positions change in place.
  for (Slot& s : slots_) {
    if (s.pos == EMPTY || s.pos < removed.front()) continue;
    // lower_bound counts the removed positions below s.pos: with removed {2,5}, position 7 becomes
    // 5 and position 3 becomes 2.
    s.pos -= static_cast<uint32_t>(std::lower_bound(removed.begin(), removed.end(), s.pos) -
                                   removed.begin());
  }
}

void IdIndex::reserve_one() {
  // With 16 slots, 12 entries pass the check (13*4 > 48 fails it), so the 13th insert doubles the
  // table to 32.
  if (!slots_.empty() && (count_ + 1) * 4 <= slots_.size() * 3) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    // Entries are placed again by their short hash alone, so growing reads no ids and needs no
    // document list.
    if (s.pos != EMPTY) place(s.hash, s.pos);
  }
}

void IdIndex::place(uint32_t hash, uint32_t pos) {
  uint64_t i = hash & mask();
  while (slots_[i].pos != EMPTY) i = (i + 1) & mask();
  slots_[i] = {hash, pos};
}

void IdIndex::erase_slot(uint64_t i) {
  // Backward-shift deletion: walk the run after the hole; an entry may fill
  // the hole when its home slot does not lie cyclically in (hole, entry].
  uint64_t hole = i;
  for (uint64_t j = (i + 1) & mask(); slots_[j].pos != EMPTY; j = (j + 1) & mask()) {
    const uint64_t home = slots_[j].hash & mask();
    // With mask 15, hole 14, j 1 and home 0: (1-0)&15 = 1 < (1-14)&15 = 3, so the entry stays.
    const bool home_after_hole = ((j - home) & mask()) < ((j - hole) & mask());
    if (!home_after_hole) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --count_;
}

}  // namespace tarn_core::engine
