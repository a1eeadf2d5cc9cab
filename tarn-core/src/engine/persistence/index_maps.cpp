/*
 * Writes and reads the two index-map files through two shared templates. maps_to_json writes one
 * pretty JSON object, with each field name as a key and that field's index as the value.
 * parse_maps parses the whole text and reads each member into a fresh map. The four public
 * functions only pick the map type and the per-kind index writer or reader, so both files share
 * one layout and one set of failure rules.
 */
#include "engine/persistence/index_maps.h"

#include "json/reader.h"
#include "json/writer.h"

namespace tarn_core::engine::persistence {
namespace {

template <class Map, class WriteIndex>
std::string maps_to_json(const Map& maps, WriteIndex write_index) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  for (const auto& [field, index] : maps) {
    w.key(field);
    write_index(w, index);
  }
  w.end_object();
  return out;
}

template <class Map, class ReadIndex>
std::optional<Map> parse_maps(std::string_view text, ReadIndex read_index) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  Map maps;
  // The error of any one member ends the read, and the whole parse then gives none instead of a
  // partial map.
  auto r = json::read_map(*root, [&](std::string_view field, json::Element e) -> Result<void> {
    auto index = read_index(e);
    if (!index) return std::move(index).error();
    // If the reader hands the same field name twice, the later index replaces the earlier one.
    maps.insert_or_assign(std::string(field), std::move(index).value());
    return ok();
  });
  if (!r) return std::nullopt;
  return maps;
}

}  // namespace

std::string inverted_maps_to_json(const InvertedIndexMap& maps, const DocStore& store) {
  return maps_to_json(
      maps, [&](json::Writer& w, const InvertedIndex& index) { write_json(w, index, store); });
}
std::string fts_maps_to_json(const FtsIndexMap& maps) {
  return maps_to_json(maps,
                      [](json::Writer& w, const fts::FtsIndex& index) { write_json(w, index); });
}

std::optional<InvertedIndexMap> parse_inverted_maps(std::string_view text) {
  return parse_maps<InvertedIndexMap>(text, read_inverted_index);
}

std::optional<FtsIndexMap> parse_fts_maps(std::string_view text) {
  return parse_maps<FtsIndexMap>(text, fts::read_fts_index);
}

}  // namespace tarn_core::engine::persistence
