#include "filter/like.h"

#include "unicode/unicode.h"

namespace tarn_core::filter {

namespace {

bool is_wildcard(char32_t c) {
  return c == '%' || c == '*';
}

}  // namespace

std::u32string decode_like_pattern(std::string_view pattern) {
  std::u32string out;
  out.reserve(pattern.size());
  for (size_t pos = 0; pos < pattern.size();) out += unicode::next_code_point_fast(pattern, pos);
  return out;
}

bool like_matches(std::string_view value, std::u32string_view pattern) {
  // s is a byte offset into the value, p an index into the pattern.
  size_t s = 0, p = 0;
  bool seen_wildcard = false;
  size_t retry_s = 0, retry_p = 0;  // where to resume after a mismatch
  while (s < value.size()) {
    if (p < pattern.size() && is_wildcard(pattern[p])) {
      while (p < pattern.size() && is_wildcard(pattern[p])) ++p;
      if (p == pattern.size()) return true;
      seen_wildcard = true;
      retry_s = s;
      retry_p = p;
      continue;
    }
    size_t after = s;
    const char32_t c = unicode::next_code_point_fast(value, after);
    if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == c)) {
      s = after;
      ++p;
    } else if (seen_wildcard) {
      // Let the last wildcard run absorb one more character and retry.
      unicode::next_code_point_fast(value, retry_s);
      s = retry_s;
      p = retry_p;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && is_wildcard(pattern[p])) ++p;
  return p == pattern.size();
}

}  // namespace tarn_core::filter
