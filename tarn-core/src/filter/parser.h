#pragma once
// parse_filter: the filter language's text to a FilterExpr.
//
// Grammar, loosest binding first (both binary operators left-associative,
// keywords case-insensitive):
//   expr      := and_expr ( ("or" | "||") and_expr )*
//   and_expr  := not_expr ( ("and" | "&&") not_expr )*
//   not_expr  := ("not" | "!")* ( "(" expr ")" | predicate )
//   predicate := IDENT op literal
//              | IDENT ["not"] ( "in" list | "like" STR | "is_null"
//                              | "contain_all" list | "has_prefix" STR | "has_suffix" STR )
//   list      := "[" [ literal ( "," literal )* ] "]"
//   literal   := STR | NUM | "true" | "false" | "null"
// Thread safety: a pure function.

#include <string_view>

#include "filter/expr.h"
#include "result.h"

namespace tarn_core::filter {

// How deep parentheses may nest. Parsing keeps its open parentheses on the
// heap, but evaluating, copying and destroying a tree recurse along its
// depth (at most three nodes per level). At 256 levels that costs about
// 30 KiB of stack in an optimised build and under 512 KiB with sanitizers,
// safe on any thread; hand-written filters nest a handful of levels and
// generated ones a few dozen.
inline constexpr int MAX_NESTING = 256;

// The expression `text` denotes.
// Errors: INVALID_ARGUMENT "invalid filter: {detail}" for the first failure,
// where a failure to tokenize anywhere in the text comes before any failure
// of the grammar; text nested deeper than MAX_NESTING gives the detail
// "expression nested too deeply". No other kind is ever returned.
Result<FilterExpr> parse_filter(std::string_view text);

}  // namespace tarn_core::filter
