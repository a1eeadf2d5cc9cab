#include "filter/like.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn_core::filter {
namespace {

bool like(std::string_view value, std::string_view pattern) {
  return like_matches(value, decode_like_pattern(pattern));
}

TEST(LikeTest, Table) {
  struct Case {
    std::string_view value;
    std::string_view pattern;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "a%", true},
      {"abc", "%c", true},
      {"abc", "a_c", true},
      {"abc", "*", true},
      {"abc", "%%abc%", true},
      {"abc", "abc", true},
      {"abc", "A%", false},  // case-sensitive
      {"abc", "ab", false},  // anchored at the end
      {"abc", "bc", false},  // anchored at the start
      {"abc", "a_", false},
      {"abc", "____", false},
      {"", "%", true},
      {"", "", true},
      {"", "%*%", true},
      {"", "_", false},
      {"a", "", false},
      {"aXbXc", "a%b%c", true},
      {"abcbd", "a*bd", true},  // the first b is absorbed by the wildcard on retry
      {"ababab", "%ab%ab", true},
      {"abab", "%aba", false},
      {"mississippi", "m%iss%ppi", true},
      {"mississippi", "m%iss%pp", false},
      {"a%b", "a%b", true},  // no escape: % in the pattern is a wildcard
      {"axb", "a%b", true},
      // `_` is one character, not one byte.
      {"\xC3\xA9t\xC3\xA9", "_t_", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", "__", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", "___", false},
      {"\xF0\x9F\x98\x80x", "%x", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"e\xCC\x81", "_", false},  // two characters, one grapheme
      // A retry after a mismatch never starts inside a character, where a
      // continuation byte would read as U+FFFD.
      {"\xE4\xB8\xAD", "%\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like(c.value, c.pattern), c.matches) << c.value << " like " << c.pattern;
  }
}

TEST(LikeTest, IllFormedValueBytesAreSingleCharacters) {
  EXPECT_TRUE(like("a\xFF\xFE", "a__"));
  EXPECT_FALSE(like("a\xFF\xFE", "a_"));
}

TEST(LikeTest, BacktrackingStaysPolynomial) {
  // Exponential backtracking would never finish on this; retrying from the
  // last wildcard only is quadratic.
  const std::string value(20000, 'a');
  EXPECT_FALSE(like(value, "%a%a%a%a%a%a%a%a%b"));
  EXPECT_TRUE(like(value + "b", "%a%a%a%a%a%a%a%a%b"));
}

}  // namespace
}  // namespace tarn_core::filter
