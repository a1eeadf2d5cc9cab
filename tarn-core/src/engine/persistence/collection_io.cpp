// The persistence members of Collection: each runs the persistence module's
// function over the process's POSIX file system.

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/files.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/wal.h"
#include "engine/persistence/wal_record.h"

namespace tarn_core::engine {

namespace p = persistence;

Result<void> Collection::atomic_write(const std::string& path, std::string_view bytes, bool sync) {
  return p::atomic_write(p::posix_fs(), path, bytes, sync);
}

Result<void> Collection::save_manifest(const std::string& dir, const p::Manifest& manifest,
                                       bool sync) {
  return p::save_manifest(p::posix_fs(), dir, manifest, sync);
}

Result<p::Manifest> Collection::load_or_init_manifest(const std::string& dir) {
  return p::load_or_init_manifest(p::posix_fs(), dir);
}

std::string Collection::wal_file_name(uint64_t seq) {
  return p::wal_file_name(seq);
}

Result<uint64_t> Collection::append_wal_record(const std::string& dir, const p::WalRecord& record,
                                               bool full_sync) {
  return p::append_wal_record(p::posix_fs(), dir, record, full_sync);
}

void Collection::apply_wal_record(p::WalRecord record) {
  switch (record.op) {
    case p::WalRecord::Op::kInsert:
    case p::WalRecord::Op::kUpsert:
      // A replayed insert may meet its document already in the files (a
      // checkpoint cut short after the documents were written): as an
      // upsert it replaces it instead of adding a second copy.
      upsert(std::move(record.docs));
      break;
    case p::WalRecord::Op::kUpdate:
      update(std::move(record.docs));
      break;
    case p::WalRecord::Op::kDelete:
      delete_docs(record.ids);
      break;
  }
}

Result<void> Collection::replay_wal_segments(const std::string& dir, const p::Manifest& manifest) {
  return p::replay_wal_segments(p::posix_fs(), dir, manifest, [this](p::WalRecord&& record) {
    apply_wal_record(std::move(record));
  });
}

Result<void> Collection::prune_wal_segments(const std::string& dir, const p::Manifest& manifest) {
  return p::prune_wal_segments(p::posix_fs(), dir, manifest);
}

Result<void> Collection::checkpoint(const std::string& dir,
                                    bool /*sync: every file is synced*/) const {
  return p::checkpoint(p::posix_fs(), *this, dir);
}

Result<void> Collection::init_storage(const std::string& dir) const {
  // A new directory starts its log from 1: forget what an earlier
  // directory at this path left marked.
  p::posix_fs().forget_tails_under(dir);
  return p::checkpoint(p::posix_fs(), *this, dir);
}

Result<Collection> Collection::load_from_path(const std::string& dir) {
  return p::load_collection(p::posix_fs(), dir);
}

Result<std::vector<model::Doc>> Collection::load_docs(const std::string& dir) {
  return p::load_docs(p::posix_fs(), dir);
}

std::optional<InvertedIndexMap> Collection::try_load_inverted_indexes(const std::string& dir) {
  return p::try_load_inverted_indexes(p::posix_fs(), dir);
}

std::optional<FtsIndexMap> Collection::try_load_fts_indexes(const std::string& dir) {
  return p::try_load_fts_indexes(p::posix_fs(), dir);
}

}  // namespace tarn_core::engine
