#pragma once
// Opening, creating and destroying collections: the registry of engine
// collections per directory (registry.h), the process lock
// (process_lock.h), and the handles made on them (handle.h).
//
// Paths: one directory is one collection. An open resolves `path` once:
// made absolute from the working directory of that moment, the directory
// created, every link and "." or ".." resolved. That directory is the key
// of both registries and where every file operation of the handle goes, so
// "c", "./c", "c/", the absolute path and a link to it open one collection,
// the same relative name opened from another working directory opens
// another, and a later change of the working directory cannot send a
// handle's writes elsewhere. `path` itself is kept as the caller passed it,
// for messages. The empty path and paths holding NUL are refused.
//
// Replaced and destroyed collections: when open with `reload` or
// create_and_open registers a new engine collection in place of one that
// handles may still hold, the old one is retired first, under its
// exclusive lock: its handles keep answering reads from memory but their
// writes and flushes fail ("collection was reopened: {path}"), so two
// engine collections never write one directory and none of them prunes a
// log that holds the other's acknowledged writes. destroy retires the
// registered collection the same way ("collection was destroyed: {path}").
// Retiring happens before the load, so every write acknowledged through an
// old handle is in the log the new load replays.
//
// Processes: the registries belong to the process that built them
// (process_local.h). A child made by fork() registers its own collections
// and takes its own locks, so a write open there is refused while the
// parent holds the lock; the handles it inherited answer reads but refuse
// to write (check_owned_here, handle.h).
//
// Reuse: open without `reload` reuses the engine collection registered for
// the path. When no handle of the path lived, so the process lock had to be
// taken anew, another process may have written the directory meanwhile:
// the manifest and the active log segment's size are compared with those
// this process last left (DiskMark) and the directory is loaded again when
// they differ.
//
// Thread safety: any thread; open, create and destroy run one at a time in
// the process (LIFECYCLE).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/schema.h"
#include "result.h"
#include "service/durability.h"
#include "service/handle.h"

namespace tarn_core::service {

// The durability arguments of open and create_and_open, before the mode is
// checked.
struct WriteSettings {
  std::string durability_mode = "always";
  uint64_t checkpoint_interval = 100;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
};

struct OpenOptions {
  bool read_only = false;
  bool enable_mmap = true;
  bool reload = false;
  WriteSettings write;
};

struct CreateOptions {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
  WriteSettings write;
};

// A handle on the collection in `path`. Steps:
//  1. Check the durability mode, then the path.
//  2. Take the process lock, exclusive unless read-only.
//  3. Unless `reload`: reuse the registered collection (see Reuse above),
//     setting its segment count to 0, its memory-map flag, and its read-only
//     flag (never set while a writable handle of it lives).
//  4. Otherwise load the directory (a read-only open neither creates a
//     manifest nor syncs the log), set the same three values, register it.
// Errors: "durability_mode must be one of: always, interval, manual", "Path
// must not be empty", "Path must not contain a NUL character" (invalid
// argument); "create_dir_all failed: {}", "resolve path failed: {}"; those
// of acquire_process_lock; "collection registry lock poisoned",
// "collection lock poisoned"; the load's (not found when schema.json or the
// documents are missing). On a failure after step 2 the lock file
// reference is dropped again.
Result<std::shared_ptr<Handle>> open_collection(const std::string& path,
                                                const OpenOptions& options);

// A handle on a new collection with `schema` in `path`, or on the one there
// when "schema.json" and "docs.json" or "docs-0.json" exist (the schema is
// then not used). Always takes the exclusive process lock. A new
// collection's directory is written (Collection::init_storage) before it is
// registered. Errors: as open_collection, and the first write's.
Result<std::shared_ptr<Handle>> create_and_open(const std::string& path,
                                                model::CollectionSchema schema,
                                                const CreateOptions& options);

// Removes the collection of the directory `path` names, whatever the
// spelling. Steps:
//  1. Resolve the directory as open does, creating nothing.
//  2. Hold its process lock exclusively, taken now without waiting, or the
//     lock this process holds (lock_for_destroy): when another process has
//     the directory open, fail and remove nothing.
//  3. Remove the registry entries of the directory and retire its engine
//     collection: live handles keep reading, their writes fail.
//  4. Remove the directory tree; when `path` is a link, the link too.
// A path that does not exist (ENOENT or ENOTDIR) is nothing to destroy
// (step 3 still runs). Errors: the path errors, "resolve path failed: {}",
// "collection registry lock poisoned", those of lock_for_destroy ("failed
// to destroy collection: {path}: open in another process"), "failed to
// destroy collection: {}" (internal; part of the tree may be gone).
Result<void> destroy_collection(const std::string& path);
// The same for a handle's own destroy: the tree removed is `io_dir`, the
// directory the handle has used since its open, whatever the working
// directory is now.
Result<void> destroy_collection(const std::string& path, const std::string& io_dir);

}  // namespace tarn_core::service
