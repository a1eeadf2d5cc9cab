#pragma once
// CollectionState: everything a collection holds in memory. `Collection`
// (collection.h) owns one and is a facade over the modules that work on it:
// document operations (crud.h), schema operations (schema_ops.h), column
// quantisers (index/quantize.h), statistics (stats/), persistence
// (persistence/), queries (query/) and index builders (index/).
// The index-settings cache keys on the store's generation, which every
// change of documents, schema or indexes bumps. What the queries derive from
// the state (query/query_cache.h) is not part of it: the facade keeps it
// beside the state, keyed on the same number.
// Thread safety: none of its own; see Collection.

#include <memory>

#include "engine/doc_store.h"
#include "engine/fts/fts_index.h"
#include "engine/index_settings.h"
#include "engine/inverted.h"
#include "engine/stats/telemetry.h"
#include "model/schema.h"
#include "model/string_map.h"

namespace tarn_core::engine {

using InvertedIndexMap = model::StringMap<InvertedIndex>;
using FtsIndexMap = model::StringMap<fts::FtsIndex>;

struct CollectionState {
  model::CollectionSchema schema;
  // The documents; the only code that changes the list.
  DocStore store;
  // Equality and full-text indexes by field name.
  InvertedIndexMap inverted_indexes;
  FtsIndexMap fts_indexes;
  // Shared with the service, which reads it without the collection's lock.
  std::shared_ptr<stats::QueryTelemetry> telemetry = std::make_shared<stats::QueryTelemetry>();
  // The columns' index settings, read again after each change.
  IndexSettingsCache settings;
};

}  // namespace tarn_core::engine
