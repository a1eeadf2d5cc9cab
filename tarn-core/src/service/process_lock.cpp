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

// LOCK_FILES: built on first use, never destroyed.
struct LockRegistry {
  concurrency::Mutex mu;
  Poison poison;
  std::map<std::string, LockEntry> map TARN_GUARDED_BY(mu);
};

LockRegistry& lock_registry() {
  static LockRegistry* registry = new LockRegistry();
  return *registry;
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

// Opens and locks the file of a path that has no live entry.
Result<std::shared_ptr<LockFile>> lock_anew(const std::string& path, const std::string& io_dir,
                                            bool exclusive) {
  auto made = p::posix_fs().create_dirs(io_dir);
  if (!made) return TarnError::internal("create_dir_all failed: " + made.error().message());
  const std::string file_path = p::join_path(io_dir, LOCK_FILE_NAME);
  const int fd = open_lock_file(file_path);
  if (fd < 0) {
    return TarnError::internal("open lock file " + debug_quote(p::join_path(path, LOCK_FILE_NAME)) +
                               " failed: " + os_error_text(errno));
  }
  auto file = std::make_shared<LockFile>(fd, exclusive);  // closes fd on every return below
  if (flock_no_wait(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    const int err = errno;
    if (exclusive) {
      return TarnError::invalid_argument(
          "Collection at " + debug_quote(path) +
          " is already open by another process (flock error: " + os_error_text(err) +
          "). Close all other processes before reopening.");
    }
    const char* detail = err == EWOULDBLOCK
                             ? "lock acquisition failed because the operation would block"
                             : "lock acquisition failed due to I/O error";
    return TarnError::invalid_argument("Collection at " + debug_quote(path) +
                                       " is locked for writing by another process (flock error: " +
                                       detail + "). Wait for the writer to finish before reading.");
  }
  return file;
}

}  // namespace

LockFile::~LockFile() {
  ::close(fd_);  // releases the advisory lock
}

Result<AcquiredLock> acquire_process_lock(const std::string& path, const std::string& io_dir,
                                          bool exclusive) {
  LockRegistry& registry = lock_registry();
  concurrency::MutexLock lock(registry.mu);
  if (registry.poison.poisoned()) return TarnError::internal("lock registry poisoned");
  PoisonOnUnwind guard(registry.poison);
  auto it = registry.map.find(path);
  if (it != registry.map.end()) {
    if (std::shared_ptr<LockFile> live = it->second.file.lock()) {
      if (exclusive && !it->second.exclusive) {
        return TarnError::invalid_argument(
            "Collection at " + debug_quote(path) +
            " is already open as read-only in this process. Close all read-only handles before "
            "opening for writing.");
      }
      return AcquiredLock{std::move(live), false};
    }
  }
  auto file = lock_anew(path, io_dir, exclusive);
  if (!file) return std::move(file).error();
  registry.map[path] = LockEntry{*file, exclusive};
  return AcquiredLock{std::move(*file), true};
}

void forget_process_lock(const std::string& path) {
  LockRegistry& registry = lock_registry();
  concurrency::MutexLock lock(registry.mu);
  if (registry.poison.poisoned()) return;
  registry.map.erase(path);
}

}  // namespace tarn_core::service
