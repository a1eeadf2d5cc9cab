/*
 * Checks parse_filter by rendering each resulting tree, or its error, as one string and comparing
 * it with an expected string. The two describe overloads walk the tree recursively, printing
 * logical nodes as and(...), or(...), not(...) and predicates in infix form, and parsed adds the
 * "error: " prefix so one Case column holds either outcome. The tests pin operator precedence and
 * flattening, the exact error texts, the MAX_NESTING depth limit, and that very deep or very long
 * trees still evaluate against a model::Doc and copy.
 */
#include "filter/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "json/number.h"
#include "unicode/debug_quote.h"

namespace tarn_core::filter {
namespace {

using Kind = FilterExpr::Kind;

// Renders a literal by its variant index: 0 is a string quoted by debug_quote, 1 a double through
// format_f64 (so the number 1 shows as 1.0), 2 a bool, and any other index prints null.
std::string describe(const Literal& literal) {
  switch (literal.index()) {
    case 0:
      return unicode::debug_quote(std::get<0>(literal));
    case 1:
      return json::format_f64(std::get<1>(literal));
    case 2:
      return std::get<2>(literal) ? "true" : "false";
    default:
      return "null";
  }
}

// A compact form of a tree that shows its grouping: or(...), and(...),
// not(...), and predicates such as `a = 1.0` or `b not in ["x"]`.
std::string describe(const FilterExpr& e) {
  // Indexed by the integer value of op(), so the entries must follow CompareOp's declaration
  // order.
  static const char* const OPS[] = {"=", "!=", ">", ">=", "<", "<="};
  // Indexed by the integer value of kind(); the empty strings fill the slots ahead of In, so the
  // order must follow Kind's declaration.
  static const char* const NAMES[] = {
      "", "", "", "", "in", "like", "is_null", "contain_all", "has_prefix", "has_suffix"};
  std::string out;
  switch (e.kind()) {
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
      // The three logical kinds share one loop, and each operand is rendered by recursion, so the
      // output nests as deeply as the tree does.
      out = e.kind() == Kind::And ? "and(" : e.kind() == Kind::Or ? "or(" : "not(";
      for (size_t i = 0; i < e.operands().size(); ++i) {
        if (i > 0) out += ", ";
        out += describe(e.operands()[i]);
      }
      return out + ")";
    case Kind::Compare:
      // A comparison holds one literal, printed after the field and operator, e.g. price >= 10.0.
      return e.field() + " " + OPS[static_cast<int>(e.op())] + " " + describe(e.literals()[0]);
    default:
      // The remaining predicate kinds print the field, a not when negated(), and the keyword; e.g.
      // a negated In with no literals prints a not in [].
      out = e.field() + (e.negated() ? " not " : " ") + NAMES[static_cast<int>(e.kind())];
      // In and ContainAll carry a literal list, printed in brackets with every element rendered.
      if (e.kind() == Kind::In || e.kind() == Kind::ContainAll) {
        out += " [";
        for (size_t i = 0; i < e.literals().size(); ++i) {
          out += (i > 0 ? ", " : "") + describe(e.literals()[i]);
        }
        out += "]";
      } else if (e.kind() != Kind::IsNull) {
        out += " " + unicode::debug_quote(e.text());
      }
      return out;
  }
}

// Prefixing failures with "error: " lets successes and failures share one expected-string column.
std::string parsed(std::string_view text) {
  Result<FilterExpr> expr = parse_filter(text);
  if (!expr) return "error: " + expr.error().message();
  return describe(*expr);
}

struct Case {
  std::string_view text;
  std::string_view parsed;
};

// The cases fix the grammar: and binds tighter than or, not tighter than and, runs of one operator
// flatten into a single node, and two bare nots cancel while a parenthesised inner not stays.
// Keywords and symbol forms (&&, ||, !, ==) are interchangeable and case-insensitive.
TEST(ParseFilterTest, GroupingAndPrecedence) {
  const Case cases[] = {
      {"category = 'book' and price >= 10 and not tags contain_all ['new']",
       R"(and(category = "book", price >= 10.0, not(tags contain_all ["new"])))"},
      {"A = 1 AND b = 2 Or c = 3", "or(and(A = 1.0, b = 2.0), c = 3.0)"},
      {"a = 1 or b = 2 and c = 3", "or(a = 1.0, and(b = 2.0, c = 3.0))"},
      {"a = 1 or b = 2 or c = 3", "or(a = 1.0, b = 2.0, c = 3.0)"},
      {"(a = 1 or b = 2) and c = 3", "and(or(a = 1.0, b = 2.0), c = 3.0)"},
      {"not a = 1 and b = 2", "and(not(a = 1.0), b = 2.0)"},
      {"not (a = 1 and b = 2)", "not(and(a = 1.0, b = 2.0))"},
      {"not not a = 1", "a = 1.0"},
      {"! ! ! a = 1", "not(a = 1.0)"},
      {"not (not a = 1)", "not(not(a = 1.0))"},
      {"((((a = 1))))", "a = 1.0"},
      {"x>-1", "x > -1.0"},
      {"a == 'x' && b != \"y\" || c <= 2", R"(or(and(a = "x", b != "y"), c <= 2.0))"},
      {"a in [1, 'x', true, false, null]", R"(a in [1.0, "x", true, false, null])"},
      {"a not in []", "a not in []"},
      {"a like 'x%'", R"(a like "x%")"},
      {"a NOT LIKE '_'", R"(a not like "_")"},
      {"a IS_NULL", "a is_null"},
      {"a Is_Null", "a is_null"},
      {"a not is_null", "a not is_null"},
      {"t contain_all ['a']", R"(t contain_all ["a"])"},
      {"t has_prefix 'p' or t not has_suffix 's'", R"(or(t has_prefix "p", t not has_suffix "s"))"},
      {"in_stock = true", "in_stock = true"},
      {"\xE5\x90\x8D = '\xC3\xA9'", "\xE5\x90\x8D = \"\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.parsed) << c.text;
}

// The near position counts tokens, not bytes: in "(a = 1) (b = 2)" the tokens ( a = 1 ) take
// indexes 0 to 4, so the stray ( is token 5; in "a = 1 b = 2" the b is token 3.
TEST(ParseFilterTest, FailuresCarryTheExactDetail) {
  // After got comes the debug form of the offending token, Some(...), or None when the input ended
  // first.
  const std::string op_expected =
      "error: invalid filter: expected "
      "comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got ";
  const std::string cases[][2] = {
      {"", "error: invalid filter: expected field name, got None"},
      {" \t\n ", "error: invalid filter: expected field name, got None"},
      {"a = 1 b = 2",
       "error: invalid filter: unexpected trailing tokens in filter near position 3"},
      {"a = 1)", "error: invalid filter: unexpected trailing tokens in filter near position 3"},
      {"(a = 1) (b = 2)",
       "error: invalid filter: unexpected trailing tokens in filter near position 5"},
      {"a-1", op_expected + "Some(Num(-1.0))"},
      {"a in [1, 2,]", "error: invalid filter: expected literal, got Some(RBracket)"},
      {"a in [,]", "error: invalid filter: expected literal, got Some(Comma)"},
      {"a in 1", "error: invalid filter: expected LBracket, got Some(Num(1.0))"},
      {"a in [1 2]", "error: invalid filter: expected RBracket, got Some(Num(2.0))"},
      {"a in [1", "error: invalid filter: expected RBracket, got None"},
      {"a contain_all", "error: invalid filter: expected LBracket, got None"},
      {"a not = 1", op_expected + "Some(Op(Eq))"},
      {"a", op_expected + "None"},
      {"a b", op_expected + R"(Some(Ident("b")))"},
      {"a not", op_expected + "None"},
      {"a not not in [1]", op_expected + "Some(Not)"},
      {"(a = 1", "error: invalid filter: expected ')'"},
      {"(a = 1]", "error: invalid filter: expected ')'"},
      {"()", "error: invalid filter: expected field name, got Some(RParen)"},
      {"In = 1", "error: invalid filter: expected field name, got Some(In)"},
      {"'a' = 1", R"(error: invalid filter: expected field name, got Some(Str("a")))"},
      {"a = 1 and", "error: invalid filter: expected field name, got None"},
      {"a = 1 or or b = 2", "error: invalid filter: expected field name, got Some(Or)"},
      {"not", "error: invalid filter: expected field name, got None"},
      {"a =", "error: invalid filter: expected literal, got None"},
      {"a = b", R"(error: invalid filter: expected literal, got Some(Ident("b")))"},
      {"a = [1]", "error: invalid filter: expected literal, got Some(LBracket)"},
      {"a like 1", "error: invalid filter: like pattern must be a string"},
      {"a like null", "error: invalid filter: like pattern must be a string"},
      {"a like", "error: invalid filter: expected literal, got None"},
      {"a has_prefix true", "error: invalid filter: has_prefix argument must be a string"},
      {"a has_suffix 2", "error: invalid filter: has_suffix argument must be a string"},
      {"a = 'x", "error: invalid filter: unterminated string literal"},
      {"a & b", "error: invalid filter: unexpected operator: &"},
      {"a = - 1", "error: invalid filter: unexpected character: -"},
      {"a = 1.2.3", "error: invalid filter: invalid number: 1.2.3"},
      // A tokenizing failure anywhere comes before any grammar failure.
      {"a in 1 &", "error: invalid filter: unexpected operator: &"},
      {"a = 1 b = 2 $", "error: invalid filter: unexpected character: $"},
      {"( ( ( 'x", "error: invalid filter: unterminated string literal"},
      {"a = 1 |", "error: invalid filter: unexpected operator: |"},
      {"a = \xFF", "error: invalid filter: unexpected character: \xEF\xBF\xBD"},
      {"\xC0\xAF", "error: invalid filter: unexpected character: \xEF\xBF\xBD"},
  };
  // Besides the message text, every failure must carry ErrorKind::InvalidArgument.
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(parsed(text), error) << text;
    Result<FilterExpr> expr = parse_filter(text);
    ASSERT_FALSE(expr);
    EXPECT_EQ(expr.error().kind(), ErrorKind::InvalidArgument);
  }
}

// Wraps core in depth matching parentheses, e.g. nested(2, "a = 1") gives "((a = 1))".
std::string nested(int depth, std::string_view core) {
  return std::string(depth, '(') + std::string(core) + std::string(depth, ')');
}

// Depth MAX_NESTING is accepted and one more is refused; a million open parentheses with nothing
// else report the depth error rather than the missing field name.
TEST(ParseFilterTest, NestingIsBounded) {
  const std::string too_deep = "error: invalid filter: expression nested too deeply";
  EXPECT_EQ(parsed(nested(MAX_NESTING, "a = 1")), "a = 1.0");
  EXPECT_EQ(parsed(nested(MAX_NESTING + 1, "a = 1")), too_deep);
  EXPECT_EQ(parsed(std::string(1'000'000, '(')), too_deep);
  EXPECT_EQ(parsed(nested(1'000'000, "a = 1")), too_deep);
  // Tokenizing still comes first, even past the point the nesting failed.
  EXPECT_EQ(parsed(nested(1'000'000, "a = 1 &")), "error: invalid filter: unexpected operator: &");
  // Runs of `not` do not nest, however long.
  std::string nots;
  // 100,000 nots is an even count, so they cancel to the bare predicate; one more leaves a single
  // not.
  for (int i = 0; i < 100'000; ++i) nots += "not ";
  EXPECT_EQ(parsed(nots + "a = 1"), "a = 1.0");
  EXPECT_EQ(parsed("not " + nots + "a = 1"), "not(a = 1.0)");
  // 100,001 bangs reduce to one not, and the parentheses add only one level of nesting.
  EXPECT_EQ(parsed(std::string(100'001, '!') + "(a = 1)"), "not(a = 1.0)");
}

TEST(ParseFilterTest, DeepestAcceptedTreeEvaluates) {
  // Every level adds an Or, an And and a Not node: the tallest tree the
  // parser lets through, evaluated and destroyed by recursion along depth.
  std::string text = "a = 1";
  // Each round wraps the previous text in one more pair of parentheses, so after MAX_NESTING
  // rounds the tree sits exactly at the accepted depth.
  for (int i = 0; i < MAX_NESTING; ++i) text = "b = 1 or c = 1 and not (" + text + ")";
  Result<FilterExpr> expr = parse_filter(text);
  ASSERT_TRUE(expr) << expr.error().message();
  // b is left unset and c is 1, so each level's or reduces to the negation of the level inside it,
  // and the result follows a's comparison through an even number of negations.
  model::Doc doc;
  doc.fields.emplace("a", 1);
  doc.fields.emplace("c", 1);
  // MAX_NESTING is even, so the negations cancel.
  static_assert(MAX_NESTING % 2 == 0);
  EXPECT_TRUE(expr->matches(doc));
  // With a = 2 the innermost predicate is false, and the even count of negations keeps the whole
  // tree false.
  doc.fields["a"] = 2;
  EXPECT_FALSE(expr->matches(doc));
}

TEST(ParseFilterTest, LongChainsAreFlatAndEvaluate) {
  constexpr int TERMS = 100'000;
  std::string ands = "x = 0", ors = "x = 0";
  // Builds 100,000-term chains: ands is x = 0 and x != 1 ... and x != 99999, ors is x = 0 or x = 1
  // ... or x = 99999.
  for (int i = 1; i < TERMS; ++i) {
    ands += " and x != " + std::to_string(i);
    ors += " or x = " + std::to_string(i);
  }
  Result<FilterExpr> all = parse_filter(ands);
  Result<FilterExpr> any = parse_filter(ors);
  ASSERT_TRUE(all && any);
  // Each chain parses as one node holding every term as a direct operand, not as a nested binary
  // tree.
  EXPECT_EQ(all->kind(), Kind::And);
  EXPECT_EQ(all->operands().size(), static_cast<size_t>(TERMS));
  EXPECT_EQ(any->kind(), Kind::Or);
  EXPECT_EQ(any->operands().size(), static_cast<size_t>(TERMS));

  model::Doc doc;
  doc.fields.emplace("x", 0);
  // x = 0 meets the first term and differs from every i from 1 up, so both chains hold.
  EXPECT_TRUE(all->matches(doc));
  EXPECT_TRUE(any->matches(doc));
  doc.fields["x"] = TERMS - 1;  // fails the last `and` term, meets the last `or` term
  EXPECT_FALSE(all->matches(doc));
  EXPECT_TRUE(any->matches(doc));
  // -1 fails the first and term and matches no or term, so both chains fail.
  doc.fields["x"] = -1;
  EXPECT_FALSE(all->matches(doc));
  EXPECT_FALSE(any->matches(doc));

  // Copies and destruction of the long chains (at scope end) stay shallow too.
  const FilterExpr copy = *all;
  EXPECT_EQ(copy.operands().size(), static_cast<size_t>(TERMS));
}

}  // namespace
}  // namespace tarn_core::filter
