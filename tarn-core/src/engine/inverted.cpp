#include "engine/inverted.h"

#include <algorithm>

namespace tarn_core::engine {

std::string value_key(const model::JsonValue& value) {
  using Kind = model::JsonValue::value_t;
  std::string key;
  switch (value.type()) {
    case Kind::null:
      key.assign("\0null", 5);
      return key;
    case Kind::boolean:
      return value.get<bool>() ? "\x01true"
                               : "\x01"
                                 "false";
    case Kind::number_unsigned:
    case Kind::number_integer:
    case Kind::number_float:
      key = "\x02";
      json::write_value(key, value);
      return key;
    case Kind::string:
      key = "\x03";
      key += value.get_ref<const std::string&>();
      return key;
    default:  // arrays, objects (and binary, which documents never hold)
      return json::to_text(value);
  }
}

InvertedIndex InvertedIndex::build(std::span<const model::Doc> docs, std::string_view field,
                                   bool range_enabled) {
  InvertedIndex index;
  index.range_enabled_ = range_enabled;
  for (const model::Doc& doc : docs) {
    if (const model::JsonValue* value = doc.field(field)) {
      index.eq_map_[value_key(*value)].push_back(doc.id);
    }
  }
  for (auto& [key, ids] : index.eq_map_) std::stable_sort(ids.begin(), ids.end());
  return index;
}

void InvertedIndex::insert_doc(const model::JsonValue& value, std::string_view id) {
  std::vector<std::string>& ids = eq_map_[value_key(value)];
  // After any equal ids: one entry per (value, document), repeats included.
  ids.insert(std::upper_bound(ids.begin(), ids.end(), id), std::string(id));
}

void InvertedIndex::remove_doc(const model::JsonValue& value, std::string_view id) {
  const auto it = eq_map_.find(value_key(value));
  if (it == eq_map_.end()) return;
  std::vector<std::string>& ids = it->second;
  const auto pos = std::lower_bound(ids.begin(), ids.end(), id);
  if (pos != ids.end() && *pos == id) ids.erase(pos);
}

std::span<const std::string> InvertedIndex::lookup_eq(const model::JsonValue& value) const {
  const auto it = eq_map_.find(value_key(value));
  if (it == eq_map_.end()) return {};
  return it->second;
}

void write_json(json::Writer& w, const InvertedIndex& index) {
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> entries;
  entries.reserve(index.eq_map().size());
  for (const auto& entry : index.eq_map()) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

  w.begin_object();
  w.key("eq_map");
  w.begin_object();
  for (const auto* entry : entries) {
    w.key(entry->first);
    w.begin_array();
    for (const std::string& id : entry->second) w.string(id);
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

Result<void> read_eq_map(json::Element e, model::StringMap<std::vector<std::string>>& eq_map) {
  return json::read_map(e, [&](std::string_view key, json::Element list) -> Result<void> {
    std::vector<std::string> ids;
    TARN_RETURN_IF_ERROR(json::read_array(list, [&](json::Element item) -> Result<void> {
      auto id = json::read_string(item);
      if (!id) return std::move(id).error();
      ids.emplace_back(*id);
      return ok();
    }));
    if (!std::is_sorted(ids.begin(), ids.end())) std::stable_sort(ids.begin(), ids.end());
    eq_map.insert_or_assign(std::string(key), std::move(ids));
    return ok();
  });
}

}  // namespace

Result<InvertedIndex> read_inverted_index(json::Element e) {
  model::StringMap<std::vector<std::string>> eq_map;
  bool range_enabled = false;
  TARN_RETURN_IF_ERROR(
      json::read_record(e, RECORD, [&](size_t member, json::Element v) -> Result<void> {
        if (member == 0) return read_eq_map(v, eq_map);
        auto flag = json::read_bool(v);
        if (!flag) return std::move(flag).error();
        range_enabled = *flag;
        return ok();
      }));
  return InvertedIndex(std::move(eq_map), range_enabled);
}

}  // namespace tarn_core::engine
