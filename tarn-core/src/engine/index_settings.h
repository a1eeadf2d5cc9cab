#pragma once
// IndexSettings: what a column's index parameter object says, read once into
// typed values, with the kind tests every reader of the object shares; and a
// per-collection cache of the settings of every column, rebuilt when the
// collection's generation moved on.
//
// The parameter object is JSON the user and older files can shape freely,
// so each key is read leniently: a key of another JSON kind than expected
// reads as absent. The "type" key names the index kind by an integer code
// (types.h: IndexType) or, in query parameters merged over it, by a word.
//
// Thread safety: IndexSettings is a plain value. IndexSettingsCache may be
// used by several threads at once under the collection's shared lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "concurrency/mutex.h"
#include "model/doc.h"
#include "model/schema.h"
#include "model/string_map.h"
#include "types.h"

namespace tarn_core::engine {

// The value of a JSON integer that is not negative, whether stored signed or
// unsigned; none for a negative integer, a float (even 10.0) or another kind.
inline std::optional<uint64_t> non_negative_integer(const model::JsonValue& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  return std::nullopt;
}

// The member `key` of `object`, or nullptr when `object` is not a JSON object
// or has no such member.
inline const model::JsonValue* member(const model::JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Integer "type" codes no index class writes any more that graph readers
// still accept: 12 and 13 read as DiskANN graphs, 14 as a graph of no
// particular kind.
constexpr uint64_t EARLIER_DISKANN_CODE_12 = 12;
constexpr uint64_t EARLIER_DISKANN_CODE_13 = 13;
constexpr uint64_t EARLIER_GRAPH_CODE_14 = 14;

// The index kind a "type" key names: every word and code any reader of the
// parameters accepts, each in one place, so the graph test, the statistics'
// kind, the builders' kind and the DiskANN road cannot disagree on a code.
enum class IndexKind {
  NONE,         // no "type", or a word or code of no kind below
  INVERTED,     // "invert", 10
  FTS,          // "fts", 11
  IVF,          // "ivf", 2
  HNSW,         // "hnsw", 1
  HNSW_RABITQ,  // "hnsw_rabitq", 4
  DISKANN,      // "diskann", 5
  VAMANA,       // "vamana", 6
  EARLIER_DISKANN_12,
  EARLIER_DISKANN_13,
  EARLIER_GRAPH_14,
};

struct IndexSettings {
  // "type": a non-negative integer, or a string.
  std::optional<uint64_t> type_code;
  std::optional<std::string> type_word;
  // "built" is the boolean true.
  bool built = false;
  // "enable_range_optimization" as a boolean (false otherwise).
  bool range_optimization = false;
  // "tokenizer_name" when a string.
  std::optional<std::string> tokenizer_name;
  // "metric_type" when a non-negative integer.
  std::optional<uint64_t> metric_code;
  // "list_size" when a non-negative integer (a DiskANN file's search list).
  std::optional<uint64_t> list_size;
  // "file" when a string (a DiskANN index file, relative to the collection).
  std::optional<std::string> file;

  // The kind "type" names.
  IndexKind kind() const;

  // "type" is the word or the index type's code.
  bool type_is(std::string_view word, IndexType type) const {
    return type_word ? *type_word == word : type_code == index_type_code(type);
  }
  // An equality index: "invert" or 10.
  bool is_inverted() const { return kind() == IndexKind::INVERTED; }
  // A full-text index: "fts" or 11.
  bool is_fts() const { return kind() == IndexKind::FTS; }
  // A graph the candidate search walks: "hnsw", "hnsw_rabitq", "vamana",
  // "diskann", or 1, 4, 5, 6, 12, 13, 14.
  bool is_graph_kind() const;
  // IVF lists: "ivf" or 2.
  bool is_ivf() const { return kind() == IndexKind::IVF; }
  // A DiskANN index whose file the query road searches: "diskann", 5 or 12.
  bool is_diskann_search() const {
    const IndexKind k = kind();
    return k == IndexKind::DISKANN || k == IndexKind::EARLIER_DISKANN_12;
  }
  // The statistics' kind word: "hnsw" (hnsw, 1), "ivf" (ivf, 2), "diskann"
  // (vamana, diskann, 5, 6, 12, 13), otherwise "". A Vamana index thus
  // counts as a DiskANN one.
  std::string_view stats_kind() const;
};

// The settings of `param` (every key absent when it is not an object).
IndexSettings read_index_settings(const model::JsonValue& param);
// Settings with only the type read, from the value of a "type" key (nullptr:
// no such key).
IndexSettings read_type_key(const model::JsonValue* type);

// The list size a query's parameter object asks for: its "ef", or its
// "list_size" when it has no "ef"; `fallback` when it names neither, or the
// one it names is not a non-negative integer.
uint64_t asked_list_size(const model::JsonValue& query_param, uint64_t fallback);

// The settings of every column of a collection, by column name, read at one
// generation. Columns without index parameters have none.
struct IndexSettingsTable {
  uint64_t generation = 0;
  model::StringMap<IndexSettings> by_column;

  const IndexSettings* find(std::string_view column) const {
    const auto it = by_column.find(column);
    return it == by_column.end() ? nullptr : &it->second;
  }
};

// The settings of the vector column `name` as `table` (read from `schema`)
// holds them; null when `schema` has no vector column of that name or the
// column has no index parameters. A scalar column is never answered.
const IndexSettings* vector_settings(const model::CollectionSchema& schema,
                                     const IndexSettingsTable& table, std::string_view name);

class IndexSettingsCache {
 public:
  IndexSettingsCache() = default;
  // Copies and moves start empty: the cache refills on first use. An
  // assignment empties the target, whose table describes the schema it had
  // (the schema assigned may be at the same generation number).
  IndexSettingsCache(const IndexSettingsCache&) {}
  IndexSettingsCache& operator=(const IndexSettingsCache&) TARN_EXCLUDES(mu_) {
    concurrency::MutexLock lock(mu_);
    table_.reset();
    return *this;
  }

  // The table for `schema` at `generation`, read anew when the cached one is
  // of another generation. The table stays valid as long as it is held.
  std::shared_ptr<const IndexSettingsTable> get(const model::CollectionSchema& schema,
                                                uint64_t generation) const;

 private:
  mutable concurrency::Mutex mu_;
  mutable std::shared_ptr<const IndexSettingsTable> table_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::engine
