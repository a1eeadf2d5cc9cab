#pragma once
// FloatArena: float storage handed out in pieces from large blocks that
// never move, all given back at once when the arena is destroyed.
//
// Reading a documents file fills each dense vector from here and lets the
// vector borrow its piece (DenseVector::borrow) instead of allocating a
// buffer per vector between the document's other allocations. The document
// store copies every vector it takes into its column's rows or into floats
// of the vector's own (engine/doc_store.h), so once the documents are stored
// the arena can go: its memory leaves as a few large blocks, where buffers
// of their own would each leave a hole beside a live document that the
// process keeps for good. A column's vectors are read into blocks of their
// own (a lane per vector name and length), and the store takes those
// blocks over as its rows instead of copying them.
//
// Thread safety: none; a parse gives each thread its own arena.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::model {

class FloatArena {
 public:
  FloatArena() = default;
  FloatArena(FloatArena&&) noexcept = default;
  FloatArena& operator=(FloatArena&&) noexcept = default;
  FloatArena(const FloatArena&) = delete;
  FloatArena& operator=(const FloatArena&) = delete;

  // Room for `n` floats (uninitialised), valid until the arena is destroyed.
  // Pieces of the same `lane` (a vector's name) and length come from blocks
  // of their own, one after another, so the blocks of one lane hold nothing
  // else and can be handed over whole (take_lane). REQUIRES: n > 0.
  float* take(std::string_view lane, size_t n) {
    Lane& l = lane_of(lane, n);
    if (n > l.free) grow(l, n);
    float* piece = l.next;
    l.next += n;
    l.free -= n;
    return piece;
  }

  // A piece of the lane without a name.
  float* take(size_t n) { return take({}, n); }

  // A block of mapped floats handed over by take_lane: `floats` of them at
  // `data`, mapped with `bytes` bytes; free it with unmap(data, bytes).
  struct Block {
    float* data = nullptr;
    size_t floats = 0;
    size_t bytes = 0;
  };
  // Gives away the blocks of the lane (`lane`, `n`), in the order their
  // pieces were taken, with the unused pages at the end of each unmapped;
  // the pieces stay where they are. None when the lane is absent.
  std::vector<Block> take_lane(std::string_view lane, size_t n);
  static void unmap(float* data, size_t bytes);

 private:
  // Floats per block; a larger request gets a block of its own size.
  static constexpr size_t BLOCK_FLOATS = size_t{1} << 18;

  // Blocks are mapped directly, so destroying the arena returns them to
  // the system rather than to the allocator's free lists.
  struct Unmap {
    size_t bytes;
    void operator()(float* p) const;
  };
  using Owned = std::unique_ptr<float[], Unmap>;

  struct Lane {
    std::string name;
    size_t n = 0;
    std::vector<Owned> blocks;
    float* next = nullptr;
    size_t free = 0;
  };
  Lane& lane_of(std::string_view name, size_t n) {
    // Documents usually hold the same vectors in the same order: the lane
    // used last is tried first.
    if (last_ < lanes_.size() && lanes_[last_].n == n && lanes_[last_].name == name) {
      return lanes_[last_];
    }
    return find_lane(name, n);
  }
  Lane& find_lane(std::string_view name, size_t n);
  static void grow(Lane& lane, size_t n);

  std::vector<Lane> lanes_;
  size_t last_ = 0;
};

// The arenas that documents read from one text borrow from, kept beside
// those documents. A copy starts empty: copied documents own their floats.
// Assigning a copy keeps the arenas already held, since vectors assigned in
// place may go on borrowing them.
struct FloatArenas {
  std::vector<FloatArena> list;

  FloatArenas() = default;
  FloatArenas(FloatArenas&&) noexcept = default;
  FloatArenas& operator=(FloatArenas&&) noexcept = default;
  FloatArenas(const FloatArenas&) {}
  FloatArenas& operator=(const FloatArenas&) { return *this; }
};

}  // namespace tarn_core::model
