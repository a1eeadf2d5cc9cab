#include "service/handle.h"

#include "engine/diskann/reader.h"

namespace tarn_core::service {

Handle::Handle(std::shared_ptr<EngineCollection> engine, std::shared_ptr<LockFile> lock_file,
               std::string path, std::string io_dir, bool read_only, DurabilitySettings durability)
    : engine_(std::move(engine)),
      lock_file_(std::move(lock_file)),
      path_(std::move(path)),
      io_dir_(std::move(io_dir)),
      read_only_(read_only),
      durability_(durability) {
  if (!read_only_) engine_->writable_handles.fetch_add(1, std::memory_order_acq_rel);
}

Handle::~Handle() {
  if (!read_only_) engine_->writable_handles.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<const engine::diskann::DiskAnnIndex> Handle::cached_diskann(
    const std::string& column) const {
  concurrency::MutexLock lock(cache_mu_);
  auto it = diskann_cache_.find(column);
  return it == diskann_cache_.end() ? nullptr : it->second;
}

void Handle::cache_diskann(const std::string& column,
                           std::shared_ptr<const engine::diskann::DiskAnnIndex> index) {
  concurrency::MutexLock lock(cache_mu_);
  diskann_cache_[column] = std::move(index);
}

void Handle::drop_cached_diskann(const std::string& column) {
  std::shared_ptr<const engine::diskann::DiskAnnIndex> dropped;  // unmapped after the lock
  concurrency::MutexLock lock(cache_mu_);
  auto node = diskann_cache_.extract(column);
  if (node) dropped = std::move(node.mapped());
}

}  // namespace tarn_core::service
