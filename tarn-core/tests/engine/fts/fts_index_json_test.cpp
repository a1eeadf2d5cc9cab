/*
 * Tests the JSON form of FtsIndex. write_json emits a record of ten keys in a fixed order.
 * read_fts_index accepts those keys in any order, an array of the ten values in that order, and
 * unknown keys; it rejects missing, duplicated, ill-typed or out-of-range fields with
 * InvalidArgument errors. from_text parses text and reads the index, and record builds a valid
 * one-document record that tests edit field by field. Lists read out of order are sorted, so later
 * writes and candidate lookups see ascending sequence numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/fts/fts_index.h"

namespace tarn_core::engine::fts {
namespace {

model::Doc text_doc(std::string id, std::string text) {
  model::Doc d;
  d.id = std::move(id);
  d.fields["t"] = std::move(text);
  return d;
}

// Compact is the default; the read-back test also passes Pretty to show that layout does not
// change what is read.
std::string to_text(const FtsIndex& index, json::Style style = json::Style::Compact) {
  std::string out;
  json::Writer w(out, style);
  write_json(w, index);
  return out;
}

// A parse failure is returned as is, before read_fts_index sees the text.
Result<FtsIndex> from_text(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::move(root).error();
  return read_fts_index(*root);
}

// The ten members; `fields` overrides or drops (null) some of them.
std::string record(const std::map<std::string, std::string>& fields) {
  // The base values describe one document, a, holding x twice, which is why doc_count is 1,
  // avg_doc_len is 2.0, doc_lens of a is 2 and df of x is 1.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"tokenizer", R"("standard")"},
      {"postings", R"({"x": [["a", 2]]})"},
      {"post_idx", R"({"x": [0]})"},
      {"next_seq", "1"},
      {"id_to_seq", R"({"a": 0})"},
      {"seq_to_id", R"({"0": "a"})"},
      {"doc_count", "1"},
      {"avg_doc_len", "2.0"},
      {"df", R"({"x": 1})"},
      {"doc_lens", R"({"a": 2})"}};
  std::string out = "{";
  for (const auto& [key, value] : base) {
    const auto it = fields.find(key);
    // Overriding a key with the literal text null drops it, which is how a missing field is
    // produced.
    if (it != fields.end() && it->second == "null") continue;
    // out holds only the opening brace until the first key is written, so no comma precedes it,
    // whichever keys are dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + (it == fields.end() ? value : it->second);
  }
  return out + "}";
}

TEST(FtsIndexJsonTest, WritesTheTenKeysInOrder) {
  FtsIndex index = FtsIndex::build(
      std::vector<model::Doc>{text_doc("b", "y x"), text_doc("a", "x x"), text_doc("c", "z")}, "t",
      "whitespace");
  // Build numbers b, a and c as 0, 1 and 2 in input order. Removing c leaves z with an empty
  // posting list and df 0, and next_seq stays 3.
  index.remove_doc("c", text_doc("c", "z"), "t");
  // Maps keyed by term or id come out in sorted key order, while each posting list keeps insertion
  // order (b before a). avg_doc_len is (2+2)/2 once c's length 1 is taken out.
  EXPECT_EQ(to_text(index),
            R"({"tokenizer":"whitespace",)"
            R"("postings":{"x":[["b",1],["a",2]],"y":[["b",1]],"z":[]},)"
            R"("post_idx":{"x":[0,1],"y":[0],"z":[]},"next_seq":3,)"
            R"("id_to_seq":{"a":1,"b":0},"seq_to_id":{"0":"b","1":"a"},"doc_count":2,)"
            R"("avg_doc_len":2.0,"df":{"x":2,"y":1,"z":0},"doc_lens":{"a":2,"b":2}})");
  // Both forms read back to an equal index.
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    const auto back = from_text(to_text(index, style));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, index);
    EXPECT_EQ(back->tokenizer(), "whitespace");
  }
}

TEST(FtsIndexJsonTest, ReadsAnyKeyOrderTheArrayFormAndSkipsUnknownKeys) {
  const auto plain = from_text(record({}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->doc_count(), 1u);
  EXPECT_EQ(plain->avg_doc_len(), 2.0f);
  // With N=1, df=1, tf=2 and dl=avg=2, idf is log((1-1+0.5)/(1+0.5)+1). The term part is
  // tf*(k1+1)/(k1*(1-b+b*dl/avg)+tf) with k1=1.2 and b=0.75, which reduces to 2*2.2/(1.2+2).
  EXPECT_EQ(plain->bm25_score("a", std::vector<std::string>{"x"}, true),
            std::log((1 - 1 + 0.5) / (1 + 0.5) + 1.0) * (2 * 2.2) / (1.2 + 2));

  const auto reordered =
      from_text(R"({"doc_lens":{"a":2},"df":{"x":1},"extra":[1,2],"avg_doc_len":2,"doc_count":1,)"
                R"("seq_to_id":{"0":"a"},"id_to_seq":{"a":0},"next_seq":1,"post_idx":{"x":[0]},)"
                R"("postings":{"x":[["a",2]]},"tokenizer":"standard"})");
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, *plain);

  // The array form gives the ten values by position, in the same order as the written keys.
  const auto array = from_text(
      R"(["standard",{"x":[["a",2]]},{"x":[0]},1,{"a":0},{"0":"a"},1,2.0,{"x":1},{"a":2}])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *plain);
}

TEST(FtsIndexJsonTest, RefusesMalformedForms) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::string message;
  };
  // Sequence-number keys of seq_to_id must be decimal strings that fit in 32 bits. 4294967296 is
  // one past the largest unsigned 32-bit value, and 1e39 exceeds the 32-bit float range.
  const Case cases[] = {
      {{{"df", "null"}}, "missing field `df`"},
      {{{"seq_to_id", R"({"x1": "a"})"}}, R"(invalid value: "x1", expected a sequence number)"},
      {{{"seq_to_id", R"({"-1": "a"})"}}, R"(invalid value: "-1", expected a sequence number)"},
      {{{"seq_to_id", R"({"4294967296": "a"})"}},
       R"(invalid value: "4294967296", expected a sequence number)"},
      {{{"next_seq", "4294967296"}},
       "invalid value: 4294967296, expected an unsigned 32-bit integer"},
      {{{"doc_count", "-1"}}, "invalid value: -1, expected an unsigned 64-bit integer"},
      {{{"postings", R"({"x": [["a", 4294967296]]})"}},
       "invalid value: 4294967296, expected an unsigned 32-bit integer"},
      {{{"postings", R"({"x": [["a"]]})"}}, "invalid length 1, expected an [id, tf] pair"},
      {{{"post_idx", R"({"x": [0.5]})"}},
       "invalid type: float, expected an unsigned 32-bit integer"},
      {{{"tokenizer", "1"}}, "invalid type: integer, expected a string"},
      {{{"avg_doc_len", "1e39"}}, "invalid value: 1e39, expected a 32-bit float"},
  };
  for (const auto& c : cases) {
    const auto r = from_text(record(c.fields));
    ASSERT_FALSE(r) << record(c.fields);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // substr(1) drops the record's opening brace, so the prepended postings key and the record's own
  // postings key both appear in one object.
  const auto repeated = from_text(R"({"postings": {}, )" + record({}).substr(1));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `postings`");
}

TEST(FtsIndexJsonTest, ListsOutOfOrderAreSortedOnRead) {
  // post_idx lists 5, 0, 3 out of order. After the read sorts them, a term given twice with all
  // set still yields every id, because the sorted list intersected with itself is unchanged.
  const auto index = from_text(record(
      {{"post_idx", R"({"x": [5, 0, 3]})"}, {"seq_to_id", R"({"0": "a", "3": "c", "5": "b"})"}}));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->posting_candidates(std::vector<std::string>{"x", "x"}, true),
            (std::vector<std::string>{"a", "b", "c"}));
  // The sorted list, not the order read, is what gets written back.
  EXPECT_NE(to_text(*index).find(R"("post_idx":{"x":[0,3,5]})"), std::string::npos);
}

}  // namespace
}  // namespace tarn_core::engine::fts
