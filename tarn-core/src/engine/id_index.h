#pragma once
// IdIndex: where the first document with each id sits in a collection's
// document list, so lookups by id cost one hash probe instead of a scan.
//
// The index stores no ids of its own: an open-addressing table (linear
// probing, no tombstones) of (32 bits of the hash of the id, position) pairs,
// 8 bytes each, whose keys are compared against the list it describes. Every member that reads keys
// takes that list, which must be the one the index was built over, in its current state. Only the
// first occurrence of an id is recorded: the list may hold repeated ids, and lookups answer with
// the first one. Thread safety: none of its own; the owning collection's lock covers it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/doc.h"

namespace tarn_core::engine {

class IdIndex {
 public:
  // Records the first occurrence of every id of `docs`.
  void rebuild(std::span<const model::Doc> docs);
  void clear();

  // Position of the first document of `docs` with `id`, or none. The second
  // form takes hash_of(id) computed beforehand.
  std::optional<uint64_t> find(std::span<const model::Doc> docs, std::string_view id) const {
    return find(docs, id, hash_of(id));
  }
  std::optional<uint64_t> find(std::span<const model::Doc> docs, std::string_view id,
                               uint64_t hash) const;
  static uint64_t hash_of(std::string_view id);

  // Cache hints for a batch of lookups, which only read memory. Asks for the
  // home slot of `hash`.
  void prefetch_slot(uint64_t hash) const;
  // The position in the home slot of `hash` when that slot holds an entry of
  // this hash (the likely answer of find, without comparing ids), else none.
  std::optional<uint64_t> peek(uint64_t hash) const;
  // Records docs[pos], just appended, when its id has no entry yet; returns
  // whether it did (false: an earlier document holds the id).
  // REQUIRES: pos is beyond every recorded position.
  bool add_appended(std::span<const model::Doc> docs, uint64_t pos);
  // Drops the entry of `id` when it points at `pos` (docs[pos] is the first
  // occurrence); otherwise nothing.
  void erase_at(std::string_view id, uint64_t pos);
  // After the documents at the ascending positions `removed` were taken out
  // of the list (the others keeping their order), lowers every recorded
  // position by the number of removed positions below it.
  // REQUIRES: no entry points at a removed position (erase_at them first).
  void close_gaps(std::span<const uint64_t> removed);

  // Number of distinct ids recorded.
  uint64_t size() const { return count_; }

 private:
  // Positions fit 32 bits: the store numbers its documents with 32 bits.
  static constexpr uint32_t EMPTY = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;  // the low 32 bits of the id's hash; they pick its home slot
    uint32_t pos = EMPTY;
  };
  static uint32_t short_hash(uint64_t hash) { return static_cast<uint32_t>(hash); }

  uint64_t mask() const { return slots_.size() - 1; }
  // Makes room for one more entry, doubling the table at 3/4 load.
  void reserve_one();
  // Stores an entry known to be absent.
  void place(uint32_t hash, uint32_t pos);
  // Empties slot `i` and moves later entries of its probe run back into the
  // gap, so every run stays unbroken.
  void erase_slot(uint64_t i);

  std::vector<Slot> slots_;  // size 0 or a power of two
  uint64_t count_ = 0;
};

}  // namespace tarn_core::engine
