#include "engine/fts/tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unicode/unicode.h"

namespace tarn_core::engine::fts {
namespace {

using Tokens = std::vector<std::string>;

TEST(FtsTokenizerTest, SplitsByName) {
  struct Case {
    std::string_view tokenizer;
    std::string_view text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"standard", "Hello, World!", {"hello", "world"}},
      {"anything", "Hello, World!", {"hello", "world"}},
      {"whitespace", "Hello, World!", {"Hello,", "World!"}},
      // Letters and digits of any script; full lower-casing with final sigma;
      // an ill-formed byte separates words.
      {"standard",
       "ΟΔΟΣ x٣\xFF"
       "Straße İ",
       {"\u03bf\u03b4\u03bf\u03c2", "x٣", "straße", "i\u0307"}},
      {"standard", "  \t", {}},
      // Unicode spaces split, an ideographic space included.
      {"whitespace", "a\u3000b\u00a0 c\xFF", {"a", "b", "c\xFF"}},
      // The segmenter drops whitespace pieces and lower-cases the rest
      // untrimmed; punctuation pieces stay.
      {"jieba",
       "我来到北京清华大学, Hello World!",
       {"我", "来到", "北京", "清华大学", ",", "hello", "world", "!"}},
      // Greek letters are one piece each, so each is lower-cased alone.
      {"jieba_accurate", "ΣΑΣ\r\n南京市长江大桥", {"σ", "α", "σ", "南京市", "长江大桥"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_with(c.text, c.tokenizer), c.tokens) << c.tokenizer << ": " << c.text;
  }
}

// The standard tokenizer by its definition, one code point at a time.
Tokens standard_by_definition(std::string_view text) {
  Tokens tokens;
  size_t start = 0;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t at = pos;
    const bool word =
        pos < text.size() && unicode::is_alphanumeric(unicode::next_code_point(text, pos));
    if (!word) {
      if (at > start) tokens.push_back(unicode::to_lower(text.substr(start, at - start)));
      if (pos == at) ++pos;  // the end
      start = pos;
    }
  }
  return tokens;
}

TEST(FtsTokenizerTest, AnyByteStringTokenizes) {
  std::mt19937 rng(11);
  const std::string alphabet =
      "aZ9 ,\t\r\n\x80\xBF\xC3\x89\xCE\xA3\xE4\xF0\xFF"
      "北京大学";
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const size_t len = rng() % 32;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    // The ASCII fast path of the standard tokenizer changes nothing.
    ASSERT_EQ(tokenize_with(text, "standard"), standard_by_definition(text)) << text;
    for (std::string_view name : {"standard", "whitespace", "jieba"}) {
      for (const auto& token : tokenize_with(text, name)) {
        EXPECT_FALSE(unicode::trim(token).empty()) << name;
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::fts
