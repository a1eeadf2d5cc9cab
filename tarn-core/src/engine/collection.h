#pragma once
// Collection: one collection in memory - its schema, its documents, the
// inverted and full-text indexes of its fields and its query telemetry
// (collection_state.h).
//
// A facade: each member is a short call into the module of its concept -
// document operations in crud.h, schema changes in schema_ops.h, statistics
// in stats/, queries in query/, the column quantisers and the index
// builders in index/, files, log, checkpoint and load in persistence/.
//
// Repeated ids are allowed and lookups answer with the first document of an
// id, as a scan from the front would; the document store's id index makes
// each lookup one hash probe, so a write by id costs the same in a large
// collection as in a small one.
//
// Thread safety: none of its own. The collection service keeps each
// collection behind one shared mutex: reads (get, ids_matching_filter,
// validate_doc_vectors, stats, checkpoint from flush) under the shared lock,
// every mutator and build under the exclusive lock. The telemetry is safe
// for concurrent use on its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection_state.h"
#include "engine/query/query_cache.h"
#include "engine/stats/collection_stats.h"
#include "model/doc.h"
#include "model/query.h"
#include "model/schema.h"
#include "result.h"

namespace tarn_core::model {
struct CollectionStats;
}
namespace tarn_core::engine::diskann {
class DiskAnnIndex;
}
namespace tarn_core::engine::persistence {
class Fs;
Fs& posix_fs();
struct LoadOptions;
struct LoadedCollection;
struct WalRecord;
class WalWriter;
std::shared_ptr<WalWriter> new_wal_writer();
}  // namespace tarn_core::engine::persistence

namespace tarn_core::engine::index {
struct AnnGraph;
}

namespace tarn_core::engine {

class Collection {
 public:
  // A new collection: no documents, segment count 0, writable, memory-map
  // flag set, fresh telemetry, no indexes.
  explicit Collection(model::CollectionSchema schema);
  // A collection over loaded state (fresh telemetry, flags as above). The
  // documents are indexed under every field of `inverted_indexes`, with
  // that index's range flag; the full-text indexes are taken as they are.
  Collection(model::CollectionSchema schema, std::vector<model::Doc> docs,
             InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes);

  Collection(Collection&&) noexcept;
  Collection& operator=(Collection&&) noexcept;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  // Plain fields set by the service after construction, load or reuse.
  uint32_t segment_num = 0;  // document segment files a checkpoint writes
  bool read_only = false;    // when set, the document mutators do nothing
  bool enable_mmap = true;   // only reported back

  const model::CollectionSchema& schema() const { return s_.schema; }
  // Every document in list order. Ids are not unique.
  const std::vector<model::Doc>& docs() const { return s_.store.docs(); }
  // The documents with their id index, document numbers and column storage.
  const DocStore& store() const { return s_.store; }
  // Grows with every change of the documents, the schema or the indexes;
  // caches derived from them record the generation they were built from.
  uint64_t generation() const { return s_.store.generation(); }
  const std::shared_ptr<stats::QueryTelemetry>& telemetry() const { return s_.telemetry; }
  const InvertedIndexMap& inverted_indexes() const { return s_.inverted_indexes; }
  const FtsIndexMap& fts_indexes() const { return s_.fts_indexes; }
  // Everything above in one record, for the modules that take it whole.
  const CollectionState& state() const { return s_; }
  // Every column's index settings, read from the schema at most once per
  // generation. REQUIRES: the lock held, shared at least.
  std::shared_ptr<const IndexSettingsTable> index_settings() const {
    return s_.settings.get(s_.schema, s_.store.generation());
  }

