#include "model/float_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tarn_core::model {

void FloatArena::Unmap::operator()(float* p) const {
  ::munmap(p, bytes);
}

void FloatArena::grow(size_t n) {
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  const size_t floats = n > BLOCK_FLOATS ? n : BLOCK_FLOATS;
  const size_t bytes = floats * sizeof(float);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  blocks_.emplace_back(static_cast<float*>(p), Unmap{bytes});
  next_ = blocks_.back().get();
  free_ = floats;
}

}  // namespace tarn_core::model
