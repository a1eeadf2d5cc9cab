/*
 * Caches opened DiskANN indexes by column under one mutex. The mutex stays held while a file
 * opens, so concurrent lookups of one column open it once.
 */
#include "service/diskann_cache.h"

#include <utility>

#include "engine/diskann/reader.h"
#include "unicode/debug_quote.h"

namespace tarn_core::service {

DiskAnnCache::IndexRef DiskAnnCache::find(const std::string& column) const {
  concurrency::MutexLock lock(mu_);
  const auto it = entries_.find(column);
  // An absent column gives a null reference, not an error.
  return it == entries_.end() ? nullptr : it->second;
}

Result<DiskAnnCache::IndexRef> DiskAnnCache::find_or_open(const std::string& column,
                                                          engine::persistence::Fs& fs,
                                                          const std::string& path) {
  concurrency::MutexLock lock(mu_);
  if (const auto it = entries_.find(column); it != entries_.end()) return it->second;
  auto opened = engine::diskann::DiskAnnIndex::open(fs, path);
  if (!opened) {
    return TarnError::internal("diskann open " + unicode::debug_quote(path) + ": " +
                               opened.error().message());
  }
  IndexRef index(std::move(opened).value());
  // The index is kept only after a successful open.
  entries_[column] = index;
  return index;
}

void DiskAnnCache::put(const std::string& column, IndexRef index) {
  concurrency::MutexLock lock(mu_);
  entries_[column] = std::move(index);
}

void DiskAnnCache::drop(const std::string& column) {
  // Declared before the lock, so it is destroyed after the lock is released and the unmapping runs
  // unlocked.
  IndexRef dropped;  // unmapped after the lock is given back
  concurrency::MutexLock lock(mu_);
  auto node = entries_.extract(column);
  if (node) dropped = std::move(node.mapped());
}

}  // namespace tarn_core::service
