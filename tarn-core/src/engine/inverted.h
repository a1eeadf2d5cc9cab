#pragma once
// InvertedIndex: the equality index of one scalar field, mapping each distinct
// value (by its value key) to the ids of the documents holding it.
//
// Multiplicity: the index holds exactly one entry per (value, document) of
// the collection's list, so two documents sharing an id and a value give two
// entries; insert_doc always inserts and remove_doc removes one occurrence.
// This keeps lookups exact after updates of duplicate ids.
// Thread safety: none of its own; the owning collection's lock covers it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "model/doc.h"
#include "model/string_map.h"
#include "result.h"

namespace tarn_core::engine {

// The key of a JSON value: a kind character (U+0000 null, U+0001 bool,
// U+0002 number, U+0003 string) followed by its text; arrays and objects are
// their compact JSON text with no kind character.
std::string value_key(const model::JsonValue& value);

class InvertedIndex {
 public:
  InvertedIndex() = default;
  // REQUIRES: every list ascending by bytes.
  InvertedIndex(model::StringMap<std::vector<std::string>> eq_map, bool range_enabled)
      : eq_map_(std::move(eq_map)), range_enabled_(range_enabled) {}

  // Indexes every document of `docs` that holds `field`; each id list ends up
  // ascending by bytes (stable, repeats kept).
  static InvertedIndex build(std::span<const model::Doc> docs, std::string_view field,
                             bool range_enabled);

  // Inserts `id` at its sorted position in the list of `value`.
  void insert_doc(const model::JsonValue& value, std::string_view id);
  // Removes one occurrence of `id` from the list of `value`; an emptied list
  // stays in the map.
  void remove_doc(const model::JsonValue& value, std::string_view id);
  // The ascending ids stored under the value's key, or an empty list. The
  // span is valid until the next change of this index.
  std::span<const std::string> lookup_eq(const model::JsonValue& value) const;

  const model::StringMap<std::vector<std::string>>& eq_map() const { return eq_map_; }
  bool range_enabled() const { return range_enabled_; }

  friend bool operator==(const InvertedIndex&, const InvertedIndex&) = default;

 private:
  model::StringMap<std::vector<std::string>> eq_map_;
  bool range_enabled_ = false;
};

// JSON form, one per field inside "inverted_indexes.json":
//   {"eq_map": {value key: [id, ...], ...}, "range_enabled": bool}
// The value keys start with a control character, which the writer escapes
// (\u0000 to \u0003). Keys are written in byte order so equal indexes give
// equal files.
void write_json(json::Writer& w, const InvertedIndex& index);
// Reads the form above, or the array [eq_map, range_enabled]. Unknown
// members are skipped; a repeated value key keeps its last list; a list not
// in ascending byte order is sorted (lookups and updates rely on the order).
// Errors (INVALID_ARGUMENT, the JSON reader's messages): a missing or
// repeated member, a wrong kind anywhere.
Result<InvertedIndex> read_inverted_index(json::Element e);

}  // namespace tarn_core::engine
