#pragma once
// The collection service's shared engine collections and the registry that
// maps each collection directory to the one open in this process.
//
// Lock order of the whole collection service. A thread holding a lock of
// this list takes only locks further down; locks on one line are never held
// together:
//   1. LIFECYCLE (lifecycle.cpp): one open, create or destroy at a time.
//      Each of the three registry mutexes of levels 1 and 2 belongs to one
//      process (process_local.h): a child made by fork() never takes its
//      parent's.
//   2. LOCK_FILES (process_lock.cpp) | COLLECTIONS (CollectionRegistry).
//      Never held together; destroy takes one after the other.
//   3. An engine collection's `mu` (EngineCollection). Open awaits it while
//      holding COLLECTIONS when it reuses a registered collection.
//   4. Below an engine collection: its `disk_mu`, and the engine's own
//      locks (telemetry windows, the segmenter, the checkpoint's directory
//      mutex, the log writer).
//   GLOBAL_CONFIG (config.h) before MEMORY_LIMIT_MB and before the worker
//   pool's creation; never held with any lock above.
// No Python code runs while any of these is held, and the binding never
// waits for the interpreter lock while holding one: a thread that holds an
// engine collection's lock always gets to release it, so a thread waiting for
// that lock with the interpreter lock held is never stuck.
//
// Thread safety: every member of this header may be used from any thread;
// the engine collection itself only under `mu`.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "concurrency/mutex.h"
#include "engine/collection.h"
#include "engine/persistence/manifest.h"
#include "result.h"

namespace tarn_core::service {

// A lock's poisoned state: set when an exception unwinds out of a section
// that held the lock, so the state it guards may be half changed. C++ locks
// have no such state of their own; the engine throws only on allocation
// failure, so this is rare, and it is kept only so that later users of the
// lock are told instead of trusting that state.
class Poison {
 public:
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};

// Marks `poison` when the scope it guards is left by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(Poison& poison)
      : poison_(poison), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poison_.set();
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  Poison& poison_;
  int exceptions_;
};

// Which file a path named when it was looked at: every save of the manifest
// renames a new file into place, so another file there (a later save, or a
// directory destroyed and made again) has another inode or change time,
// whatever it holds.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t change_sec = 0;
  int64_t change_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What the collection directory looked like after this process last loaded,
// wrote or checkpointed it: the manifest (all zero when absent), the file
// that held it (none when absent) and the size of the active log segment
// (none when absent). An open that takes the process lock anew compares it
// with the disk to see whether another process wrote the directory
// meanwhile. The manifest's file tells a directory made again by another
// process whose numbers and log size happen to equal the old ones.
struct DiskMark {
  engine::persistence::Manifest manifest;
  std::optional<uint64_t> active_log_bytes;
  std::optional<FileStamp> manifest_file;
  friend bool operator==(const DiskMark&, const DiskMark&) = default;
};

// Reads the mark of `dir` without writing anything. Errors: those of the
// manifest read (read_manifest_or_zero).
Result<DiskMark> read_disk_mark(const std::string& dir);

// Why an engine collection no longer takes writes.
enum class Retired : uint8_t {
  kNo,
  kReopened,   // open with reload, or create_and_open, registered another
  kDestroyed,  // destroy removed its directory
};

// One engine collection shared by the handles opened on it.
class EngineCollection {
 public:
  explicit EngineCollection(engine::Collection c) : collection(std::move(c)) {}
  EngineCollection(const EngineCollection&) = delete;
  EngineCollection& operator=(const EngineCollection&) = delete;

  // Shared for reads, statistics and flush; exclusive for writes, schema and
  // index changes, and for changing the flags below.
  mutable concurrency::SharedMutex mu;
  engine::Collection collection TARN_GUARDED_BY(mu);
  // Set when a holder of `mu` left by an exception (see Poison).
  Poison poison;

  // Written under `mu` held exclusively; read by writers under it. Atomic so
  // that reads elsewhere (tests, the reuse check) need no lock.
  std::atomic<Retired> retired{Retired::kNo};
  // Live handles on this collection that may write: a read-only open never
  // marks the collection read-only while one lives, since the writable
  // handle's acknowledged writes would then be skipped.
  std::atomic<uint64_t> writable_handles{0};
  // Live handles on this collection. The last one to go closes the log's
  // open segment (close_log), so a process that writes many collections
  // one after another keeps no descriptor of those it no longer holds.
  std::atomic<uint64_t> live_handles{0};

  // The process that built it, and so holds the directory's process lock.
  // A child made by fork() inherits the parent's handles on it, but never
  // the right to write: the parent goes on writing the same directory and
  // its next checkpoint would prune what the child logged.
  const pid_t owner_pid = ::getpid();
  bool owned_here() const { return owner_pid == ::getpid(); }

  // Closes the log's open segment; the next append opens it again.
  void close_log() const TARN_EXCLUDES(mu);

  // The directory as this process last left it (DiskMark).
  std::optional<DiskMark> disk_mark() const TARN_EXCLUDES(disk_mu_);
  void set_disk_mark(std::optional<DiskMark> mark) TARN_EXCLUDES(disk_mu_);
  // Reads the mark of `dir` and records it; a failed read records none, so
  // the next reuse after the lock was released reloads.
  void refresh_disk_mark(const std::string& dir) TARN_EXCLUDES(disk_mu_);
  // Records that `bytes` were appended to the active log segment of `dir`,
  // without reading the disk when the recorded manifest names a live active
  // segment (the append then changed nothing else). A mark that ends up
  // wrong only costs a reload at the next reuse, never a stale collection.
  void note_append(const std::string& dir, uint64_t bytes) TARN_EXCLUDES(disk_mu_);

 private:
  mutable concurrency::Mutex disk_mu_;
  std::optional<DiskMark> disk_mark_ TARN_GUARDED_BY(disk_mu_);
};

// The message of a retired collection's refusal: "collection was reopened:
// {path}" or "collection was destroyed: {path}" (internal), or none.
std::optional<TarnError> retired_error(Retired retired, const std::string& path);

// COLLECTIONS: the engine collection registered for each collection
// directory, keyed by the directory resolved at open (lifecycle.h), so that
// every spelling of one directory finds one collection.
class CollectionRegistry {
 public:
  // This process's registry, built on its first use in the process and never
  // destroyed (process_local.h).
  static CollectionRegistry& instance();

  // The collection registered for directory `dir`, or null. Error
  // (internal) "collection registry lock poisoned".
  Result<std::shared_ptr<EngineCollection>> find(const std::string& dir) TARN_EXCLUDES(mu_);
  // Registers `c` under `dir`, returning what it replaced (or null).
  Result<std::shared_ptr<EngineCollection>> put(const std::string& dir,
                                                std::shared_ptr<EngineCollection> c)
      TARN_EXCLUDES(mu_);
  // Removes and returns the entry of `dir` (or null).
  Result<std::shared_ptr<EngineCollection>> take(const std::string& dir) TARN_EXCLUDES(mu_);
  // Runs `f(registered or null)` with the registry locked, for the reuse
  // step of open, which awaits the collection's lock under it.
  template <class F>
  Result<void> with_locked(const std::string& dir, F&& f) TARN_EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    if (poison_.poisoned()) return poisoned_error();
    PoisonOnUnwind guard(poison_);
    auto it = map_.find(dir);
    return f(it == map_.end() ? nullptr : it->second);
  }

 private:
  static TarnError poisoned_error();

  concurrency::Mutex mu_;
  Poison poison_;
  std::map<std::string, std::shared_ptr<EngineCollection>> map_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::service
