// The persistence members of Collection: each runs the persistence module's
// function over the collection's state, file system and log writer.

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/files.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"
#include "engine/persistence/wal_record.h"

namespace tarn_core::engine {

namespace p = persistence;

std::shared_ptr<p::WalWriter> p::new_wal_writer() {
  return std::make_shared<p::WalWriter>();
}

Collection::Collection(model::CollectionSchema schema, p::Fs& fs) : Collection(std::move(schema)) {
  fs_ = &fs;
}

Collection::Collection(p::LoadedCollection loaded, p::Fs& fs)
    : s_(std::move(loaded.state)), fs_(&fs), wal_writer_(std::move(loaded.log)) {}

void Collection::restore_changed_since_build(std::vector<DocStore::ChangedSinceBuild> changed) {
  s_.store.restore_changed(std::move(changed));
}

Result<uint64_t> Collection::append_wal_record(const std::string& dir, const p::WalRecord& record,
                                               bool full_sync) {
  return wal_writer_->append(*fs_, dir, record, full_sync);
}

void Collection::close_log() const {
  wal_writer_->close();
}

bool Collection::wal_held(const std::string& dir) const {
  return wal_writer_->held(dir);
}

void Collection::apply_wal_record(p::WalRecord record) {
  if (!read_only) p::apply_wal_record(s_, std::move(record));
}

Result<void> Collection::checkpoint(const std::string& dir) const {
  return p::checkpoint(*fs_, s_, segment_num, dir, wal_writer_.get());
}

Result<void> Collection::init_storage(const std::string& dir) const {
  // A new directory starts its log from 1: forget what the writer knew of
  // an earlier directory at this path.
  wal_writer_->reset();
  return checkpoint(dir);
}

Result<Collection> Collection::load_from_path(const std::string& dir, p::Fs& fs) {
  return load_from_path(dir, fs, p::LoadOptions{});
}

Result<Collection> Collection::load_from_path(const std::string& dir, p::Fs& fs,
                                              const p::LoadOptions& options) {
  auto loaded = p::load_collection(fs, dir, options);
  if (!loaded) return std::move(loaded).error();
  return Collection(std::move(loaded).value(), fs);
}

}  // namespace tarn_core::engine
