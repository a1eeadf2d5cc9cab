/*
 * Maps each lane's blocks as anonymous private memory, finds or adds the lane for a (name, length)
 * pair, and hands a lane's blocks over whole, trimmed to the pages its pieces use.
 */
#include "model/float_arena.h"

#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tarn_core::model {

void FloatArena::Unmap::operator()(float* p) const {
  ::munmap(p, bytes);
}

void FloatArena::unmap(float* data, size_t bytes) {
  if (bytes != 0) ::munmap(data, bytes);
}

FloatArena::Lane& FloatArena::find_lane(std::string_view name, size_t n) {
  for (last_ = 0; last_ < lanes_.size(); ++last_) {
    if (lanes_[last_].n == n && lanes_[last_].name == name) return lanes_[last_];
  }
  // The search leaves last_ at the old lane count, which is this new lane's index, so lane_of
  // tries it first next time.
  Lane& lane = lanes_.emplace_back();
  lane.name = std::string(name);
  lane.n = n;
  return lane;
}

void FloatArena::grow(Lane& lane, size_t n) {
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  // A piece of 300000 floats gets a block of exactly that size; smaller ones share a 2^18-float
  // block.
  const size_t floats = n > BLOCK_FLOATS ? n : BLOCK_FLOATS;
  const size_t bytes = floats * sizeof(float);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  lane.blocks.emplace_back(static_cast<float*>(p), Unmap{bytes});
  lane.next = lane.blocks.back().get();
  lane.free = floats;
}

std::vector<FloatArena::Block> FloatArena::take_lane(std::string_view name, size_t n) {
  std::vector<Block> out;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    if (lane.n != n || lane.name != name) continue;
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t b = 0; b < lane.blocks.size(); ++b) {
      const size_t bytes = lane.blocks[b].get_deleter().bytes;
      float* data = lane.blocks[b].release();
      // Every block but the newest is used up to its last whole piece.
      const size_t capacity = bytes / sizeof(float);
      // With n = 100, an older block holds 262100 floats, since its 44-float tail was left when a
      // piece did not fit.
      const size_t used = b + 1 < lane.blocks.size() ? capacity / n * n : capacity - lane.free;
      // Rounds up to whole pages: 1000 used floats (4000 bytes) keep 4096 bytes, and the rest is
      // unmapped.
      const size_t kept = std::min(bytes, (used * sizeof(float) + page - 1) / page * page);
      if (kept < bytes) ::munmap(reinterpret_cast<char*>(data) + kept, bytes - kept);
      out.push_back({data, used, kept});
    }
    lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(i));
    // Erasing shifts the later lanes' indices, so last_ no longer names the lane it did.
    last_ = 0;
    break;
  }
  return out;
}

}  // namespace tarn_core::model
