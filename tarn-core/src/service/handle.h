#pragma once
// Handle: the record behind one Python Collection object - a shared engine
// collection, the directory's lock file, the handle's own durability
// settings, read-only flag and write counters. Handles are made by
// lifecycle.h and live as long as Python holds them. Dropping the last
// handle of an engine collection closes its log segment, and the lock file
// closes with the last handle of its directory; the collection itself stays
// registered, in memory.
//
// Thread safety: every member may be used from any thread. The settings are
// fixed at creation; the counters are atomics updated by the write road
// under the engine collection's exclusive lock (or by flush under the
// shared one) and read without ordering by the statistics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "service/diskann_cache.h"
#include "service/durability.h"
#include "service/process_lock.h"
#include "service/registry.h"

namespace tarn_core::service {

class Handle {
 public:
  // `path` as the caller passed it; `io_dir` the directory every file
  // operation uses (lifecycle.h). A writable handle counts itself in the
  // collection's writable_handles for its lifetime, and every handle in
  // its live_handles.
  Handle(std::shared_ptr<EngineCollection> engine, std::shared_ptr<LockFile> lock_file,
         std::string path, std::string io_dir, bool read_only, DurabilitySettings durability);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  EngineCollection& engine() const { return *engine_; }
  const std::shared_ptr<EngineCollection>& engine_ref() const { return engine_; }
  const std::string& path() const { return path_; }
  const std::string& io_dir() const { return io_dir_; }
  bool read_only() const { return read_only_; }
  const DurabilitySettings& durability() const { return durability_; }
  const LockFile& lock_file() const { return *lock_file_; }

  // Write calls and logged bytes since this handle's last successful
  // checkpoint (other handles' checkpoints do not reset them).
  std::atomic<uint64_t> ops_counter{0};
  std::atomic<uint64_t> wal_bytes_counter{0};
  // Set by set_index_option; used by a later create_index given no option.
  std::atomic<uint32_t> default_index_concurrency{0};

  // This handle's DiskANN files, mapped on first search and kept until this
  // handle's own create_index or optimize drops them: another handle's
  // rebuild of a file does not change what this one searches. The cache's
  // mutex is taken after the engine collection's lock (registry.h).
  DiskAnnCache& diskann_cache() const { return diskann_cache_; }
  DiskAnnCache::IndexRef cached_diskann(const std::string& column) const {
    return diskann_cache_.find(column);
  }
  void cache_diskann(const std::string& column, DiskAnnCache::IndexRef index) {
    diskann_cache_.put(column, std::move(index));
  }
  void drop_cached_diskann(const std::string& column) { diskann_cache_.drop(column); }

 private:
  mutable DiskAnnCache diskann_cache_;
  std::shared_ptr<EngineCollection> engine_;
  std::shared_ptr<LockFile> lock_file_;
  std::string path_;
  std::string io_dir_;
  bool read_only_;
  DurabilitySettings durability_;
};

// The refusal of any change through a read-only handle, or to a collection
// opened read-only: invalid argument "collection is read-only".
TarnError read_only_error();

// The refusals that come before anything is written through `h` (a logged
// write, a flush, a schema or index change), in two parts:
//
// check_owned_here, before the engine collection's lock is taken: error
// (internal) "collection was opened in another process: {path}" when `h`
// was inherited from the parent by a child made by fork(). The parent
// holds the process lock and goes on writing the directory; the child's
// lines would go into its log unseen and be pruned by its next checkpoint.
// (A thread of the parent may also have held the collection's lock at the
// fork, and nothing in the child would ever release it.) Reads through
// such a handle still answer, from the memory the child inherited.
Result<void> check_owned_here(const Handle& h);

// check_directory_held, under the engine collection's lock: errors
// (internal) "collection was reopened: {path}", "collection was destroyed:
// {path}" for a retired collection, and "collection was destroyed: {path}"
// too when the lock file the handle holds is no longer the one in the
// directory (removed, perhaps made again, by a process that did not wait
// for the lock): writing there would recreate a directory nobody can load,
// or go into another collection that this lock does not guard. Also the
// error of LockFile::in_place.
Result<void> check_directory_held(const Handle& h);

// Runs f(collection) with the engine collection locked shared and returns
// its result (f returns Result<T>). Error (internal) "collection lock
// poisoned", with the lock given back, when a holder of the lock left by an
// exception.
template <class F>
auto with_read_lock(const EngineCollection& e, F&& f) -> decltype(f(e.collection)) {
  concurrency::ReadLock lock(e.mu);
  if (e.poison.poisoned()) return TarnError::internal("collection lock poisoned");
  return f(static_cast<const engine::Collection&>(e.collection));
}

// The same with the lock held exclusively; f gets the collection to change.
// An exception leaving f poisons the lock.
template <class F>
auto with_write_lock(EngineCollection& e, F&& f) -> decltype(f(e.collection)) {
  concurrency::WriteLock lock(e.mu);
  if (e.poison.poisoned()) return TarnError::internal("collection lock poisoned");
  PoisonOnUnwind guard(e.poison);
  return f(e.collection);
}

}  // namespace tarn_core::service
