/*
 * Tests the filter language end to end. Each case parses a filter string with parse_filter,
 * evaluates the resulting FilterExpr against a document built from a JSON object, and compares the
 * match with the expected answer. The tables pin down numeric, string, boolean and null semantics,
 * behaviour on missing fields, array containment, the special id name and operator precedence.
 * field_value is checked directly for how a name resolves to a document value.
 */
#include "filter/expr.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/parser.h"

namespace tarn_core::filter {
namespace {

using model::JsonValue;

// Each top-level key of the JSON object becomes one field, with no nesting split out. The default
// id "doc-1" is what the id tests match against.
model::Doc make_doc(std::string_view fields_json, std::string id = "doc-1") {
  model::Doc doc;
  doc.id = std::move(id);
  const JsonValue fields = JsonValue::parse(fields_json);
  for (auto it = fields.begin(); it != fields.end(); ++it) doc.fields.emplace(it.key(), *it);
  return doc;
}

struct EvalCase {
  std::string_view fields;  // the document's fields as a JSON object
  std::string_view filter;
  bool matches;
};

// Runs each table row through parse, evaluation and comparison; failure messages carry both the
// fields and the filter.
void expect_cases(const EvalCase* begin, const EvalCase* end) {
  for (const EvalCase* c = begin; c != end; ++c) {
    Result<FilterExpr> expr = parse_filter(c->filter);
    // A filter that fails to parse stops the test here, since evaluating it would be meaningless.
    ASSERT_TRUE(expr) << c->filter << ": " << expr.error().message();
    EXPECT_EQ(expr->matches(make_doc(c->fields)), c->matches) << c->fields << " | " << c->filter;
  }
}

// Integers and floats of either sign are compared after conversion to floating point, so 5 equals
// 5.0, and in-lists use the same equality.
TEST(FilterEvalTest, NumbersCompareAsFloatsWhateverTheirStoredForm) {
  const EvalCase cases[] = {
      {R"({"n": 5})", "n = 5.0", true},
      {R"({"n": 5})", "n == 5", true},
      {R"({"n": 5})", "n >= 5", true},
      {R"({"n": 5})", "n > 5", false},
      {R"({"n": 5})", "n < 5.5", true},
      {R"({"n": 5})", "n <= 4.9", false},
      {R"({"n": 5})", "n != 5", false},
      {R"({"n": 5})", "n in [1, 5]", true},
      {R"({"n": 5})", "n in [1, 6]", false},
      {R"({"n": -5})", "n = -5", true},
      {R"({"n": -5})", "n < -4.5", true},
      {R"({"n": 5.0})", "n = 5", true},
      {R"({"n": 5.5})", "n > 5", true},
      {R"({"n": 5.5})", "n = 5.5", true},
      // u64 max and its neighbour both become 2^64 as floats.
      {R"({"n": 18446744073709551615})", "n = 18446744073709551615", true},
      {R"({"n": 18446744073709551615})", "n > 18446744073709551614", false},
      {R"({"n": -9223372036854775808})", "n = -9223372036854775808", true},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A value never equals or orders against a value of another kind, so equality and ordering fail
// while != succeeds. Text operators such as like fail on numbers, and bools support only equality.
TEST(FilterEvalTest, TypesNeverMatchAcrossKinds) {
  const EvalCase cases[] = {
      {R"({"n": 5})", "n = '5'", false},
      {R"({"n": 5})", "n in ['5']", false},
      {R"({"n": 5})", "n != '5'", true},
      {R"({"n": 5})", "n > '4'", false},
      {R"({"n": 5})", "n has_prefix '5'", false},
      {R"({"n": 5})", "n like '%'", false},
      {R"({"n": 1})", "n = true", false},
      {R"({"s": "5"})", "s = 5", false},
      {R"({"s": "5"})", "s != 5", true},
      {R"({"s": "5"})", "s < 6", false},
      {R"({"b": true})", "b = true", true},
      {R"({"b": true})", "b != false", true},
      {R"({"b": true})", "b = 1", false},
      {R"({"b": true})", "b > false", false},  // bools have no order
      {R"({"b": false})", "b in [true, false]", true},
      {R"({"b": false})", "b = null", false},
      {R"({"x": null})", "x > null", false},
      {R"({"x": null})", "x >= null", false},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// Comparison is lexicographic over bytes, so case matters and 'B' (0x42) sorts below 'a' (0x61).
// like takes % for any run of characters and _ for exactly one, and an empty suffix matches every
// string, even an empty one.
TEST(FilterEvalTest, StringsCompareByBytes) {
  const EvalCase cases[] = {
      {R"({"s": "abc"})", "s = 'abc'", true},
      {R"({"s": "abc"})", "s = \"abc\"", true},
      {R"({"s": "abc"})", "s = 'ABC'", false},
      {R"({"s": "abc"})", "s > 'abb'", true},
      {R"({"s": "abc"})", "s >= 'abc'", true},
      {R"({"s": "abc"})", "s < 'abcd'", true},  // the shorter first
      {R"({"s": "abc"})", "s < 'b'", true},
      {R"({"s": "abc"})", "s > 'B'", true},
      {R"({"s": "abc"})", "s <= 'ab'", false},
      {R"({"s": "\u00e9"})", "s > 'z'", true},  // bytes are unsigned: 0xC3 > 'z'
      {R"({"s": "abc"})", "s in ['x', 'abc']", true},
      {R"({"s": "abc"})", "s not in ['abc']", false},
      {R"({"s": "abc"})", "s not in []", true},
      {R"({"s": "abc"})", "s like 'a%'", true},
      {R"({"s": "abc"})", "s not like 'a%'", false},
      {R"({"s": "abc"})", "s like 'a_c'", true},
      {R"({"s": "abc"})", "s has_prefix 'ab'", true},
      {R"({"s": "abc"})", "s has_prefix 'abcd'", false},
      {R"({"s": "abc"})", "s not has_prefix 'b'", true},
      {R"({"s": "abc"})", "s has_suffix 'bc'", true},
      {R"({"s": "abc"})", "s has_suffix ''", true},
      {R"({"s": ""})", "s has_suffix ''", true},
      {R"({"s": "abc"})", "s not has_suffix 'c'", false},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A field holding null equals null and is unequal to 0. A missing field makes != false yet 'not x
// = 1' true, because an outer not negates the whole comparison; 'not in', 'not like' and the other
// not forms behave the same way.
TEST(FilterEvalTest, NullAndMissingFields) {
  const EvalCase cases[] = {
      {R"({"x": null})", "x is_null", true},
      {R"({"x": null})", "x = null", true},
      {R"({"x": null})", "x != null", false},
      {R"({"x": null})", "x not is_null", false},
      {R"({"x": null})", "x in [null]", true},
      {R"({"x": null})", "x = 0", false},
      {R"({"x": null})", "x != 0", true},
      {R"({"x": 0})", "x is_null", false},
      {R"({"x": 0})", "x not is_null", true},
      // A missing field fails every predicate before negation except is_null.
      {"{}", "x = null", false},
      {"{}", "x is_null", true},
      {"{}", "x not is_null", false},
      {"{}", "x != 1", false},
      {"{}", "x > 1", false},
      {"{}", "not x = 1", true},
      {"{}", "not x > 1", true},
      {"{}", "x in [1]", false},
      {"{}", "x not in [1]", true},
      {"{}", "x like '%'", false},
      {"{}", "x not like '%'", true},
      {"{}", "x not has_prefix ''", true},
      {"{}", "x not has_suffix ''", true},
      {"{}", "x contain_all []", false},
      {"{}", "x not contain_all []", true},
      {"{}", "not x is_null", false},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// contain_all needs an array field and holds when each listed value occurs in it, in any order and
// with repeats allowed. An empty list matches any array but not a string. Elements compare like
// scalar values, so 1.0 finds 1, while [4] is not found as 4. An array never equals a scalar, so =
// fails and != holds.
TEST(FilterEvalTest, ArraysAndObjects) {
  const EvalCase cases[] = {
      {R"({"tags": ["b", "a", "c"]})", "tags contain_all ['a', 'b']", true},
      {R"({"tags": ["b", "a", "c"]})", "tags contain_all ['a', 'd']", false},
      {R"({"tags": ["b", "a", "c"]})", "tags contain_all []", true},
      {R"({"tags": ["b", "a", "c"]})", "tags not contain_all ['a']", false},
      {R"({"tags": ["b", "a", "c"]})", "tags in ['a']", false},
      {R"({"tags": ["b", "a", "c"]})", "tags = 'a'", false},
      {R"({"tags": ["b", "a", "c"]})", "tags != 'a'", true},
      {R"({"tags": ["b", "a", "c"]})", "tags is_null", false},
      {R"({"tags": ["a"]})", "tags contain_all ['a', 'b']", false},
      {R"({"tags": ["a"]})", "tags contain_all ['a', 'a']", true},
      {R"({"tags": []})", "tags contain_all []", true},
      {R"({"tags": "ab"})", "tags contain_all ['a']", false},
      {R"({"tags": "ab"})", "tags contain_all []", false},
      {R"({"tags": [1, 2.0, -3, true, null, [4]]})", "tags contain_all [1.0, 2, -3, true, null]",
       true},
      {R"({"tags": [1, 2.0, -3, true, null, [4]]})", "tags contain_all [4]", false},
      {R"({"tags": [1, 2.0, -3, true, null, [4]]})", "tags contain_all ['1']", false},
      {R"({"o": {"a": 1}})", "o in [1]", false},
      {R"({"o": {"a": 1}})", "o = null", false},
      {R"({"o": {"a": 1}})", "o is_null", false},
      // A dot is part of the field name, never a path.
      {R"({"o": {"a": 1}})", "o.a = 1", false},
      {R"({"o.a": 1})", "o.a = 1", true},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// The name id resolves to the document's own id, "doc-1" here, even when a field named id exists.
TEST(FilterEvalTest, IdReadsTheDocumentId) {
  const EvalCase cases[] = {
      {"{}", "id = 'doc-1'", true},
      {"{}", "id like 'doc-%'", true},
      {"{}", "id has_prefix 'doc'", true},
      {"{}", "id has_suffix '-1'", true},
      {"{}", "id in ['x', 'doc-1']", true},
      {"{}", "id > 'doc-0'", true},
      {"{}", "id = 1", false},
      {"{}", "id is_null", false},
      {"{}", "id not is_null", true},
      {R"({"id": "other"})", "id = 'doc-1'", true},
      {R"({"id": "other"})", "id = 'other'", false},
      // Only the lower-case name reads the id; others are plain fields.
      {"{}", "ID = 'doc-1'", false},
      {R"({"Id": 7})", "Id = 7", true},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// Besides case-insensitive keywords, && and || stand for and and or, and ! stacks the same way as
// not.
TEST(FilterEvalTest, PrecedenceAndNegation) {
  const EvalCase cases[] = {
      // or binds loosest: a = 1 or (b = 2 and c = 3).
      {R"({"a": 1, "b": 0, "c": 0})", "a = 1 or b = 2 and c = 3", true},
      {R"({"a": 1, "b": 0, "c": 0})", "(a = 1 or b = 2) and c = 3", false},
      {R"({"a": 0, "b": 2, "c": 0})", "a = 1 or b = 2 and c = 3", false},
      // Keywords in any case; field names as written.
      {R"({"A": 1, "b": 2, "c": 0})", "A = 1 AND b = 2 Or c = 3", true},
      {R"({"A": 1, "b": 2, "c": 0})", "a = 1 AND b = 2 Or c = 3", false},
      {R"({"a": 1, "b": 0, "c": 9})", "a = 1 && b = 0 || c = 8", true},
      // not binds tighter than and/or.
      {R"({"a": 1, "b": 0})", "not a = 1 or b = 0", true},
      {R"({"a": 1, "b": 0})", "not (a = 1 or b = 0)", false},
      {R"({"a": 1, "b": 0})", "NOT a = 2 and b = 0", true},
      {R"({"a": 1})", "not not a = 1", true},
      {R"({"a": 1})", "not not not a = 1", false},
      {R"({"a": 1})", "! a = 1", false},
      {R"({"a": 1})", "!!(a = 1)", true},
      {R"({"a": 1})", "not (not (a = 1))", true},
      {R"({"a": 1})", "not (a not in [1])", true},
      {R"({})", "not (x not is_null)", true},
      {R"({"a": 1})", "((a = 1))", true},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A field set to null yields a null value, a missing name yields nullopt, and "a" does not reach
// into "a.b". Uppercase ID is an ordinary field.
TEST(FieldValueTest, IdNamesTheDocumentAndOtherNamesAreWhole) {
  const model::Doc doc = make_doc(R"({"id": "f", "a.b": 1, "n": null, "ID": 2})", "d-7");
  struct Case {
    std::string_view name;
    std::optional<JsonValue> value;
  };
  const Case cases[] = {
      {"id", JsonValue("d-7")},  {"ID", JsonValue(2)}, {"a.b", JsonValue(1)},
      {"n", JsonValue(nullptr)}, {"a", std::nullopt},  {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(field_value(doc, c.name), c.value) << c.name;
}

}  // namespace
}  // namespace tarn_core::filter
