#pragma once
// InvertedIndex: the equality index of one scalar field, mapping each distinct
// value (by its value key) to the documents holding it.
//
// Documents are named by their number in the collection's document store
// (doc_store.h), which stays the same while the document is stored. Each
// document holds at most one value of the field, so the index keeps, per
// document number, which value list holds it and where: adding and removing
// a document cost a hash probe and a constant amount of work, whatever the
// number of documents sharing the value. The index holds exactly one entry
// per (value, document) of the list, so two documents sharing an id and a
// value give two entries.
//
// Value lists are unordered in memory; the JSON form lists the documents'
// ids in ascending byte order, as the store names them.
// Thread safety: none of its own; the owning collection's lock covers it.

#include <cstdint>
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

class DocStore;

// The key of a JSON value: a kind character (U+0000 null, U+0001 bool,
// U+0002 number, U+0003 string) followed by its text; arrays and objects are
// their compact JSON text with no kind character.
std::string value_key(const model::JsonValue& value);
// Replaces `out` by the key of `value`, reusing its memory.
void assign_value_key(std::string& out, const model::JsonValue& value);

class InvertedIndex {
 public:
  InvertedIndex() = default;
  explicit InvertedIndex(bool range_enabled) : range_enabled_(range_enabled) {}

  // Indexes every document of `store` that holds `field`.
  static InvertedIndex build(const DocStore& store, std::string_view field, bool range_enabled);

  // Records that document `number` holds `value`, replacing any entry it had.
  void insert_doc(const model::JsonValue& value, uint32_t number);
  // Removes the entry of document `number`, if any. A value list left empty
  // stays, as a key without documents.
  void remove_doc(uint32_t number);
  // The numbers of the documents holding the value (in no particular
  // order), or an empty list. The span is valid until the next change.
  std::span<const uint32_t> lookup_eq(const model::JsonValue& value) const;
  std::span<const uint32_t> lookup_key(std::string_view key) const;

  bool range_enabled() const { return range_enabled_; }
  // Distinct value keys, those without documents included.
  size_t key_count() const { return keys_.size(); }
  bool has_key(std::string_view key) const { return slot_of_key_.contains(key); }
  // Calls fn(key, numbers) for every value key, in no particular order.
  template <class Fn>
  void for_each_key(Fn&& fn) const {
    for (size_t slot = 0; slot < keys_.size(); ++slot) {
      fn(std::string_view(keys_[slot]), std::span<const uint32_t>(members_[slot]));
    }
  }

  // Equal when they hold the same keys with the same documents (in any
  // order) and the same range flag.
  friend bool operator==(const InvertedIndex& a, const InvertedIndex& b);

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  struct Place {
    uint32_t slot = NONE;  // value list holding the document
    uint32_t index = 0;    // position in that list
  };

  uint32_t slot_for(std::string_view key);

  model::StringMap<uint32_t> slot_of_key_;
  std::vector<std::string> keys_;               // by slot
  std::vector<std::vector<uint32_t>> members_;  // by slot: document numbers
  std::vector<Place> place_;                    // by document number
  bool range_enabled_ = false;
};

// JSON form, one per field inside "inverted_indexes.json":
//   {"eq_map": {value key: [id, ...], ...}, "range_enabled": bool}
// with each list's ids (named through `store`) in ascending byte order,
// repeats kept. The value keys start with a control character, which the
// writer escapes (\u0000 to \u0003). Keys are written in byte order so
// equal indexes give equal files.
void write_json(json::Writer& w, const InvertedIndex& index, const DocStore& store);
// Checks the form above (or the array [eq_map, range_enabled]; unknown
// members skipped) and returns an index with its range flag and no entries:
// the entries follow from the documents, which the collection indexes when
// it is built over them (a file written at a checkpoint holds exactly what
// indexing those documents gives).
// Errors (INVALID_ARGUMENT, the JSON reader's messages): a missing or
// repeated member, a wrong kind anywhere.
Result<InvertedIndex> read_inverted_index(json::Element e);

}  // namespace tarn_core::engine
