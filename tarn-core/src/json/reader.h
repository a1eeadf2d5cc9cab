#pragma once
// The JSON reader: text parsed by simdjson into a read-only tree of
// `Element`s, and the helpers every record form reads itself with.
//
// Records are read straight from the elements; only values that are JSON
// values in the model (document fields, index parameters) are converted to
// `nlohmann::json` with `to_json_value`.
//
// The rules the helpers implement:
// - A record is an object whose members are matched by exact key in any
//   order; unknown members are skipped, a member given twice is refused
//   ("duplicate field `id`"), a missing required member is refused
//   ("missing field `id`"). The record may instead be an array holding
//   every member value in declaration order, with no extra elements.
// - A map (an object from names to values) hands every member to the caller
//   in text order, repeats included; callers that assign into a map keep
//   the last value of a repeated key.
// - Numbers stay unsigned, signed or float as written; integer readers check
//   their range; a 32-bit float reader takes any number that rounds to a
//   finite 32-bit float and refuses one that rounds to infinity (the writer
//   could only write it back as null, which no reader takes).
//
// Messages (all errors are kind invalid argument, lower-case, stable):
//   "invalid json: {cause}"                        text that is not JSON
//   "missing field `{key}`"                        record member absent
//   "duplicate field `{key}`"                      record member repeated
//   "invalid type: {kind}, expected {what}"        wrong JSON kind
//   "invalid value: {number}, expected {what}"     integer or 32-bit float out of range
//   "invalid length {n}, expected {what}"          record array of wrong size
//   "unknown variant `{text}`, expected one of `a`, `b`"
// {kind} is one of null, boolean, integer, float, string, array, object.
//
// Usage, a record with members "name" (required) and "index_param"
// (optional, null reads as none):
//
//   constexpr std::string_view MEMBERS[] = {"name", "index_param"};
//   constexpr json::RecordShape RECORD{"FieldSchema", MEMBERS, 0b01};
//   Result<FieldSchema> read_field(json::Element e) {
//     FieldSchema f;
//     auto r = json::read_record(e, RECORD, [&](size_t member, json::Element v) -> Result<void> {
//       switch (member) {
//         case 0: return json::read_string(v, f.name);
//         default:
//           if (!v.is_null()) f.index_param = json::to_json_value(v);
//           return ok();
//       }
//     });
//     if (!r) return std::move(r).error();
//     return f;
//   }
//
//   json::Parser parser;
//   auto root = parser.parse(text);            // Result<Element>
//   if (!root) return root.error();
//   auto field = read_field(*root);
//
// A tagged record whose payload depends on a member that may come later
// (such as {"op": ..., "docs": [...]}) keeps the member elements in the
// callback (an Element is a small handle) and decodes them afterwards.
//
// Thread safety: a Parser is used by one thread at a time; the helpers are
// pure functions. Elements and string views taken from a parse live until
// the next parse on the same Parser or its destruction.

#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "result.h"

