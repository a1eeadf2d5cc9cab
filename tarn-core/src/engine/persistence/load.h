#pragma once
// Loading a collection directory: schema, documents, index maps, manifest,
// then the replay of the live log segments.
// Thread safety: builds a collection state nobody else sees yet.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection_state.h"
#include "engine/persistence/files.h"
#include "engine/persistence/wal_record.h"
#include "model/doc.h"
#include "model/float_arena.h"
#include "result.h"

namespace tarn_core::engine::persistence {

class WalWriter;

// "{context} failed: {detail}" of an I/O error, of kind not found when the
// file did not exist and internal otherwise.
TarnError map_io_error(std::string_view context, const TarnError& io);

struct LoadOptions {
  // Save an all-zero manifest when none exists, and finish a checkpoint
  // whose pending snapshot is committed (pending.h). A read-only open
  // passes false: reading a directory then writes nothing.
  bool write_missing_manifest = true;
  // Sync the log segments the load replays, so that no machine crash takes
  // back what the loaded collection holds (wal.h). A read-only open passes
  // false.
  bool sync_replayed_log = true;
  // How documents files are parsed (model/doc_array.h): a file is cut into
  // chunks of at most this many bytes, parsed on up to this many threads of
  // the process's worker pool.
  // Neither changes the result; files beyond the 4 GiB of one parse load
  // because no chunk comes near it.
  size_t doc_chunk_bytes = size_t{16} << 20;
  unsigned parse_threads = 0;  // 0: the worker pool's size, at most 8
};

// The documents of `dir`: the files docs-0.json, docs-1.json, ... up to the
// first one missing, concatenated in that order, or, without docs-0.json,
// docs.json. Errors: map_io_error with "read segment docs file" or "read
// docs.json" (not found when neither layout exists), "parse docs-{i}.json
// failed: {}", "parse docs.json failed: {}".
// With `arenas`, plain dense vectors borrow their floats from arenas
// appended there (model::DocArrayOptions::arenas), which must outlive them.
// The pages of each file leave the process's memory as its documents are
// read (MappedFile::release).
Result<std::vector<model::Doc>> load_docs(Fs& fs, const std::string& dir,
                                          const LoadOptions& options = {},
                                          std::vector<model::FloatArena>* arenas = nullptr);

// The index maps, or none when the file is absent, unreadable or does not
// parse.
std::optional<InvertedIndexMap> try_load_inverted_indexes(Fs& fs, const std::string& dir);
std::optional<FtsIndexMap> try_load_fts_indexes(Fs& fs, const std::string& dir);

// The write a logged record stands for: crud's insert, upsert, update or
// delete_docs. Replay applies each record once (checkpoint.h), so an insert
// of an id present adds a document, as it did when logged.
void apply_wal_record(CollectionState& s, WalRecord record);

// What a load gives the collection: its state, and the writer of `dir`'s
// log, which the load's own checkpoint (if any) moved on.
struct LoadedCollection {
  CollectionState state;
  std::shared_ptr<WalWriter> log;
};

// A new collection from `dir` (made with segment count 0, fresh telemetry;
// Collection::load_from_path keeps `fs` for its files): schema, documents,
// index maps, then every record of the live log segments applied. When
// neither index file loaded, or one exists but does not read or parse, or
// one is absent while the schema marks an index of its kind built, the
// maps are rebuilt from the schema's built index parameters after the
// replay (both kinds: a good file's maps are rebuilt to the same content).
// The documents "changed_vectors.json" lists count as changed after their
// column's index was built, as do those the replay writes, so the queries
// score them exactly (changed_vectors.h, also for a file that does not
// read).
// While a pending snapshot is live (pending.h), the schema, documents and
// maps are the snapshot's files and only the log segments after the one it
// covers are replayed; a writable load then checkpoints at once (that
// checkpoint's errors too).
// A missing or all-zero manifest beside any log segment fails the load with
// "manifest missing but log segments exist: {dir}" before anything is
// written. Errors: map_io_error with "read schema.json", "parse schema.json
// failed: {}", those of load_docs, of the manifest, of the pending marker
// and of the snapshot's files (map_io_error with "read {name}", "parse
// {name} failed: {}") and of the replay.
Result<LoadedCollection> load_collection(Fs& fs, const std::string& dir, LoadOptions options = {});

}  // namespace tarn_core::engine::persistence
