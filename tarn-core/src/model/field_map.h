#pragma once
// FieldMap: the small map from names to values that a document keeps for its
// fields and for its vectors.
//
// A document has a handful of fields and one to three vectors, and a
// collection holds millions of documents in one list. A hash map per
// document costs a bucket array and one node per entry, and moving it (as the
// list does whenever it grows) writes into its heap memory, a cache miss per
// document. FieldMap keeps its entries in one heap block behind one pointer:
// an empty map allocates nothing, a move copies the pointer and touches no
// heap memory, and a lookup compares the names one after another, which for
// a few entries costs no more than hashing. Once the block has room for more than
// LINEAR_MAX entries it also carries a hash table of entry positions, so a
// map with thousands of entries still finds, inserts and erases in constant
// expected time.
//
// Names are model::Name: 8 bytes that point at one shared copy of each
// name's text.
//
// The interface is the part of std::unordered_map's that the code base uses,
// with the same meaning, except that:
// - iterators are pointers into the block. An insertion may move the block,
//   so it invalidates every iterator, pointer and reference into the map;
//   an erase invalidates those to the erased entry and to the last one.
// - erase moves the last entry into the gap and returns an iterator to the
//   same position, so the loop `it = m.erase(it)` still visits every entry
//   once. Iteration order is insertion order until an erase.
// - emplace constructs nothing when the key is present (like try_emplace).
// - keys must not be changed through an iterator.
// Equality ignores the order of the entries.
// Thread safety: a plain value; const methods are safe from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/name.h"

namespace tarn_core::model {

namespace field_map_detail {

inline uint64_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Open-addressing table (linear probing, no tombstones) of entry positions
// keyed by the hash of each entry's name. It holds no names: `find` asks its
// caller to compare them. Sized once for a given number of entries, at most
// half full.
class PosIndex {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  // A table for up to `capacity` entries. REQUIRES: capacity < 2^31.
  explicit PosIndex(size_t capacity);

  // The position p with key_matches(p) among the entries of hash `hash`,
  // else NONE.
  template <class KeyMatches>
  uint32_t find(uint64_t hash, KeyMatches key_matches) const {
    const uint32_t h = fold(hash);
    for (uint32_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == NONE) return NONE;
      if (s.hash == h && key_matches(s.pos)) return s.pos;
    }
  }
  // Records position `pos` for `hash`. REQUIRES: fewer entries than capacity.
  void insert(uint64_t hash, uint32_t pos);
  // Drops the record of position `pos`, entered with `hash`.
  void erase(uint64_t hash, uint32_t pos);
  // Changes the record of position `from`, entered with `hash`, to `to`.
  void move(uint64_t hash, uint32_t from, uint32_t to);
  // Drops every record.
  void clear();

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t pos = NONE;
  };
  static uint32_t fold(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }
  uint32_t slot_of(uint64_t hash, uint32_t pos) const;

  std::vector<Slot> slots_;  // a power of two, at least twice the capacity
  uint32_t mask_ = 0;
};

}  // namespace field_map_detail

template <class V>
class FieldMap {
 public:
  using key_type = Name;
  using mapped_type = V;
  using value_type = std::pair<Name, V>;
  using size_type = size_t;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  // Up to this many entries a lookup compares names one by one; a map with
  // room for more keeps a hash table of positions beside its entries. In
  // cache, a scan of 16 names costs about what hashing and probing do
  // (10-15 ns); out of cache, the scan reads only the block, where the table
  // would add misses of its own.
  static constexpr size_t LINEAR_MAX = 16;