namespace tarn_core::json {

using Element = simdjson::dom::element;

// Owns a simdjson parser and the buffers it reuses from text to text.
class Parser {
 public:
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The root element of `text` (copied into the parser's padded buffer).
  // Errors: "invalid json: {cause}" for text that is not one JSON value
  // (trailing content, bad UTF-8 and depth beyond 1024 included).
  Result<Element> parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
};

// The message for a simdjson parse failure: "invalid json: {cause}".
std::string parse_error_message(simdjson::error_code code);

// ---- messages shared by every record reader ----
// null, boolean, integer, float, string, array or object.
std::string_view kind_name(Element e);
TarnError invalid_type(Element e, std::string_view expected);
TarnError missing_member(std::string_view key);
TarnError duplicate_member(std::string_view key);
TarnError unknown_variant(std::string_view text, std::span<const std::string_view> expected);

// ---- values ----
// The element as a JSON value. Non-negative integers become unsigned,
// negative ones signed, numbers written with a fraction or exponent float;
// an object with a repeated key keeps its last value.
nlohmann::json to_json_value(Element e);

// ---- typed readers; each fails with "invalid type" on another kind ----
// A view into the parser's buffer (see the lifetime note above).
Result<std::string_view> read_string(Element e);
// Assigns the string to `out`; `out` is unchanged on failure.
Result<void> read_string(Element e, std::string& out);
Result<bool> read_bool(Element e);
// Any JSON number, as a 64-bit float.
Result<double> read_f64(Element e);
// Any JSON number, rounded to a 32-bit float. Error: "invalid value: {number},
// expected a 32-bit float" when it rounds to infinity.
Result<float> read_f32(Element e);
// The nearest 32-bit float of `d` (round to nearest even), with the
// overflow to infinity spelled out instead of left to the cast. Inline: it
// runs once per vector element of every document loaded. Readers refuse
// the infinite results (see read_f32).
inline float narrow_to_f32(double d) {
  constexpr double F32_MAX = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on, round to
  // nearest even gives infinity. Converting a double outside the float range
  // is undefined in C++, so the overflow is decided here.
  constexpr double OVERFLOW_AT = 0x1.ffffffp127;
  if (d <= F32_MAX && d >= -F32_MAX) return static_cast<float>(d);
  if (d != d) return static_cast<float>(d);  // NaN
  const float limit = (d >= OVERFLOW_AT || d <= -OVERFLOW_AT)
                          ? std::numeric_limits<float>::infinity()
                          : std::numeric_limits<float>::max();
  return d > 0 ? limit : -limit;
}

// An integer of type T (int8_t ... uint64_t): a JSON integer in T's range.
// Errors: "invalid type" for a float or non-number, "invalid value" out of
// range, both naming T ("an unsigned 32-bit integer").
template <class T>
Result<T> read_int(Element e);
inline Result<uint32_t> read_u32(Element e) {
  return read_int<uint32_t>(e);
}
inline Result<uint64_t> read_u64(Element e) {
  return read_int<uint64_t>(e);
}
inline Result<int64_t> read_i64(Element e) {
  return read_int<int64_t>(e);
}

// ---- records, tuples, maps and arrays ----
struct RecordShape {
  std::string_view name;                      // for messages: "Doc"
  std::span<const std::string_view> members;  // declaration order; at most 64
  uint64_t required = 0;                      // bit i: members[i] required in object form
};

// Reads `e` as a record of `shape`, calling `on_member(index, value)` for
// each member present (object form: in text order; array form: every member
// in declaration order). `on_member` returns Result<void>; its first error
// is returned unchanged. Errors of its own: "invalid type" when `e` is
// neither object nor array; "duplicate field"; "missing field" (the first
// missing member in declaration order); "invalid length" for an array that
// does not hold exactly one element per member.
template <class OnMember>
Result<void> read_record(Element e, const RecordShape& shape, OnMember&& on_member);

// Reads `e` as an array of exactly `n` elements, calling `on_item(index,
// value)` for each. Errors: "invalid type" (expected `what`), "invalid
// length {size}, expected {what}".
template <class OnItem>
Result<void> read_tuple(Element e, size_t n, std::string_view what, OnItem&& on_item);

// Calls `on_entry(key, value)` for every member of the object `e`, in text
// order, repeated keys included. Error: "invalid type: {kind}, expected a map".
template <class OnEntry>
Result<void> read_map(Element e, OnEntry&& on_entry);

// Calls `on_item(value)` for every element of the array `e`.
// Error: "invalid type: {kind}, expected an array".
template <class OnItem>
Result<void> read_array(Element e, OnItem&& on_item);

// ============================ implementation ============================

namespace detail {
TarnError int_type_error(Element e, bool is_signed, int bits);
TarnError int_range_error(Element e, bool is_signed, int bits);
TarnError invalid_length(size_t size, std::string_view what);
std::string record_description(const RecordShape& shape);  // "a Doc record"
std::string record_length_description(const RecordShape& shape);
}  // namespace detail

template <class T>
Result<T> read_int(Element e) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  constexpr bool SIGNED = std::is_signed_v<T>;
  constexpr int BITS = int(sizeof(T)) * 8;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if constexpr (SIGNED) {
        if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return T(v);
      } else {
        if (v >= 0 && uint64_t(v) <= std::numeric_limits<T>::max()) return T(v);
      }
      return detail::int_range_error(e, SIGNED, BITS);
    }
    case simdjson::dom::element_type::UINT64: {
      const uint64_t v = e.get_uint64().value_unsafe();
      if (v <= uint64_t(std::numeric_limits<T>::max())) return T(v);
      return detail::int_range_error(e, SIGNED, BITS);
    }
    default:
      return detail::int_type_error(e, SIGNED, BITS);
  }
}

template <class OnItem>
Result<void> read_tuple(Element e, size_t n, std::string_view what, OnItem&& on_item) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return invalid_type(e, what);
  const size_t size = a.size();
  if (size != n) return detail::invalid_length(size, what);
  size_t i = 0;
  for (Element v : a) {
    Result<void> r = on_item(i++, v);
    if (!r) return r;
  }
  return ok();
}

template <class OnMember>
Result<void> read_record(Element e, const RecordShape& shape, OnMember&& on_member) {
  const size_t n = shape.members.size();
  assert(n <= 64);
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    uint64_t seen = 0;
    for (auto member : obj) {
      size_t i = 0;
      while (i < n && shape.members[i] != member.key) ++i;
      if (i == n) continue;  // unknown members are skipped
      const uint64_t bit = uint64_t{1} << i;
      if (seen & bit) return duplicate_member(shape.members[i]);
      seen |= bit;
      Result<void> r = on_member(i, member.value);
      if (!r) return r;
    }
    const uint64_t missing = shape.required & ~seen;
    if (missing != 0) return missing_member(shape.members[std::countr_zero(missing)]);
    return ok();
  }
  if (e.is_array()) {
    return read_tuple(e, n, detail::record_length_description(shape),
                      [&](size_t i, Element v) { return on_member(i, v); });
  }
  return invalid_type(e, detail::record_description(shape));
}

template <class OnEntry>
Result<void> read_map(Element e, OnEntry&& on_entry) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return invalid_type(e, "a map");
  for (auto member : obj) {
    Result<void> r = on_entry(member.key, member.value);
    if (!r) return r;
  }
  return ok();
}

template <class OnItem>
Result<void> read_array(Element e, OnItem&& on_item) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return invalid_type(e, "an array");
  for (Element v : a) {
    Result<void> r = on_item(v);
    if (!r) return r;
  }
  return ok();
}

}  // namespace tarn_core::json
