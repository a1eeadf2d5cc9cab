// Fuzzes the readers of the two index-map files. Any text gives the maps
// or none; accepted maps written and read again are the same maps. An
// accepted inverted index takes insertions and removals (driven by the
// input's bytes) and answers lookups as a plain map does. An accepted
// full-text index, however inconsistent its parts are with each other,
// answers lookups and takes document additions and removals without a
// fault, and still writes a form that reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc_store.h"
#include "engine/persistence/index_maps.h"
#include "fuzz_util.h"

namespace {

using namespace tarn_core;
using namespace tarn_core::engine;
using model::JsonValue;

template <class Map>
std::string text_of(const Map& maps) {
  if constexpr (std::is_same_v<Map, InvertedIndexMap>) {
    // A read inverted index holds no documents, so no store names any.
    return persistence::inverted_maps_to_json(maps, DocStore());
  } else {
    return persistence::fts_maps_to_json(maps);
  }
}

template <class Map, class Parse>
void check_round_trip(const Map& maps, Parse parse) {
  const std::string text = text_of(maps);
  auto again = parse(text);
  FUZZ_CHECK(again, text);
  FUZZ_CHECK(text_of(*again) == text, text);
}

// Each byte of `ops` inserts a value for a document number or removes the
// number's entry; after them every value's lookup names exactly the
// numbers a plain map says hold it.
void exercise_inverted(InvertedIndexMap& maps, std::string_view ops) {
  const JsonValue values[] = {JsonValue(1u), JsonValue("a"), JsonValue(nullptr), JsonValue(true),
                              JsonValue::array({1, 2})};
  constexpr size_t VALUE_COUNT = std::size(values);
  for (auto& [field, index] : maps) {
    std::map<uint32_t, size_t> holds;  // document number -> value
    for (const unsigned char op : ops.substr(0, 256)) {
      const uint32_t number = op % 8;
      if (op & 0x80) {
        index.remove_doc(number);
        holds.erase(number);
      } else {
        const size_t value = (op / 8) % VALUE_COUNT;
        index.insert_doc(values[value], number);
        holds[number] = value;
      }
    }
    for (size_t value = 0; value < VALUE_COUNT; ++value) {
      const auto found = index.lookup_eq(values[value]);
      std::vector<uint32_t> got(found.begin(), found.end());
      std::sort(got.begin(), got.end());
      std::vector<uint32_t> expected;
      for (const auto& [number, held] : holds) {
        if (held == value) expected.push_back(number);
      }
      FUZZ_CHECK(got == expected, field);
    }
  }
}

void exercise_fts(FtsIndexMap& maps) {
  for (auto& [field, index] : maps) {
    // Ids and terms as the written form names them.
    std::string text;
    json::Writer w(text);
    write_json(w, index);
    json::Parser parser;
    auto root = parser.parse(text);
    FUZZ_CHECK(root, text);
    const JsonValue form = json::to_json_value(*root);
    std::vector<std::string> terms;
    for (const auto& [term, list] : form["postings"].items()) terms.push_back(term);
    for (const auto& [term, n] : form["df"].items()) terms.push_back(term);
    std::vector<std::string> ids;
    for (const auto& [id, seq] : form["id_to_seq"].items()) ids.push_back(id);
    for (const auto& [seq, id] : form["seq_to_id"].items()) ids.push_back(id.get<std::string>());
    for (const auto& [term, list] : form["postings"].items()) {
      for (const auto& entry : list) ids.push_back(entry[0].get<std::string>());
    }
    ids.push_back("absent");
    terms.push_back("absent");

    std::string all_terms;
    for (const auto& t : terms) all_terms += t + " ";
    for (bool require_all : {true, false}) {
      (void)index.posting_candidates(terms, require_all);
      for (const auto& id : ids) (void)index.bm25_score(id, terms, require_all);
    }
    for (size_t i = 0; i < ids.size() && i < 6; ++i) {
      model::Doc doc;
      doc.id = ids[i];
      doc.fields.emplace("f",
                         i % 2 == 0 ? all_terms : (terms.empty() ? "" : terms[i % terms.size()]));
      index.remove_doc(doc.id, doc, "f");
      if (i % 3 != 2) index.add_doc(doc, "f");
      (void)index.posting_candidates(terms, true);
      (void)index.bm25_score(doc.id, terms, false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto maps = persistence::parse_inverted_maps(text);
    if (!maps) return 0;
    check_round_trip(*maps, persistence::parse_inverted_maps);
    exercise_inverted(*maps, text);
  } else {
    auto maps = persistence::parse_fts_maps(text);
    if (!maps) return 0;
    check_round_trip(*maps, persistence::parse_fts_maps);
    exercise_fts(*maps);
    check_round_trip(*maps, persistence::parse_fts_maps);
  }
  return 0;
}
