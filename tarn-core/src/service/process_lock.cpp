#include "service/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "concurrency/mutex.h"
#include "engine/persistence/files.h"
#include "service/process_local.h"
#include "service/registry.h"
#include "unicode/debug_quote.h"

namespace tarn_core::service {

namespace {

namespace p = engine::persistence;
using unicode::debug_quote;

constexpr const char* LOCK_FILE_NAME = "tarn.lock";

struct LockEntry {
  std::weak_ptr<LockFile> file;
  bool exclusive = false;
};

// LOCK_FILES: one per process (process_local.h), built on first use there,
// never destroyed.
struct LockRegistry {
  concurrency::Mutex mu;
  Poison poison;
  std::map<std::string, LockEntry> map TARN_GUARDED_BY(mu);
};

LockRegistry& lock_registry() {
  static ProcessLocal<LockRegistry> registry;
  return registry.get();
}

// The text of an OS error with its number, as messages about the process
// lock show it: "Resource temporarily unavailable (os error 11)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

int open_lock_file(const std::string& file_path) {
  for (;;) {
    int fd = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int flock_no_wait(int fd, int operation) {
  for (;;) {
    int r = ::flock(fd, operation | LOCK_NB);
    if (r == 0 || errno != EINTR) return r;
  }
}

std::optional<LockFile::FileId> id_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return LockFile::FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether `file_path` names the open file `fd`, whose numbers are `held`
// when known: 1 yes, 0 no (another file, or none), -1 with errno when
// either could not be looked at.
int same_file(int fd, std::optional<LockFile::FileId> held, const std::string& file_path) {
  if (!held) held = id_of(fd);
  if (!held) return -1;
  struct stat named;
  if (::stat(file_path.c_str(), &named) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  }
  return static_cast<uint64_t>(named.st_dev) == held->device &&
                 static_cast<uint64_t>(named.st_ino) == held->inode
             ? 1
             : 0;
}

// A lock file opened and locked, or the step that failed with its errno.
struct LockAttempt {
  std::shared_ptr<LockFile> file;
  bool open_failed = false;
  int err = 0;
};

// Opens (creating) `file_path` and takes `operation` on it without waiting.
// Between the open and the lock another process may have destroyed the
// directory (or made it again): a lock on that file would guard nothing,
// so the file at the path is opened and locked again.
LockAttempt lock_file_in_place(const std::string& file_path, int operation, bool exclusive) {
  for (;;) {
    const int fd = open_lock_file(file_path);
    if (fd < 0) return {nullptr, true, errno};
    auto file = std::make_shared<LockFile>(fd, exclusive, file_path);  // closes fd when dropped
    if (testing::lock_file_opened_hook != nullptr) testing::lock_file_opened_hook(file_path);
    if (flock_no_wait(fd, operation) != 0) return {nullptr, false, errno};
    const int same = same_file(fd, std::nullopt, file_path);
    if (same == 1) return {std::move(file), false, 0};
    if (same < 0) return {nullptr, true, errno};
  }
}

// Opens and locks the file of a directory that has no live entry.
Result<std::shared_ptr<LockFile>> lock_anew(const std::string& path, const std::string& dir,
                                            bool exclusive) {
  auto made = p::posix_fs().create_dirs(dir);
  if (!made) return TarnError::internal("create_dir_all failed: " + made.error().message());
  LockAttempt got = lock_file_in_place(p::join_path(dir, LOCK_FILE_NAME),
                                       exclusive ? LOCK_EX : LOCK_SH, exclusive);
  if (got.file) return std::move(got.file);
  if (got.open_failed) {
    return TarnError::internal("open lock file " + debug_quote(p::join_path(path, LOCK_FILE_NAME)) +
                               " failed: " + os_error_text(got.err));
  }
  if (exclusive) {
    return TarnError::invalid_argument(
        "Collection at " + debug_quote(path) +
        " is already open by another process (flock error: " + os_error_text(got.err) +
        "). Close all other processes before reopening.");
  }
  const char* detail = got.err == EWOULDBLOCK
                           ? "lock acquisition failed because the operation would block"
                           : "lock acquisition failed due to I/O error";
  return TarnError::invalid_argument("Collection at " + debug_quote(path) +
                                     " is locked for writing by another process (flock error: " +
                                     detail + "). Wait for the writer to finish before reading.");
}

// The live lock file of `dir`, or null.
std::shared_ptr<LockFile> live_entry_locked(LockRegistry& registry, const std::string& dir,
                                            bool* exclusive) TARN_REQUIRES(registry.mu) {
  auto it = registry.map.find(dir);
  if (it == registry.map.end()) return nullptr;
  if (exclusive != nullptr) *exclusive = it->second.exclusive;
  return it->second.file.lock();
}

}  // namespace

LockFile::LockFile(int fd, bool exclusive, std::string file_path)
    : fd_(fd),
      exclusive_(exclusive),
      owner_pid_(::getpid()),
      id_(id_of(fd)),
      file_path_(std::move(file_path)) {}

LockFile::~LockFile() {
  // Only the process that took the lock releases it: in a child made by
  // fork() the descriptor is a copy of the parent's, and unlocking it would
  // unlock the parent. Closing the child's copy leaves the lock alone.
  if (owner_pid_ == ::getpid()) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<bool> LockFile::in_place() const {
  const int same = same_file(fd_, id_, file_path_);
  if (same >= 0) return same == 1;
  return TarnError::internal("check lock file failed: " + file_path_ + ": " + std::strerror(errno));
}

Result<AcquiredLock> acquire_process_lock(const std::string& path, const std::string& dir,
                                          bool exclusive) {
  LockRegistry& registry = lock_registry();
  concurrency::MutexLock lock(registry.mu);
  if (registry.poison.poisoned()) return TarnError::internal("lock registry poisoned");
  PoisonOnUnwind guard(registry.poison);
  bool live_exclusive = false;
  if (std::shared_ptr<LockFile> live = live_entry_locked(registry, dir, &live_exclusive)) {
    if (exclusive && !live_exclusive) {
      return TarnError::invalid_argument(
          "Collection at " + debug_quote(path) +
          " is already open as read-only in this process. Close all read-only handles before "
          "opening for writing.");
    }
    return AcquiredLock{std::move(live), false};
  }
  auto file = lock_anew(path, dir, exclusive);
  if (!file) return std::move(file).error();
  registry.map[dir] = LockEntry{*file, exclusive};
  return AcquiredLock{std::move(*file), true};
}

Result<std::shared_ptr<LockFile>> lock_for_destroy(const std::string& path,
                                                   const std::string& dir) {
  LockRegistry& registry = lock_registry();
  concurrency::MutexLock lock(registry.mu);
  if (!registry.poison.poisoned()) {
    std::shared_ptr<LockFile> live = live_entry_locked(registry, dir, nullptr);
    // A held file that is no longer in place guards nothing (the directory
    // was removed behind this process's back): lock the one there now.
    if (live) {
      auto in_place = live->in_place();
      if (in_place && *in_place) return live;
    }
  }
  LockAttempt got = lock_file_in_place(p::join_path(dir, LOCK_FILE_NAME), LOCK_EX, true);
  if (got.file) return std::move(got.file);
  if (!got.open_failed && got.err == EWOULDBLOCK) {
    return TarnError::internal("failed to destroy collection: " + path +
                               ": open in another process");
  }
  return TarnError::internal(std::string("failed to destroy collection: ") +
                             std::strerror(got.err));
}

void forget_process_lock(const std::string& dir) {
  LockRegistry& registry = lock_registry();
  concurrency::MutexLock lock(registry.mu);
  if (registry.poison.poisoned()) return;
  registry.map.erase(dir);
}

}  // namespace tarn_core::service
