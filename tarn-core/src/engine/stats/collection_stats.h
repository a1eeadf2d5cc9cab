#pragma once
// The statistics snapshot of a collection's state, and the index kinds it
// counts.
// Thread safety: pure functions; the snapshot reads the telemetry's relaxed
// counters and window mutexes, so it runs under the collection's shared lock.

#include <string_view>

#include "model/doc.h"
#include "model/stats.h"

namespace tarn_core::engine {
struct CollectionState;
}

namespace tarn_core::engine::stats {

// The snapshot of `s`: its name and document count, `read_only`, the
// counts of its vector indexes and of their graph and list sizes, and the
// query telemetry. REQUIRES: the collection's lock held, shared at least.
model::CollectionStats collection_stats(const CollectionState& s, bool read_only);

// The kind word of a vector column's index parameter object, read from its
// "type": "hnsw" for "hnsw" or 1; "ivf" for "ivf" or 2; "diskann" for
// "vamana", "diskann", 5, 6, 12 or 13; otherwise (another word or code, a
// negative or fractional number, another JSON kind, no "type") "". A Vamana
// index thus counts as a DiskANN one.
std::string_view index_kind_from_meta(const model::JsonValue& param);

}  // namespace tarn_core::engine::stats
