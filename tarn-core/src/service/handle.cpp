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
  engine_->live_handles.fetch_add(1, std::memory_order_acq_rel);
}

Handle::~Handle() {
  if (!read_only_) engine_->writable_handles.fetch_sub(1, std::memory_order_acq_rel);
  // The last handle closes the log segment, so that a process may write any
  // number of collections one after another; a handle opened later reopens
  // it on its first write. A child made by fork() leaves the parent's
  // collections alone: the log writer's mutex may be one that a thread of
  // the parent held at the fork.
  if (engine_->live_handles.fetch_sub(1, std::memory_order_acq_rel) == 1 && engine_->owned_here()) {
    engine_->close_log();
  }
}

TarnError read_only_error() {
  return TarnError::invalid_argument("collection is read-only");
}

Result<void> check_owned_here(const Handle& h) {
  if (h.engine().owned_here()) return ok();
  return TarnError::internal("collection was opened in another process: " + h.path());
}

Result<void> check_directory_held(const Handle& h) {
  if (auto retired = retired_error(h.engine().retired.load(), h.path())) return *retired;
  auto in_place = h.lock_file().in_place();
  if (!in_place) return std::move(in_place).error();
  if (!*in_place) return TarnError::internal("collection was destroyed: " + h.path());
  return ok();
}

}  // namespace tarn_core::service
