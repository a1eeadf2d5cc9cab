#include "service/lifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "concurrency/mutex.h"
#include "engine/persistence/files.h"
#include "engine/persistence/load.h"
#include "service/process_local.h"
#include "service/process_lock.h"
#include "service/registry.h"

namespace tarn_core::service {

namespace {

namespace p = engine::persistence;
namespace fs = std::filesystem;

// LIFECYCLE: one open, create or destroy at a time in this process, so a
// retire, load and register sequence is never interleaved with another on
// the same directory.
concurrency::Mutex& lifecycle_mutex() {
  static ProcessLocal<concurrency::Mutex> mu;
  return mu.get();
}

Result<void> check_path(const std::string& path) {
  if (path.empty()) return TarnError::invalid_argument("Path must not be empty");
  if (path.find('\0') != std::string::npos) {
    return TarnError::invalid_argument("Path must not contain a NUL character");
  }
  return ok();
}

Result<fs::path> absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return TarnError::internal("resolve path failed: " + ec.message());
  return abs;
}

// The directory `abs` names, which exists: its path with every link and
// "." or ".." resolved.
Result<std::string> real_dir(const fs::path& abs) {
  char* real = ::realpath(abs.c_str(), nullptr);
  if (real == nullptr) {
    return TarnError::internal(std::string("resolve path failed: ") + std::strerror(errno));
  }
  std::string dir(real);
  std::free(real);
  return dir;
}

// The directory of an open: `path` made absolute, created with its parents
// (mode 0777 before the umask) and resolved. Errors (internal): "resolve
// path failed: {}", "create_dir_all failed: {}".
Result<std::string> dir_to_open(const std::string& path) {
  auto abs = absolute_path(path);
  if (!abs) return std::move(abs).error();
  auto made = p::posix_fs().create_dirs(abs->string());
  if (!made) return TarnError::internal("create_dir_all failed: " + made.error().message());
  return real_dir(*abs);
}

// The directory destroy removes for `abs`, without creating anything: the
// resolved directory when the path exists, else the path resolved as far
// as it exists (so a registered collection whose directory is already gone
// is still found under its key). Only a missing path (ENOENT, ENOTDIR) is
// nothing to destroy; another failure to look at it is the error "failed
// to destroy collection: {}".
Result<std::string> dir_to_destroy(const fs::path& abs) {
  struct stat st;
  if (::stat(abs.c_str(), &st) == 0) return real_dir(abs);
  if (errno != ENOENT && errno != ENOTDIR) {
    return TarnError::internal(std::string("failed to destroy collection: ") +
                               std::strerror(errno));
  }
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(abs, ec);
  if (ec) return TarnError::internal("resolve path failed: " + ec.message());
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "c/"
  return dir.string();
}

Result<DurabilitySettings> durability_of(const WriteSettings& w) {
  auto mode = parse_durability_mode(w.durability_mode);
  if (!mode) return std::move(mode).error();
  return DurabilitySettings{*mode, w.checkpoint_interval, w.max_wal_ops, w.max_wal_bytes};
}

// Retires `c` under its exclusive lock (waiting for writes in flight) and
// returns what it was before.
Retired retire(EngineCollection& c, Retired why) {
  concurrency::WriteLock lock(c.mu);
  return c.retired.exchange(why);
}

void unretire(EngineCollection& c, Retired before) {
  concurrency::WriteLock lock(c.mu);
  c.retired.store(before);
}

// True when the directory is as this process last left it.
bool disk_unchanged(const EngineCollection& c, const std::string& io_dir) {
  std::optional<DiskMark> known = c.disk_mark();
  if (!known) return false;
  auto now = read_disk_mark(io_dir);
  return now && *now == *known;
}

bool exists(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0;
}

std::shared_ptr<EngineCollection> register_new(engine::Collection c, const std::string& io_dir) {
  auto e = std::make_shared<EngineCollection>(std::move(c));
  e->refresh_disk_mark(io_dir);
  return e;
}

}  // namespace

Result<std::shared_ptr<Handle>> open_collection(const std::string& path,
                                                const OpenOptions& options) {
  concurrency::MutexLock lifecycle(lifecycle_mutex());
  auto durability = durability_of(options.write);
  if (!durability) return std::move(durability).error();
  TARN_RETURN_IF_ERROR(check_path(path));
  auto io_dir = dir_to_open(path);
  if (!io_dir) return std::move(io_dir).error();
  auto lock = acquire_process_lock(path, *io_dir, !options.read_only);
  if (!lock) return std::move(lock).error();

  CollectionRegistry& registry = CollectionRegistry::instance();
  std::shared_ptr<EngineCollection> reused;
  std::shared_ptr<EngineCollection> replaced;
  TARN_RETURN_IF_ERROR(registry.with_locked(
      *io_dir, [&](const std::shared_ptr<EngineCollection>& registered) -> Result<void> {
        if (!registered || registered->retired.load() != Retired::kNo) return ok();
        replaced = registered;
        if (options.reload) return ok();
        if (lock->taken_anew && !disk_unchanged(*registered, *io_dir)) return ok();
        TARN_RETURN_IF_ERROR(with_write_lock(*registered, [&](engine::Collection& c) {
          c.segment_num = 0;
          c.enable_mmap = options.enable_mmap;
          // A writable handle's acknowledged writes must still be applied.
          c.read_only = options.read_only &&
                        registered->writable_handles.load(std::memory_order_acquire) == 0;
          return Result<void>(ok());
        }));
        reused = registered;
        return ok();
      }));
  if (reused) {
    return std::make_shared<Handle>(std::move(reused), std::move(lock->file), path, *io_dir,
                                    options.read_only, *durability);
  }

  const Retired before = replaced ? retire(*replaced, Retired::kReopened) : Retired::kNo;
  p::LoadOptions load_options;
  if (options.read_only) {
    // Reading a directory writes nothing.
    load_options.write_missing_manifest = false;
    load_options.sync_replayed_log = false;
  }
  auto loaded = engine::Collection::load_from_path(*io_dir, p::posix_fs(), load_options);
  if (!loaded) {
    if (replaced) unretire(*replaced, before);
    return std::move(loaded).error();
  }
  loaded->segment_num = 0;
  loaded->read_only = options.read_only;
  loaded->enable_mmap = options.enable_mmap;
  auto engine = register_new(std::move(*loaded), *io_dir);
  auto put = registry.put(*io_dir, engine);
  if (!put) {
    if (replaced) unretire(*replaced, before);
    return std::move(put).error();
  }
  return std::make_shared<Handle>(std::move(engine), std::move(lock->file), path, *io_dir,
                                  options.read_only, *durability);
}

