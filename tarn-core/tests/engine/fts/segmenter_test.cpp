#include "engine/fts/segmenter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarn_core::engine::fts {
namespace {

Segmenter small_segmenter() {
  auto dict = WordDict::parse("北京 50\n大学 40\n北京大学 30\nab 3\n");
  EXPECT_TRUE(dict);
  return Segmenter(std::move(*dict));
}

std::vector<std::string> cut(const Segmenter& s, std::string_view text) {
  std::vector<std::string_view> pieces;
  s.cut(text, pieces);
  return {pieces.begin(), pieces.end()};
}

TEST(SegmenterTest, CutsByDictionaryAndJoinsSingleAsciiCharacters) {
  const Segmenter s = small_segmenter();
  // "ab" is a word, so "xab1" is x + ab + 1 and the single x and 1 are not
  // joined across it; CR LF is one piece; an ill-formed byte is its own piece.
  EXPECT_EQ(cut(s, "我在北京大学 xab1 xyz9\r\n\xFF"),
            (std::vector<std::string>{"我", "在", "北京大学", " ", "x", "ab", "1", " ", "xyz9",
                                      "\r\n", "\xFF"}));
}

TEST(SegmenterTest, PiecesCoverAnyByteString) {
  const Segmenter s = small_segmenter();
  std::mt19937 rng(7);
  // Bytes drawn from ASCII, UTF-8 lead and continuation bytes and the words.
  const std::string alphabet =
      "ab1 .+\r\n\x80\xBF\xC3\xE4\xF0\xFF"
      "北京大学";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::string_view> pieces;
    s.cut(text, pieces);
    std::string joined;
    for (auto p : pieces) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    ASSERT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace tarn_core::engine::fts
