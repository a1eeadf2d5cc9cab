/*
 * Runs the process's collection registry and each collection's disk mark, which an open compares
 * with the directory to tell whether another process wrote it. read_disk_mark records the manifest
 * file's identity, its contents and the active log segment's size. EngineCollection keeps that
 * mark under disk_mu_, adds to its byte count on appends and reads it again otherwise.
 * CollectionRegistry maps resolved directories to shared engine collections under mu_, and its
 * find, put and take refuse to run once its poison flag is set.
 */
#include "service/registry.h"

#include <sys/stat.h>

#include "engine/persistence/files.h"
#include "engine/persistence/layout.h"
#include "service/process_local.h"

namespace tarn_core::service {

namespace p = engine::persistence;

namespace {

std::optional<FileStamp> stamp_of(const std::string& file) {
  struct stat st;
  // A failed stat, such as for an absent manifest, gives no stamp, so DiskMark then holds none.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_ctim.tv_sec),
                   static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

Result<DiskMark> read_disk_mark(const std::string& dir) {
  // The file first: a save between the two reads then shows as a change at
  // the next comparison (a reload), never as a match.
  std::optional<FileStamp> manifest_file = stamp_of(p::join_path(dir, p::MANIFEST_FILE));
  auto manifest = p::read_manifest_or_zero(p::posix_fs(), dir);
  if (!manifest) return std::move(manifest).error();
  DiskMark mark{*manifest, std::nullopt, manifest_file};
  // This is the segment the manifest names as active; when its size cannot be read,
  // active_log_bytes stays empty.
  auto size =
      p::posix_fs().file_size(p::join_path(dir, p::wal_file_name(manifest->wal_active_seq)));
  if (size) mark.active_log_bytes = *size;
  return mark;
}

std::optional<DiskMark> EngineCollection::disk_mark() const {
  concurrency::MutexLock lock(disk_mu_);
  return disk_mark_;
}

void EngineCollection::set_disk_mark(std::optional<DiskMark> mark) {
  concurrency::MutexLock lock(disk_mu_);
  disk_mark_ = std::move(mark);
}

void EngineCollection::refresh_disk_mark(const std::string& dir) {
  auto mark = read_disk_mark(dir);
  set_disk_mark(mark ? std::optional<DiskMark>(*mark) : std::nullopt);
}

void EngineCollection::note_append(const std::string& dir, uint64_t bytes) {
  {
    // This scope closes before refresh_disk_mark runs, because that call takes disk_mu_ again
    // through set_disk_mark.
    concurrency::MutexLock lock(disk_mu_);
    // A mark is updated in place only when its active segment is past the checkpoint: with 100
    // bytes recorded, an append of 40 records 140.
    if (disk_mark_ &&
        disk_mark_->manifest.wal_active_seq > disk_mark_->manifest.wal_checkpoint_seq) {
      disk_mark_->active_log_bytes = disk_mark_->active_log_bytes.value_or(0) + bytes;
      return;
    }
  }
  // The append may have raised the active number (a directory whose
  // manifest had no live segment): read what it left.
  refresh_disk_mark(dir);
}

void EngineCollection::close_log() const {
  concurrency::ReadLock lock(mu);  // the log writer has its own mutex
  collection.close_log();
}

std::optional<TarnError> retired_error(Retired retired, const std::string& path) {
  switch (retired) {
    case Retired::kNo:
      return std::nullopt;
    case Retired::kReopened:
      return TarnError::internal("collection was reopened: " + path);
    case Retired::kDestroyed:
      return TarnError::internal("collection was destroyed: " + path);
  }
  // Reached only for a value outside the three enumerators.
  return std::nullopt;
}

CollectionRegistry& CollectionRegistry::instance() {
  static ProcessLocal<CollectionRegistry> registry;
  return registry.get();
}

TarnError CollectionRegistry::poisoned_error() {
  return TarnError::internal("collection registry lock poisoned");
}

Result<std::shared_ptr<EngineCollection>> CollectionRegistry::find(const std::string& dir) {
  concurrency::MutexLock lock(mu_);
  if (poison_.poisoned()) return poisoned_error();
  auto it = map_.find(dir);
  return it == map_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<EngineCollection>> CollectionRegistry::put(
    const std::string& dir, std::shared_ptr<EngineCollection> c) {
  concurrency::MutexLock lock(mu_);
  if (poison_.poisoned()) return poisoned_error();
  // map_[dir] may insert a node, so an exception that leaves this section marks the registry
  // poisoned.
  PoisonOnUnwind guard(poison_);
  // A new key starts with a null slot, so the first put for a directory returns null.
  std::shared_ptr<EngineCollection>& slot = map_[dir];
  return std::exchange(slot, std::move(c));
}

Result<std::shared_ptr<EngineCollection>> CollectionRegistry::take(const std::string& dir) {
  concurrency::MutexLock lock(mu_);
  if (poison_.poisoned()) return poisoned_error();
  // extract removes the entry, and an absent directory gives an empty node and so null.
  auto node = map_.extract(dir);
  return node ? std::move(node.mapped()) : nullptr;
}

}  // namespace tarn_core::service
