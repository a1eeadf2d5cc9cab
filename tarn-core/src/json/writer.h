#pragma once
// Writer: the streaming JSON writer every file, log line and text form goes
// through. Records write themselves member by member in their declared order;
// JSON values (`nlohmann::json`) are written with object keys in byte order.
//
// Two forms. Compact has no whitespace at all. Pretty puts every member and
// array element on its own line, indented by two spaces per level, with ": "
// between key and value; an empty object or array stays "{}" or "[]", and
// there is no newline at the end.
//
// Numbers go through the formatter of json/number.h: f64 in its shortest
// round-trip form ("5.0" keeps its fraction), f32 in the shortest form that
// reads back as the same 32-bit value (0.1f is "0.1"), integers in decimal.
// A non-finite float is written as null.
//
// Strings are escaped as JSON requires: \" \\ \b \f \n \r \t, the other
// control characters below U+0020 as \u00XX with lower-case hex; all other
// bytes (UTF-8 included) are copied as they are.
//
// Usage:
//   std::string out;
//   json::Writer w(out, json::Style::Pretty);
//   w.begin_object();
//   w.key("name");  w.string(schema.name);
//   w.key("dimension");  w.u64(v.dimension);
//   w.key("index_param");  w.value(*v.index_param);   // a JsonValue
//   w.end_object();
//
// The caller keeps the calls balanced (every key followed by one value,
// every begin by its end); a debug build asserts it.
// Thread safety: a Writer is used by one thread; distinct writers are
// independent. Writing cannot fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn_core::json {

enum class Style : uint8_t { Compact, Pretty };

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member. REQUIRES: inside an object, no key pending.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest 64-bit round-trip form; null when not finite.
  void f64(double v);
  // Shortest 32-bit round-trip form; null when not finite.
  void f32(float v);
  // An array of f32 values, each as f32() writes it, in one call: a dense
  // vector written element by element would pay the writer's bookkeeping
  // per number.
  void f32_array(std::span<const float> values);
  // A JSON value, objects with their keys in byte order (the order
  // nlohmann::json keeps them in).
  void value(const nlohmann::json& v);

  Style style() const { return style_; }

  // Writes the next values as elements of an array that the caller opens
  // and closes in its own text: each element is laid out exactly as inside
  // begin_array() at the top level, preceded by a comma unless it is the
  // array's first (`first`). Lets the elements of one array be written in
  // pieces. REQUIRES: nothing written yet.
  void continue_top_array(bool first);

 private:
  // Separator, newline and indentation before a value or key.
  void before_item();
  void newline_indent();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Style style_;
  uint32_t depth_ = 0;
  bool first_ = true;       // no item yet in the innermost open container
  bool after_key_ = false;  // a key was written; its value comes next
};

// Appends `v` to `out` in the given form.
void write_value(std::string& out, const nlohmann::json& v, Style style = Style::Compact);
// `v` as text in the given form.
std::string to_text(const nlohmann::json& v, Style style = Style::Compact);
// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

}  // namespace tarn_core::json
