#pragma once
// Splits the text of one top-level JSON array into the spans of its
// elements without parsing them, so that an array larger than one parse can
// hold (simdjson documents stop at 4 GiB) is parsed a slice at a time.
//
// The scanner tracks only strings (with their escapes) and bracket depth; it
// cuts at the commas of depth zero. It checks the frame: optional
// whitespace, "[", the elements separated by commas, "]", optional
// whitespace; every element must hold something besides whitespace. It does
// not check the elements themselves: each span is parsed later, and since
// the spans partition the array's inside at its commas, the whole text is
// valid JSON exactly when every element parses on its own.
//
// Errors (kind invalid argument): "invalid json: empty text" for blank text;
// "invalid json: malformed text" for a broken frame (unterminated array or
// string, an empty element, unbalanced brackets, trailing content); for text
// that is not an array, the parse error of the whole text or "invalid type:
// {kind}, expected an array".
// Thread safety: a pure function.

#include <cstddef>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarn_core::json {

// Byte offsets [begin, end) of one element in the scanned text; may include
// surrounding whitespace.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

Result<std::vector<TextSpan>> split_array_elements(std::string_view text);

// The same for the rest of an array whose next element starts at `begin`
// (just after its "[" or after a comma between elements): the spans of the
// remaining elements, the closing "]" and only whitespace after it checked.
// An empty remainder is malformed.
Result<std::vector<TextSpan>> split_elements_from(std::string_view text, size_t begin);

// Byte spans of one member of an object: its key (with the quotes, escapes
// undecoded) and its value (may include surrounding whitespace).
struct MemberSpan {
  TextSpan key;
  TextSpan value;
};

// The members of the top-level object `text`, in text order, found the same
// way as the elements of an array (the values are not checked). Errors:
// "invalid json: empty text"; "invalid json: malformed text" for a broken
// frame, including text that does not start with "{".
Result<std::vector<MemberSpan>> split_object_members(std::string_view text);

// JSON's four whitespace bytes: space, tab, line feed, carriage return.
inline bool is_json_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace tarn_core::json
