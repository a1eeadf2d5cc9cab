#pragma once
// Column quantisers: rewrite the plain dense vectors of one vector column,
// in every document, into a compact encoding (fp16, int8 with a scale, int4
// with a scale). Vectors already in another form (int8, fp16, int4, sparse)
// stay as they are, so quantising a column again, with any encoding,
// changes nothing. Schema and indexes are not touched; the rewritten
// vectors leave the column's float storage.
// Thread safety: none of its own; see Collection.

#include <string_view>

#include "engine/collection_state.h"

namespace tarn_core::engine::index {

void quantize_fp16(CollectionState& s, std::string_view name);
void quantize_int8(CollectionState& s, std::string_view name);
void quantize_int4(CollectionState& s, std::string_view name);

}  // namespace tarn_core::engine::index