Result<std::shared_ptr<Handle>> create_and_open(const std::string& path,
                                                model::CollectionSchema schema,
                                                const CreateOptions& options) {
  concurrency::MutexLock lifecycle(lifecycle_mutex());
  auto durability = durability_of(options.write);
  if (!durability) return std::move(durability).error();
  TARN_RETURN_IF_ERROR(check_path(path));
  auto io_dir = dir_to_open(path);
  if (!io_dir) return std::move(io_dir).error();
  auto lock = acquire_process_lock(path, *io_dir, true);
  if (!lock) return std::move(lock).error();

  CollectionRegistry& registry = CollectionRegistry::instance();
  auto registered = registry.find(*io_dir);
  if (!registered) return std::move(registered).error();
  std::shared_ptr<EngineCollection> replaced = *registered;
  const Retired before = replaced ? retire(*replaced, Retired::kReopened) : Retired::kNo;
  auto fail = [&](TarnError error) -> Result<std::shared_ptr<Handle>> {
    if (replaced) unretire(*replaced, before);
    return error;
  };

  const bool on_disk =
      exists(p::join_path(*io_dir, "schema.json")) &&
      (exists(p::join_path(*io_dir, "docs.json")) || exists(p::join_path(*io_dir, "docs-0.json")));
  std::optional<engine::Collection> c;
  if (on_disk) {
    auto loaded = engine::Collection::load_from_path(*io_dir, p::posix_fs());
    if (!loaded) return fail(std::move(loaded).error());
    c.emplace(std::move(*loaded));
  } else {
    c.emplace(std::move(schema));
  }
  c->segment_num = options.segment_num;
  c->read_only = options.read_only;
  c->enable_mmap = options.enable_mmap;
  if (!on_disk) {
    auto written = c->init_storage(*io_dir);
    if (!written) return fail(std::move(written).error());
  }
  auto engine = register_new(std::move(*c), *io_dir);
  auto put = registry.put(*io_dir, engine);
  if (!put) return fail(std::move(put).error());
  return std::make_shared<Handle>(std::move(engine), std::move(lock->file), path, *io_dir,
                                  options.read_only, *durability);
}

Result<void> destroy_collection(const std::string& path) {
  TARN_RETURN_IF_ERROR(check_path(path));
  auto abs = absolute_path(path);
  if (!abs) return std::move(abs).error();
  auto dir = dir_to_destroy(*abs);
  if (!dir) return std::move(dir).error();
  TARN_RETURN_IF_ERROR(destroy_collection(path, *dir));
  // A link named as the collection goes with the directory it led to, so
  // the name is free for a new collection as after any destroy.
  struct stat st;
  if (::lstat(abs->c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(abs->c_str()) != 0) {
    return TarnError::internal(std::string("failed to destroy collection: ") +
                               std::strerror(errno));
  }
  return ok();
}

Result<void> destroy_collection(const std::string& path, const std::string& io_dir) {
  concurrency::MutexLock lifecycle(lifecycle_mutex());
  struct stat st;
  const bool present = ::stat(io_dir.c_str(), &st) == 0;
  if (!present && errno != ENOENT && errno != ENOTDIR) {
    return TarnError::internal(std::string("failed to destroy collection: ") +
                               std::strerror(errno));
  }
  // Held until the tree is gone: no other process writes the directory
  // meanwhile, and none that still writes it loses its directory.
  std::shared_ptr<LockFile> hold;
  if (present && S_ISDIR(st.st_mode)) {
    auto locked = lock_for_destroy(path, io_dir);
    if (!locked) return std::move(locked).error();
    hold = std::move(*locked);
  }
  auto taken = CollectionRegistry::instance().take(io_dir);
  if (!taken) return std::move(taken).error();
  if (*taken) retire(**taken, Retired::kDestroyed);
  forget_process_lock(io_dir);
  if (!present) return ok();  // nothing to destroy

  std::error_code ec;
  fs::remove_all(fs::path(io_dir), ec);
  if (ec) return TarnError::internal("failed to destroy collection: " + ec.message());
  return ok();
}

}  // namespace tarn_core::service
