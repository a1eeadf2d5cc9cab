#pragma once
// The process lock of a collection directory: an advisory lock (flock) on
// the empty file dir/"tarn.lock", exclusive for a process that may write,
// shared for read-only opens, so one process at a time writes a directory
// while several may read it when none writes.
//
// Within one process the lock registry LOCK_FILES decides: it keeps, per
// collection directory (resolved, lifecycle.h), the lock file last opened
// (weakly) and whether its lock is exclusive. Every handle of the directory
// shares that file and the lock is released when the last of them drops it.
// LOCK_FILES belongs to one process (process_local.h): a child made by
// fork() opens the file anew, so its lock meets its parent's like any other
// process's.
//
// The lock guards a directory only while its file is the one at the path:
// a directory destroyed and made again holds a new "tarn.lock", and a
// process still holding the old file excludes nobody. So a lock is taken
// only on the file found at the path after locking, and a writer checks
// that its file is still there before it writes (LockFile::in_place).
//
// Thread safety: the functions may be called from any thread; a LockFile
// is immutable.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "result.h"

namespace tarn_core::service {

// An open lock file holding its advisory lock.
//
// A flock lock belongs to the open file, which a child made by fork()
// shares with its parent through the inherited descriptor: the lock lasts
// until the last copy of the descriptor is closed. So the process that took
// the lock releases it explicitly (LOCK_UN) when it closes the file, and a
// child closing its inherited copy only closes it, never unlocking the
// parent's lock.
class LockFile {
 public:
  // `file_path` is the file's path, as in_place compares it.
  LockFile(int fd, bool exclusive, std::string file_path);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool exclusive() const { return exclusive_; }
  const std::string& file_path() const { return file_path_; }

  // True while this file is the one at its path: the path names its device
  // and inode (so the file still has that link). False once the directory
  // was removed (and perhaps made again, with a new lock file that this
  // lock does not guard). One stat of the path: the numbers were read when
  // the file was opened, and an open file's inode is never given to
  // another file. Error (internal) "check lock file failed: {file}: {}"
  // when the path cannot be looked at for another reason than a missing
  // file.
  Result<bool> in_place() const;

  // Device and inode numbers of an open file.
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
  };

 private:
  int fd_;
  bool exclusive_;
  pid_t owner_pid_;
  std::optional<FileId> id_;  // none only if fstat failed at the open
  std::string file_path_;
};

struct AcquiredLock {
  std::shared_ptr<LockFile> file;
  // True when the advisory lock was taken now, false when a live lock file
  // of the directory was shared: only in the first case can another process
  // have written the directory since this process last held the lock.
  bool taken_anew = false;
};

// The lock file of directory `dir` for a handle, shared with the live
// handles of the directory or opened now. `dir` is the registry key and
// where the directory is created and the file opened (resolved, see
// lifecycle.h); `path` is the caller's spelling, for messages. Steps, under
// LOCK_FILES:
//  - A live entry for `dir`: exclusive wanted but the entry is shared ->
//    error; otherwise the same file again (no new advisory lock: a
//    read-only open beside a writer shares the writer's exclusive lock).
//  - Otherwise: create the directory and its parents (mode 0777 before the
//    umask), open or create "tarn.lock" (0666, never truncated, close on
//    exec), take the advisory lock without blocking; when the file locked
//    is no longer the one at the path (a destroy removed it meanwhile),
//    start again with the new one. Register the file.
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
Result<AcquiredLock> acquire_process_lock(const std::string& path, const std::string& dir,
                                          bool exclusive);

// What destroy holds while it removes directory `dir`: the live lock file
// this process holds for it, or else "tarn.lock" opened (created when
// absent) and locked exclusively now, without registering it (dropping it
// releases the lock). A lock this process holds, even a shared one,
// excludes every writer elsewhere. Errors (internal): "failed to destroy
// collection: {path}: open in another process" when another process holds
// the lock; "failed to destroy collection: {}" with the error of the open
// or the lock.
Result<std::shared_ptr<LockFile>> lock_for_destroy(const std::string& path, const std::string& dir);

// Removes the entry of `dir` from LOCK_FILES (destroy). Does nothing when
// the registry is poisoned.
void forget_process_lock(const std::string& dir);

namespace testing {
// When set, called between the open of a lock file and its lock: a test
// stands in for another process destroying the directory at that moment.
inline void (*lock_file_opened_hook)(const std::string& file_path) = nullptr;
}  // namespace testing

}  // namespace tarn_core::service
