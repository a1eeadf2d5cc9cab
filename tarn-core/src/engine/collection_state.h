#pragma once
// CollectionState: everything a collection holds in memory. `Collection`
// (collection.h) owns one and is a facade over the modules that work on it:
// document operations (crud.h), schema operations (schema_ops.h), column
// quantisers (index/quantize.h), statistics (stats/), persistence
// (persistence/), queries (query/) and index builders (index/).
// The two caches (index settings, query cache) key on the store's
// generation, which every change of documents, schema or indexes bumps.
// Thread safety: none of its own; see Collection.

#include <memory>

#include "engine/doc_store.h"
#include "engine/fts/fts_index.h"
#include "engine/index_settings.h"
#include "engine/inverted.h"
#include "engine/query/cache.h"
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
  // What the queries derive from all of the above (id positions, column
  // rows, decoded graphs and lists), rebuilt after each change.
  query::QueryCache query_cache;
};

}  // namespace tarn_core::engine
