#include "filter/parser.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filter/like.h"
#include "filter/token.h"

namespace tarn_core::filter {

// The grammar of parser.h over a one-token lookahead. The tokenizer runs
// lazily, so a tokenizing failure later in the text ends the token stream
// early; the parse result is then discarded in favour of that failure, as if
// the whole text had been tokenized first.
class Parser {
 public:
  explicit Parser(std::string_view text) : tokens_(text) { lookahead_ = tokens_.next(); }

  Result<FilterExpr> parse() {
    Result<FilterExpr> expr = parse_expr();
    if (expr && lookahead_) expr = trailing_tokens();
    // A tokenizing failure anywhere in the text is reported first, so drain
    // what the grammar left unread.
    while (tokens_.next()) {
    }
    if (tokens_.error()) return *tokens_.error();
    return expr;
  }

 private:
  using Kind = FilterExpr::Kind;

  bool next_is(TokenKind kind) const { return lookahead_ && lookahead_->kind == kind; }

  // Consumes and returns the next token (none at the end).
  std::optional<Token> next() {
    std::optional<Token> token = std::move(lookahead_);
    if (token) {
      lookahead_ = tokens_.next();
      ++position_;
    }
    return token;
  }

  TarnError trailing_tokens() const {
    return invalid_filter("unexpected trailing tokens in filter near position " +
                          std::to_string(position_));
  }

  // One open parenthesis (or the whole text, at the bottom of the stack):
  // the operands collected so far of its `or` chain and of the `and` chain
  // being built, and whether a `not` run before the parenthesis negates it.
  struct Level {
    bool negated = false;
    std::vector<FilterExpr> or_operands;
    std::vector<FilterExpr> and_operands;
  };

  // The recursive-descent grammar of parser.h run with an explicit stack of
  // open parentheses instead of the call stack, so the stack use of parsing
  // does not grow with nesting; the depth is still bounded (MAX_NESTING) for
  // the tree's evaluation and destruction, which recurse along it.
  Result<FilterExpr> parse_expr() {
    std::vector<Level> levels(1);
    while (true) {
      // A not_expr: a run of `not`, then a parenthesis or a predicate.
      bool negate = false;
      while (next_is(TokenKind::Not)) {
        next();
        negate = !negate;
      }
      if (next_is(TokenKind::LParen)) {
        next();
        if (levels.size() > MAX_NESTING) return invalid_filter("expression nested too deeply");
        levels.emplace_back().negated = negate;
        continue;
      }
      Result<FilterExpr> predicate = parse_predicate();
      if (!predicate) return predicate;
      FilterExpr operand = negated_if(negate, std::move(*predicate));
      // Close every chain and parenthesis the next token ends.
      while (true) {
        Level& level = levels.back();
        level.and_operands.push_back(std::move(operand));
        if (next_is(TokenKind::And)) break;
        level.or_operands.push_back(chain(Kind::And, level.and_operands));
        if (next_is(TokenKind::Or)) break;
        FilterExpr expr = chain(Kind::Or, level.or_operands);
        if (levels.size() == 1) return expr;
        const std::optional<Token> close = next();
        if (!close || close->kind != TokenKind::RParen) return invalid_filter("expected ')'");
        operand = negated_if(level.negated, std::move(expr));
        levels.pop_back();
      }
      next();  // the `and` or `or` before the next operand
    }
  }

  static FilterExpr negated_if(bool negate, FilterExpr inner) {
    if (!negate) return inner;
    FilterExpr node(Kind::Not);
    node.operands_.push_back(std::move(inner));
    return node;
  }

  // One node for a whole chain, or its only operand; leaves `operands` empty.
  static FilterExpr chain(Kind kind, std::vector<FilterExpr>& operands) {
    if (operands.size() == 1) {
      FilterExpr only = std::move(operands.front());
      operands.clear();
      return only;
    }
    FilterExpr node(kind);
    node.operands_ = std::move(operands);
    operands.clear();
    return node;
  }

