#include "engine/persistence/load.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>  // malloc_trim
#endif

#include "concurrency/worker_pool.h"
#include "engine/crud.h"
#include "engine/field_maps.h"
#include "engine/index_settings.h"
#include "engine/persistence/changed_vectors.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/index_maps.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/manifest.h"
#include "engine/persistence/pending.h"
#include "engine/persistence/wal.h"
#include "json/reader.h"
#include "model/doc_array.h"
#include "model/schema_json.h"

namespace tarn_core::engine::persistence {
namespace {

// The documents of the mapped file; the pages of each part leave the
// process's memory once that part's documents are read.
Result<std::vector<model::Doc>> parse_docs(const MappedFile& file, const LoadOptions& options,
                                           std::vector<model::FloatArena>* arenas) {
  const std::string_view text = file.bytes();
  model::DocArrayOptions parse;
  parse.release_text = [&file](size_t begin, size_t end) { file.release(begin, end - begin); };
  parse.arenas = arenas;
  parse.chunk_bytes = options.doc_chunk_bytes;
  parse.threads = options.parse_threads != 0
                      ? options.parse_threads
                      : std::clamp(concurrency::worker_pool().size(), 1u, 8u);
  return model::read_doc_array(text, parse);
}

// The documents of the one file `name` in `dir`. Errors: map_io_error with
// "read {name}", "parse {name} failed: {}".
Result<std::vector<model::Doc>> load_docs_file(Fs& fs, const std::string& dir,
                                               std::string_view name, const LoadOptions& options,
                                               std::vector<model::FloatArena>* arenas);

}  // namespace

TarnError map_io_error(std::string_view context, const TarnError& io) {
  std::string message(context);
  message += " failed: ";
  message += io.message();
  return is_not_found(io) ? TarnError::not_found(std::move(message))
                          : TarnError::internal(std::move(message));
}

Result<std::vector<model::Doc>> load_docs(Fs& fs, const std::string& dir,
                                          const LoadOptions& options,
                                          std::vector<model::FloatArena>* arenas) {
  std::vector<model::Doc> docs;
  uint64_t i = 0;
  for (;; ++i) {
    auto file = fs.map_file(join_path(dir, docs_segment_file(i)));
    if (!file) {
      // Only a missing file ends the list: skipping one that exists but
      // cannot be read would load a collection without its documents.
      if (is_not_found(file.error())) break;
      return map_io_error("read segment docs file", file.error());
    }
    auto part = parse_docs(**file, options, arenas);
    if (!part) {
      return TarnError::internal("parse docs-" + std::to_string(i) +
                                 ".json failed: " + part.error().message());
    }
    if (docs.empty()) {
      docs = std::move(part).value();
    } else {
      docs.insert(docs.end(), std::make_move_iterator(part->begin()),
                  std::make_move_iterator(part->end()));
    }
  }
  if (i > 0) return docs;
  return load_docs_file(fs, dir, DOCS_FILE, options, arenas);
}

namespace {

Result<std::vector<model::Doc>> load_docs_file(Fs& fs, const std::string& dir,
                                               std::string_view name, const LoadOptions& options,
                                               std::vector<model::FloatArena>* arenas) {
  auto file = fs.map_file(join_path(dir, name));
  if (!file) return map_io_error("read " + std::string(name), file.error());
  auto all = parse_docs(**file, options, arenas);
  if (!all) {
    return TarnError::internal("parse " + std::string(name) + " failed: " + all.error().message());
  }
  return all;
}

Result<model::CollectionSchema> load_schema_file(Fs& fs, const std::string& dir,
                                                 std::string_view name) {
  auto text = fs.read_file(join_path(dir, name));
  if (!text) return map_io_error("read " + std::string(name), text.error());
  auto schema = model::collection_schema_from_text(*text);
  if (!schema) {
    return TarnError::internal("parse " + std::string(name) +
                               " failed: " + schema.error().message());
  }
  return schema;
}

// Reads the first of `names` whose file exists, by `read(name)`: a staged
// file of a pending snapshot while it exists, else its live name. Any error
// but a missing file is returned as it is.
template <class Read>
auto read_first(const SnapshotFiles::Candidates& names, Read read) -> decltype(read(names[0])) {
  for (size_t i = 0;; ++i) {
    auto r = read(names[i]);
    if (r || i + 1 == names.size() || !is_not_found(r.error())) return r;
  }
}

// An index-map file as the load finds it.
template <class Map>
struct MapFile {
  bool present = false;     // the file exists (its read did not fail with ENOENT)
  std::optional<Map> maps;  // its maps, when it read and parsed
};

template <class Map, class Parse>
MapFile<Map> read_map_file(Fs& fs, const std::string& path, Parse parse) {
  MapFile<Map> out;
  auto text = fs.read_file(path);
  if (!text) {
    out.present = !is_not_found(text.error());
    return out;
  }
  out.present = true;
  out.maps = parse(*text);
  return out;
}

// The first of `names` that exists, as read_map_file reads it; not present
// when none does.
template <class Map, class Parse>
MapFile<Map> read_first_map_file(Fs& fs, const std::string& dir,
                                 const SnapshotFiles::Candidates& names, Parse parse) {
  MapFile<Map> out;
  for (const auto& name : names) {
    out = read_map_file<Map>(fs, join_path(dir, name), parse);
    if (out.present) break;
  }
  return out;
}

MapFile<InvertedIndexMap> read_inverted_file(Fs& fs, const std::string& dir,
                                             const SnapshotFiles::Candidates& names) {
  return read_first_map_file<InvertedIndexMap>(fs, dir, names, parse_inverted_maps);
}

MapFile<FtsIndexMap> read_fts_file(Fs& fs, const std::string& dir,
                                   const SnapshotFiles::Candidates& names) {
  return read_first_map_file<FtsIndexMap>(fs, dir, names, parse_fts_maps);
}

// True when the schema marks an index of the kind `is_kind` tests built on
// some scalar column.
bool has_built_index(const model::CollectionSchema& schema,
                     bool (IndexSettings::*is_kind)() const) {
  for (const model::FieldSchema& column : schema.fields) {
    if (!column.index_param) continue;
    const IndexSettings settings = read_index_settings(*column.index_param);
    if (settings.built && (settings.*is_kind)()) return true;
  }
  return false;
}

// The parse's buffers (documents read, values, names) were freed in
// between the documents that stay, where the allocator keeps their pages: a
// million documents leave about 60 bytes each. They go back to the system
// here, once per load (a few milliseconds for a million documents).
void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

std::optional<InvertedIndexMap> try_load_inverted_indexes(Fs& fs, const std::string& dir) {
  return read_inverted_file(fs, dir, {std::string(INVERTED_FILE)}).maps;
}

std::optional<FtsIndexMap> try_load_fts_indexes(Fs& fs, const std::string& dir) {
  return read_fts_file(fs, dir, {std::string(FTS_FILE)}).maps;
}

void apply_wal_record(CollectionState& s, WalRecord record) {
  switch (record.op) {
    case WalRecord::Op::kInsert:
      crud::insert(s, std::move(record.docs));
      break;
    case WalRecord::Op::kUpsert:
      crud::upsert(s, std::move(record.docs));
      break;
    case WalRecord::Op::kUpdate:
      crud::update(s, std::move(record.docs));
      break;
    case WalRecord::Op::kDelete:
      crud::delete_docs(s, record.ids);
      break;
  }
}

Result<LoadedCollection> load_collection(Fs& fs, const std::string& dir, LoadOptions options) {
  auto m = read_manifest_or_zero(fs, dir);
  if (!m) return std::move(m).error();
  auto live = live_pending_marker(fs, dir, *m);
  if (!live) return std::move(live).error();
  // While a pending snapshot is live, its files are the collection's, and
  // its marker the position in the log they cover.
  std::optional<SnapshotFiles> snapshot;
  if (*live) snapshot = snapshot_files(**live);

  auto schema =
      snapshot
          ? read_first(snapshot->schema,
                       [&](const std::string& name) { return load_schema_file(fs, dir, name); })
          : load_schema_file(fs, dir, SCHEMA_FILE);
  if (!schema) return std::move(schema).error();

  // The columns take over the arenas' blocks of their vectors; the store
  // copies every other vector out, so the rest leaves in a few large
  // blocks once the collection is built.
  std::vector<model::FloatArena> arenas;
  Result<std::vector<model::Doc>> docs = std::vector<model::Doc>{};
  if (snapshot) {
    for (const auto& names : snapshot->docs) {
      auto part = read_first(names, [&](const std::string& name) {
        return load_docs_file(fs, dir, name, options, &arenas);
      });
      if (!part) return std::move(part).error();
      docs->insert(docs->end(), std::make_move_iterator(part->begin()),
                   std::make_move_iterator(part->end()));
    }
  } else {
    docs = load_docs(fs, dir, options, &arenas);
    if (!docs) return std::move(docs).error();
  }
  // A snapshot without a map of one kind has no file of it, whatever the
  // live name holds.
  using Names = SnapshotFiles::Candidates;
  const Names no_file;
  auto inverted = read_inverted_file(
      fs, dir, snapshot ? snapshot->inverted.value_or(no_file) : Names{std::string(INVERTED_FILE)});
  auto fts = read_fts_file(
      fs, dir, snapshot ? snapshot->fts.value_or(no_file) : Names{std::string(FTS_FILE)});
  auto changed =
      read_first_map_file<ChangedVectors>(fs, dir,
                                          snapshot ? snapshot->changed_vectors.value_or(no_file)
                                                   : Names{std::string(CHANGED_VECTORS_FILE)},
                                          parse_changed_vectors);
  // The maps are rebuilt from the documents when no file loaded, and also
  // when a file exists but does not read, or is absent while the schema
  // holds a built index of its kind (a crash may keep the rename of one
  // index file and not the other's): left empty, those maps would make
  // equality and full-text queries on their fields answer nothing.
  const bool rebuild =
      (!inverted.maps && !fts.maps) || (inverted.present && !inverted.maps) ||
      (fts.present && !fts.maps) ||
      (!inverted.present && has_built_index(*schema, &IndexSettings::is_inverted)) ||
      (!fts.present && has_built_index(*schema, &IndexSettings::is_fts));

  // A lost manifest beside log segments: loading the files alone would
  // silently drop the acknowledged writes of those segments, and the next
  // append and checkpoint would prune them. Nothing is written then.
  TARN_RETURN_IF_ERROR(refuse_lost_manifest(fs, dir, *m));
  if (options.write_missing_manifest) {
    m = load_or_init_manifest(fs, dir);
    if (!m) return std::move(m).error();
  }
  // The records the files hold are not replayed again.
  Manifest replay = *m;
  if (*live) replay.wal_checkpoint_seq = (*live)->wal_active_seq;

  LoadedCollection c{
      crud::make_state(std::move(schema).value(), std::move(docs).value(),
                       inverted.maps ? std::move(*inverted.maps) : InvertedIndexMap{},
                       fts.maps ? std::move(*fts.maps) : FtsIndexMap{}, &arenas),
      std::make_shared<WalWriter>()};
  CollectionState& s = c.state;
  arenas.clear();  // the store took its rows' blocks and copied every other vector
  // What the files' documents changed since their column's index was
  // built, before the replay stamps what the log changes after them.
  if (changed.present) {
    restore_changed_vectors(s.store, s.schema, changed.maps ? &*changed.maps : nullptr);
  }
  TARN_RETURN_IF_ERROR(replay_wal_segments(
      fs, dir, replay, [&](WalRecord&& record) { apply_wal_record(s, std::move(record)); },
      options.sync_replayed_log));
  // Otherwise the maps the files hold stand, except those the schema does
  // not mark built (a directory written before maps followed their index);
  // the marked ones missing from a file are built, and so are the full-text
  // maps when documents share an id.
  if (rebuild) {
    field_maps::follow_schema(s, true);
  } else {
    field_maps::adopt_loaded(s);
  }
  // The next append would go to the segment the snapshot covers: finish
  // the checkpoint first, so the log moves on.
  if (*live && options.write_missing_manifest) {
    TARN_RETURN_IF_ERROR(checkpoint(fs, s, 0, dir, c.log.get()));
  }
  release_free_heap();
  return c;
}

}  // namespace tarn_core::engine::persistence
