/*
 * Tests the UTF-8 decoder and encoder, then the white space, alphabetic, numeric, printable and
 * grapheme-extend properties, full lowercasing and Unicode-aware trimming.
 */
#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_core::unicode {
namespace {

// next_code_point advances pos itself, so the loop ends once every byte has been consumed.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < s.size();) out.push_back(next_code_point(s, pos));
  return out;
}

TEST(Utf8Test, DecodesAndReplacesIllFormedBytesOneByOne) {
  EXPECT_EQ(decode("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
            (std::vector<char32_t>{'a', 0xE9, 0x4E2D, 0x1F600}));
  const char32_t R = REPLACEMENT;
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> cps;
  };
  // Overlong forms, surrogates, values above U+10FFFF and truncated sequences yield one
  // REPLACEMENT per byte, and the byte after an invalid lead is decoded normally.
  const Case cases[] = {
      {"\x80", {R}},
      {"\xC0\xAF", {R, R}},                // overlong
      {"\xED\xA0\x80", {R, R, R}},         // surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // above U+10FFFF
      {"\xE4\xB8", {R, R}},                // truncated
      {"\xFFx", {R, 'x'}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.cps);
  std::string out;
  for (char32_t cp :
       {char32_t('a'), char32_t(0xE9), char32_t(0x4E2D), char32_t(0x1F600), char32_t(0xD800)}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(PropertiesTest, Table) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // U+200B is invisible but is not white space.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_FALSE(is_alphabetic('1'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Roman numeral four (Nl)
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // one half (No)
  EXPECT_FALSE(is_numeric('x'));
  EXPECT_TRUE(is_grapheme_extend(0x0301));
  // Controls, U+200B and U+A0 are not printable even though U+A0 is white space.
  EXPECT_FALSE(is_printable(0x07));
  EXPECT_FALSE(is_printable(0x200B));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_TRUE(is_printable(' '));
  EXPECT_TRUE(is_printable(U'\u4E2D'));
}

TEST(ToLowerTest, FullMappingWithFinalSigma) {
  EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // A final sigma lowers to its final form, while a sigma on its own takes the ordinary one.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");    // ΟΣ -> ος
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");                    // lone Σ -> σ
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ -> i̇
  // An ill-formed byte comes out as the replacement character rather than being copied.
  EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(TrimTest, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic spaces
  // A string of only spaces trims to empty, the same as an empty string.
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace tarn_core::unicode
