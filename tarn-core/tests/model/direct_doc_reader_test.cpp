#include "model/direct_doc_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "model/doc_json.h"

namespace tarn_core::model {
namespace {

// Every member of `d` in a text that tells apart what read_doc could give
// differently: float bits, integer kinds, vector forms.
std::string describe(const Doc& d) {
  std::string out = "id=" + d.id + " score=";
  out += d.score ? std::to_string(std::bit_cast<uint64_t>(*d.score)) : "none";
  std::vector<std::string> parts;
  for (const auto& [name, v] : d.vectors) {
    std::string s = " v:" + name + "#" + std::to_string(v.index());
    if (const Dense* dense = std::get_if<Dense>(&v)) {
      for (float f : *dense) s += "," + std::to_string(std::bit_cast<uint32_t>(f));
    }
    parts.push_back(s);
  }
  for (const auto& [name, value] : d.fields) {
    parts.push_back(" f:" + name + "=" + value.dump() + "#" + value.type_name());
  }
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) out += p;
  return out;
}

// The documents the parse tree and read_doc give for the elements `text`,
// or none when either refuses it.
std::optional<std::vector<Doc>> read_with_tree(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse("[" + std::string(text) + "]");
  if (!root) return std::nullopt;
  std::vector<Doc> docs;
  const simdjson::dom::array items = root->get_array().value_unsafe();
  for (json::Element e : items) {
    auto d = read_doc(e);
    if (!d) return std::nullopt;
    docs.push_back(std::move(*d));
  }
  return docs;
}

struct Case {
  const char* text;
  bool direct;  // the direct reader is expected to read it
};

// Each text is read directly (with and without an arena) exactly as the
// parse tree reads it, or given up on, leaving the output as it was.
TEST(DirectDocReaderTest, ReadsWhatTheTreeReadsOrGivesUp) {
  const Case cases[] = {
      // The pretty writer's layout and compact text.
      {R"({
    "id": "doc-0",
    "score": null,
    "vectors": {
      "v": [
        -0.84738344,
        0.0022408962,
        1e-5,
        3
      ]
    },
    "fields": {
      "n": 7,
      "tag": "t7"
    }
  },
  {"id":"b","score":0.5,"vectors":{},"fields":{}})",
       true},
      // Members in any order, score absent, integer score, repeated vector
      // and field keys keep their last value.
      {R"({"fields":{"a":1,"a":-2},"vectors":{"v":[1],"v":[2.5,-0.0]},"id":"x","score":-3})", true},
      // Field values of every kind, nested; UTF-8 strings.
      {R"({"id":"\u00e9t\u00e9","vectors":{"v":[]},"fields":{"s":"été ☃","z":null,"t":true,
          "f":false,"neg":-9223372036854775807,"big":999999999999999999,"x":1.5e300,
          "arr":[1,[2,[]],{"k":{}}],"o":{"b":2,"a":[-0.0,0]}}})",
       false},  // the id holds escapes
      {R"({"id":"été","vectors":{"v":[]},"fields":{"s":"été ☃","z":null,"t":true,
          "f":false,"neg":-999999999999999999,"big":999999999999999999,"x":1.5e300,
          "arr":[1,[2,[]],{"k":{}}],"o":{"b":2,"a":[-0.0,0]}}})",
       true},
      // Halfway and long numbers in vectors and scores.
      {R"({"id":"h","score":9007199254740993,"vectors":{"v":[0.30000000000000004,
          7.038531e-26,3.4028235e38,1.4e-45,0.7e-45,9007199254740993e-30]},"fields":{}})",
       true},
      // Mantissas too long for the scanner's own conversion.
      {R"({"id":"h","vectors":{"v":[0.1000000000000000055511151231257827]},"fields":{}})", false},
      // Shapes left to the full reader: other vector forms, unknown
      // members, the array form of a record, escapes, big integers, values
      // beyond a 32-bit float, missing members, bad JSON.
      {R"({"id":"a","vectors":{"q":{"codes":[1],"scale":0.5}},"fields":{}})", false},
      {R"({"id":"a","vectors":{"s":{"k":0.5}},"fields":{}})", false},
      {R"({"id":"a","vectors":{},"fields":{},"extra":1})", false},
      {R"(["a",null,{},{}])", false},
      {R"({"id":"a\"b","vectors":{},"fields":{}})", false},
      {R"({"id":"a","vectors":{},"fields":{"u":18446744073709551615}})", false},
      {R"({"id":"a","vectors":{"v":[1e39]},"fields":{}})", false},
      {R"({"id":"a","vectors":{"v":[1,"x"]},"fields":{}})", false},
      {R"({"id":"a","vectors":{}})", false},
      {R"({"id":"a","id":"b","vectors":{},"fields":{}})", false},
      {R"({"id":"a","vectors":{},"fields":{}},)", false},
      {R"({"id":"a","vectors":{"v":[1,]},"fields":{}})", false},
      {R"({"id":"a","vectors":{},"fields":{"n":nul}})", false},
      {R"({"id":"a","vectors":{},"fields":{"n":01}})", false},
      {"{\"id\":\"\xff\",\"vectors\":{},\"fields\":{}}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<Doc>> tree = read_with_tree(c.text);
    for (const bool use_arena : {false, true}) {
      DirectDocReader reader;
      FloatArena arena;
      std::vector<Doc> out(1);
      out[0].id = "before";
      const bool read = reader.read(c.text, use_arena ? &arena : nullptr, out);
      EXPECT_EQ(read, c.direct) << c.text;
      if (!read) {
        ASSERT_EQ(out.size(), 1u) << c.text;
        EXPECT_EQ(out[0].id, "before");
        for (size_t n = 1; n <= 8; ++n) EXPECT_TRUE(arena.take_lane("v", n).empty()) << c.text;
        continue;
      }
      ASSERT_TRUE(tree) << c.text << ": read directly, refused by the tree";
      ASSERT_EQ(out.size(), tree->size() + 1) << c.text;
      for (size_t i = 0; i < tree->size(); ++i) {
        EXPECT_EQ(describe(out[i + 1]), describe((*tree)[i])) << c.text;
        if (!use_arena) continue;
        for (const auto& [name, v] : out[i + 1].vectors) {
          const Dense* dense = std::get_if<Dense>(&v);
          ASSERT_NE(dense, nullptr);
          EXPECT_EQ(dense->is_borrowed(), !dense->empty()) << c.text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::model