  Result<FilterExpr> parse_predicate() {
    std::optional<Token> name = next();
    if (!name || name->kind != TokenKind::Ident) {
      return invalid_filter("expected field name, got " + debug_string(name));
    }
    bool negated = false;
    if (next_is(TokenKind::Not)) {
      next();
      negated = true;
    }
    std::optional<Token> op = next();
    const std::optional<Kind> kind = predicate_kind(op, negated);
    if (!kind) {
      return invalid_filter(
          "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got " +
          debug_string(op));
    }
    FilterExpr node(*kind);
    node.field_ = std::move(name->text);
    node.names_id_ = node.field_ == "id";
    node.negated_ = negated;
    switch (*kind) {
      case Kind::Compare: {
        node.op_ = op->op;
        Result<Literal> literal = parse_literal();
        if (!literal) return std::move(literal).error();
        node.literals_.push_back(std::move(*literal));
        break;
      }
      case Kind::In:
      case Kind::ContainAll: {
        Result<void> list = parse_list(node.literals_);
        if (!list) return std::move(list).error();
        break;
      }
      case Kind::Like:
      case Kind::HasPrefix:
      case Kind::HasSuffix: {
        Result<Literal> literal = parse_literal();
        if (!literal) return std::move(literal).error();
        std::string* text = std::get_if<std::string>(&*literal);
        if (text == nullptr) {
          return invalid_filter(*kind == Kind::Like ? "like pattern must be a string"
                                : *kind == Kind::HasPrefix
                                    ? "has_prefix argument must be a string"
                                    : "has_suffix argument must be a string");
        }
        node.text_ = std::move(*text);
        if (*kind == Kind::Like) node.pattern_ = decode_like_pattern(node.text_);
        break;
      }
      default:
        break;  // is_null takes no argument
    }
    return node;
  }

  // The predicate an operator token starts; none for anything else, and for
  // a comparison after `not` (which has no negated form).
  static std::optional<Kind> predicate_kind(const std::optional<Token>& op, bool negated) {
    if (!op) return std::nullopt;
    switch (op->kind) {
      case TokenKind::Op:
        return negated ? std::nullopt : std::optional(Kind::Compare);
      case TokenKind::In:
        return Kind::In;
      case TokenKind::Like:
        return Kind::Like;
      case TokenKind::IsNull:
        return Kind::IsNull;
      case TokenKind::ContainAll:
        return Kind::ContainAll;
      case TokenKind::HasPrefix:
        return Kind::HasPrefix;
      case TokenKind::HasSuffix:
        return Kind::HasSuffix;
      default:
        return std::nullopt;
    }
  }

  // list := "[" [literal ("," literal)*] "]"; a trailing comma lacks a literal.
  Result<void> parse_list(std::vector<Literal>& out) {
    TARN_RETURN_IF_ERROR(expect(TokenKind::LBracket));
    if (!next_is(TokenKind::RBracket)) {
      while (true) {
        Result<Literal> literal = parse_literal();
        if (!literal) return std::move(literal).error();
        out.push_back(std::move(*literal));
        if (!next_is(TokenKind::Comma)) break;
        next();
      }
    }
    return expect(TokenKind::RBracket);
  }

  Result<Literal> parse_literal() {
    std::optional<Token> token = next();
    if (token) {
      switch (token->kind) {
        case TokenKind::Str:
          return Literal(std::move(token->text));
        case TokenKind::Num:
          return Literal(token->num);
        case TokenKind::True:
          return Literal(true);
        case TokenKind::False:
          return Literal(false);
        case TokenKind::Null:
          return Literal(nullptr);
        default:
          break;
      }
    }
    return invalid_filter("expected literal, got " + debug_string(token));
  }

  // Only the payload-free kinds [ and ] are ever expected.
  Result<void> expect(TokenKind kind) {
    const std::optional<Token> token = next();
    if (token && token->kind == kind) return ok();
    return invalid_filter("expected " + debug_string(Token{kind, {}, 0, CompareOp::Eq}) + ", got " +
                          debug_string(token));
  }

  Tokenizer tokens_;
  std::optional<Token> lookahead_;
  size_t position_ = 0;  // index of the lookahead token
};

Result<FilterExpr> parse_filter(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace tarn_core::filter