  FieldMap() = default;
  // A repeated key keeps its first value, as in std::unordered_map.
  FieldMap(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const value_type& e : init) try_emplace(e.first, e.second);
  }
  FieldMap(const FieldMap& other) {
    if (other.empty()) return;
    FieldMap copy;
    copy.reserve(other.size());
    for (const value_type& e : other) copy.append(e.first, e.second);
    swap(copy);
  }
  FieldMap(FieldMap&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  FieldMap& operator=(const FieldMap& other) {
    if (this != &other) {
      FieldMap copy(other);
      swap(copy);
    }
    return *this;
  }
  FieldMap& operator=(FieldMap&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  FieldMap& operator=(std::initializer_list<value_type> init) {
    FieldMap m(init);
    swap(m);
    return *this;
  }
  ~FieldMap() { release(); }

  void swap(FieldMap& other) noexcept { std::swap(rep_, other.rep_); }

  iterator begin() { return rep_ ? entries(rep_) : nullptr; }
  iterator end() { return rep_ ? entries(rep_) + rep_->size : nullptr; }
  const_iterator begin() const { return rep_ ? entries(rep_) : nullptr; }
  const_iterator end() const { return rep_ ? entries(rep_) + rep_->size : nullptr; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  // Entries the block holds before an insertion moves it.
  size_t capacity() const { return rep_ ? rep_->capacity : 0; }

  iterator find(std::string_view key) { return begin() + find_pos(key); }
  const_iterator find(std::string_view key) const { return begin() + find_pos(key); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const { return find_pos(key) != size(); }

  // Throws std::out_of_range when `key` is absent, as std::unordered_map.
  V& at(std::string_view key) { return const_cast<V&>(std::as_const(*this).at(key)); }
  const V& at(std::string_view key) const {
    const size_t pos = find_pos(key);
    if (pos == size()) throw std::out_of_range("FieldMap::at: no such key");
    return entries(rep_)[pos].second;
  }

  // The value of `key`, value-initialised first when absent.
  template <class K>
  V& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }

  // Adds (key, V(args...)) when `key` is absent; returns the entry of `key`
  // and whether it was added. `args` may refer into this map.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const size_t pos = find_pos(std::string_view(key));
    if (pos != size()) return {begin() + pos, false};
    return {append(std::forward<K>(key), std::forward<Args>(args)...), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  // Sets the value of `key`, adding the entry when absent; returns the entry
  // and whether it was added.
  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    const size_t pos = find_pos(std::string_view(key));
    if (pos != size()) {
      entries(rep_)[pos].second = std::forward<M>(value);
      return {begin() + pos, false};
    }
    return {append(std::forward<K>(key), std::forward<M>(value)), true};
  }

  // Removes the entry at `pos` by moving the last entry into its place;
  // returns an iterator to that same place. REQUIRES: pos is an entry.
  iterator erase(const_iterator pos) {
    value_type* e = entries(rep_);
    const auto i = static_cast<uint32_t>(pos - e);
    const uint32_t last = rep_->size - 1;
    if (field_map_detail::PosIndex* index = index_of(rep_)) {
      index->erase(field_map_detail::hash_key(e[i].first), i);
      if (i != last) index->move(field_map_detail::hash_key(e[last].first), last, i);
    }
    if (i != last) e[i] = std::move(e[last]);
    e[last].~value_type();
    --rep_->size;
    return e + i;
  }
  // Removes the entry of `key`; returns how many were removed (0 or 1).
  size_t erase(std::string_view key) {
    const size_t pos = find_pos(key);
    if (pos == size()) return 0;
    erase(begin() + pos);
    return 1;
  }
  // Removes every entry for which pred(entry) holds, in one pass; the others
  // keep their order. Returns how many were removed.
  template <class Pred>
  friend size_t erase_if(FieldMap& m, Pred pred) {
    if (m.empty()) return 0;
    value_type* e = entries(m.rep_);
    const uint32_t n = m.rep_->size;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (pred(std::as_const(e[i]))) continue;
      if (kept != i) e[kept] = std::move(e[i]);
      ++kept;
    }
    if (kept == n) return 0;
    std::destroy(e + kept, e + n);
    m.rep_->size = kept;
    if (field_map_detail::PosIndex* index = index_of(m.rep_)) {
      index->clear();
      for (uint32_t i = 0; i < kept; ++i) index->insert(field_map_detail::hash_key(e[i].first), i);
    }
    return n - kept;
  }
  // Removes every entry and frees the block.
  void clear() noexcept { release(); }

  // Cache hint: asks for the memory lines of the block's header and first
  // entry without waiting for them. Reads nothing but this object, so it
  // costs no cache miss of its own.
  void prefetch_front() const {
    if (!rep_) return;
    const auto at = reinterpret_cast<uintptr_t>(rep_);
    for (uintptr_t line = at & ~uintptr_t{63}; line < at + ENTRIES_AT + sizeof(value_type);
         line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }

  // Makes room for `n` entries in all, so that many insertions move nothing.
  void reserve(size_t n) {
    if (n > capacity()) grow_to(n);
  }

  friend bool operator==(const FieldMap& a, const FieldMap& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& e : a) {
      const auto it = b.find(e.first);
      if (it == b.end() || !(it->second == e.second)) return false;
    }
    return true;
  }

 private:
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "entries are moved between blocks and into gaps without a way back");

  // The heap block: this header, then `capacity` slots for entries, the first
  // `size` of them constructed. A block with room for more than LINEAR_MAX
  // entries starts with the owning pointer to its hash table of positions,
  // just before the header (at INDEX_AT); a small block, the common one,
  // spends no bytes on it.
  struct Rep {
    uint32_t size = 0;
    uint32_t capacity = 0;
  };
  using IndexPtr = field_map_detail::PosIndex*;
  static constexpr size_t INDEX_AT = sizeof(IndexPtr);
  static_assert(sizeof(Rep) == INDEX_AT && alignof(value_type) <= sizeof(Rep),
                "entries start right after the header, and the header after the index");
  static constexpr size_t ENTRIES_AT = sizeof(Rep);
  // Positions are 32-bit and the index needs twice as many slots.
  static constexpr size_t MAX_ENTRIES = size_t{1} << 30;

  static value_type* entries(Rep* rep) {
    return std::launder(reinterpret_cast<value_type*>(reinterpret_cast<char*>(rep) + ENTRIES_AT));
  }
  static const value_type* entries(const Rep* rep) { return entries(const_cast<Rep*>(rep)); }
  static bool has_index(const Rep* rep) { return rep->capacity > LINEAR_MAX; }
  // Where the block was allocated: before the index pointer, if any.
  static void* block_of(Rep* rep) {
    return has_index(rep) ? static_cast<void*>(reinterpret_cast<char*>(rep) - INDEX_AT) : rep;
  }
  // The block's hash table of positions, or nullptr for a small block.
  static field_map_detail::PosIndex* index_of(const Rep* rep) {
    if (!has_index(rep)) return nullptr;
    IndexPtr index;
    std::memcpy(&index, reinterpret_cast<const char*>(rep) - INDEX_AT, sizeof(index));
    return index;
  }

  // A block with room for `capacity` entries (and its index), none built.
  static Rep* allocate(size_t capacity) {
    if (capacity > MAX_ENTRIES) throw std::length_error("FieldMap: too many entries");
    std::unique_ptr<field_map_detail::PosIndex> index;
    if (capacity > LINEAR_MAX) index = std::make_unique<field_map_detail::PosIndex>(capacity);
    const size_t prefix = index ? INDEX_AT : 0;
    char* raw =
        static_cast<char*>(::operator new(prefix + ENTRIES_AT + capacity * sizeof(value_type)));
    if (index) {
      const IndexPtr owned = index.release();
      std::memcpy(raw, &owned, sizeof(owned));
    }
    Rep* rep = new (raw + prefix) Rep;
    rep->capacity = static_cast<uint32_t>(capacity);
    return rep;
  }
  static void deallocate(Rep* rep) noexcept {
    void* block = block_of(rep);
    delete index_of(rep);
    rep->~Rep();
    ::operator delete(block);
  }
  // Moves the entries of `from` into the empty block `to` and frees `from`.
  static void relocate(Rep* from, Rep* to) noexcept {
    value_type* src = entries(from);
    value_type* dst = entries(to);
    for (uint32_t i = 0; i < from->size; ++i) {
      new (dst + i) value_type(std::move(src[i]));
      src[i].~value_type();
    }
    to->size = from->size;
    if (field_map_detail::PosIndex* index = index_of(to)) {
      for (uint32_t i = 0; i < to->size; ++i)
        index->insert(field_map_detail::hash_key(dst[i].first), i);
    }
    deallocate(from);
  }

  void release() noexcept {
    if (!rep_) return;
    std::destroy(entries(rep_), entries(rep_) + rep_->size);
    deallocate(std::exchange(rep_, nullptr));
  }

  void grow_to(size_t capacity) {
    Rep* fresh = allocate(capacity);
    if (rep_) relocate(rep_, fresh);
    rep_ = fresh;
  }

  // Position of `key`, or size() when absent.
  size_t find_pos(std::string_view key) const {
    if (!rep_) return 0;
    const value_type* e = entries(rep_);
    if (const field_map_detail::PosIndex* index = index_of(rep_)) {
      const uint32_t pos = index->find(field_map_detail::hash_key(key),
                                       [&](uint32_t p) { return e[p].first == key; });
      return pos == field_map_detail::PosIndex::NONE ? rep_->size : pos;
    }
    for (uint32_t i = 0; i < rep_->size; ++i) {
      if (e[i].first == key) return i;
    }
    return rep_->size;
  }

  // Adds an entry for a key known to be absent; returns it. When the block is
  // full, the entry is built in the new block before the old one is given
  // up, so arguments referring into the map stay valid.
  template <class K, class... Args>
  iterator append(K&& key, Args&&... args) {
    const size_t n = size();
    Rep* target = rep_;
    if (n == capacity()) target = allocate(n == 0 ? 1 : 2 * n);
    value_type* slot = entries(target) + n;
    try {
      new (slot) value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      if (target != rep_) deallocate(target);
      throw;
    }
    if (target != rep_) {
      if (rep_) relocate(rep_, target);
      rep_ = target;
    }
    if (field_map_detail::PosIndex* index = index_of(rep_)) {
      index->insert(field_map_detail::hash_key(slot->first), rep_->size);
    }
    ++rep_->size;
    return slot;
  }

  Rep* rep_ = nullptr;
};

}  // namespace tarn_core::model
