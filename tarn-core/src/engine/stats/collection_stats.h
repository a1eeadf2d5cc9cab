#pragma once
// Index kinds for the statistics snapshot (Collection::stats is
// implemented beside it).
// Thread safety: pure function.

#include <string_view>

#include "model/doc.h"

namespace tarn_core::engine::stats {

// The kind word of a vector column's index parameter object, read from its
// "type": "hnsw" for "hnsw" or 1; "ivf" for "ivf" or 2; "diskann" for
// "vamana", "diskann", 5, 6, 12 or 13; otherwise (another word or code, a
// negative or fractional number, another JSON kind, no "type") "". A Vamana
// index thus counts as a DiskANN one.
std::string_view index_kind_from_meta(const model::JsonValue& param);

}  // namespace tarn_core::engine::stats
