#include "engine/fts/word_dict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "unicode/unicode.h"

namespace tarn_core::engine::fts {
namespace {

constexpr double NO_WORD = -std::numeric_limits<double>::infinity();

// The score of `word` in `dict`; NO_WORD when it is no word, NaN when it is
// not even a prefix.
double score_of(const WordDict& dict, std::string_view word) {
  uint32_t node = WordDict::ROOT;
  for (size_t pos = 0; pos < word.size();) {
    node = dict.child(node, unicode::next_code_point(word, pos));
    if (node == WordDict::NONE) return std::nan("");
  }
  return dict.word_score(node);
}

TEST(WordDictTest, ReadsWordsPrefixesAndTotals) {
  // A byte-order mark, CRLF line ends, blank lines, tabs, a line without a
  // tag, a word of frequency 0, and a word listed twice: the last frequency
  // wins and both count in the total (2 + 3 + 5 + 0 + 10 = 20).
  const auto dict = WordDict::parse(
      "\xEF\xBB\xBF北京 2 ns\r\n\r\n  北京大学\t3\tnt  \n大学 5\n学 0 n\n北京 10 ns\n");
  ASSERT_TRUE(dict) << dict.error().message();
  EXPECT_DOUBLE_EQ(dict->log_total(), std::log(20.0));
  EXPECT_EQ(score_of(*dict, "北京"), std::log(10.0) - std::log(20.0));
  EXPECT_EQ(score_of(*dict, "北京大学"), std::log(3.0) - std::log(20.0));
  EXPECT_EQ(score_of(*dict, "北"), NO_WORD);  // a prefix only
  EXPECT_EQ(score_of(*dict, "北京大"), NO_WORD);
  EXPECT_EQ(score_of(*dict, "学"), NO_WORD);       // listed with frequency 0
  EXPECT_TRUE(std::isnan(score_of(*dict, "京")));  // not even a prefix
}

TEST(WordDictTest, GrowsPastItsInitialTable) {
  // The table is sized from the line count; few lines of long words force it
  // to grow many times, and every word must still be found.
  std::vector<std::string> words;
  std::string text;
  for (char32_t w = 0; w < 20; ++w) {
    std::string word;
    for (char32_t i = 0; i < 500; ++i) unicode::append_utf8(word, 0x4E00 + w * 500 + i % 300);
    text += word + " " + std::to_string(w + 1) + "\n";
    words.push_back(std::move(word));
  }
  const auto dict = WordDict::parse(text);
  ASSERT_TRUE(dict);
  for (size_t w = 0; w < words.size(); ++w) {
    EXPECT_EQ(score_of(*dict, words[w]), std::log(w + 1.0) - dict->log_total());
    EXPECT_EQ(score_of(*dict, words[w].substr(0, 3 * 250)), NO_WORD);
  }
}

TEST(WordDictTest, BadFrequencyNamesTheLine) {
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"北京 2x ns",
       R"(InvalidEntry { line: 2, text: "北京 2x ns", frequency: "2x", reason: "invalid digit" })"},
      {"北京", R"(InvalidEntry { line: 2, text: "北京", frequency: "", reason: "missing" })"},
      {"北京 -3",
       R"(InvalidEntry { line: 2, text: "北京 -3", frequency: "-3", reason: "invalid digit" })"},
      {"北京 18446744073709551616 ns",
       R"(InvalidEntry { line: 2, text: "北京 18446744073709551616 ns", frequency: "18446744073709551616", reason: "too large" })"},
      {"a\"\\ x\x01\xFF",
       R"(InvalidEntry { line: 2, text: "a\"\\ x\u{1}\xff", frequency: "x\u{1}\xff", reason: "invalid digit" })"},
  };
  for (const auto& c : cases) {
    const auto dict = WordDict::parse("我 1\n" + c.line + "\r\n大学 5\n");
    ASSERT_FALSE(dict) << c.line;
    EXPECT_EQ(dict.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(dict.error().message(), c.message);
  }
  // The largest 64-bit frequency is still accepted.
  EXPECT_TRUE(WordDict::parse("北京 18446744073709551615\n"));
}

}  // namespace
}  // namespace tarn_core::engine::fts
