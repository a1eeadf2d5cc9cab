#pragma once
// `like` matching: a pattern over Unicode characters, case-sensitive and
// anchored at both ends. `%` and `*` match any run of characters (the empty
// run included), `_` exactly one character; every other pattern character
// matches itself. There is no escape for a literal wildcard.
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace tarn_core::filter {

// The pattern's characters, decoded once when a filter is parsed.
std::u32string decode_like_pattern(std::string_view pattern);

// Whether `value` (UTF-8, decoded as it is read; no allocation) matches the
// decoded pattern. Greedy with backtracking to the last wildcard run, so the
// cost is at most the product of the two lengths.
bool like_matches(std::string_view value, std::u32string_view pattern);

}  // namespace tarn_core::filter
