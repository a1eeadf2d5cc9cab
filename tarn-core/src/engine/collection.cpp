/*
 * Implements the collection's document, schema, quantiser and index-builder members by forwarding
 * each to a free function of its module, passing the CollectionState s_ by reference, or only its
 * store and schema. Only the document mutators consult read_only here: the mutators return without
 * effect, or with 0 for the counting ones, when it is set. Index map builds, schema changes,
 * backfills and quantisers run regardless of it. The queries, statistics and persistence members
 * are declared in the header but defined elsewhere. A constructed collection keeps the default
 * query cache, the POSIX file system and a fresh log writer.
 */
#include "engine/collection.h"

#include <utility>

#include "engine/crud.h"
#include "engine/field_maps.h"
#include "engine/index/hnsw.h"
#include "engine/index/ivf.h"
#include "engine/index/quantize.h"
#include "engine/index/vamana.h"
#include "engine/schema_ops.h"

namespace tarn_core::engine {

Collection::Collection(model::CollectionSchema schema) {
  // The schema must be moved into s_ first: set_columns reads s_.schema, and the parameter is left
  // moved-from.
  s_.schema = std::move(schema);
  s_.store.set_columns(s_.schema);
}

// crud::make_state builds the whole state in the initializer, including indexing the documents
// under every given inverted map. The members outside s_ keep their defaults.
Collection::Collection(model::CollectionSchema schema, std::vector<model::Doc> docs,
                       InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes)
    : s_(crud::make_state(std::move(schema), std::move(docs), std::move(inverted_indexes),
                          std::move(fts_indexes))) {}

Collection::Collection(Collection&&) noexcept = default;
Collection& Collection::operator=(Collection&&) noexcept = default;
Collection::~Collection() = default;

// ---- Document operations.

void Collection::insert(std::vector<model::Doc> docs) {
  // A read-only collection drops the documents silently and reports nothing, so callers that must
  // know check read_only themselves.
  if (!read_only) crud::insert(s_, std::move(docs));
}

void Collection::upsert(std::vector<model::Doc> docs) {
  if (!read_only) crud::upsert(s_, std::move(docs));
}

void Collection::update(std::vector<model::Doc> patches) {
  if (!read_only) crud::update(s_, std::move(patches));
}

void Collection::delete_docs(std::span<const std::string> ids) {
  if (!read_only) crud::delete_docs(s_, ids);
}

// Reads are never gated by read_only.
std::optional<model::Doc> Collection::get(std::string_view id) const {
  return crud::get(s_, id);
}

Result<std::vector<std::string>> Collection::ids_matching_filter(
    std::string_view filter_text) const {
  return crud::ids_matching_filter(s_, filter_text);
}

std::vector<std::string> Collection::ids_matching(const filter::FilterExpr& expr) const {
  return crud::ids_matching(s_, expr);
}

Result<void> Collection::validate_doc_vectors(std::span<const model::Doc> docs) const {
  return crud::validate_doc_vectors(s_, docs);
}

void Collection::sort_docs_by_id() {
  if (!read_only) crud::sort_docs_by_id(s_);
}

uint64_t Collection::prune_orphan_columns() {
  // The 0 returned when read-only is the same as nothing pruned, so the count alone does not
  // reveal which case happened.
  return read_only ? 0 : crud::prune_orphan_columns(s_);
}

uint64_t Collection::compact_keep_latest_by_id() {
  // Same 0 convention as prune_orphan_columns, and when read-only the indexes are not rebuilt
  // either.
  return read_only ? 0 : crud::compact_keep_latest_by_id(s_);
}

void Collection::build_inverted_index(std::string_view field, bool enable_range) {
  // Not gated by read_only: an index map can be rebuilt on a read-only collection.
  field_maps::build_inverted_index(s_, field, enable_range);
}

void Collection::build_fts_index(std::string_view field, std::string_view tokenizer) {
  field_maps::build_fts_index(s_, field, tokenizer);
}

void Collection::rebuild_in_memory_indexes() {
  field_maps::follow_schema(s_, true);
}

void Collection::adopt_loaded_maps() {
  field_maps::adopt_loaded(s_);
}

// ---- Schema operations.

Result<void> Collection::drop_index(std::string_view name) {
  // Schema operations forward the whole state and do not consult read_only.
  return schema_ops::drop_index(s_, name);
}
Result<void> Collection::drop_column(std::string_view name) {
  return schema_ops::drop_column(s_, name);
}
Result<void> Collection::add_field_column(model::FieldSchema column) {
  return schema_ops::add_field_column(s_, std::move(column));
}
Result<void> Collection::add_vector_column(model::VectorSchema column) {
  return schema_ops::add_vector_column(s_, std::move(column));
}
Result<void> Collection::alter_field_column(std::string_view name, std::optional<DataType> new_type,
                                            std::optional<bool> nullable) {
  return schema_ops::alter_field_column(s_, name, new_type, nullable);
}
Result<void> Collection::alter_vector_column(std::string_view name,
                                             std::optional<DataType> new_type,
                                             std::optional<uint32_t> new_dimension) {
  return schema_ops::alter_vector_column(s_, name, new_type, new_dimension);
}
Result<void> Collection::rename_field_column(std::string_view old_name, std::string_view new_name) {
  return schema_ops::rename_field_column(s_, old_name, new_name);
}
Result<void> Collection::rename_vector_column(std::string_view old_name,
                                              std::string_view new_name) {
  return schema_ops::rename_vector_column(s_, old_name, new_name);
}
// Backfills return nothing, so a missing column yields no error here.
void Collection::backfill_field_column(std::string_view name, model::JsonValue default_value) {
  schema_ops::backfill_field_column(s_, name, std::move(default_value));
}
void Collection::backfill_vector_column(std::string_view name, model::StoredVector default_value) {
  schema_ops::backfill_vector_column(s_, name, std::move(default_value));
}
Result<void> Collection::store_index_param(std::string_view name, model::JsonValue param) {
  return schema_ops::store_index_param(s_, name, std::move(param));
}

Result<void> Collection::ensure_column_absent(std::string_view name) const {
  return schema_ops::ensure_column_absent(s_, name);
}
Result<void> Collection::ensure_rename_target_absent(std::string_view name) const {
  return schema_ops::ensure_rename_target_absent(s_, name);
}

// ---- Column quantisers.

void Collection::quantize_field_fp16(std::string_view name) {
  // The quantisers rewrite stored vectors but are not gated by read_only.
  index::quantize_fp16(s_, name);
}
void Collection::quantize_field_int8(std::string_view name) {
  index::quantize_int8(s_, name);
}
void Collection::quantize_field_int4(std::string_view name) {
  index::quantize_int4(s_, name);
}

// ---- Index builders.

Result<index::AnnGraph> Collection::build_hnsw_graph(std::string_view field, uint64_t m,
                                                     uint32_t metric) const {
  // The builders receive the store and schema rather than the whole state, and their results are
  // returned to the caller, not kept in s_.
  return index::build_hnsw_graph(s_.store, s_.schema, field, m, metric);
}
Result<index::AnnGraph> Collection::build_vamana_graph(std::string_view field, uint64_t max_degree,
                                                       uint64_t list_size, uint64_t max_candidates,
                                                       bool saturate, uint32_t metric,
                                                       double alpha) const {
  return index::build_vamana_graph(s_.store, s_.schema, field, max_degree, list_size,
                                   max_candidates, saturate, metric, alpha);
}
Result<std::vector<std::vector<float>>> Collection::build_ivf_coarse_centroids(
    std::string_view field, uint64_t n_list, uint64_t n_iters) const {
  return index::build_ivf_coarse_centroids(s_.store, s_.schema, field, n_list, n_iters);
}
Result<std::vector<std::vector<std::string>>> Collection::build_ivf_postings(
    std::string_view field, std::span<const std::vector<float>> centroids) const {
  // Postings need no schema: the centroids, already built for this field, fix the lists.
  return index::build_ivf_postings(s_.store, field, centroids);
}

}  // namespace tarn_core::engine
