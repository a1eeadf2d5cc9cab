#include "engine/inverted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn_core::engine {
namespace {

using model::Doc;
using model::JsonValue;
using Ids = std::vector<std::string>;

Doc doc(std::string id, std::optional<JsonValue> value) {
  Doc d;
  d.id = std::move(id);
  if (value) d.fields["f"] = std::move(*value);
  return d;
}

Ids ids(std::span<const std::string> s) {
  return {s.begin(), s.end()};
}

TEST(InvertedIndexTest, ValueKeysKeepKindsApart) {
  struct Case {
    JsonValue value;
    std::string key;
  };
  const Case cases[] = {
      {nullptr, std::string("\0null", 5)},
      {true, "\x01true"},
      {false,
       "\x01"
       "false"},
      {1u,
       "\x02"
       "1"},
      {-7, "\x02-7"},
      {1.0,
       "\x02"
       "1.0"},
      {0.1,
       "\x02"
       "0.1"},
      {1e16,
       "\x02"
       "1e16"},
      {"1",
       "\x03"
       "1"},
      {"", "\x03"},
      {JsonValue::array({1, "x", nullptr}), R"([1,"x",null])"},
      {JsonValue::parse(R"({"b": 1, "a": [2.5]})"), R"({"a":[2.5],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_key(c.value), c.key) << c.value.dump();
}

TEST(InvertedIndexTest, BuildAndLookup) {
  const std::vector<Doc> docs = {
      doc("a9", 1u),  doc("b", 1.0),          doc("c", "1"),
      doc("a10", 1u), doc("d", std::nullopt), doc("e", JsonValue::array({1, 2})),
      doc("a9", 1u),
  };
  const InvertedIndex index = InvertedIndex::build(docs, "f", true);
  EXPECT_TRUE(index.range_enabled());
  EXPECT_EQ(index.eq_map().size(), 4u);  // 1, 1.0, "1", [1,2]; d has no field
  // Byte order (a10 before a9); a repeated id stays once per document.
  EXPECT_EQ(ids(index.lookup_eq(1u)), (Ids{"a10", "a9", "a9"}));
  EXPECT_EQ(ids(index.lookup_eq(1)), (Ids{"a10", "a9", "a9"}));  // signed 1 prints the same
  EXPECT_EQ(ids(index.lookup_eq(1.0)), (Ids{"b"}));
  EXPECT_EQ(ids(index.lookup_eq("1")), (Ids{"c"}));
  EXPECT_EQ(ids(index.lookup_eq(JsonValue::array({1, 2}))), (Ids{"e"}));
  EXPECT_TRUE(index.lookup_eq(JsonValue::array({2, 1})).empty());
  EXPECT_TRUE(index.lookup_eq(2u).empty());
}

TEST(InvertedIndexTest, InsertAndRemoveOneEntryPerDocument) {
  InvertedIndex index;
  for (const char* id : {"b", "a", "c", "b"}) index.insert_doc("v", id);
  EXPECT_EQ(ids(index.lookup_eq("v")), (Ids{"a", "b", "b", "c"}));
  // An update of one of two documents sharing id b: remove then insert.
  index.remove_doc("v", "b");
  EXPECT_EQ(ids(index.lookup_eq("v")), (Ids{"a", "b", "c"}));
  index.insert_doc("w", "b");
  EXPECT_EQ(ids(index.lookup_eq("v")), (Ids{"a", "b", "c"}));
  index.remove_doc("v", "zz");    // absent id
  index.remove_doc("none", "a");  // absent value: no list is created
  EXPECT_EQ(index.eq_map().count(value_key("none")), 0u);
  index.remove_doc("w", "b");
  ASSERT_EQ(index.eq_map().count(value_key("w")), 1u);  // emptied lists stay
  EXPECT_TRUE(index.lookup_eq("w").empty());
}

std::string to_json(const InvertedIndex& index) {
  std::string out;
  json::Writer w(out);
  write_json(w, index);
  return out;
}

Result<InvertedIndex> from_json(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::move(root).error();
  return read_inverted_index(*root);
}

TEST(InvertedIndexTest, JsonFormRoundTrips) {
  InvertedIndex index = InvertedIndex::build(
      std::vector<Doc>{doc("x", "abc"), doc("y", nullptr), doc("z", 2.5)}, "f", false);
  index.remove_doc(2.5, "z");
  const std::string text = to_json(index);
  EXPECT_EQ(text, R"({"eq_map":{"\u0000null":["y"],"\u0002)"
                  R"(2.5":[],"\u0003abc":["x"]},)"
                  R"("range_enabled":false})");
  const auto back = from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, index);

  // The array form, unknown members, and a list out of order (sorted on read).
  const auto other = from_json(R"([{"\u0003k": ["b", "a"]}, true])");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->range_enabled());
  EXPECT_EQ(ids(other->lookup_eq("k")), (Ids{"a", "b"}));
  EXPECT_TRUE(from_json(R"({"extra": 1, "range_enabled": true, "eq_map": {}})"));
}

TEST(InvertedIndexTest, MalformedJsonIsRefused) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"eq_map": {}})", "missing field `range_enabled`"},
      {R"({"eq_map": {}, "range_enabled": true, "eq_map": {}})", "duplicate field `eq_map`"},
      {R"({"eq_map": {"k": [1]}, "range_enabled": true})",
       "invalid type: integer, expected a string"},
      {R"({"eq_map": [], "range_enabled": true})", "invalid type: array, expected a map"},
      {R"([{}])", "invalid length 1, expected a InvertedIndex record of 2 members"},
  };
  for (const auto& c : cases) {
    const auto r = from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tarn_core::engine
