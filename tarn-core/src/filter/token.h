#pragma once
// Tokens of the filter language and the tokenizer that produces them.
//
// The tokenizer reads the text as Unicode characters (ill-formed UTF-8
// decodes as U+FFFD, one per bad byte) and yields one token at a time, so a
// long text never needs its whole token list in memory. Its first failure
// ends the stream and is kept as the invalid-filter error to report.
// Thread safety: a Tokenizer is used by one thread; the free functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "result.h"

namespace tarn_core::filter {

// The token kinds in their fixed order.
enum class TokenKind : uint8_t {
  Ident,  // a field name, as written
  Str,    // a quoted string, its content without the quotes
  Num,    // a number, as a 64-bit float
  Op,     // a comparison operator
  And,    // and, &&
  Or,     // or, ||
  Not,    // not, !
  In,
  Like,
  IsNull,
  ContainAll,
  HasPrefix,
  HasSuffix,
  True,
  False,
  Null,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
};

// Comparison operators in their fixed order; the debug form is the name.
enum class CompareOp : uint8_t { Eq, Ne, Gt, Ge, Lt, Le };

struct Token {
  TokenKind kind;
  std::string text = {};         // Ident: the name; Str: the content
  double num = 0;                // Num
  CompareOp op = CompareOp::Eq;  // Op

  friend bool operator==(const Token&, const Token&) = default;
};

// "Eq", "Ne", "Gt", "Ge", "Lt" or "Le".
std::string_view compare_op_name(CompareOp op);

// The debug form that messages print for a token: Ident("name"),
// Str("text"), Num(1.0), Op(Eq), or the kind's name (LBracket, And, ...).
std::string debug_string(const Token& token);
// The debug form of an optional token: None, or Some(...) around the token's.
std::string debug_string(const std::optional<Token>& token);

// The invalid-argument error "invalid filter: {message}" that every failure
// of the language is reported as.
TarnError invalid_filter(std::string_view message);

class Tokenizer {
 public:
  // `text` must outlive the tokenizer.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token; none at the end of the text and after the first failure.
  std::optional<Token> next();
  // The first failure met so far, if any.
  const std::optional<TarnError>& error() const { return error_; }

 private:
  std::optional<Token> fail(std::string message);
  std::optional<Token> read_string(char32_t quote);
  std::optional<Token> read_number(size_t start);
  Token read_word(size_t start);

  std::string_view text_;
  size_t pos_ = 0;
  std::optional<TarnError> error_;
};

// The whole token list of `text`, or its first failure.
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace tarn_core::filter
