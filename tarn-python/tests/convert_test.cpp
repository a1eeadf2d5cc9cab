// The conversions of convert/ on values that Python code cannot build
// directly: engine JSON numbers beyond the Python rules, the encoded stored
// vector forms, deep values, and the number and filter checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "convert/checks.h"
#include "convert/json.h"
#include "convert/vectors.h"
#include "embedded.h"
#include "glue/py_ref.h"
#include "json/writer.h"
#include "service/write_road.h"

namespace tarn_native::convert {
namespace {

using glue::PyRef;
using tarn_core::model::JsonValue;
using testing::globals;
using testing::repr_of;
using testing::take_error;

// Takes the reference by value, so it is released on return; an empty reference means the
// conversion failed, and its pending error is fetched and cleared so the next case starts with
// none.
std::string py_repr(PyRef obj) {
  return obj ? repr_of(obj.get()) : "!" + take_error();
}

TEST(JsonToPyTest, NumberKindsAndContainers) {
  ASSERT_NE(globals(), nullptr);
  struct Case {
    JsonValue value;
    const char* repr;
  };
  // Unsigned numbers up to 2**63 - 1 stay Python ints, and larger ones become floats. The dict
  // shows 'a' before 'b' though the text gives "b" first, so key order comes from the engine
  // object, not from the input text.
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {uint64_t{5}, "5"},
      {uint64_t{9223372036854775807u}, "9223372036854775807"},
      // Beyond the signed range an unsigned number becomes the nearest float.
      {uint64_t{9223372036854775808u}, "9.223372036854776e+18"},
      {std::numeric_limits<uint64_t>::max(), "1.8446744073709552e+19"},
      {int64_t{-1}, "-1"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {"caf\xc3\xa9", "'caf\u00e9'"},
      {JsonValue::array(), "[]"},
      {JsonValue::object(), "{}"},
      {JsonValue::parse(R"([1, [true, null], {"b": 1, "a": [2.5]}])"),
       "[1, [True, None], {'a': [2.5], 'b': 1}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // json_to_py returns a new reference or nullptr with the error set; PyRef owns it either way.
    EXPECT_EQ(py_repr(PyRef(json_to_py(c.value))), c.repr);
  }
}

// The container levels of a Python value nested one item per level, and
// its innermost value (borrowed), walked without recursion.
std::pair<size_t, PyObject*> levels_of(PyObject* value) {
  // Every list or dict met is counted, including one whose size is not 1. For example, [[1]] gives
  // 2 with leaf 1, {'k': [1]} gives 2, and [[]] gives 2 with the empty list as leaf.
  size_t levels = 0;
  while (PyList_Check(value) || PyDict_Check(value)) {
    ++levels;
    if (PyList_Check(value)) {
      if (PyList_GET_SIZE(value) != 1) break;
      value = PyList_GET_ITEM(value, 0);
    } else {
      Py_ssize_t pos = 0;
      PyObject* key;
      // PyDict_Next writes the single item's value into `value` itself, so this step also moves
      // one level down; the key is not used.
      if (PyDict_GET_SIZE(value) != 1 || !PyDict_Next(value, &pos, &key, &value)) break;
    }
  }
  return {levels, value};
}

// An engine value of `levels` containers, arrays or objects by `object_at`,
// holding 1.
JsonValue nested(size_t levels, bool (*object_at)(size_t)) {
  // Built from the inside out: object_at(i) chooses level i counted from the leaf. With
  // alternating and 2 levels, i=0 gives [1] and i=1 gives {"k": [1]}.
  JsonValue value = 1;
  for (size_t i = 0; i < levels; ++i) {
    JsonValue outer = object_at(i) ? JsonValue::object() : JsonValue::array();
    if (outer.is_object()) {
      outer["k"] = std::move(value);
    } else {
      outer.push_back(std::move(value));
    }
    // Moving rather than copying keeps each step from duplicating the whole inner tree, which at
    // 100000 levels would make building quadratic.
    value = std::move(outer);
  }
  return value;
}

// Engine values are never deeper than the write road takes, but the way out
// has no limit of its own: it must neither recurse on the C stack nor depend
// on the interpreter's recursion limit.
TEST(JsonToPyTest, DeepValueConvertsWithoutRecursion) {
  ASSERT_NE(globals(), nullptr);
  struct Case {
    const char* name;
    bool (*object_at)(size_t);
  };
  const Case cases[] = {
      {"arrays", [](size_t) { return false; }},
      {"objects", [](size_t) { return true; }},
      {"alternating", [](size_t i) { return i % 2 == 1; }},
  };
  // Far beyond the interpreter's default recursion limit of 1000.
  constexpr size_t LEVELS = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PyRef py(json_to_py(nested(LEVELS, c.object_at)));
    ASSERT_TRUE(py) << take_error();
    // The result is checked with levels_of, which loops, so the check itself cannot overflow the
    // stack on the deep value.
    const auto [levels, leaf] = levels_of(py.get());
    EXPECT_EQ(levels, LEVELS);
    EXPECT_EQ(repr_of(leaf), "1");
  }
}

// Non-negative ints, 0 included, become unsigned engine numbers and only negative ones signed;
// dict keys come out ordered 'a', 'b' in the compact text.
TEST(PyToJsonTest, NumberKindsAreKept) {
  struct Case {
    const char* expr;
    const char* json;  // compact text; number kinds show as 1, -1, 1.0
    JsonValue::value_t kind;
  };
  const Case cases[] = {
      {"True", "true", JsonValue::value_t::boolean},
      {"1", "1", JsonValue::value_t::number_unsigned},
      {"0", "0", JsonValue::value_t::number_unsigned},
      {"-1", "-1", JsonValue::value_t::number_integer},
      {"2**63 - 1", "9223372036854775807", JsonValue::value_t::number_unsigned},
      {"1.0", "1.0", JsonValue::value_t::number_float},
      {"{'b': [1, -2, None], 'a': 'x'}", R"({"a":"x","b":[1,-2,null]})",
       JsonValue::value_t::object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // eval runs in the module namespace from testing::globals(), which also starts the interpreter
    // on first use.
    PyRef obj = testing::eval(c.expr);
    ASSERT_TRUE(obj);
    JsonValue json;
    ASSERT_TRUE(py_to_json(obj.get(), json)) << take_error();
    EXPECT_EQ(json.type(), c.kind);
    EXPECT_EQ(tarn_core::json::to_text(json), c.json);
  }
}

// A value may nest as deep as the write road logs and reads back, and no
// deeper, whatever the interpreter's recursion limit.
TEST(PyToJsonTest, NestingIsBoundByTheWriteRoadLimit) {
  ASSERT_NE(globals(), nullptr);
  constexpr unsigned MAX = tarn_core::service::MAX_FIELD_NESTING;
  const std::string too_deep = "RecursionError: value nested too deeply for JSON: more than " +
                               std::to_string(MAX) + " levels";
  // nest(levels, True) wraps in a list at even steps and in {'k': ...} at odd ones: nest(2, True)
  // is {'k': [1]}. self_list and self_dict contain themselves, so they are endlessly deep and must
  // fail with the same too-deep error rather than loop.
  ASSERT_TRUE(
      testing::exec("import sys\n"
                    "def nest(levels, dicts):\n"
                    "    v = 1\n"
                    "    for i in range(levels):\n"
                    "        v = {'k': v} if dicts and i % 2 else [v]\n"
                    "    return v\n"
                    "self_list = []\n"
                    "self_list.append(self_list)\n"
                    "self_dict = {}\n"
                    "self_dict['k'] = self_dict\n"))
      << take_error();
  struct Case {
    std::string expr;
    bool converts;
  };
  const Case cases[] = {
      {"nest(" + std::to_string(MAX) + ", False)", true},
      {"nest(" + std::to_string(MAX) + ", True)", true},
      {"nest(" + std::to_string(MAX + 1) + ", False)", false},
      {"nest(" + std::to_string(MAX + 1) + ", True)", false},
      {"self_list", false},
      {"self_dict", false},
  };
  // The same cases run at a very low and a very high interpreter limit; equal outcomes at both
  // show the limit is neither used nor a cap.
  for (const int recursion_limit : {50, 1000000}) {
    ASSERT_TRUE(testing::exec("sys.setrecursionlimit(" + std::to_string(recursion_limit) + ")"))
        << take_error();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr + " at recursion limit " + std::to_string(recursion_limit));
      PyRef obj = testing::eval(c.expr);
      ASSERT_TRUE(obj) << take_error();
      JsonValue json;
      EXPECT_EQ(py_to_json(obj.get(), json), c.converts);
      // Checks the text and also clears the error, so a failed case cannot leak into the next one.
      EXPECT_EQ(take_error(), c.converts ? "" : too_deep);
      if (c.converts) {
        PyRef back(json_to_py(json));
        ASSERT_TRUE(back) << take_error();
        // Converting back proves a value at the limit round-trips with all MAX levels.
        EXPECT_EQ(levels_of(back.get()).first, MAX);
      }
    }
  }
  // The loop leaves the limit at 1000000; this restores the interpreter default for later tests in
  // the binary.
  ASSERT_TRUE(testing::exec("sys.setrecursionlimit(1000)")) << take_error();
}

TEST(StoredVectorToPyTest, EveryForm) {
  ASSERT_NE(globals(), nullptr);
  namespace model = tarn_core::model;
  struct Case {
    const char* name;
    StoredVector vector;
    const char* repr;
  };
  // int8 multiplies each byte by the scale: -127 * 0.5 = -63.5. fp16 holds IEEE half bits: 0x3c00
  // is 1.0, 0x0001 the smallest subnormal 2**-24, 0x7c00 and 0xfc00 infinities, 0x8000 negative
  // zero. int4 0x21 gives 1 * 0.5 then 2 * 0.5.
  const Case cases[] = {
      {"dense", model::Dense{0.1f, -2.0f}, "[0.10000000149011612, -2.0]"},
      {"dense empty", model::Dense{}, "[]"},
      {"int8", model::DenseInt8{{-127, 0, 127}, 0.5f}, "[-63.5, 0.0, 63.5]"},
      // The product is taken in double precision, not as a float.
      {"int8 scale 0.1", model::DenseInt8{{3}, 0.1f}, "[0.30000000447034836]"},
      {"fp16", model::DenseFp16{{0x3c00, 0x0001, 0x7c00, 0xfc00, 0x8000}},
       "[1.0, 5.960464477539063e-08, inf, -inf, -0.0]"},
      {"fp16 nan", model::DenseFp16{{0x7e00}}, "[nan]"},
      // Low nibble first; 0xF9: 9 is -7, F is -1. dim 3 drops the last nibble.
      {"int4", model::DenseInt4{{0x21, 0xF9}, 0.5f, 3}, "[0.5, 1.0, -3.5]"},
      {"sparse", model::Sparse{{"a", 1.5}}, "{'a': 1.5}"},
      {"sparse empty", model::Sparse{}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(py_repr(PyRef(stored_vector_to_py(c.vector))), c.repr);
  }
}

TEST(ParseNumbersTest, DataTypesAndMetrics) {
  ASSERT_NE(globals(), nullptr);
  // Sweeps every number from 0 to 60: the accepted ones are 0–9, 20–27, 30, 31 and 40–48, and an
  // accepted value casts back to the same number.
  for (uint32_t n = 0; n <= 60; ++n) {
    SCOPED_TRACE(n);
    const bool known = n <= 9 || (n >= 20 && n <= 27) || n == 30 || n == 31 || (n >= 40 && n <= 48);
    tarn_core::DataType type{};
    EXPECT_EQ(parse_data_type(n, type), known);
    if (known) {
      EXPECT_EQ(static_cast<uint32_t>(type), n);
    } else {
      // The DataType message has no "invalid argument: " prefix, unlike the MetricType message
      // below.
      EXPECT_EQ(take_error(), "ValueError: unsupported DataType value: " + std::to_string(n));
    }
  }
  tarn_core::DataType type{};
  // The largest uint32 is rejected outright rather than wrapping to a known value.
  EXPECT_FALSE(parse_data_type(UINT32_MAX, type));
  EXPECT_EQ(take_error(), "ValueError: unsupported DataType value: 4294967295");

  for (uint32_t n : {0u, 1u, 2u, 3u, 4u}) {
    tarn_core::MetricType metric{};
    EXPECT_TRUE(parse_metric_type(n, metric));
    EXPECT_EQ(static_cast<uint32_t>(metric), n);
  }
  for (uint32_t n : {5u, 99u, UINT32_MAX}) {
    tarn_core::MetricType metric{};
    EXPECT_FALSE(parse_metric_type(n, metric));
    EXPECT_EQ(take_error(),
              "ValueError: invalid argument: unsupported MetricType value: " + std::to_string(n));
  }
}

TEST(ValidateFilterExprTest, BlankTextsVanishOthersMustParse) {
  ASSERT_NE(globals(), nullptr);
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> kept;  // when it validates
    const char* error;                // prefix of the error, when it does not
  };
  // 300 nested parentheses around a valid comparison, deeper than the filter parser accepts.
  const std::string deep = std::string(300, '(') + "a = 1" + std::string(300, ')');
  // Text made only of whitespace, Unicode spaces included, validates and becomes nullopt; other
  // valid text is kept unchanged with its surrounding spaces.
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {" \t\n", std::nullopt, nullptr},
      {"\xe2\x80\x83\xe3\x80\x80", std::nullopt, nullptr},  // em space, ideographic space
      {" a = 1 ", " a = 1 ", nullptr},
      {"a in [1, 2] and not (b like 'x%')", "a in [1, 2] and not (b like 'x%')", nullptr},
      {"a = ", std::nullopt, "ValueError: invalid argument: invalid filter: "},
      {"a == 1 or", std::nullopt, "ValueError: invalid argument: invalid filter: "},
      {deep, std::nullopt,
       "ValueError: invalid argument: invalid filter: expression nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    // A copy, because validate_filter_expr may rewrite its argument (blank becomes nullopt) and
    // `c` is const.
    std::optional<std::string> text = c.text;
    const bool ok = validate_filter_expr(text);
    EXPECT_EQ(ok, c.error == nullptr);
    if (ok) {
      EXPECT_EQ(text, c.kept);
    } else {
      // rfind(prefix, 0) == 0 tests that the message starts with the expected prefix.
      EXPECT_EQ(take_error().rfind(c.error, 0), 0u);
    }
    // The same check, keeping the parse with the text.
    std::optional<tarn_core::model::FilterText> parsed;
    // parse_filter_text must accept and reject exactly what validate_filter_expr does. On success,
    // non-blank text also yields a FilterText with the same text and a parse tree.
    EXPECT_EQ(parse_filter_text(c.text, parsed), ok);
    if (ok) {
      EXPECT_EQ(parsed ? std::optional(parsed->text) : std::nullopt, c.kept);
      if (parsed) {
        EXPECT_NE(parsed->tree, nullptr);
      }
    } else {
      EXPECT_EQ(take_error().rfind(c.error, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tarn_native::convert
