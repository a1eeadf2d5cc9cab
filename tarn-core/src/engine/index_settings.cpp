#include "engine/index_settings.h"

namespace tarn_core::engine {

bool IndexSettings::is_graph_kind() const {
  if (type_word) {
    return *type_word == "hnsw" || *type_word == "hnsw_rabitq" || *type_word == "vamana" ||
           *type_word == "diskann";
  }
  if (!type_code) return false;
  switch (*type_code) {
    case index_type_code(IndexType::HNSW):
    case index_type_code(IndexType::HNSW_RABITQ):
    case index_type_code(IndexType::DISKANN):
    case index_type_code(IndexType::VAMANA):
    case EARLIER_DISKANN_CODE_12:
    case EARLIER_DISKANN_CODE_13:
    case EARLIER_GRAPH_CODE_14:
      return true;
    default:
      return false;
  }
}

std::string_view IndexSettings::stats_kind() const {
  if (type_word) {
    if (*type_word == "ivf") return "ivf";
    if (*type_word == "hnsw") return "hnsw";
    if (*type_word == "vamana" || *type_word == "diskann") return "diskann";
    return "";
  }
  if (!type_code) return "";
  switch (*type_code) {
    case index_type_code(IndexType::HNSW):
      return "hnsw";
    case index_type_code(IndexType::IVF):
      return "ivf";
    case index_type_code(IndexType::DISKANN):
    case index_type_code(IndexType::VAMANA):
    case EARLIER_DISKANN_CODE_12:
    case EARLIER_DISKANN_CODE_13:
      return "diskann";
    default:
      return "";
  }
}

IndexSettings read_type_key(const model::JsonValue* type) {
  IndexSettings s;
  if (type == nullptr) return s;
  if (type->is_string()) {
    s.type_word = type->get<std::string>();
  } else {
    s.type_code = non_negative_integer(*type);
  }
  return s;
}

IndexSettings read_index_settings(const model::JsonValue& param) {
  IndexSettings s = read_type_key(member(param, "type"));
  const model::JsonValue* built = member(param, "built");
  s.built = built && built->is_boolean() && built->get<bool>();
  const model::JsonValue* range = member(param, "enable_range_optimization");
  s.range_optimization = range && range->is_boolean() && range->get<bool>();
  if (const model::JsonValue* t = member(param, "tokenizer_name"); t && t->is_string()) {
    s.tokenizer_name = t->get<std::string>();
  }
  if (const model::JsonValue* m = member(param, "metric_type")) {
    s.metric_code = non_negative_integer(*m);
  }
  return s;
}

std::shared_ptr<const IndexSettingsTable> IndexSettingsCache::get(
    const model::CollectionSchema& schema, uint64_t generation) const {
  concurrency::MutexLock lock(mu_);
  if (table_ && table_->generation == generation) return table_;
  auto table = std::make_shared<IndexSettingsTable>();
  table->generation = generation;
  for (const model::FieldSchema& c : schema.fields) {
    if (c.index_param) table->by_column.emplace(c.name, read_index_settings(*c.index_param));
  }
  for (const model::VectorSchema& c : schema.vectors) {
    if (c.index_param) table->by_column.emplace(c.name, read_index_settings(*c.index_param));
  }
  table_ = std::move(table);
  return table_;
}

}  // namespace tarn_core::engine