  // ---- Document operations (crud.h). The mutators do nothing on a
  // read-only collection. Lookups and in-place changes act on the first
  // document with an id; delete removes every one.
  void insert(std::vector<model::Doc> docs);
  void upsert(std::vector<model::Doc> docs);
  void update(std::vector<model::Doc> patches);
  void delete_docs(std::span<const std::string> ids);
  std::optional<model::Doc> get(std::string_view id) const;
  // Errors: the filter parser's invalid-argument error, unchanged.
  Result<std::vector<std::string>> ids_matching_filter(std::string_view filter_text) const;
  std::vector<std::string> ids_matching(const filter::FilterExpr& expr) const;
  // Checks the documents' vectors before they are logged. Errors (invalid
  // argument), in this order: first the lengths - for each vector column
  // with a non-zero dimension in schema order, the first document (list
  // order) whose plain dense vector there has another length ("vector
  // dimension mismatch for doc '{}' field '{}': expected {}, got {}"); then
  // finiteness - the first document holding a vector, under any name, with
  // a non-finite value (see crud.h: vector_values_finite), naming the smallest such
  // vector name by bytes ("non-finite vector value for doc '{}' field '{}'").
  Result<void> validate_doc_vectors(std::span<const model::Doc> docs) const;
  // Stable sort of the list by id bytes.
  void sort_docs_by_id();
  // Removes from every document the fields that are no field column and the
  // vectors that are no vector column; returns how many (0 when read-only).
  uint64_t prune_orphan_columns();
  // Keeps only the last document of each id, in their former relative order,
  // and then rebuilds every inverted and full-text index over the documents
  // (same fields, range flags and tokenizers), also when none was dropped;
  // returns how many were dropped (0, and nothing changes, when read-only).
  uint64_t compact_keep_latest_by_id();
  // Builds the index of `field` over all documents, replacing the map entry.
  void build_inverted_index(std::string_view field, bool enable_range);
  void build_fts_index(std::string_view field, std::string_view tokenizer);
  // Builds the inverted and full-text indexes that the scalar columns' index
  // parameters mark as built, and drops every other (field_maps.h).
  void rebuild_in_memory_indexes();
  // The same for maps read from files: only the marked maps that are
  // missing or held with other settings are built, and the full-text maps
  // too when documents share an id (field_maps.h: adopt_loaded).
  void adopt_loaded_maps();

  // ---- Schema operations (schema_ops.h). A failing operation changes
  // neither the schema nor the documents.
  Result<void> drop_index(std::string_view name);
  Result<void> drop_column(std::string_view name);
  Result<void> add_field_column(model::FieldSchema column);
  Result<void> add_vector_column(model::VectorSchema column);
  Result<void> alter_field_column(std::string_view name, std::optional<DataType> new_type,
                                  std::optional<bool> nullable);
  Result<void> alter_vector_column(std::string_view name, std::optional<DataType> new_type,
                                   std::optional<uint32_t> new_dimension);
  Result<void> rename_field_column(std::string_view old_name, std::string_view new_name);
  Result<void> rename_vector_column(std::string_view old_name, std::string_view new_name);
  void backfill_field_column(std::string_view name, model::JsonValue default_value);
  void backfill_vector_column(std::string_view name, model::StoredVector default_value);
  // Stores `param` as the index parameters of the first vector column named
  // `name`, else of the first scalar column of that name, replacing the old
  // ones. A vector column's index counts as built from the vectors as they
  // are now (DocStore::mark_index_built). Error (invalid argument): "column
  // not found for build_index: {}".
  Result<void> store_index_param(std::string_view name, model::JsonValue param);
  Result<void> ensure_column_absent(std::string_view name) const;
  Result<void> ensure_rename_target_absent(std::string_view name) const;

  // ---- Queries (query/, forwards in collection_queries.cpp). They
  // read the collection and update only its telemetry, never fail, and run
  // under the shared lock. Each is handed the query cache's snapshot of the
  // current generation. `metric` is a MetricType code.
  // The best `topk` documents for `query`, best first (query/pipeline.h).
  std::vector<model::Doc> query(const model::Query& query, uint64_t topk, uint32_t metric) const;
  // Group key -> the group's documents, best first (query/group.h).
  model::StringMap<std::vector<model::Doc>> group_by_query(const model::GroupByQuery& query,
                                                           uint32_t metric) const;
  // The fused results, best first (query/fusion.h). Each sub-query is scored
  // with its own column's "metric_type", or `metric` where it names none.
  std::vector<model::Doc> multi_query(const model::MultiQuery& query, uint32_t metric) const;
  // The best `topk` documents for a dense `query` through `index`, the
  // DiskANN index file of its column, searched with list size `list_size`;
  // counts one DiskANN query (query/diskann_road.h).
  std::vector<model::Doc> diskann_query(const diskann::DiskAnnIndex& index,
                                        const model::Query& query, uint64_t topk, uint32_t metric,
                                        uint64_t list_size) const;
  // Counts a query answered from a DiskANN file with `candidates` scored
  // candidates (query/road_telemetry.h). Touches only the telemetry.
  void record_diskann_query(uint64_t candidates) const;

  // ---- Statistics (stats/collection_stats.h).
  model::CollectionStats stats() const { return stats::collection_stats(s_, read_only); }

