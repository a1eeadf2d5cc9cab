#pragma once
// Readers of an index parameter object's keys shared by the engine's
// classifiers. A key of the wrong JSON kind reads as absent.
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/doc.h"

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

// True when the parameter's "type" is the string `word` or the non-negative
// integer `code`.
inline bool type_is(const model::JsonValue& param, std::string_view word, uint64_t code) {
  const model::JsonValue* type = member(param, "type");
  if (!type) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == word;
  return non_negative_integer(*type) == code;
}

}  // namespace tarn_core::engine
