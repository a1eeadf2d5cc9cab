/*
 * Checks tokenize by joining the debug_string form of each token with spaces, or by returning the
 * error message, and comparing the result with an expected string. The cases cover operator
 * splitting, keywords matched whatever their case, quoted strings where a backslash takes the next
 * character literally, decimal numbers without exponents that saturate beyond the double range,
 * the first error in the text winning, and the debug forms of optional tokens.
 */
#include "filter/token.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarn_core::filter {
namespace {

// The debug forms of the tokens of `text`, space-separated, or the error.
std::string tokens_of(std::string_view text) {
  // A failed tokenize yields only the message, so a case expects either tokens or an error, never
  // both.
  Result<std::vector<Token>> tokens = tokenize(text);
  if (!tokens) return "error: " + tokens.error().message();
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += debug_string(t);
  }
  return out;
}

struct Case {
  std::string_view text;
  std::string_view tokens;
};

// A minus directly before a digit belongs to the number, so x>-1 yields Num(-1.0) and a-1 has no
// operator at all. <> and => are not operators: each splits into its two single-character ones.
TEST(TokenizerTest, OperatorsAndPunctuation) {
  const Case cases[] = {
      {"x>-1", R"(Ident("x") Op(Gt) Num(-1.0))"},
      {"a-1", R"(Ident("a") Num(-1.0))"},
      {"= == != > >= < <=", "Op(Eq) Op(Eq) Op(Ne) Op(Gt) Op(Ge) Op(Lt) Op(Le)"},
      {"<>", "Op(Lt) Op(Gt)"},
      {"=>", "Op(Eq) Op(Gt)"},
      {"!a !=b", R"(Not Ident("a") Op(Ne) Ident("b"))"},
      {"&&||", "And Or"},
      {"([,])", "LParen LBracket Comma RBracket RParen"},
      {"", ""},
      // Unicode White_Space separates tokens: tab, NBSP, U+2028, ideographic space.
      {"a\t\xC2\xA0=\xE2\x80\xA8"
       "1\xE3\x80\x80",
       R"(Ident("a") Op(Eq) Num(1.0))"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

// Keywords match only whole words, whatever their case, so andy and inx stay identifiers; dots,
// underscores, digits and non-ASCII letters continue a word.
TEST(TokenizerTest, WordsAndKeywords) {
  const Case cases[] = {
      {"or in and not like true null false is_null has_prefix has_suffix contain_all",
       "Or In And Not Like True Null False IsNull HasPrefix HasSuffix ContainAll"},
      {"AND Or nOT IN Like IS_NULL Is_Null TRUE False NULL Has_Prefix HAS_SUFFIX Contain_All",
       "And Or Not In Like IsNull IsNull True False Null HasPrefix HasSuffix ContainAll"},
      // Keywords are matched after Unicode lower-casing: KELVIN SIGN lowers to k.
      {"li\xE2\x84\xAA"
       "e",
       "Like"},
      {"Name a.b_1 _x x2", R"(Ident("Name") Ident("a.b_1") Ident("_x") Ident("x2"))"},
      {"\xE5\x90\x8D\xE5\x89\x8D caf\xC3\xA9",
       "Ident(\"\xE5\x90\x8D\xE5\x89\x8D\") Ident(\"caf\xC3\xA9\")"},
      {"x\xD9\xA3", "Ident(\"x\xD9\xA3\")"},  // a non-ASCII digit inside a word
      {"andy inx", R"(Ident("andy") Ident("inx"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

// A backslash keeps the character after it, so '\n\t' yields the letters nt rather than control
// characters; either quote kind may enclose the other.
TEST(TokenizerTest, StringsTakeEscapedCharactersLiterally) {
  const Case cases[] = {
      {"'abc'", R"(Str("abc"))"},
      {R"("it's")", R"(Str("it's"))"},
      {R"('say "hi"')", R"(Str("say \"hi\""))"},
      {R"('a\'b')", R"(Str("a'b"))"},
      {R"('a\\b')", R"(Str("a\\b"))"},
      {R"('\n\t')", R"(Str("nt"))"},
      {"''", R"(Str(""))"},
      {"'a\tb'", R"(Str("a\tb"))"},
      {"'a' 'b'", R"(Str("a") Str("b"))"},
      // Ill-formed UTF-8 inside a string reads as U+FFFD.
      {"'\xFFz'", "Str(\"\xEF\xBF\xBDz\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

// Numbers are plain decimals: a trailing dot is allowed, leading zeros drop out, and an e ends the
// number, so 1e5 is Num(1.0) followed by Ident("e5").
TEST(TokenizerTest, NumbersAreDecimalFloats) {
  const Case cases[] = {
      {"12", "Num(12.0)"},
      {"1.5", "Num(1.5)"},
      {"1.", "Num(1.0)"},
      {"-007", "Num(-7.0)"},
      {"-0", "Num(-0.0)"},
      {"0.00001", "Num(1e-5)"},
      {"10000000000000000", "Num(1e16)"},
      {"150000000000000000000", "Num(1.5e20)"},
      {"1e5", R"(Num(1.0) Ident("e5"))"},  // no exponent form
      {"5,6", "Num(5.0) Comma Num(6.0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

// Magnitudes past the double range become signed infinity, and those below the smallest subnormal
// become signed zero.
TEST(TokenizerTest, NumbersBeyondTheFloatRangeSaturate) {
  const std::string digits(400, '7');
  struct Range {
    std::string text;
    double value;
  };
  const Range cases[] = {
      {"1" + digits, INFINITY},
      {"-1" + digits + ".5", -INFINITY},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"-0." + std::string(400, '0') + "1", -0.0},
      {"0." + std::string(310, '0') + "5", 5e-311},  // subnormal, kept exactly
  };
  for (const Range& c : cases) {
    Result<std::vector<Token>> tokens = tokenize(c.text);
    ASSERT_TRUE(tokens) << tokens.error().message();
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0].kind, TokenKind::Num);
    EXPECT_EQ((*tokens)[0].num, c.value) << c.text.substr(0, 20);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
    EXPECT_EQ(std::signbit((*tokens)[0].num), std::signbit(c.value));
  }
  EXPECT_EQ(tokens_of("1" + digits), "Num(inf)");
}

// A - not followed by a digit is an unexpected character, and an escaped closing quote leaves the
// string unterminated.
TEST(TokenizerTest, FailuresNameTheOffendingText) {
  const Case cases[] = {
      {"a & b", "error: invalid filter: unexpected operator: &"},
      {"a | b", "error: invalid filter: unexpected operator: |"},
      {"a = 'x", "error: invalid filter: unterminated string literal"},
      {R"(a = "x')", "error: invalid filter: unterminated string literal"},
      {"a = 'x\\", "error: invalid filter: unterminated string literal"},
      {"a = 'x\\'", "error: invalid filter: unterminated string literal"},
      {"a = - 1", "error: invalid filter: unexpected character: -"},
      {"a = -x", "error: invalid filter: unexpected character: -"},
      {"a = 1.2.3", "error: invalid filter: invalid number: 1.2.3"},
      {"a = 1..", "error: invalid filter: invalid number: 1.."},
      {"a # b", "error: invalid filter: unexpected character: #"},
      {"a = {", "error: invalid filter: unexpected character: {"},
      {"a.b = \xE2\x82\xAC", "error: invalid filter: unexpected character: \xE2\x82\xAC"},
      {"a = \xD9\xA3", "error: invalid filter: unexpected character: \xD9\xA3"},
      // Ill-formed UTF-8 outside a string is the replacement character.
      {"a = \xFF", "error: invalid filter: unexpected character: \xEF\xBF\xBD"},
      {"a = \xC3", "error: invalid filter: unexpected character: \xEF\xBF\xBD"},
      // The first failure wins.
      {"a & b = 'x", "error: invalid filter: unexpected operator: &"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
    Result<std::vector<Token>> tokens = tokenize(c.text);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().kind(), ErrorKind::InvalidArgument);
  }
}

// debug_string wraps an optional token in Some(...) or prints None, the forms the parser's errors
// show after got.
TEST(TokenDebugTest, OptionalTokens) {
  EXPECT_EQ(debug_string(std::optional<Token>()), "None");
  EXPECT_EQ(debug_string(std::optional<Token>(Token{TokenKind::RBracket})), "Some(RBracket)");
  Token num{TokenKind::Num};
  num.num = 1;
  EXPECT_EQ(debug_string(std::optional<Token>(num)), "Some(Num(1.0))");
  Token ident{TokenKind::Ident, "a\"\xCC\x81"};
  EXPECT_EQ(debug_string(std::optional<Token>(ident)), R"(Some(Ident("a\"\u{301}")))");
  // One token per comparison operator, each checked against its Op(...) form.
  const std::pair<CompareOp, std::string_view> ops[] = {
      {CompareOp::Eq, "Op(Eq)"}, {CompareOp::Ne, "Op(Ne)"}, {CompareOp::Gt, "Op(Gt)"},
      {CompareOp::Ge, "Op(Ge)"}, {CompareOp::Lt, "Op(Lt)"}, {CompareOp::Le, "Op(Le)"},
  };
  for (const auto& [op, form] : ops) {
    Token t{TokenKind::Op};
    t.op = op;
    EXPECT_EQ(debug_string(t), form);
  }
}

}  // namespace
}  // namespace tarn_core::filter