  // ---- Column quantisers (index/quantize.h): rewrite the plain dense
  // vectors of one column in place; other forms stay as they are.
  void quantize_field_fp16(std::string_view name);
  void quantize_field_int8(std::string_view name);
  void quantize_field_int4(std::string_view name);

  // ---- Index builders (index/hnsw.h, index/vamana.h, index/ivf.h, which
  // hold the contracts and errors): each reads the column's vectors in dense
  // form (quantised forms decoded) and stores nothing; runs parallel loops
  // on the worker pool with results independent of its size.
  Result<index::AnnGraph> build_hnsw_graph(std::string_view field, uint64_t m,
                                           uint32_t metric) const;
  Result<index::AnnGraph> build_vamana_graph(std::string_view field, uint64_t max_degree,
                                             uint64_t list_size, uint64_t max_candidates,
                                             bool saturate, uint32_t metric, double alpha) const;
  Result<std::vector<std::vector<float>>> build_ivf_coarse_centroids(std::string_view field,
                                                                     uint64_t n_list,
                                                                     uint64_t n_iters) const;
  Result<std::vector<std::vector<std::string>>> build_ivf_postings(
      std::string_view field, std::span<const std::vector<float>> centroids) const;

  // ---- Files, log, checkpoint and load (persistence/; the forwards are in
  // collection_io.cpp). Each runs the persistence function of its name
  // through the collection's file system and log writer; those headers hold
  // the full contracts. All errors are of kind internal unless a member
  // says otherwise.
  //
  // A collection whose files go through `fs` (the constructors above use
  // the process's POSIX file system). `fs` must outlive the collection.
  Collection(model::CollectionSchema schema, persistence::Fs& fs);
  persistence::Fs& fs() const { return *fs_; }
  // Appends and syncs one log line; returns its bytes with the newline.
  // The active segment stays open between appends (persistence::WalWriter).
  // After a failed sync the segment takes no more lines until a checkpoint
  // moves the log on. REQUIRES: the exclusive lock.
  Result<uint64_t> append_wal_record(const std::string& dir, const persistence::WalRecord& record,
                                     bool full_sync);
  // Closes the log's open segment, so the collection holds no descriptor;
  // the next append opens it again, reading the manifest.
  void close_log() const;
  // True while appends to `dir` are refused until a checkpoint completes
  // (a checkpoint failed after its commit, persistence::WalWriter::hold).
  bool wal_held(const std::string& dir) const;
  // The write a logged record stands for (persistence/load.h); nothing on a
  // read-only collection.
  void apply_wal_record(persistence::WalRecord record);
  // Rewrites the directory in `segment_num` documents files and moves the
  // log on (checkpoint.h); every file is synced. Runs under the shared lock
  // too.
  Result<void> checkpoint(const std::string& dir) const;
  // Marks documents as changed after their column's index was built
  // (DocStore::restore_changed), as a load does for those a checkpoint
  // saved. REQUIRES: no write since the collection was made.
  void restore_changed_since_build(std::vector<DocStore::ChangedSinceBuild> changed);
  // The first checkpoint of a new directory.
  Result<void> init_storage(const std::string& dir) const;
  // The collection in `dir` (persistence::load_collection), its files read
  // through `fs`, which it keeps. Errors: also of kind not found when
  // schema.json or every documents file is missing (load.h).
  static Result<Collection> load_from_path(const std::string& dir,
                                           persistence::Fs& fs = persistence::posix_fs());
  static Result<Collection> load_from_path(const std::string& dir, persistence::Fs& fs,
                                           const persistence::LoadOptions& options);

 private:
  // A loaded collection over `fs`, keeping the load's log writer.
  Collection(persistence::LoadedCollection loaded, persistence::Fs& fs);

  CollectionState s_;
  // What the queries derive from the state (id positions, column rows,
  // decoded graphs and lists, filtered documents), one snapshot per
  // generation. Kept beside the state, not in it: only the query members
  // use it, and a moved or assigned collection starts it empty.
  query::QueryCache query_cache_;
  // Files and log (collection_io.cpp): the file system of every
  // file of the collection, and the log writer that keeps the active
  // segment open between appends (shared only so that this header needs no
  // complete type; the collection is its one owner).
  persistence::Fs* fs_ = &persistence::posix_fs();
  std::shared_ptr<persistence::WalWriter> wal_writer_ = persistence::new_wal_writer();
};

}  // namespace tarn_core::engine
