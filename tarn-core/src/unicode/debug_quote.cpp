#include "unicode/debug_quote.h"

#include <cstdint>

#include "unicode/unicode.h"

namespace tarn_core::unicode {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    const size_t start = pos;
    const char32_t cp = next_code_point(s, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // The decoder consumes one byte per invalid start, so each bad byte gets its own \xhh, and a
    // following valid character is still copied.
    if (cp == REPLACEMENT && pos - start == 1) {
      // A genuine U+FFFD takes three bytes; one byte means an ill-formed one.
      const auto byte = static_cast<uint8_t>(s[start]);
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else if (is_grapheme_extend(cp) || !is_printable(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

}  // namespace tarn_core::unicode
