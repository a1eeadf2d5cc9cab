#include "json/array_scanner.h"

#include <array>
#include <cstring>

#include "json/reader.h"

namespace tarn_core::json {

namespace {

constexpr size_t NPOS = static_cast<size_t>(-1);

// The bytes that matter outside strings; everything else (numbers, literals,
// whitespace, colons) is skipped in a tight loop.
constexpr std::array<bool, 256> make_structural_table() {
  std::array<bool, 256> t{};
  for (char c : {'"', '[', ']', '{', '}', ','}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> STRUCTURAL = make_structural_table();

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_json_whitespace(s[i])) ++i;
  return i;
}

bool is_blank(std::string_view s, size_t begin, size_t end) {
  return skip_ws(s.substr(0, end), begin) == end;
}

// The index just past the quote that closes the string whose contents start
// at `i`, or NPOS when the text ends first. A quote preceded by an odd
// number of backslashes is escaped.
size_t skip_string(std::string_view s, size_t i) {
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    if (hit == nullptr) return NPOS;
    const size_t q = static_cast<const char*>(hit) - s.data();
    size_t backslashes = 0;
    while (q - backslashes > i && s[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    i = q + 1;
  }
  return NPOS;
}

TarnError malformed() {
  return TarnError::invalid_argument(parse_error_message(simdjson::TAPE_ERROR));
}

// The index of the "," or closing bracket that ends the value starting at
// `i` inside a container (depth zero there), or NPOS when the text ends or
// a string is left open first.
size_t value_end(std::string_view text, size_t i) {
  size_t depth = 0;
  while (true) {
    while (i < text.size() && !STRUCTURAL[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) return NPOS;
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i + 1);
      if (i == NPOS) return NPOS;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (depth == 0) {
      return i;  // a comma
    }
    ++i;
  }
}

}  // namespace

Result<std::vector<TextSpan>> split_array_elements(std::string_view text) {
  size_t i = skip_ws(text, 0);
  if (i == text.size()) return TarnError::invalid_argument(parse_error_message(simdjson::EMPTY));
  if (text[i] != '[') {
    // Not an array: say what it is, or why it is not JSON at all.
    Parser parser;
    auto root = parser.parse(text);
    if (!root) return std::move(root).error();
    return invalid_type(*root, "an array");
  }
  ++i;
  if (size_t j = skip_ws(text, i); j < text.size() && text[j] == ']') {
    if (skip_ws(text, j + 1) != text.size()) return malformed();
    return std::vector<TextSpan>{};
  }
  return split_elements_from(text, i);
}

Result<std::vector<TextSpan>> split_elements_from(std::string_view text, size_t begin) {
  std::vector<TextSpan> spans;
  size_t i = begin;
  size_t start = i;
  size_t depth = 0;
  while (true) {
    while (i < text.size() && !STRUCTURAL[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) return malformed();
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i + 1);
      if (i == NPOS) return malformed();
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth > 0) {
        --depth;
      } else {
        if (c == '}' || is_blank(text, start, i)) return malformed();
        spans.push_back({start, i});
        if (skip_ws(text, i + 1) != text.size()) return malformed();
        return spans;
      }
    } else if (depth == 0) {  // a comma between elements
      if (is_blank(text, start, i)) return malformed();
      spans.push_back({start, i});
      start = i + 1;
    }
    ++i;
  }
}

Result<std::vector<MemberSpan>> split_object_members(std::string_view text) {
  size_t i = skip_ws(text, 0);
  if (i == text.size()) return TarnError::invalid_argument(parse_error_message(simdjson::EMPTY));
  if (text[i] != '{') return malformed();
  std::vector<MemberSpan> members;
  i = skip_ws(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    if (skip_ws(text, i + 1) != text.size()) return malformed();
    return members;
  }
  while (true) {
    i = skip_ws(text, i);
    if (i == text.size() || text[i] != '"') return malformed();
    const size_t key_end = skip_string(text, i + 1);
    if (key_end == NPOS) return malformed();
    const size_t colon = skip_ws(text, key_end);
    if (colon == text.size() || text[colon] != ':') return malformed();
    const size_t end = value_end(text, colon + 1);
    if (end == NPOS || is_blank(text, colon + 1, end)) return malformed();
    members.push_back({{i, key_end}, {colon + 1, end}});
    if (text[end] == ',') {
      i = end + 1;
      continue;
    }
    if (text[end] != '}' || skip_ws(text, end + 1) != text.size()) return malformed();
    return members;
  }
}

}  // namespace tarn_core::json
