#include "engine/collection.h"

#include <utility>

namespace tarn_core::engine {

Collection::Collection(model::CollectionSchema schema)
    : schema_(std::move(schema)), telemetry_(std::make_shared<stats::QueryTelemetry>()) {}

Collection::Collection(model::CollectionSchema schema, std::vector<model::Doc> docs,
                       InvertedIndexMap inverted_indexes, FtsIndexMap fts_indexes)
    : schema_(std::move(schema)),
      docs_(std::move(docs)),
      telemetry_(std::make_shared<stats::QueryTelemetry>()),
      inverted_indexes_(std::move(inverted_indexes)),
      fts_indexes_(std::move(fts_indexes)) {
  id_index_.rebuild(docs_);
}

Collection::Collection(Collection&&) noexcept = default;
Collection& Collection::operator=(Collection&&) noexcept = default;
Collection::~Collection() = default;

}  // namespace tarn_core::engine
