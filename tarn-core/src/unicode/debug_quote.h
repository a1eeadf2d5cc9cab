#pragma once
// The quoted debug form of a string, used wherever a message shows a value
// in quotes: filter tokens, paths and names in errors.
//
// The form is the text in double quotes with a backslash before `"` and `\`,
// the escapes \t \r \n \0 for tab, carriage return, line feed and NUL, and
// \u{hex} (lower-case hex digits, no leading zeros) for every other
// non-printable character and for every combining mark (Grapheme_Extend),
// so a mark never fuses with the quote or escape before it. Every other
// character, non-ASCII letters included, is copied unchanged.
// A byte that starts no valid UTF-8 sequence is written as \xhh (two
// lower-case hex digits), so ill-formed input stays visible and distinct
// from a genuine U+FFFD.
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace tarn_core::unicode {

// Appends the quoted debug form of `s` to `out`.
void append_debug_quoted(std::string& out, std::string_view s);
// The quoted debug form of `s`: debug_quote("a\"b") is "\"a\\\"b\"".
std::string debug_quote(std::string_view s);

}  // namespace tarn_core::unicode
