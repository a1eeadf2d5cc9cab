/*
 * Turns simdjson results into the reader's values and its fixed invalid-argument messages.
 * Parser::parse runs the simdjson parse and maps any failure code to a message through
 * parse_error_message. The typed readers and to_json_value work on the elements of that parse, and
 * the detail helpers build the integer, length and record texts that the header's read_int,
 * read_tuple and read_record templates return.
 */
#include "json/reader.h"

#include <cmath>

#include "json/number.h"

namespace tarn_core::json {

namespace dom = simdjson::dom;

// Several simdjson codes share one cause, and any code not listed here falls to "malformed text",
// so the message keeps one of a small fixed set of causes.
std::string parse_error_message(simdjson::error_code code) {
  std::string_view cause;
  switch (code) {
    case simdjson::CAPACITY:
      cause = "text too large";
      break;
    case simdjson::MEMALLOC:
      cause = "out of memory";
      break;
    case simdjson::DEPTH_ERROR:
      cause = "nested too deeply";
      break;
    case simdjson::STRING_ERROR:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::UNCLOSED_STRING:
      cause = "invalid string";
      break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      cause = "invalid literal";
      break;
    case simdjson::NUMBER_ERROR:
      cause = "invalid number";
      break;
    case simdjson::NUMBER_OUT_OF_RANGE:
      cause = "number out of range";
      break;
    case simdjson::UTF8_ERROR:
      cause = "invalid utf-8";
      break;
    case simdjson::EMPTY:
      cause = "empty text";
      break;
    default:
      cause = "malformed text";
      break;
  }
  std::string msg = "invalid json: ";
  msg += cause;
  return msg;
}

Result<Element> Parser::parse(std::string_view text) {
  Element root;
  // The true flag lets simdjson copy the text into its own padded buffer, because a plain
  // string_view has no padding; the root and every view taken from it stay valid only until the
  // next parse on parser_.
  const auto code = parser_.parse(text.data(), text.size(), true).get(root);
  if (code != simdjson::SUCCESS) return TarnError::invalid_argument(parse_error_message(code));
  return root;
}

// Signed and unsigned stored integers both report as "integer", so messages do not show which of
// the two simdjson chose; the trailing "value" covers a type the switch does not list.
std::string_view kind_name(Element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE:
      return "null";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return "integer";
    case dom::element_type::DOUBLE:
      return "float";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
  }
  return "value";
}

TarnError invalid_type(Element e, std::string_view expected) {
  std::string msg = "invalid type: ";
  msg += kind_name(e);
  msg += ", expected ";
  msg += expected;
  return TarnError::invalid_argument(std::move(msg));
}

TarnError missing_member(std::string_view key) {
  std::string msg = "missing field `";
  msg += key;
  msg += '`';
  return TarnError::invalid_argument(std::move(msg));
}

TarnError duplicate_member(std::string_view key) {
  std::string msg = "duplicate field `";
  msg += key;
  msg += '`';
  return TarnError::invalid_argument(std::move(msg));
}

TarnError unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string msg = "unknown variant `";
  msg += text;
  msg += "`, expected one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += expected[i];
    msg += '`';
  }
  return TarnError::invalid_argument(std::move(msg));
}

// Recurses once per nesting level, which the parse has already bounded; objects use
// insert_or_assign, so a key repeated in the text keeps its last value.
nlohmann::json to_json_value(Element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE:
      return nullptr;
    case dom::element_type::BOOL:
      return e.get_bool().value_unsafe();
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      // One kind per integer: a non-negative value is unsigned wherever it
      // came from, so kind-exact comparisons see 5 and 5 as the same.
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case dom::element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      dom::array a = e.get_array().value_unsafe();
      items.reserve(a.size());
      for (Element v : a) items.push_back(to_json_value(v));
      return out;
    }
    case dom::element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      dom::object obj = e.get_object().value_unsafe();
      for (auto member : obj) {
        members.insert_or_assign(std::string(member.key), to_json_value(member.value));
      }
      return out;
    }
  }
  // Reached only for an element type outside the switch, giving null.
  return nullptr;
}

Result<std::string_view> read_string(Element e) {
  std::string_view s;
  // get returns a non-zero error code when the element is not a string, so any other kind becomes
  // an "invalid type ... expected a string" error.
  if (e.get_string().get(s)) return invalid_type(e, "a string");
  return s;
}

Result<void> read_string(Element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s)) return invalid_type(e, "a string");
  // Assigned only after the kind check succeeds, so `out` keeps its old value on failure.
  out.assign(s);
  return ok();
}

Result<bool> read_bool(Element e) {
  bool b = false;
  if (e.get_bool().get(b)) return invalid_type(e, "a boolean");
  return b;
}

Result<double> read_f64(Element e) {
  double d = 0;
  // get_double also takes integer elements, converted to the nearest double, so this accepts any
  // JSON number.
  if (e.get_double().get(d)) return invalid_type(e, "a number");
  return d;
}

Result<float> read_f32(Element e) {
  double d = 0;
  if (e.get_double().get(d)) return invalid_type(e, "a number");
  // Values just past the float maximum but below the halfway point to 2^128 come back as the
  // maximum and are accepted; only the infinities are refused.
  const float f = narrow_to_f32(d);
  if (std::isinf(f)) {
    std::string msg = "invalid value: ";
    // The message shows the double that was read, not the narrowed float: 3.5e38 gives "invalid
    // value: 3.5e38, expected a 32-bit float".
    append_f64(msg, d);
    msg += ", expected a 32-bit float";
    return TarnError::invalid_argument(std::move(msg));
  }
  return f;
}

namespace detail {

namespace {
// For example, (false, 32) gives "an unsigned 32-bit integer".
std::string int_description(bool is_signed, int bits) {
  std::string s = is_signed ? "a signed " : "an unsigned ";
  append_u64(s, uint64_t(bits));
  s += "-bit integer";
  return s;
}
}  // namespace

TarnError int_type_error(Element e, bool is_signed, int bits) {
  return invalid_type(e, int_description(is_signed, bits));
}

// Prints the value in the kind simdjson stored it as, so a large unsigned value is not shown
// wrapped to a negative number. For example, 300 read as uint8_t gives "invalid value: 300,
// expected an unsigned 8-bit integer".
TarnError int_range_error(Element e, bool is_signed, int bits) {
  std::string msg = "invalid value: ";
  if (e.type() == dom::element_type::INT64) {
    append_i64(msg, e.get_int64().value_unsafe());
  } else {
    append_u64(msg, e.get_uint64().value_unsafe());
  }
  msg += ", expected ";
  msg += int_description(is_signed, bits);
  return TarnError::invalid_argument(std::move(msg));
}

TarnError invalid_length(size_t size, std::string_view what) {
  std::string msg = "invalid length ";
  append_u64(msg, size);
  msg += ", expected ";
  msg += what;
  return TarnError::invalid_argument(std::move(msg));
}

std::string record_description(const RecordShape& shape) {
  std::string s = "a ";
  s += shape.name;
  s += " record";
  return s;
}

// Used as `what` for the array form of a record: a Doc shape with 3 members that is given 2
// elements yields "invalid length 2, expected a Doc record of 3 members".
std::string record_length_description(const RecordShape& shape) {
  std::string s = record_description(shape);
  s += " of ";
  append_u64(s, shape.members.size());
  s += " members";
  return s;
}

}  // namespace detail

}  // namespace tarn_core::json
