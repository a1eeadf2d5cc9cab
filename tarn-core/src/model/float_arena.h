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
// process keeps for good.
//
// Thread safety: none; a parse gives each thread its own arena.

#include <cstddef>
#include <memory>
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
  // REQUIRES: n > 0.
  float* take(size_t n) {
    if (n > free_) grow(n);
    float* piece = next_;
    next_ += n;
    free_ -= n;
    return piece;
  }

 private:
  // Floats per block; a larger request gets a block of its own size.
  static constexpr size_t BLOCK_FLOATS = size_t{1} << 18;

  // Blocks are mapped directly, so destroying the arena returns them to
  // the system rather than to the allocator's free lists.
  struct Unmap {
    size_t bytes;
    void operator()(float* p) const;
  };
  using Block = std::unique_ptr<float[], Unmap>;

  void grow(size_t n);

  std::vector<Block> blocks_;
  float* next_ = nullptr;
  size_t free_ = 0;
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
