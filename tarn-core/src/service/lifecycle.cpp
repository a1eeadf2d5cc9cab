#include "service/lifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "concurrency/mutex.h"
#include "engine/persistence/files.h"
#include "engine/persistence/load.h"
#include "service/process_lock.h"
#include "service/registry.h"

namespace tarn_core::service {

namespace {

namespace p = engine::persistence;
namespace fs = std::filesystem;

// LIFECYCLE: one open, create or destroy at a time, so a retire, load and
// register sequence is never interleaved with another on the same path.
concurrency::Mutex& lifecycle_mutex() {
  static concurrency::Mutex* mu = new concurrency::Mutex();
  return *mu;
}

Result<void> check_path(const std::string& path) {
  if (path.empty()) return TarnError::invalid_argument("Path must not be empty");
  if (path.find('\0') != std::string::npos) {
    return TarnError::invalid_argument("Path must not contain a NUL character");
  }
  return ok();
}

Result<std::string> absolute_dir(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return TarnError::internal("resolve path failed: " + ec.message());
  return abs.string();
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
  auto io_dir = absolute_dir(path);
  if (!io_dir) return std::move(io_dir).error();
  auto lock = acquire_process_lock(path, *io_dir, !options.read_only);
  if (!lock) return std::move(lock).error();

  CollectionRegistry& registry = CollectionRegistry::instance();
  std::shared_ptr<EngineCollection> reused;
  std::shared_ptr<EngineCollection> replaced;
  TARN_RETURN_IF_ERROR(registry.with_locked(
      path, [&](const std::shared_ptr<EngineCollection>& registered) -> Result<void> {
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
  auto loaded = p::load_collection(p::posix_fs(), *io_dir, load_options);
  if (!loaded) {
    if (replaced) unretire(*replaced, before);
    return std::move(loaded).error();
  }
  loaded->segment_num = 0;
  loaded->read_only = options.read_only;
  loaded->enable_mmap = options.enable_mmap;
  auto engine = register_new(std::move(*loaded), *io_dir);
  auto put = registry.put(path, engine);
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
  auto io_dir = absolute_dir(path);
  if (!io_dir) return std::move(io_dir).error();
  auto lock = acquire_process_lock(path, *io_dir, true);
  if (!lock) return std::move(lock).error();

  CollectionRegistry& registry = CollectionRegistry::instance();
  auto registered = registry.find(path);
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
    auto loaded = p::load_collection(p::posix_fs(), *io_dir);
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
  auto put = registry.put(path, engine);
  if (!put) return fail(std::move(put).error());
  return std::make_shared<Handle>(std::move(engine), std::move(lock->file), path, *io_dir,
                                  options.read_only, *durability);
}

Result<void> destroy_collection(const std::string& path) {
  TARN_RETURN_IF_ERROR(check_path(path));
  auto io_dir = absolute_dir(path);
  if (!io_dir) return std::move(io_dir).error();
  return destroy_collection(path, *io_dir);
}

Result<void> destroy_collection(const std::string& path, const std::string& io_dir) {
  concurrency::MutexLock lifecycle(lifecycle_mutex());
  auto taken = CollectionRegistry::instance().take(path);
  if (!taken) return std::move(taken).error();
  if (*taken) retire(**taken, Retired::kDestroyed);
  forget_process_lock(path);

  struct stat st;
  if (::stat(io_dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();  // nothing to destroy
    return TarnError::internal(std::string("failed to destroy collection: ") +
                               std::strerror(errno));
  }
  std::error_code ec;
  fs::remove_all(fs::path(io_dir), ec);
  if (ec) return TarnError::internal("failed to destroy collection: " + ec.message());
  return ok();
}

}  // namespace tarn_core::service
