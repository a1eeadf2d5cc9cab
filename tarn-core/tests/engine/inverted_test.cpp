/*
 * Tests the equality inverted index over one JSON field of a `DocStore`. It covers `value_key`,
 * which tags scalars with a kind byte and serialises arrays and objects with sorted keys. It also
 * covers building from a store, `lookup_eq` by value, and per-document-number insert and remove.
 * Finally it checks the JSON round trip, in which reading validates the form and keeps the range
 * flag but restores no entries.
 */
#include "engine/inverted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/doc_store.h"

namespace tarn_core::engine {
namespace {

using model::Doc;
using model::JsonValue;
using Ids = std::vector<std::string>;

Doc doc(std::string id, std::optional<JsonValue> value) {
  Doc d;
  d.id = std::move(id);
  // A document gets field `f` only when a value is given, so `std::nullopt` models a missing
  // field.
  if (value) d.fields["f"] = std::move(*value);
  return d;
}

// The ids of the documents `numbers` names, in byte order.
Ids ids(const DocStore& store, std::span<const uint32_t> numbers) {
  Ids out;
  // Maps each document number to its store position and then to its id. Sorting makes comparisons
  // independent of posting order.
  for (uint32_t n : numbers) out.push_back(store.at(*store.position_of(n)).id);
  std::sort(out.begin(), out.end());
  return out;
}

DocStore store_of(std::vector<Doc> docs) {
  return DocStore(std::move(docs), {});
}

TEST(InvertedIndexTest, ValueKeysKeepKindsApart) {
  struct Case {
    JsonValue value;
    std::string key;
  };
  // Null, bool, number and string keys start with bytes 0, 1, 2 and 3. Literals are split where
  // the next character is a hex digit, because otherwise the `\x` escape would swallow it. Number
  // keys keep their printed form, so 1 and 1.0 differ.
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
  const DocStore store = store_of({
      doc("a9", 1u),
      doc("b", 1.0),
      doc("c", "1"),
      doc("a10", 1u),
      doc("d", std::nullopt),
      doc("e", JsonValue::array({1, 2})),
      doc("a9", 1u),
  });
  // The third argument turns range support on. Document `d` has no field and adds no key, so there
  // are four keys.
  const InvertedIndex index = InvertedIndex::build(store, "f", true);
  EXPECT_TRUE(index.range_enabled());
  EXPECT_EQ(index.key_count(), 4u);  // 1, 1.0, "1", [1,2]; d has no field
  // A repeated id stays once per document.
  EXPECT_EQ(ids(store, index.lookup_eq(1u)), (Ids{"a10", "a9", "a9"}));
  EXPECT_EQ(ids(store, index.lookup_eq(1)), (Ids{"a10", "a9", "a9"}));  // signed 1 prints the same
  EXPECT_EQ(ids(store, index.lookup_eq(1.0)), (Ids{"b"}));
  EXPECT_EQ(ids(store, index.lookup_eq("1")), (Ids{"c"}));
  EXPECT_EQ(ids(store, index.lookup_eq(JsonValue::array({1, 2}))), (Ids{"e"}));
  // Array keys keep element order, so [2,1] misses [1,2].
  EXPECT_TRUE(index.lookup_eq(JsonValue::array({2, 1})).empty());
  EXPECT_TRUE(index.lookup_eq(2u).empty());
}

TEST(InvertedIndexTest, InsertAndRemoveOneEntryPerDocument) {
  const DocStore store = store_of({doc("b", "v"), doc("a", "v"), doc("c", "v"), doc("b", "v")});
  InvertedIndex index;
  for (uint32_t n = 0; n < 4; ++n) index.insert_doc("v", store.number_of(n));
  EXPECT_EQ(ids(store, index.lookup_eq("v")), (Ids{"a", "b", "b", "c"}));
  // An update of one of two documents sharing id b moves only that one.
  index.insert_doc("w", store.number_of(3));
  EXPECT_EQ(ids(store, index.lookup_eq("v")), (Ids{"a", "b", "c"}));
  EXPECT_EQ(ids(store, index.lookup_eq("w")), (Ids{"b"}));
  // An unknown number is ignored.
  index.remove_doc(77);  // a number without an entry
  EXPECT_FALSE(index.has_key(value_key("none")));
  index.remove_doc(store.number_of(3));
  ASSERT_TRUE(index.has_key(value_key("w")));  // emptied lists stay
  EXPECT_TRUE(index.lookup_eq("w").empty());
  // Removing from the middle of a list keeps the others findable.
  index.remove_doc(store.number_of(1));
  EXPECT_EQ(ids(store, index.lookup_eq("v")), (Ids{"b", "c"}));
  index.insert_doc("v", store.number_of(1));
  EXPECT_EQ(ids(store, index.lookup_eq("v")), (Ids{"a", "b", "c"}));
}

std::string to_json(const InvertedIndex& index, const DocStore& store) {
  std::string out;
  json::Writer w(out);
  write_json(w, index, store);
  return out;
}

Result<InvertedIndex> from_json(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  // A parse error is returned before the record is read.
  if (!root) return std::move(root).error();
  return read_inverted_index(*root);
}

TEST(InvertedIndexTest, JsonFormListsIdsInByteOrder) {
  const DocStore store =
      store_of({doc("x9", "abc"), doc("y", nullptr), doc("z", 2.5), doc("x10", "abc")});
  // After `z` is removed, its 2.5 key stays with an empty list. Ids are sorted as bytes, so `x10`
  // precedes `x9`.
  InvertedIndex index = InvertedIndex::build(store, "f", false);
  index.remove_doc(store.number_of(2));
  const std::string text = to_json(index, store);
  EXPECT_EQ(text, R"({"eq_map":{"\u0000null":["y"],"\u0002)"
                  R"(2.5":[],"\u0003abc":["x10","x9"]},)"
                  R"("range_enabled":false})");
  // Reading checks the form and keeps the flag; the entries come from the
  // documents the collection indexes.
  const auto back = from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->range_enabled());
  EXPECT_EQ(back->key_count(), 0u);

  // The array form and unknown members.
  const auto other = from_json(R"([{"\u0003k": ["b", "a"]}, true])");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->range_enabled());
  EXPECT_TRUE(from_json(R"({"extra": 1, "range_enabled": true, "eq_map": {}})"));
}

TEST(InvertedIndexTest, MalformedJsonIsRefused) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Each malformed form fails with `InvalidArgument` and the exact message listed.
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
