#pragma once
// The read operations of a handle: lookups by id, the document count, the
// collection's flags and schema, and statistics.
// Each copies what it returns out of the engine collection under its shared
// lock, so the caller builds its Python objects after the lock is released.
//
// Every function may fail with "collection lock poisoned" (internal).
// Thread safety: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/schema.h"
#include "model/stats.h"
#include "result.h"
#include "service/handle.h"

namespace tarn_core::service {

// A copy of the first document with `id`, or none.
Result<std::optional<model::Doc>> get_doc(const Handle& h, std::string_view id);

// Trims `doc` to what a caller asked for: with `output_fields`, only the
// fields named there stay (an empty list removes every field; unknown names
// are ignored); without `include_vector`, every vector goes. Id and score stay.
void project_doc(model::Doc& doc, const std::optional<std::vector<std::string>>& output_fields,
                 bool include_vector);

// The documents of `ids` that exist, once per id in the order of first
// mention, each projected.
Result<std::vector<model::Doc>> fetch_docs(const Handle& h, std::span<const std::string> ids,
                                           const std::optional<std::vector<std::string>>& fields,
                                           bool include_vector);

// Every document of the list, repeated ids included.
Result<uint64_t> count_docs(const Handle& h);

// The engine collection's own flags, shared by every handle on it.
struct CollectionFlags {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
};
Result<CollectionFlags> collection_flags(const Handle& h);

// A copy of the schema, index parameters included.
Result<model::CollectionSchema> collection_schema(const Handle& h);

// The statistics (Collection::stats) with the log's numbers from the
// manifest on disk (read without creating it; unreadable: left 0) and this
// handle's own counters.
Result<model::CollectionStats> collect_stats(const Handle& h);

}  // namespace tarn_core::service
