/*
 * Maps each JSON value to a string key and keeps, for each distinct key, an unordered list of
 * document numbers, plus a Place per number that records which list holds it and at what position.
 * insert_doc and remove_doc go through that Place to swap-remove in constant time. slot_for gives
 * each new key the next slot in keys_ and members_, which grow together. write_json turns the
 * numbers back into ids through the store and sorts both keys and ids. read_inverted_index
 * validates that form but keeps only its range flag.
 */
#include "engine/inverted.h"

#include <algorithm>

#include "engine/doc_store.h"

namespace tarn_core::engine {

// The kind prefix keeps values of different kinds apart: the number 1 gives "\x02" followed by its
// text, while the string "1" gives "\x03" followed by the character 1. Array or object text starts
// with '[' or '{', so it never collides with a prefix.
void assign_value_key(std::string& key, const model::JsonValue& value) {
  using Kind = model::JsonValue::value_t;
  switch (value.type()) {
    case Kind::null:
      // The length 5 is passed explicitly because, read as a C string, the literal would stop at
      // its leading NUL and give an empty key.
      key.assign("\0null", 5);
      return;
    case Kind::boolean:
      // The "false" literal is split because a hex escape takes every hex digit that follows it,
      // so "\x01false" would swallow "fa" into the escape.
      key.assign(value.get<bool>() ? "\x01true"
                                   : "\x01"
                                     "false");
      return;
    case Kind::number_unsigned:
    case Kind::number_integer:
    case Kind::number_float:
      key.assign("\x02");
      json::write_value(key, value);
      return;
    case Kind::string:
      // Strings are appended raw, not JSON-escaped, so the key holds their exact bytes.
      key.assign("\x03");
      key += value.get_ref<const std::string&>();
      return;
    default:  // arrays, objects (and binary, which documents never hold)
      key.clear();
      json::write_value(key, value);
      return;
  }
}

std::string value_key(const model::JsonValue& value) {
  std::string key;
  assign_value_key(key, value);
  return key;
}

// Makes one pass over the store's positions; documents without the field get no entry, and the key
// buffer is reused across documents.
InvertedIndex InvertedIndex::build(const DocStore& store, std::string_view field,
                                   bool range_enabled) {
  InvertedIndex index(range_enabled);
  std::string key;
  for (size_t pos = 0; pos < store.size(); ++pos) {
    if (const model::JsonValue* value = store.at(pos).field(field)) {
      assign_value_key(key, *value);
      const uint32_t number = store.number_of(pos);
      const uint32_t slot = index.slot_for(key);
      // Sized once to the store's number bound, so later documents index place_ without growing it
      // again.
      if (number >= index.place_.size()) index.place_.resize(store.number_bound());
      // The document's position is the list's size before the push, which is where push_back will
      // put it.
      index.place_[number] = {slot, static_cast<uint32_t>(index.members_[slot].size())};
      index.members_[slot].push_back(number);
    }
  }
  return index;
}

// Returns the existing slot of the key, or appends the key as a new slot with an empty member
// list; keys_ and members_ always stay the same length, one entry per slot.
uint32_t InvertedIndex::slot_for(std::string_view key) {
  if (const auto it = slot_of_key_.find(key); it != slot_of_key_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);
  members_.emplace_back();
  slot_of_key_.emplace(keys_.back(), slot);
  return slot;
}

void InvertedIndex::insert_doc(const model::JsonValue& value, uint32_t number) {
  // Lookups run under the shared lock, on several threads at once.
  thread_local std::string key;
  assign_value_key(key, value);
  // Removing first makes a re-insert replace the document's old value instead of leaving it in two
  // lists.
  remove_doc(number);
  const uint32_t slot = slot_for(key);
  // Grows at least twofold, so inserts of rising numbers cost amortized constant time: with size
  // 4, number 4 grows place_ to 8.
  if (number >= place_.size()) place_.resize(std::max<size_t>(number + 1, 2 * place_.size()));
  place_[number] = {slot, static_cast<uint32_t>(members_[slot].size())};
  members_[slot].push_back(number);
}

void InvertedIndex::remove_doc(uint32_t number) {
  // A number past place_ or with slot NONE has no entry, so removing it twice, or removing one
  // never inserted, does nothing.
  if (number >= place_.size() || place_[number].slot == NONE) return;
  const Place at = place_[number];
  std::vector<uint32_t>& list = members_[at.slot];
  // The last entry fills the gap.
  const uint32_t moved = list.back();
  list[at.index] = moved;
  // When the removed document is itself the last entry, moved equals number, and this write is
  // overwritten by the reset below, so these steps must stay in this order.
  place_[moved].index = at.index;
  list.pop_back();
  place_[number] = Place{};
}

std::span<const uint32_t> InvertedIndex::lookup_key(std::string_view key) const {
  const auto it = slot_of_key_.find(key);
  if (it == slot_of_key_.end()) return {};
  return members_[it->second];
}

std::span<const uint32_t> InvertedIndex::lookup_eq(const model::JsonValue& value) const {
  // One buffer per thread, so concurrent lookups under the shared lock neither share a key nor
  // allocate on each call.
  thread_local std::string key;
  assign_value_key(key, value);
  return lookup_key(key);
}

bool operator==(const InvertedIndex& a, const InvertedIndex& b) {
  if (a.range_enabled_ != b.range_enabled_ || a.keys_.size() != b.keys_.size()) return false;
  for (size_t slot = 0; slot < a.keys_.size(); ++slot) {
    const std::span<const uint32_t> other = b.lookup_key(a.keys_[slot]);
    // has_key is needed because a key missing from b and a key present in b but without documents
    // both give an empty span.
    if (!b.has_key(a.keys_[slot]) || other.size() != a.members_[slot].size()) return false;
    // The lists are copied and sorted because swap-removal leaves them in any order: [3, 1] in a
    // and [1, 3] in b compare equal.
    std::vector<uint32_t> x(a.members_[slot]);
    std::vector<uint32_t> y(other.begin(), other.end());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    if (x != y) return false;
  }
  return true;
}

void write_json(json::Writer& w, const InvertedIndex& index, const DocStore& store) {
  std::vector<std::pair<std::string_view, std::span<const uint32_t>>> entries;
  entries.reserve(index.key_count());
  index.for_each_key([&](std::string_view key, std::span<const uint32_t> numbers) {
    entries.emplace_back(key, numbers);
  });
  // Keys are sorted in byte order so that equal indexes write identical files, whatever slot order
  // they were built in.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string_view> ids;
  w.begin_object();
  w.key("eq_map");
  w.begin_object();
  for (const auto& [key, numbers] : entries) {
    ids.clear();
    for (uint32_t number : numbers) {
      // A number with no position in the store is skipped, so no id is written for it.
      if (const auto pos = store.position_of(number)) ids.push_back(store.at(*pos).id);
    }
    // Sorting gives a stable output; two documents sharing an id both appear.
    std::sort(ids.begin(), ids.end());
    w.key(key);
    w.begin_array();
    for (std::string_view id : ids) w.string(id);
    w.end_array();
  }
  w.end_object();
  w.key("range_enabled");
  w.boolean(index.range_enabled());
  w.end_object();
}

namespace {

constexpr std::string_view MEMBERS[] = {"eq_map", "range_enabled"};
constexpr json::RecordShape RECORD{"InvertedIndex", MEMBERS, 0b11};

// Checks an "eq_map": an object of arrays of strings.
Result<void> check_eq_map(json::Element e) {
  return json::read_map(e, [&](std::string_view, json::Element list) -> Result<void> {
    return json::read_array(list, [&](json::Element item) -> Result<void> {
      auto id = json::read_string(item);
      if (!id) return std::move(id).error();
      return ok();
    });
  });
}

}  // namespace

Result<InvertedIndex> read_inverted_index(json::Element e) {
  bool range_enabled = false;
  TARN_RETURN_IF_ERROR(
      json::read_record(e, RECORD, [&](size_t member, json::Element v) -> Result<void> {
        // Member 0 is eq_map, which is only validated and its entries dropped; the other member,
        // range_enabled, is read as a bool.
        if (member == 0) return check_eq_map(v);
        auto flag = json::read_bool(v);
        if (!flag) return std::move(flag).error();
        range_enabled = *flag;
        return ok();
      }));
  return InvertedIndex(range_enabled);
}

}  // namespace tarn_core::engine
