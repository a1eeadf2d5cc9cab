// Field index maps (field_maps.h).

#include "engine/field_maps.h"

#include <optional>
#include <string>

#include "engine/index_settings.h"

namespace tarn_core::engine::field_maps {
namespace {

// The maps a scalar column's parameters mark built.
struct Marked {
  std::optional<bool> inverted_range;        // an equality index, with its range flag
  std::optional<std::string> fts_tokenizer;  // a full-text index, with its tokenizer
};

// Returns an empty Marked, meaning no map is wanted, when the column has no index parameters or
// they are not marked built; otherwise each kind the settings name is filled in, and a full-text
// one falls back to "standard" when the settings carry no tokenizer name.
Marked marked_by(const model::FieldSchema& column) {
  Marked m;
  if (!column.index_param) return m;
  const IndexSettings settings = read_index_settings(*column.index_param);
  if (!settings.built) return m;
  if (settings.is_inverted()) m.inverted_range = settings.range_optimization;
  if (settings.is_fts()) m.fts_tokenizer = settings.tokenizer_name.value_or("standard");
  return m;
}

// Linear scan in schema order: the first column with the name wins, and nullptr means the field
// has no column.
const model::FieldSchema* scalar_column(const model::CollectionSchema& schema,
                                        std::string_view name) {
  for (const model::FieldSchema& column : schema.fields) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// Reports whether an entry was erased, so that drop bumps the generation only when a map actually
// went.
template <class Map>
bool erase_map(Map& maps, std::string_view field) {
  const auto it = maps.find(field);
  if (it == maps.end()) return false;
  maps.erase(it);
  return true;
}

// The index of `field` built afresh over the documents, with its settings.
void build_again(const CollectionState& s, std::string_view field, InvertedIndex& index) {
  // Replaces the map with one built over the current documents, keeping its range flag; nothing is
  // bumped here, so callers bump the generation once after all rebuilds.
  index = InvertedIndex::build(s.store, field, index.range_enabled());
}
// Same for a full-text map, keeping its tokenizer name.
void build_again(const CollectionState& s, std::string_view field, fts::FtsIndex& index) {
  index = fts::FtsIndex::build(s.store.docs(), field, index.tokenizer());
}

// The overload is chosen by follow's Setting type: a bool means an equality map, a string a
// full-text map.
bool has_settings(const InvertedIndex& index, bool range) {
  return index.range_enabled() == range;
}
bool has_settings(const fts::FtsIndex& index, const std::string& tokenizer) {
  return index.tokenizer() == tokenizer;
}
void build_new(CollectionState& s, std::string_view field, bool range) {
  build_inverted_index(s, field, range);
}
void build_new(CollectionState& s, std::string_view field, const std::string& tokenizer) {
  build_fts_index(s, field, tokenizer);
}

// The map of `field` in `maps` as `marked` says: dropped when unmarked;
// built when missing or held with other settings (always when `rebuild`).
template <class Map, class Setting>
void follow(CollectionState& s, Map& maps, std::string_view field,
            const std::optional<Setting>& marked, bool rebuild) {
  // Dropping bumps the field-maps generation here, while building goes through
  // build_inverted_index or build_fts_index, which bump it themselves. Example: a map held with
  // range off but marked with range on fails has_settings and is rebuilt even without `rebuild`.
  const auto it = maps.find(field);
  if (!marked) {
    if (it == maps.end()) return;
    maps.erase(it);
    s.store.bump_generation_for_field_maps();
  } else if (rebuild || it == maps.end() || !has_settings(it->second, *marked)) {
    build_new(s, field, *marked);
  }
}

}  // namespace

// insert_or_assign replaces any existing map of the field whatever its settings.
void build_inverted_index(CollectionState& s, std::string_view field, bool enable_range) {
  s.inverted_indexes.insert_or_assign(std::string(field),
                                      InvertedIndex::build(s.store, field, enable_range));
  s.store.bump_generation_for_field_maps();
}

void build_fts_index(CollectionState& s, std::string_view field, std::string_view tokenizer) {
  s.fts_indexes.insert_or_assign(std::string(field),
                                 fts::FtsIndex::build(s.store.docs(), field, tokenizer));
  s.store.bump_generation_for_field_maps();
}

void follow_schema(CollectionState& s, bool rebuild) {
  // try_emplace keeps the first column's marks for a repeated name, matching scalar_column.
  model::StringMap<Marked> marked;
  for (const model::FieldSchema& column : s.schema.fields) {
    // Column names are unique; the first column of a name counts.
    marked.try_emplace(column.name, marked_by(column));
  }
  // Maps whose field has no column, or whose column does not mark this kind, are erased before
  // anything is built; the loops below call follow only for marked kinds, so its drop branch never
  // runs here.
  std::erase_if(s.inverted_indexes, [&](const auto& e) {
    const auto it = marked.find(e.first);
    return it == marked.end() || !it->second.inverted_range;
  });
  std::erase_if(s.fts_indexes, [&](const auto& e) {
    const auto it = marked.find(e.first);
    return it == marked.end() || !it->second.fts_tokenizer;
  });
  // One bump covers the erasures, even when nothing was erased; each build below bumps again.
  s.store.bump_generation();
  // All equality maps are handled before any full-text map, each pass in schema order.
  for (const model::FieldSchema& column : s.schema.fields) {
    const Marked& m = marked.at(column.name);
    if (m.inverted_range) follow(s, s.inverted_indexes, column.name, m.inverted_range, rebuild);
  }
  for (const model::FieldSchema& column : s.schema.fields) {
    const Marked& m = marked.at(column.name);
    if (m.fts_tokenizer) follow(s, s.fts_indexes, column.name, m.fts_tokenizer, rebuild);
  }
}

// follow_schema runs first, so every full-text map rebuilt below already has the schema's
// tokenizer; when ids are unique the loaded maps are kept as read.
void adopt_loaded(CollectionState& s) {
  follow_schema(s, false);
  if (s.store.ids_unique()) return;
  // Each full-text map is rebuilt from the documents with its own tokenizer, discarding what the
  // file's lists held.
  for (auto& [field, index] : s.fts_indexes) build_again(s, field, index);
  s.store.bump_generation();
}

void follow_column(CollectionState& s, std::string_view field) {
  const model::FieldSchema* column = scalar_column(s.schema, field);
  // A field with no column gets an empty Marked, so both of its maps are dropped.
  const Marked m = column ? marked_by(*column) : Marked{};
  follow(s, s.inverted_indexes, field, m.inverted_range, false);
  follow(s, s.fts_indexes, field, m.fts_tokenizer, false);
}

void drop(CollectionState& s, std::string_view field) {
  const bool inverted = erase_map(s.inverted_indexes, field);
  const bool fts = erase_map(s.fts_indexes, field);
  if (inverted || fts) s.store.bump_generation_for_field_maps();
}

// A field with no map builds nothing but still bumps the generation.
void rebuild(CollectionState& s, std::string_view field) {
  if (const auto it = s.inverted_indexes.find(field); it != s.inverted_indexes.end()) {
    build_again(s, field, it->second);
  }
  if (const auto it = s.fts_indexes.find(field); it != s.fts_indexes.end()) {
    build_again(s, field, it->second);
  }
  s.store.bump_generation();
}

void rebuild_all(CollectionState& s) {
  // Only the mapped values are reassigned, so iterating the maps while rebuilding stays valid.
  for (auto& [field, index] : s.inverted_indexes) build_again(s, field, index);
  for (auto& [field, index] : s.fts_indexes) build_again(s, field, index);
  s.store.bump_generation();
}

void rename(CollectionState& s, std::string_view old_name, std::string_view new_name) {
  // The settings are read before drop erases the entries.
  std::optional<bool> range;
  std::optional<std::string> tokenizer;
  if (const auto it = s.inverted_indexes.find(old_name); it != s.inverted_indexes.end()) {
    range = it->second.range_enabled();
  }
  if (const auto it = s.fts_indexes.find(old_name); it != s.fts_indexes.end()) {
    tokenizer = it->second.tokenizer();
  }
  drop(s, old_name);
  // Dropping new_name removes the maps it held that old_name lacks: an old "a" with a full-text
  // map and a new "b" with an equality map leave "b" with only a full-text map.
  drop(s, new_name);
  if (range) build_inverted_index(s, new_name, *range);
  if (tokenizer) build_fts_index(s, new_name, *tokenizer);
}

}  // namespace tarn_core::engine::field_maps
