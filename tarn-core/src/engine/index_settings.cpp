/*
 * Turns a column's index parameter JSON into typed IndexSettings and maps its "type" key onto one
 * IndexKind, which the graph test and the statistics word then switch on. read_index_settings
 * reads each key through member and non_negative_integer, so a key of the wrong JSON kind leaves
 * its field at the default. IndexSettingsCache::get builds one settings table per schema
 * generation under its mutex and hands it out shared, so a reader keeps its table even after a
 * newer one replaces it.
 */
#include "engine/index_settings.h"

namespace tarn_core::engine {

IndexKind IndexSettings::kind() const {
  // read_type_key sets at most one of type_word and type_code, so an unknown word gives NONE
  // without any code being consulted.
  if (type_word) {
    if (*type_word == "invert") return IndexKind::INVERTED;
    if (*type_word == "fts") return IndexKind::FTS;
    if (*type_word == "ivf") return IndexKind::IVF;
    if (*type_word == "hnsw") return IndexKind::HNSW;
    if (*type_word == "hnsw_rabitq") return IndexKind::HNSW_RABITQ;
    if (*type_word == "diskann") return IndexKind::DISKANN;
    if (*type_word == "vamana") return IndexKind::VAMANA;
    return IndexKind::NONE;
  }
  // An absent "type", or one that is negative, a float or another kind, leaves type_code empty and
  // reads as NONE.
  if (!type_code) return IndexKind::NONE;
  switch (*type_code) {
    case index_type_code(IndexType::INVERT):
      return IndexKind::INVERTED;
    case index_type_code(IndexType::FTS):
      return IndexKind::FTS;
    case index_type_code(IndexType::IVF):
      return IndexKind::IVF;
    case index_type_code(IndexType::HNSW):
      return IndexKind::HNSW;
    case index_type_code(IndexType::HNSW_RABITQ):
      return IndexKind::HNSW_RABITQ;
    case index_type_code(IndexType::DISKANN):
      return IndexKind::DISKANN;
    case index_type_code(IndexType::VAMANA):
      return IndexKind::VAMANA;
    // Codes 12, 13 and 14 have no word, so only an integer "type" reaches these kinds.
    case EARLIER_DISKANN_CODE_12:
      return IndexKind::EARLIER_DISKANN_12;
    case EARLIER_DISKANN_CODE_13:
      return IndexKind::EARLIER_DISKANN_13;
    case EARLIER_GRAPH_CODE_14:
      return IndexKind::EARLIER_GRAPH_14;
    default:
      return IndexKind::NONE;
  }
}

bool IndexSettings::is_graph_kind() const {
  switch (kind()) {
    case IndexKind::HNSW:
    case IndexKind::HNSW_RABITQ:
    case IndexKind::DISKANN:
    case IndexKind::VAMANA:
    case IndexKind::EARLIER_DISKANN_12:
    case IndexKind::EARLIER_DISKANN_13:
    case IndexKind::EARLIER_GRAPH_14:
      return true;
    default:
      return false;
  }
}

// HNSW_RABITQ and EARLIER_GRAPH_14 fall to the default and get "", although is_graph_kind counts
// them as graphs.
std::string_view IndexSettings::stats_kind() const {
  switch (kind()) {
    case IndexKind::HNSW:
      return "hnsw";
    case IndexKind::IVF:
      return "ivf";
    case IndexKind::DISKANN:
    case IndexKind::VAMANA:
    case IndexKind::EARLIER_DISKANN_12:
    case IndexKind::EARLIER_DISKANN_13:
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
    // For example, -1 or 5.0 gives no code, and kind() then answers NONE.
    s.type_code = non_negative_integer(*type);
  }
  return s;
}

IndexSettings read_index_settings(const model::JsonValue& param) {
  IndexSettings s = read_type_key(member(param, "type"));
  const model::JsonValue* built = member(param, "built");
  // Only the JSON boolean true sets the flag; the string "true" or the integer 1 leaves it false.
  s.built = built && built->is_boolean() && built->get<bool>();
  const model::JsonValue* range = member(param, "enable_range_optimization");
  s.range_optimization = range && range->is_boolean() && range->get<bool>();
  if (const model::JsonValue* t = member(param, "tokenizer_name"); t && t->is_string()) {
    s.tokenizer_name = t->get<std::string>();
  }
  if (const model::JsonValue* m = member(param, "metric_type")) {
    s.metric_code = non_negative_integer(*m);
  }
  if (const model::JsonValue* l = member(param, "list_size")) {
    s.list_size = non_negative_integer(*l);
  }
  if (const model::JsonValue* f = member(param, "file"); f && f->is_string()) {
    s.file = f->get<std::string>();
  }
  return s;
}

uint64_t asked_list_size(const model::JsonValue& query_param, uint64_t fallback) {
  const model::JsonValue* asked = member(query_param, "ef");
  // "ef" shadows "list_size" even when it is invalid: {"ef": -1, "list_size": 64} yields
  // `fallback`, not 64.
  if (!asked) asked = member(query_param, "list_size");
  if (!asked) return fallback;
  return non_negative_integer(*asked).value_or(fallback);
}

const IndexSettings* vector_settings(const model::CollectionSchema& schema,
                                     const IndexSettingsTable& table, std::string_view name) {
  for (const model::VectorSchema& v : schema.vectors) {
    // The first vector column with that name decides the answer; later ones of the same name are
    // never looked at.
    if (v.name == name) return v.index_param ? table.find(name) : nullptr;
  }
  return nullptr;
}

std::shared_ptr<const IndexSettingsTable> IndexSettingsCache::get(
    const model::CollectionSchema& schema, uint64_t generation) const {
  // The lock is held through the rebuild, so a caller waiting on it at the same new generation
  // finds the fresh table_ and does not read the schema again.
  concurrency::MutexLock lock(mu_);
  if (table_ && table_->generation == generation) return table_;
  auto table = std::make_shared<IndexSettingsTable>();
  table->generation = generation;
  for (const model::FieldSchema& c : schema.fields) {
    // Fields are read before vectors, and emplace never overwrites an entry, so on a repeated name
    // the first column read keeps its settings.
    if (c.index_param) table->by_column.emplace(c.name, read_index_settings(*c.index_param));
  }
  for (const model::VectorSchema& c : schema.vectors) {
    if (c.index_param) table->by_column.emplace(c.name, read_index_settings(*c.index_param));
  }
  table_ = std::move(table);
  return table_;
}

}  // namespace tarn_core::engine
