#pragma once
// FilterExpr: a parsed filter expression and its evaluation against a Doc.
//
// The tree's depth is bounded: only the parser builds trees, `and` and `or`
// chains become one node with all their operands, runs of `not` collapse to
// at most one node, and parentheses nest at most MAX_NESTING deep (parser.h).
// Evaluation, copying and destruction recurse only along that depth, never
// along the length of a chain or a run of `not`, so no input can exhaust
// the stack.
// Thread safety: immutable once built; `matches` may run on many threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter/token.h"
#include "model/doc.h"

namespace tarn_core::filter {

// A value written in a filter, in kind order Str, Num, Bool, Null.
using Literal = std::variant<std::string, double, bool, std::nullptr_t>;

class Parser;

class FilterExpr {
 public:
  // The node kinds in their fixed order.
  enum class Kind : uint8_t {
    And,
    Or,
    Not,
    Compare,
    In,
    Like,
    IsNull,
    ContainAll,
    HasPrefix,
    HasSuffix,
  };

  Kind kind() const { return kind_; }
  // And, Or: the operands in written order (two or more); Not: the inner one.
  const std::vector<FilterExpr>& operands() const { return operands_; }
  // The predicates' field name, as written.
  const std::string& field() const { return field_; }
  // Set by `not` written after the field name (never for Compare).
  bool negated() const { return negated_; }
  // Compare: the operator.
  CompareOp op() const { return op_; }
  // Compare: the one literal; In, ContainAll: the list.
  const std::vector<Literal>& literals() const { return literals_; }
  // Like: the pattern; HasPrefix, HasSuffix: the prefix or suffix.
  const std::string& text() const { return text_; }

  // Whether `doc` passes the filter. Never fails: a missing field or a value
  // of another type only makes a predicate false before its negation
  // (except `is_null`, which a missing field satisfies). Allocates nothing.
  bool matches(const model::Doc& doc) const;

 private:
  friend class Parser;

  explicit FilterExpr(Kind kind) : kind_(kind) {}
  // The predicate's flag before its own negation.
  bool predicate_holds(const model::Doc& doc) const;

  Kind kind_;
  bool negated_ = false;
  bool names_id_ = false;  // the field is "id", which reads the document id
  CompareOp op_ = CompareOp::Eq;
  std::string field_;
  std::vector<FilterExpr> operands_;
  std::vector<Literal> literals_;
  std::string text_;
  std::u32string pattern_;  // Like: `text_` decoded
};

// The value a filter sees for `name`: for "id" (exactly) a string holding the
// document's id, even when a field is also called "id"; otherwise a copy of
// the field's value, or none when the document has no such field. A dot is
// part of the name, not a path separator.
std::optional<model::JsonValue> field_value(const model::Doc& doc, std::string_view name);

}  // namespace tarn_core::filter
