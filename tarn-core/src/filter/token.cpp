/*
 * Turns filter text into tokens one at a time. Tokenizer::next skips white space and picks a
 * branch from the first character: an operator, punctuation, read_string, read_number or
 * read_word. Every failure goes through fail, which stores the error and moves pos_ to the end, so
 * next returns nothing from then on. tokenize drains next and then checks error(), so a failure
 * anywhere replaces the tokens read. The debug strings look up names by enum value in KIND_NAMES
 * and OP_NAMES, so those tables must follow the enums' order.
 */
#include "filter/token.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "json/number.h"
#include "unicode/debug_quote.h"
#include "unicode/unicode.h"

namespace tarn_core::filter {

namespace {

// Indexed by the TokenKind value, so the 21 names must stay in the enum's order.
constexpr std::array<std::string_view, 21> KIND_NAMES = {
    "Ident", "Str",  "Num",    "Op",         "And",       "Or",        "Not",
    "In",    "Like", "IsNull", "ContainAll", "HasPrefix", "HasSuffix", "True",
    "False", "Null", "LParen", "RParen",     "LBracket",  "RBracket",  "Comma",
};

constexpr std::array<std::string_view, 6> OP_NAMES = {"Eq", "Ne", "Gt", "Ge", "Lt", "Le"};

struct Keyword {
  std::string_view word;
  TokenKind kind;
};
// Words are lowercased before they are compared, so every entry must be lowercase; "OR", "Or" and
// "or" all give TokenKind::Or.
constexpr Keyword KEYWORDS[] = {
    {"or", TokenKind::Or},
    {"in", TokenKind::In},
    {"and", TokenKind::And},
    {"not", TokenKind::Not},
    {"like", TokenKind::Like},
    {"true", TokenKind::True},
    {"null", TokenKind::Null},
    {"false", TokenKind::False},
    {"is_null", TokenKind::IsNull},
    {"has_prefix", TokenKind::HasPrefix},
    {"has_suffix", TokenKind::HasSuffix},
    {"contain_all", TokenKind::ContainAll},
};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Unused fields keep their defaults, so two tokens of the same kind compare equal under the
// defaulted operator==.
Token simple(TokenKind kind) {
  return Token{kind, {}, 0, CompareOp::Eq};
}
Token op(CompareOp op) {
  return Token{TokenKind::Op, {}, 0, op};
}

// Parses a number text made of an optional '-', a digit and then digits and
// dots. Decimal only: there is no exponent, so from_chars' out-of-range
// verdict means overflow when some integer digit is non-zero and underflow
// to zero otherwise.
std::optional<double> parse_decimal(std::string_view text) {
  // read_number takes any run of digits and dots, so a second dot, as in "1.2.3", is rejected
  // here.
  size_t dots = 0;
  for (char c : text) dots += c == '.';
  if (dots > 1) return std::nullopt;
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    // The integer part is the text between the sign and the first dot. "-0.000…1" underflows and
    // gives -0.0. A 400-digit integer overflows and gives infinity.
    const std::string_view integer = text.substr(negative, text.find('.') - negative);
    const bool overflow = integer.find_first_not_of('0') != std::string_view::npos;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view compare_op_name(CompareOp op) {
  return OP_NAMES[static_cast<size_t>(op)];
}

std::string debug_string(const Token& token) {
  std::string out(KIND_NAMES[static_cast<size_t>(token.kind)]);
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      unicode::append_debug_quoted(out, token.text);
      out += ')';
      break;
    case TokenKind::Num:
      out += '(';
      json::append_f64(out, token.num);
      out += ')';
      break;
    case TokenKind::Op:
      out += '(';
      out += compare_op_name(token.op);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string debug_string(const std::optional<Token>& token) {
  if (!token) return "None";
  return "Some(" + debug_string(*token) + ")";
}

TarnError invalid_filter(std::string_view message) {
  std::string text = "invalid filter: ";
  text += message;
  return TarnError::invalid_argument(std::move(text));
}

std::optional<Token> Tokenizer::fail(std::string message) {
  error_ = invalid_filter(message);
  // Moving to the end of the text makes the while loop in next() end, so no token follows a
  // failure.
  pos_ = text_.size();
  return std::nullopt;
}

std::optional<Token> Tokenizer::next() {
  while (pos_ < text_.size()) {
    const size_t start = pos_;
    const char32_t c = unicode::next_code_point_fast(text_, pos_);
    if (unicode::is_white_space(c)) continue;
    // Looks at the raw next byte, which is enough because '=' is ASCII.
    const bool eq_follows = pos_ < text_.size() && text_[pos_] == '=';
    switch (c) {
      case '!':
      case '<':
      case '=':
      case '>':
        // "<=" gives Le and "!=" gives Ne. A lone "!" is Not, so "!x" lexes as Not followed by
        // Ident("x").
        if (eq_follows) {
          ++pos_;
          return op(c == '!'   ? CompareOp::Ne
                    : c == '<' ? CompareOp::Le
                    : c == '=' ? CompareOp::Eq
                               : CompareOp::Ge);
        }
        if (c == '!') return simple(TokenKind::Not);
        return op(c == '<' ? CompareOp::Lt : c == '=' ? CompareOp::Eq : CompareOp::Gt);
      case '&':
      case '|':
        // Only a doubled "&&" or "||" is an operator; a single '&' or '|' is an error.
        if (pos_ < text_.size() && static_cast<char32_t>(text_[pos_]) == c) {
          ++pos_;
          return simple(c == '&' ? TokenKind::And : TokenKind::Or);
        }
        return fail(std::string("unexpected operator: ") + static_cast<char>(c));
      case '\'':
      case '"':
        return read_string(c);
      case '(':
        return simple(TokenKind::LParen);
      case ')':
        return simple(TokenKind::RParen);
      case '[':
        return simple(TokenKind::LBracket);
      case ']':
        return simple(TokenKind::RBracket);
      case ',':
        return simple(TokenKind::Comma);
      case '-':
        // A '-' starts a number only when a digit follows directly, so "-.5" and "- 5" both fail.
        if (pos_ < text_.size() && is_ascii_digit(text_[pos_])) return read_number(start);
        return fail("unexpected character: -");
      default:
        break;
    }
    // The c < 0x80 test comes before narrowing, so a non-ASCII code point whose low byte looks
    // like a digit is not read as a number.
    if (c < 0x80 && is_ascii_digit(static_cast<char>(c))) return read_number(start);
    if (c == '_' || unicode::is_alphabetic(c)) return read_word(start);
    std::string message = "unexpected character: ";
    unicode::append_utf8(message, c);
    return fail(std::move(message));
  }
  return std::nullopt;
}

std::optional<Token> Tokenizer::read_string(char32_t quote) {
  Token token = simple(TokenKind::Str);
  while (pos_ < text_.size()) {
    char32_t c = unicode::next_code_point_fast(text_, pos_);
    // The string ends only at the same quote it opened with, so 'say "hi"' keeps its double quotes
    // as content.
    if (c == quote) return token;
    if (c == '\\') {
      // A backslash takes the next character literally, whatever it is.
      if (pos_ == text_.size()) break;
      c = unicode::next_code_point_fast(text_, pos_);
    }
    unicode::append_utf8(token.text, c);
  }
  return fail("unterminated string literal");
}

std::optional<Token> Tokenizer::read_number(size_t start) {
  while (pos_ < text_.size() && (is_ascii_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
  const std::string_view text = text_.substr(start, pos_ - start);
  const std::optional<double> value = parse_decimal(text);
  if (!value) return fail("invalid number: " + std::string(text));
  Token token = simple(TokenKind::Num);
  token.num = *value;
  return token;
}

Token Tokenizer::read_word(size_t start) {
  while (pos_ < text_.size()) {
    // Decodes into a copy of pos_, so the character that stops the word is not consumed. Dots are
    // allowed, so "a.b" is a single Ident.
    size_t after = pos_;
    const char32_t c = unicode::next_code_point_fast(text_, after);
    if (c != '.' && c != '_' && !unicode::is_alphanumeric(c)) break;
    pos_ = after;
  }
  const std::string_view word = text_.substr(start, pos_ - start);
  // Keywords are matched without regard to case, but an Ident keeps the word exactly as it was
  // written.
  const std::string lower = unicode::to_lower(word);
  for (const Keyword& k : KEYWORDS) {
    if (lower == k.word) return simple(k.kind);
  }
  Token token = simple(TokenKind::Ident);
  token.text = word;
  return token;
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  Tokenizer tokenizer(text);
  std::vector<Token> tokens;
  while (std::optional<Token> token = tokenizer.next()) tokens.push_back(std::move(*token));
  if (tokenizer.error()) return *tokenizer.error();
  return tokens;
}

}  // namespace tarn_core::filter
