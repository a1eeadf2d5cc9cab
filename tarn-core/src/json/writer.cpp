/*
 * Serializes JSON by appending to a caller-owned string. The Writer keeps its place in `depth_`
 * (how many containers are open), `first_` (no item yet in the innermost container) and
 * `after_key_` (a key is waiting for its value). Every value or key goes through before_item,
 * which writes the comma, newline and indentation that the current place needs. `value()` walks an
 * nlohmann::json tree through the same public calls. `write_value` and `to_text` wrap a one-off
 * Writer.
 */
#include "json/writer.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

#include "json/number.h"

namespace tarn_core::json {

namespace {

// ESCAPE[b]: 0 when byte b is copied as is, the letter of its short escape
// ('n' for \n), or 'u' for the \u00XX form.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> ESCAPE = make_escape_table();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs, one append per run, rather than one by one.
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const char esc = ESCAPE[b];
    if (esc == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (esc == 'u') {
      out += "u00";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    } else {
      out += esc;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline_indent() {
  // One append for the newline and the indentation: pretty documents files
  // hold one per number.
  static constexpr std::string_view INDENT =
      "\n                                                                ";
  // Takes the newline plus the first `spaces` spaces of INDENT in one append; depth 3 gives 6
  // spaces, so 7 bytes. Deeper levels fall back to two appends.
  const size_t spaces = size_t{depth_} * 2;
  if (spaces < INDENT.size()) {
    out_.append(INDENT.data(), spaces + 1);
    return;
  }
  out_ += '\n';
  out_.append(spaces, ' ');
}

void Writer::before_item() {
  // A value that follows its key stays on the key's line, with no comma and no indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so it needs no separator.
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::open(char bracket) {
  before_item();
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void Writer::close(char bracket) {
  assert(depth_ > 0 && !after_key_);
  --depth_;
  // An empty container closes right after its bracket, so it stays "{}" or "[]". The closed
  // container then counts as an item of its parent, so `first_` is set to false.
  if (!first_ && style_ == Style::Pretty) newline_indent();
  out_ += bracket;
  first_ = false;
}

void Writer::continue_top_array(bool first) {
  assert(depth_ == 0 && !after_key_);
  // Faking one open level makes before_item add commas and the depth-1 indentation. `first` says
  // whether a comma belongs before the next element.
  depth_ = 1;
  first_ = first;
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  assert(depth_ > 0 && !after_key_);
  before_item();
  append_string(out_, name);
  if (style_ == Style::Pretty) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
}

void Writer::null() {
  before_item();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_item();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view s) {
  before_item();
  append_string(out_, s);
}

void Writer::u64(uint64_t v) {
  before_item();
  append_u64(out_, v);
}

void Writer::i64(int64_t v) {
  before_item();
  append_i64(out_, v);
}

void Writer::f64(double v) {
  before_item();
  if (std::isfinite(v)) {
    append_f64(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::f32(float v) {
  before_item();
  if (std::isfinite(v)) {
    append_f32(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::f32_array(std::span<const float> values) {
  if (values.empty()) {
    begin_array();
    end_array();
    return;
  }
  // The array is never opened, so `depth_` stays put and the elements sit one level deeper than
  // the current depth.
  before_item();
  // Elements sit one level deeper than the brackets.
  const size_t indent = style_ == Style::Pretty ? size_t{depth_ + 1} * 2 : 0;
  // Each element takes at most a comma, a newline, the indent and its text. The extra 2 + indent
  // covers both brackets and the closing newline with its indent - 2 spaces.
  const size_t room_per_element = 2 + indent + MAX_F32_TEXT;  // ",\n", spaces, text
  const size_t start = out_.size();
  // The string is sized for the worst case and written through a raw pointer, then cut back to the
  // bytes actually written.
  out_.resize(start + 2 + indent + values.size() * room_per_element);
  char* p = out_.data() + start;
  *p++ = '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) *p++ = ',';
    if (indent != 0) {
      *p++ = '\n';
      std::memset(p, ' ', indent);
      p += indent;
    }
    if (std::isfinite(values[i])) {
      p = write_f32(p, values[i]);
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
  }
  if (indent != 0) {
    *p++ = '\n';
    std::memset(p, ' ', indent - 2);
    p += indent - 2;
  }
  *p++ = ']';
  out_.resize(static_cast<size_t>(p - out_.data()));
  // The whole array counts as one item of the enclosing container.
  first_ = false;
}

void Writer::value(const nlohmann::json& v) {
  using Kind = nlohmann::json::value_t;
  switch (v.type()) {
    case Kind::object:
      begin_object();
      // Members come out in the order the object iterates them. Each key is followed by exactly
      // one value, which keeps the writer balanced.
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
    case Kind::array:
      begin_array();
      for (const auto& element : v) value(element);
      end_array();
      return;
    case Kind::string:
      string(v.get_ref<const std::string&>());
      return;
    case Kind::boolean:
      boolean(v.get<bool>());
      return;
    case Kind::number_unsigned:
      u64(v.get<uint64_t>());
      return;
    case Kind::number_integer:
      i64(v.get<int64_t>());
      return;
    case Kind::number_float:
      f64(v.get<double>());
      return;
    case Kind::null:
    // These kinds have no JSON text, so they are written as null.
    case Kind::binary:     // not part of our value model
    case Kind::discarded:  // likewise
      null();
      return;
  }
}

void write_value(std::string& out, const nlohmann::json& v, Style style) {
  Writer w(out, style);
  w.value(v);
}

std::string to_text(const nlohmann::json& v, Style style) {
  std::string out;
  write_value(out, v, style);
  return out;
}

}  // namespace tarn_core::json
