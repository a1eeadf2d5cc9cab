#pragma once
// QueryCache: the snapshot (cache.h) of a collection's current generation,
// which every query of that generation shares, and which a query of a later
// generation replaces. The collection facade owns one beside its state and
// hands each query the snapshot of the state's generation; the writes bump
// that number under the exclusive lock, so no query reads a stale snapshot.
// Thread safety: safe for concurrent use; snapshots are swapped under the
// cache's own mutex.

#include <cstdint>
#include <memory>

#include "concurrency/mutex.h"

namespace tarn_core::engine::query {

class CacheSnapshot;

class QueryCache {
 public:
  QueryCache() = default;
  // Copies and moves start empty, and an assignment empties the target: a
  // snapshot describes the state it was made for, and the state assigned
  // may be at the same generation number.
  QueryCache(const QueryCache&) {}
  QueryCache& operator=(const QueryCache&) TARN_EXCLUDES(mu_);

  // The snapshot of `generation`: the current one when its number matches,
  // else a new one that replaces it, taking over its pieces to follow the
  // writes since (queries still holding the old one finish with it).
  std::shared_ptr<CacheSnapshot> snapshot(uint64_t generation) const TARN_EXCLUDES(mu_);

 private:
  mutable concurrency::Mutex mu_;
  mutable std::shared_ptr<CacheSnapshot> current_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::engine::query
