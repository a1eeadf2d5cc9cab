#pragma once
// The process lock of a collection directory: an advisory lock (flock) on
// the empty file dir/"tarn.lock", exclusive for a process that may write,
// shared for read-only opens, so one process at a time writes a directory
// while several may read it when none writes.
//
// Within one process the lock registry LOCK_FILES decides: it keeps, per
// path string exactly as passed, the lock file last opened (weakly) and
// whether its lock is exclusive. Every handle of the path shares that file
// and the lock is released when the last of them drops it. Two path strings
// for one directory are two keys and take two locks, which exclude each
// other like two processes.
//
// Thread safety: acquire_process_lock and forget_process_lock may be called
// from any thread; a LockFile is immutable.

#include <memory>
#include <string>

#include "result.h"

namespace tarn_core::service {

// An open lock file holding its advisory lock; closing it releases the lock.
class LockFile {
 public:
  LockFile(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool exclusive() const { return exclusive_; }

 private:
  int fd_;
  bool exclusive_;
};

struct AcquiredLock {
  std::shared_ptr<LockFile> file;
  // True when the advisory lock was taken now, false when a live lock file
  // of the path was shared: only in the first case can another process have
  // written the directory since this process last held the lock.
  bool taken_anew = false;
};

// The lock file of `path` for a handle, shared with the live handles of the
// same path string or opened now. `io_dir` is where the directory is
// created and the file opened (the path made absolute, see lifecycle.h).
// Steps, under LOCK_FILES:
//  - A live entry for `path`: exclusive wanted but the entry is shared ->
//    error; otherwise the same file again (no new advisory lock: a
//    read-only open beside a writer shares the writer's exclusive lock).
//  - Otherwise: create the directory and its parents (mode 0777 before the
//    umask), open or create "tarn.lock" (0666, never truncated, close on
//    exec), take the advisory lock without blocking, register the file.
// Errors:
//  - invalid argument "Collection at {:?} is already open as read-only in
//    this process. Close all read-only handles before opening for writing."
//  - internal "create_dir_all failed: {}", "open lock file {:?} failed: {}"
//    (the path joined with "tarn.lock")
//  - invalid argument "Collection at {:?} is already open by another process
//    (flock error: {}). Close all other processes before reopening." with
//    the system's description of the error and its number
//  - invalid argument "Collection at {:?} is locked for writing by another
//    process (flock error: {}). Wait for the writer to finish before
//    reading." with "lock acquisition failed because the operation would
//    block" or "lock acquisition failed due to I/O error"
//  - internal "lock registry poisoned"
// {:?} is `path` in double quotes with escapes (unicode/debug_quote.h). On a
// failure nothing is registered and the file, if opened, is closed.
Result<AcquiredLock> acquire_process_lock(const std::string& path, const std::string& io_dir,
                                          bool exclusive);

// Removes the entry of `path` from LOCK_FILES (destroy). Does nothing when
// the registry is poisoned.
void forget_process_lock(const std::string& path);

}  // namespace tarn_core::service
