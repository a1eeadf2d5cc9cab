#pragma once
// The field index maps of a collection: its inverted (equality) and
// full-text indexes by field name (collection_state.h), and the rule that
// keeps them in step with the schema and the documents.
//
// A map exists for a field while the field's scalar column marks an index
// of that kind built (index_param "built": true, and "type" 10 or "invert"
// for an equality index, 11 or "fts" for a full-text one), and it holds
// what indexing the current documents gives. A stale map would make an
// exact-match query disagree with the same condition written as filter text
// (its allow-set names the documents of old values), and a full-text query
// on a field without an index would use another map's statistics. A load
// builds the maps from the schema too, so a map that survived only in
// memory would also make the answers change across a reopen.
//
// Document writes keep each map current one document at a time (crud.h).
// The operations here serve the changes that move many documents' values
// at once or change which maps exist: index creation and removal, schema
// changes, compaction and load. (Tests and the service's index creation
// also build a map directly; the schema operations then carry it as it is.)
//
// Thread safety: none of its own; see Collection.

#include <string_view>

#include "engine/collection_state.h"

namespace tarn_core::engine::field_maps {

// Builds the index of `field` over all documents, replacing the map entry.
void build_inverted_index(CollectionState& s, std::string_view field, bool enable_range);
void build_fts_index(CollectionState& s, std::string_view field, std::string_view tokenizer);

// Makes the maps those the scalar columns' index parameters mark built:
// every other map is dropped, and each marked one is built over the
// documents - with `rebuild` all of them, otherwise only those missing or
// held with other settings (range flag, tokenizer: the tokenizer name of the
// parameters, "standard" when it is not a string). Equality indexes are
// built first, each kind in schema order.
void follow_schema(CollectionState& s, bool rebuild);

// For maps read from files: follow_schema without `rebuild`, and every
// full-text map built afresh when documents share an id. A full-text file
// tells the documents of an id apart only when its lists line up with its
// numbers (read_fts_index in fts_index.h), and one written by an index whose
// removals took too much from a shared id may not; read back from it, the
// entries would not come apart when one of the documents is replaced or
// removed, and the other documents would lose words, or keep those of the
// one gone. (The log is replayed before this, on the maps as read: there a
// file that lines up is what keeps each removal to its own document.)
void adopt_loaded(CollectionState& s);

// Makes the maps of `field` those its scalar column's parameters mark built
// (none when it is no scalar column): a map of another kind is dropped, and
// the marked one is built when missing or held with other settings.
void follow_column(CollectionState& s, std::string_view field);

// Drops every map of `field`.
void drop(CollectionState& s, std::string_view field);

// Builds each map of `field` afresh over the documents, with its own
// settings: for after the documents' values of the field changed wholesale.
void rebuild(CollectionState& s, std::string_view field);
// The same for every map.
void rebuild_all(CollectionState& s);

// After the documents' values moved from `old_name` to `new_name`: the
// maps of `new_name` are dropped, and each map of `old_name` is dropped and
// built under `new_name` with its settings. A rename may replace values a
// document held under the new name and leaves alone those held by documents
// without the old one, so the maps are built from the documents.
void rename(CollectionState& s, std::string_view old_name, std::string_view new_name);

}  // namespace tarn_core::engine::field_maps
