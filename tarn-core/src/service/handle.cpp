#include "service/handle.h"

#include <utility>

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

}  // namespace tarn_core::service
