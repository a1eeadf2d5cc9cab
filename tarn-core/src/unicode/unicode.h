#pragma once
// Unicode character properties and case mapping over UTF-8 text.
// Ill-formed UTF-8 never fails here: each byte that starts no valid sequence
// decodes as U+FFFD on its own, so any byte string can be scanned.
// Thread safety: pure functions (ICU's property tables are immutable).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_core::unicode {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it.
// REQUIRES: pos < s.size().
char32_t next_code_point(std::string_view s, size_t& pos);
// next_code_point with the ASCII case inline, for loops that scan text per
// character on a hot path (filter evaluation).
inline char32_t next_code_point_fast(std::string_view s, size_t& pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return next_code_point(s, pos);
}
// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);  // the White_Space property
bool is_alphabetic(char32_t cp);   // the Alphabetic property
bool is_numeric(char32_t cp);      // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}
bool is_grapheme_extend(char32_t cp);  // the Grapheme_Extend property
// False for controls, format characters, surrogates, private use,
// unassigned code points, line and paragraph separators and every space
// separator except U+0020.
bool is_printable(char32_t cp);

// Full Unicode lower-case mapping (root locale), with the final-sigma rule.
// Ill-formed input is first decoded as above.
std::string to_lower(std::string_view s);

// The text with leading and trailing White_Space removed.
std::string_view trim(std::string_view s);

}  // namespace tarn_core::unicode
