/*
 * Checks the JSON reader from text to typed values. Parser::parse turns text into an Element, or
 * into an InvalidArgument error whose message names the fault. The typed readers (read_int,
 * read_f32, read_f64, read_bool, read_string, read_record, read_map, read_array) take an Element
 * and return a Result holding either the value or a message of the form "invalid type/value: ...,
 * expected ...". Each test that parses reuses one Parser across all its cases, so a result must
 * not depend on earlier inputs. to_json_value and to_text close the loop by turning a parsed tree
 * into an nlohmann value and writing it back.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "json/writer.h"

namespace tarn_core::json {
namespace {

using nlohmann::json;

// The table reaches each message the parser gives. Blank text counts as empty. A trailing comma, a
// missing separator, a second value or an unclosed container is malformed. A leading zero, or an
// exponent beyond double range, is an invalid number. A raw control byte or an unterminated string
// is an invalid string. 2000 nested arrays pass the depth limit.
TEST(JsonReaderTest, ParseErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid json: empty text"},
      {"  ", "invalid json: empty text"},
      {"[1,]", "invalid json: malformed text"},
      {"{\"a\" 1}", "invalid json: malformed text"},
      {"1 2", "invalid json: malformed text"},
      {"[1", "invalid json: malformed text"},
      {"tru", "invalid json: invalid literal"},
      {"[01]", "invalid json: invalid number"},
      {"1e999", "invalid json: invalid number"},
      {"\"\xff\"", "invalid json: invalid utf-8"},
      {"\"a\x01\"", "invalid json: invalid string"},
      {"\"abc", "invalid json: invalid string"},
      {std::string(2000, '[') + std::string(2000, ']'), "invalid json: nested too deeply"},
  };
  Parser parser;
  for (const auto& c : cases) {
    auto r = parser.parse(c.text);
    // Only the first 20 characters are printed, so a failure on the 4000-byte nesting case stays
    // readable.
    ASSERT_FALSE(r) << c.text.substr(0, 20);
    // Every parse failure shares the InvalidArgument kind, and only the message tells them apart.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message) << c.text.substr(0, 20);
  }
}

// Integers keep their kind and exact value; a repeated object key keeps its
// last value; writing the value back gives the canonical text.
TEST(JsonReaderTest, ToJsonValue) {
  struct Case {
    const char* text;
    json::value_t kind;
    const char* written;
  };
  // "-0" has no point or exponent, so it becomes the unsigned integer 0. "1e2" has an exponent and
  // so stays a float, written back as "100.0".
  const Case cases[] = {
      {"5", json::value_t::number_unsigned, "5"},
      {"-0", json::value_t::number_unsigned, "0"},
      {"-5", json::value_t::number_integer, "-5"},
      {"5.0", json::value_t::number_float, "5.0"},
      {"1e2", json::value_t::number_float, "100.0"},
      {"18446744073709551615", json::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", json::value_t::number_integer, "-9223372036854775808"},
      {"\"a\\u0000\\n\\u00e9\"", json::value_t::string, "\"a\\u0000\\n\xc3\xa9\""},
      {R"({"b":1,"a":[null,true,{}],"b":2})", json::value_t::object,
       R"({"a":[null,true,{}],"b":2})"},
      // Keys that begin with a control character keep it, and their length.
      {R"({"\u0003abc":[],"\u0000null":{"\u0001":0}})", json::value_t::object,
       R"({"\u0000null":{"\u0001":0},"\u0003abc":[]})"},
  };
  Parser parser;
  for (const auto& c : cases) {
    auto root = parser.parse(c.text);
    ASSERT_TRUE(root) << c.text;
    const json v = to_json_value(*root);
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(to_text(v), c.written) << c.text;
  }
}

// Folds a parse failure, a read failure and a success into one string, so each range case is a
// single comparison; the message of the first step that fails is the one returned.
template <class T>
std::string int_outcome(Parser& parser, const std::string& text) {
  auto root = parser.parse(text);
  if (!root) return root.error().message();
  auto r = read_int<T>(*root);
  if (!r) return r.error().message();
  return std::to_string(*r);
}

// The limits of each width read back, and one past each limit is refused with the number quoted. A
// float-typed number is refused by type even when it is integral, as "1.0" shows, and so is a
// quoted digit.
TEST(JsonReaderTest, IntegerRanges) {
  Parser p;
  EXPECT_EQ(int_outcome<int8_t>(p, "-128"), "-128");
  EXPECT_EQ(int_outcome<int8_t>(p, "127"), "127");
  EXPECT_EQ(int_outcome<int8_t>(p, "300"), "invalid value: 300, expected a signed 8-bit integer");
  EXPECT_EQ(int_outcome<int8_t>(p, "-129"), "invalid value: -129, expected a signed 8-bit integer");
  EXPECT_EQ(int_outcome<uint8_t>(p, "-1"), "invalid value: -1, expected an unsigned 8-bit integer");
  EXPECT_EQ(int_outcome<uint16_t>(p, "65535"), "65535");
  EXPECT_EQ(int_outcome<uint16_t>(p, "65536"),
            "invalid value: 65536, expected an unsigned 16-bit integer");
  EXPECT_EQ(int_outcome<uint32_t>(p, "4294967295"), "4294967295");
  EXPECT_EQ(int_outcome<uint32_t>(p, "4294967296"),
            "invalid value: 4294967296, expected an unsigned 32-bit integer");
  EXPECT_EQ(int_outcome<uint32_t>(p, "2.5"),
            "invalid type: float, expected an unsigned 32-bit integer");
  EXPECT_EQ(int_outcome<uint32_t>(p, "1.0"),
            "invalid type: float, expected an unsigned 32-bit integer");
  EXPECT_EQ(int_outcome<uint32_t>(p, "\"1\""),
            "invalid type: string, expected an unsigned 32-bit integer");
  EXPECT_EQ(int_outcome<uint64_t>(p, "18446744073709551615"), "18446744073709551615");
  // 2^63 fits in 64 unsigned bits but not in int64_t, so the signed reader refuses it, while -2^63
  // on the next line reads.
  EXPECT_EQ(int_outcome<int64_t>(p, "9223372036854775808"),
            "invalid value: 9223372036854775808, expected a signed 64-bit integer");
  EXPECT_EQ(int_outcome<int64_t>(p, "-9223372036854775808"), "-9223372036854775808");
}

// A 32-bit float member reads any number that rounds to a finite float; one
// that rounds to infinity is refused, since the writer could only write it
// back as null, which no reader takes.
TEST(JsonReaderTest, FloatReaders) {
  const float fmax = std::numeric_limits<float>::max();
  struct Case {
    const char* text;
    std::optional<float> f32;  // none: refused
  };
  // Each row holds a text and the float expected from it, or nullopt when read_f32 must refuse it.
  // 1e-50 underflows to zero and is accepted, because only rounding to infinity is refused.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"3", 3.0f},
      {"16777217", 16777216.0f},  // an integer rounds like any number
      {"18446744073709551615", 18446744073709551616.0f},
      {"3.4028235e38", fmax},
      {"3.40282356e38", fmax},                  // above the largest float, below the halfway point
      {"3.4028235677973366e38", std::nullopt},  // exactly halfway to 2^128: ties to infinity
      {"3.4028236e38", std::nullopt},
      {"1e39", std::nullopt},
      {"-1e300", std::nullopt},
      {"1e-50", 0.0f},
  };
  Parser p;
  for (const auto& c : cases) {
    auto root = p.parse(c.text);
    ASSERT_TRUE(root) << c.text;
    auto f = read_f32(*root);
    ASSERT_EQ(f.has_value(), c.f32.has_value()) << c.text;
    if (f) {
      EXPECT_EQ(*f, *c.f32) << c.text;
    } else {
      EXPECT_EQ(f.error().kind(), ErrorKind::InvalidArgument);
      // The refusal quotes the number exactly as it appears in the text.
      EXPECT_EQ(f.error().message(),
                "invalid value: " + std::string(c.text) + ", expected a 32-bit float");
    }
  }
  // read_f64 takes a negative integer as a float. null is refused by every scalar reader, with a
  // message naming the kind that was expected.
  auto root = p.parse("-7");
  ASSERT_TRUE(root);
  EXPECT_EQ(*read_f64(*root), -7.0);
  root = p.parse("null");
  ASSERT_TRUE(root);
  EXPECT_EQ(read_f64(*root).error().message(), "invalid type: null, expected a number");
  EXPECT_EQ(read_f32(*root).error().message(), "invalid type: null, expected a number");
  EXPECT_EQ(read_bool(*root).error().message(), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_string(*root).error().message(), "invalid type: null, expected a string");
}

// A small record with one required and one optional member, read the way
// the model records read themselves.
struct Probe {
  std::string name;
  // Stays nullopt when the member is absent or null, so a case can tell "never set" apart from 0.
  std::optional<uint32_t> size;
  std::vector<std::string> order;  // keys handed to the callback
};

// The index of a name here is the member number passed to the callback, and also its position in
// the array form of the record.
constexpr std::string_view PROBE_MEMBERS[] = {"name", "size"};
// The mask 0b01 marks member 0, name, as required, so its absence gives "missing field `name`";
// size may be left out.
constexpr RecordShape PROBE_RECORD{"Probe", PROBE_MEMBERS, 0b01};

std::string read_probe(Parser& parser, const std::string& text, Probe& out) {
  auto root = parser.parse(text);
  if (!root) return root.error().message();
  // The callback runs once for each known member found, with that member's index; unknown keys
  // such as "extra" are skipped and never reach it.
  auto r = read_record(*root, PROBE_RECORD, [&](size_t member, Element v) -> Result<void> {
    out.order.emplace_back(PROBE_MEMBERS[member]);
    if (member == 0) return read_string(v, out.name);
    // A null size is treated as absent and leaves out.size unset.
    if (v.is_null()) return ok();
    auto size = read_u32(v);
    if (!size) return size.error();
    out.size = *size;
    return ok();
  });
  // The callback stores into out as it goes, so a failure partway leaves the members read before
  // it; the cases check that partial state.
  return r ? "ok" : r.error().message();
}

TEST(JsonReaderTest, Records) {
  struct Case {
    const char* text;
    const char* outcome;
    const char* name;
    std::optional<uint32_t> size;
  };
  // In the duplicate case the name stays "a", because the second name is refused before it is
  // stored. In the -1 case the name was already set when the size failed. The array form must have
  // exactly as many elements as there are members.
  const Case cases[] = {
      {R"({"name":"a","size":3})", "ok", "a", 3},
      {R"({"size":3,"extra":[1,{}],"name":"b"})", "ok", "b", 3},
      {R"({"name":"c"})", "ok", "c", std::nullopt},
      {R"({"name":"c","size":null})", "ok", "c", std::nullopt},
      {R"(["d",4])", "ok", "d", 4},
      {R"(["d",null])", "ok", "d", std::nullopt},
      {R"({"size":1})", "missing field `name`", "", 1},
      {R"({"name":"a","name":"b"})", "duplicate field `name`", "a", std::nullopt},
      {R"({"name":"a","size":-1})", "invalid value: -1, expected an unsigned 32-bit integer", "a",
       std::nullopt},
      {R"(["d"])", "invalid length 1, expected a Probe record of 2 members", "", std::nullopt},
      {R"(["d",1,2])", "invalid length 3, expected a Probe record of 2 members", "", std::nullopt},
      {R"("d")", "invalid type: string, expected a Probe record", "", std::nullopt},
      {R"({"name":5})", "invalid type: integer, expected a string", "", std::nullopt},
  };
  Parser parser;
  for (const auto& c : cases) {
    Probe p;
    EXPECT_EQ(read_probe(parser, c.text, p), c.outcome) << c.text;
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.size, c.size) << c.text;
  }
  // Object members reach the callback in text order.
  Probe p;
  // The order is recorded by the callback itself, so this shows that read_record does not reorder
  // members into PROBE_MEMBERS order.
  ASSERT_EQ(read_probe(parser, R"({"size":1,"name":"x"})", p), "ok");
  EXPECT_EQ(p.order, (std::vector<std::string>{"size", "name"}));
}

// Unlike read_record, read_map hands every pair to the callback in text order, repeated keys
// included, and leaves any last-wins rule to the caller.
TEST(JsonReaderTest, MapsKeepRepeatedKeys) {
  Parser parser;
  auto root = parser.parse(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(root);
  std::vector<std::pair<std::string, uint64_t>> seen;
  auto r = read_map(*root, [&](std::string_view key, Element v) -> Result<void> {
    seen.emplace_back(std::string(key), *read_u64(v));
    return ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"k", 1}, {"j", 2}, {"k", 3}}));

  root = parser.parse("[1]");
  ASSERT_TRUE(root);
  // An array is refused as a map before the callback ever runs.
  r = read_map(*root, [](std::string_view, Element) -> Result<void> { return ok(); });
  EXPECT_EQ(r.error().message(), "invalid type: array, expected a map");
  // read_array passes each element in turn and returns the first error the callback gives, here
  // from the integer 1.
  r = read_array(*root, [](Element v) -> Result<void> {
    auto s = read_string(v);
    if (!s) return s.error();
    return ok();
  });
  EXPECT_EQ(r.error().message(), "invalid type: integer, expected a string");
}

TEST(JsonReaderTest, UnknownVariantMessage) {
  constexpr std::string_view OPS[] = {"insert", "delete"};
  // The message lists every accepted name in the order given, each one in backticks.
  EXPECT_EQ(unknown_variant("drop", OPS).message(),
            "unknown variant `drop`, expected one of `insert`, `delete`");
}

}  // namespace
}  // namespace tarn_core::json
