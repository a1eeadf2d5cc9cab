#pragma once
// Document operations on a collection's state: insert, upsert, update,
// delete, lookup by id, vector validation, per-document index maintenance
// and the list operations of optimize. Collection (collection.h) forwards
// its members here; their contracts are written there. The field index
// builds and the maps' rules are in field_maps.h.
//
// Repeated ids are allowed: lookups and in-place changes act on the first
// document with an id, delete removes every one. Every change goes through
// the document store, which keeps the id index, document numbers and column
// storage in step.
// Thread safety: none of its own; see Collection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection_state.h"
#include "filter/expr.h"
#include "model/doc.h"
#include "result.h"

namespace tarn_core::engine {

// True when every value that the JSON form of `vector` holds as a float is
// finite: dense elements, int8 and int4 scales, sparse weights. (fp16 data
// are integer bit patterns there and always pass.) A non-finite value would
// be written as null, which no reader accepts back.
bool vector_values_finite(const model::StoredVector& vector);

}  // namespace tarn_core::engine

namespace tarn_core::engine::crud {

// The state of a collection over loaded parts: `docs` in a store with the
// schema's columns, indexed under every field of `inverted_indexes` with
// that index's range flag (their entries are ignored); the full-text
// indexes are taken as they are. `arenas`: those the documents were read
// into, whose column rows the store takes over (DocStore).
CollectionState make_state(model::CollectionSchema schema, std::vector<model::Doc> docs,
                           InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes,
                           std::vector<model::FloatArena>* arenas = nullptr);

void insert(CollectionState& s, std::vector<model::Doc> docs);
void upsert(CollectionState& s, std::vector<model::Doc> docs);
void update(CollectionState& s, std::vector<model::Doc> patches);
void delete_docs(CollectionState& s, std::span<const std::string> ids);
std::optional<model::Doc> get(const CollectionState& s, std::string_view id);
Result<std::vector<std::string>> ids_matching_filter(const CollectionState& s,
                                                     std::string_view filter_text);
// The ids of the documents `expr` matches, in document order.
std::vector<std::string> ids_matching(const CollectionState& s, const filter::FilterExpr& expr);
Result<void> validate_doc_vectors(const CollectionState& s, std::span<const model::Doc> docs);

// Adds the document at `pos` to every field index, or takes it out.
// Adds the stored document at `pos` to every field index, or takes it out
// (the inverted indexes name documents by their store number).
void index_insert_doc(CollectionState& s, size_t pos);
void index_remove_doc(CollectionState& s, size_t pos);

void sort_docs_by_id(CollectionState& s);
uint64_t prune_orphan_columns(CollectionState& s);
uint64_t compact_keep_latest_by_id(CollectionState& s);

}  // namespace tarn_core::engine::crud
