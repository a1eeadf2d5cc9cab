// The persistence members of Collection: each runs the persistence module's
// function over the collection's file system, or the one it is given.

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

std::shared_ptr<p::WalWriter> p::new_wal_writer() {
  return std::make_shared<p::WalWriter>();
}

// Only the address of `fs` is kept, so the file system must outlive the collection; the delegated
// constructor builds everything else.
Collection::Collection(model::CollectionSchema schema, p::Fs& fs) : Collection(std::move(schema)) {
  fs_ = &fs;
}

Collection::Collection(model::CollectionSchema schema, std::vector<model::Doc> docs,
                       InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes, p::Fs& fs)
    : Collection(std::move(schema), std::move(docs), std::move(inverted_indexes),
                 std::move(fts_indexes)) {
  // As above: `fs` is held by address and must outlive the collection.
  fs_ = &fs;
}

Result<void> Collection::atomic_write(const std::string& path, std::string_view bytes, bool sync,
                                      p::Fs& fs) {
  return p::atomic_write(fs, path, bytes, sync);
}

Result<void> Collection::save_manifest(const std::string& dir, const p::Manifest& manifest,
                                       bool sync, p::Fs& fs) {
  return p::save_manifest(fs, dir, manifest, sync);
}

// Moves the list into the store; the checkpoint writes the changed vectors from this state when
// some document changed after its column's index was built.
void Collection::restore_changed_since_build(std::vector<DocStore::ChangedSinceBuild> changed) {
  s_.store.restore_changed(std::move(changed));
}

Result<p::Manifest> Collection::load_or_init_manifest(const std::string& dir, p::Fs& fs) {
  return p::load_or_init_manifest(fs, dir);
}

std::string Collection::wal_file_name(uint64_t seq) {
  return p::wal_file_name(seq);
}

Result<uint64_t> Collection::append_wal_record(const std::string& dir, const p::WalRecord& record,
                                               bool full_sync) {
  // Appends through the collection's own file system, not one passed in, so a collection built
  // without `fs` uses whatever `fs_` the delegated constructor set.
  return wal_writer_->append(*fs_, dir, record, full_sync);
}

void Collection::close_log() const {
  wal_writer_->close();
}

// Reports whether a failed checkpoint of `dir` holds the log writer, as checkpoint.h describes;
// while it does, a line appended to the current segment would be covered by a snapshot and never
// replayed.
bool Collection::wal_held(const std::string& dir) const {
  return wal_writer_->held(dir);
}

// Replay goes through the same public mutations as live calls, so a replayed record changes the
// collection as the original call did. Deletes carry ids, the other ops carry documents. An op
// outside these four cases does nothing.
void Collection::apply_wal_record(p::WalRecord record) {
  switch (record.op) {
    case p::WalRecord::Op::kInsert:
      insert(std::move(record.docs));
      break;
    case p::WalRecord::Op::kUpsert:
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

// Each record is applied, in the order the segments yield it, through apply_wal_record on this
// collection.
Result<void> Collection::replay_wal_segments(const std::string& dir, const p::Manifest& manifest) {
  return p::replay_wal_segments(
      *fs_, dir, manifest, [this](p::WalRecord&& record) { apply_wal_record(std::move(record)); });
}

Result<void> Collection::prune_wal_segments(const std::string& dir, const p::Manifest& manifest,
                                            p::Fs& fs) {
  return p::prune_wal_segments(fs, dir, manifest);
}

// The writer is passed so that step 6 can move the log on to the next segment once the manifest is
// saved.
Result<void> Collection::checkpoint(const std::string& dir,
                                    bool /*sync: every file is synced*/) const {
  return p::checkpoint(*fs_, *this, dir, wal_writer_.get());
}

Result<void> Collection::init_storage(const std::string& dir) const {
  // A new directory starts its log from 1: forget what the writer knew of
  // an earlier directory at this path.
  wal_writer_->reset();
  return p::checkpoint(*fs_, *this, dir, wal_writer_.get());
}

// Reads through the given `fs`, not the collection's own.
Result<Collection> Collection::load_from_path(const std::string& dir, p::Fs& fs) {
  return p::load_collection(fs, dir);
}

Result<std::vector<model::Doc>> Collection::load_docs(const std::string& dir, p::Fs& fs) {
  return p::load_docs(fs, dir);
}

std::optional<InvertedIndexMap> Collection::try_load_inverted_indexes(const std::string& dir,
                                                                      p::Fs& fs) {
  return p::try_load_inverted_indexes(fs, dir);
}

std::optional<FtsIndexMap> Collection::try_load_fts_indexes(const std::string& dir, p::Fs& fs) {
  return p::try_load_fts_indexes(fs, dir);
}

}  // namespace tarn_core::engine
