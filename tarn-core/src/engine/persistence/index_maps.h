#pragma once
// The index-map files: "inverted_indexes.json" and "fts_indexes.json", each
// one pretty JSON object from field name to that field's index in its own
// JSON form (engine/inverted.h, engine/fts/fts_index.h). The order of the
// field names is not defined.
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "engine/collection_state.h"

namespace tarn_core::engine::persistence {

// The inverted indexes name documents by store number; `store` gives their ids.
std::string inverted_maps_to_json(const InvertedIndexMap& maps, const DocStore& store);
std::string fts_maps_to_json(const FtsIndexMap& maps);
// None when the text is not such an object (any reader error). The inverted
// indexes come back with their range flags and no entries (inverted.h).
std::optional<InvertedIndexMap> parse_inverted_maps(std::string_view text);
std::optional<FtsIndexMap> parse_fts_maps(std::string_view text);

}  // namespace tarn_core::engine::persistence
