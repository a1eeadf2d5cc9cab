/*
 * Keeps one shared snapshot per generation, replacing it when a query asks for another generation;
 * assignment drops it, under the same mutex.
 */
#include "engine/query/query_cache.h"

#include "engine/query/cache.h"

namespace tarn_core::engine::query {

QueryCache& QueryCache::operator=(const QueryCache&) {
  concurrency::MutexLock lock(mu_);
  current_.reset();
  return *this;
}

std::shared_ptr<CacheSnapshot> QueryCache::snapshot(uint64_t generation) const {
  concurrency::MutexLock lock(mu_);
  if (!current_) {
    current_ = std::make_shared<CacheSnapshot>(generation);
  } else if (current_->generation() != generation) {
    // The replacement is built from the old snapshot, which its holders keep.
    current_ = std::make_shared<CacheSnapshot>(generation, *current_);
  }
  return current_;
}

}  // namespace tarn_core::engine::query
