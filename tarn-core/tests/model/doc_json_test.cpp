/*
 * Tests the JSON form of documents and stored vectors: reading a parsed tree into a StoredVector
 * or Doc, writing them with json::Writer in compact or pretty style, and round trips between the
 * two. The helpers parse text with one reused json::Parser, then call read_stored_vector or
 * read_doc, so a single case covers both parsing and record reading. Most tests are tables that
 * pair a text with the value or error message it must give. Every rejected vector in these tables
 * gives the same message, NONE_OF_THE_FORMS, whichever form came closest.
 */
#include "model/doc_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarn_core::model {
namespace {

// The one message read_stored_vector gives when a value fits no form, whether the cause is a bad
// element, an out-of-range code or a non-finite scale.
constexpr const char* NONE_OF_THE_FORMS = "value matches none of the forms of StoredVector";

// The outcome of reading `text` as a StoredVector: the value or the error.
struct Read {
  std::optional<StoredVector> value;
  std::string error;
};

// A parse error and a read error both come back as a message with no value, so a case sees only
// the text of the failure; an empty message means the read worked.
Read read_vector_text(json::Parser& parser, const std::string& text) {
  auto root = parser.parse(text);
  if (!root) return {std::nullopt, root.error().message()};
  auto v = read_stored_vector(*root);
  if (!v) return {std::nullopt, v.error().message()};
  return {std::move(*v), ""};
}

// The parse error is returned as it is, so its kind and message reach the caller unchanged.
Result<Doc> read_doc_text(json::Parser& parser, const std::string& text) {
  auto root = parser.parse(text);
  if (!root) return root.error();
  return read_doc(*root);
}

std::string write_text(const Doc& doc, json::Style style = json::Style::Compact) {
  std::string out;
  json::Writer w(out, style);
  write_doc(w, doc);
  return out;
}

TEST(StoredVectorJsonTest, FormsAreTriedInOrder) {
  struct Case {
    const char* text;
    std::optional<StoredVector> expected;  // none: no form matches
  };
  // Arrays of numbers are Dense. Objects with codes and scale become DenseInt8, data becomes
  // DenseFp16, nibbles, scale and dim become DenseInt4, and anything else becomes Sparse.
  // {"data":3} and {"scale":2,"dim":3} therefore read as Sparse, while {"codes":[1,300]} is
  // rejected because an array is no Sparse weight. A repeated codes key fails, yet a repeated
  // Sparse key keeps its last value. An array of arrays is a positional quantized form; four
  // members match none of them.
  const Case cases[] = {
      {"[]", Dense{}},
      {"[1, 2.5, -3]", Dense{1.0f, 2.5f, -3.0f}},
      {"[0.1, 3.4028235e38]", Dense{0.1f, std::numeric_limits<float>::max()}},
      {"[0.1, 1e39]", std::nullopt},  // no 32-bit float: it could not be written back
      {"{}", Sparse{}},
      {R"({"codes":[1,-2],"scale":0.5,"note":"x"})", DenseInt8{{1, -2}, 0.5f}},
      {R"({"scale":1,"codes":[-128,127]})", DenseInt8{{-128, 127}, 1.0f}},
      {R"({"codes":[1,300],"scale":0.5})", std::nullopt},
      {R"({"codes":[1],"scale":null})", std::nullopt},
      {R"({"codes":[1],"scale":1e39})", std::nullopt},
      {R"({"codes":[1],"codes":[2],"scale":1})", std::nullopt},
      {R"({"data":[0,15360,65535]})", DenseFp16{{0, 15360, 65535}}},
      {R"({"data":[65536]})", std::nullopt},
      {R"({"data":3})", Sparse{{"data", 3.0}}},
      {R"({"nibbles":[33],"scale":1.0,"dim":2})", DenseInt4{{33}, 1.0f, 2}},
      {R"({"nibbles":[33],"scale":1.0,"dim":-2})", std::nullopt},
      {R"({"scale":2,"dim":3})", Sparse{{"scale", 2.0}, {"dim", 3.0}}},
      {R"({"a":1,"b":-0.25,"a":7})", Sparse{{"a", 7.0}, {"b", -0.25}}},
      {R"({"a":null})", std::nullopt},
      {"[1, null]", std::nullopt},
      {"[[1,-2],0.5]", DenseInt8{{1, -2}, 0.5f}},
      {"[[15360]]", DenseFp16{{15360}}},
      {"[[33],1.0,2]", DenseInt4{{33}, 1.0f, 2}},
      {"[[1,2],0.5,3,4]", std::nullopt},
      {"\"v\"", std::nullopt},
      {"null", std::nullopt},
      {"3", std::nullopt},
  };
  json::Parser parser;
  for (const auto& c : cases) {
    const Read r = read_vector_text(parser, c.text);
    if (c.expected) {
      ASSERT_TRUE(r.value) << c.text << ": " << r.error;
      EXPECT_EQ(*r.value, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r.value) << c.text;
      EXPECT_EQ(r.error, NONE_OF_THE_FORMS) << c.text;
    }
  }
}

// 33 is 0x21 with scale 1.0 and dim 2, decoding low nibble first to {1, 2}; dense_vec gives
// nullptr because the stored form is not Dense.
TEST(StoredVectorJsonTest, Int4ReadsAndDecodes) {
  json::Parser parser;
  auto root = parser.parse(
      R"({"id":"d","vectors":{"v":{"nibbles":[33],"scale":1.0,"dim":2}},"fields":{}})");
  ASSERT_TRUE(root);
  auto doc = read_doc(*root);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->decode_dense_f32("v"), (Dense{1.0f, 2.0f}));
  EXPECT_EQ(doc->dense_vec("v"), nullptr);
}

// Floats print in their shortest form that reads back, integral ones keeping ".0" (2.0), and NaN
// prints as null.
TEST(StoredVectorJsonTest, WrittenForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    StoredVector v;
    const char* text;
  };
  const Case cases[] = {
      {Dense{0.1f, 2.0f, -3e-8f}, "[0.1,2.0,-3e-8]"},
      {Dense{}, "[]"},
      {Dense{1.0f, nan}, "[1.0,null]"},
      {DenseInt8{{1, -2}, 0.5f}, R"({"codes":[1,-2],"scale":0.5})"},
      {DenseFp16{{0, 65535}}, R"({"data":[0,65535]})"},
      {DenseInt4{{33, 255}, 0.1f, 3}, R"({"nibbles":[33,255],"scale":0.1,"dim":3})"},
      {Sparse{{"k", 0.1}}, R"({"k":0.1})"},
      {Sparse{}, "{}"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    write_stored_vector(w, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// Inside fields, object keys come out sorted ("z","a" becomes "a","z"), while the record keeps id,
// score, vectors, fields; an absent score prints null.
TEST(DocJsonTest, WrittenForms) {
  Doc doc;
  doc.id = "a\"b";
  doc.vectors["v"] = Dense{0.5f};
  doc.fields["n"] = JsonValue::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(
      write_text(doc),
      R"({"id":"a\"b","score":null,"vectors":{"v":[0.5]},"fields":{"n":{"a":[true,null],"z":1}}})");
  doc.score = 0.5;
  EXPECT_EQ(write_text(doc, json::Style::Pretty),
            "{\n"
            "  \"id\": \"a\\\"b\",\n"
            "  \"score\": 0.5,\n"
            "  \"vectors\": {\n"
            "    \"v\": [\n"
            "      0.5\n"
            "    ]\n"
            "  },\n"
            "  \"fields\": {\n"
            "    \"n\": {\n"
            "      \"a\": [\n"
            "        true,\n"
            "        null\n"
            "      ],\n"
            "      \"z\": 1\n"
            "    }\n"
            "  }\n"
            "}");
  // An infinite score also prints null, so it would read back as absent.
  doc.score = std::numeric_limits<double>::infinity();
  doc.fields.clear();
  doc.vectors.clear();
  EXPECT_EQ(write_text(doc), R"({"id":"a\"b","score":null,"vectors":{},"fields":{}})");
}

// Extremes that must survive both styles: the largest float, the smallest subnormal 1e-45f, uint64
// max, int64 min, an empty id and an empty Sparse key.
TEST(DocJsonTest, RoundTripKeepsEveryForm) {
  Doc doc;
  doc.id = "";
  doc.score = -0.1;
  doc.vectors["dense"] = Dense{0.1f, -1.0f / 3.0f, 3.4028235e38f, 1e-45f};
  doc.vectors["i8"] = DenseInt8{{-128, 0, 127}, 0.25f};
  doc.vectors["f16"] = DenseFp16{{1, 0x7bff}};
  doc.vectors["i4"] = DenseInt4{{0x21, 0xf0}, 3.0f, 3};
  doc.vectors["sparse"] = Sparse{{"x", 0.1}, {"", 1e300}};
  doc.fields["null"] = nullptr;
  doc.fields["u"] = std::numeric_limits<uint64_t>::max();
  doc.fields["i"] = std::numeric_limits<int64_t>::min();
  doc.fields["f"] = 1.0;
  doc.fields["s"] = "\xe4\xb8\xad\n";
  doc.fields["nested"] = JsonValue::parse(R"([{"b":[],"a":{}}, -2, 2.5e-7])");
  json::Parser parser;
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    auto back = read_doc_text(parser, write_text(doc, style));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->id, doc.id);
    EXPECT_EQ(back->score, doc.score);
    EXPECT_EQ(back->vectors, doc.vectors);
    EXPECT_EQ(back->fields, doc.fields);
    // The type is checked on its own, so 1.0 must come back a float and the integer extremes as
    // integers.
    for (const auto& [name, value] : doc.fields) {
      EXPECT_EQ(back->fields.at(name).type(), value.type()) << name;
    }
  }
}

// A record is either an object, with keys in any order and unknown keys such as "x" ignored, or an
// array of exactly four members: id, score, vectors, fields. The score may be left out or null,
// and an integer score 2 reads as 2.0.
TEST(DocJsonTest, ReadRules) {
  struct Case {
    const char* text;
    const char* error;  // "" when the read succeeds
    std::optional<double> score;
  };
  const Case cases[] = {
      {R"({"id":"a","vectors":{},"fields":{}})", "", std::nullopt},
      {R"({"id":"a","score":null,"vectors":{},"fields":{}})", "", std::nullopt},
      {R"({"fields":{},"score":0.5,"vectors":{},"id":"a","x":[1]})", "", 0.5},
      {R"({"id":"a","score":2,"vectors":{},"fields":{}})", "", 2.0},
      {R"(["a",null,{},{}])", "", std::nullopt},
      {R"(["a",0.5,{},{}])", "", 0.5},
      {R"(["a",{},{}])", "invalid length 3, expected a Doc record of 4 members", std::nullopt},
      {R"({"vectors":{},"fields":{}})", "missing field `id`", std::nullopt},
      {R"({"id":"a","fields":{}})", "missing field `vectors`", std::nullopt},
      {R"({"id":"a","vectors":{}})", "missing field `fields`", std::nullopt},
      {R"({"id":"a","id":"b","vectors":{},"fields":{}})", "duplicate field `id`", std::nullopt},
      {R"({"id":"a","score":1,"score":2,"vectors":{},"fields":{}})", "duplicate field `score`",
       std::nullopt},
      {R"({"id":5,"vectors":{},"fields":{}})", "invalid type: integer, expected a string",
       std::nullopt},
      {R"({"id":"a","score":"1","vectors":{},"fields":{}})",
       "invalid type: string, expected a number", std::nullopt},
      {R"({"id":"a","vectors":[],"fields":{}})", "invalid type: array, expected a map",
       std::nullopt},
      {R"({"id":"a","vectors":{},"fields":null})", "invalid type: null, expected a map",
       std::nullopt},
      {R"({"id":"a","vectors":{"v":[1,"x"]},"fields":{}})", NONE_OF_THE_FORMS, std::nullopt},
      {R"("a")", "invalid type: string, expected a Doc record", std::nullopt},
  };
  json::Parser parser;
  for (const auto& c : cases) {
    auto doc = read_doc_text(parser, c.text);
    // An empty error string marks a case that must succeed with id "a".
    if (*c.error == '\0') {
      ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
      EXPECT_EQ(doc->id, "a");
      EXPECT_EQ(doc->score, c.score) << c.text;
    } else {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_EQ(doc.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(doc.error().message(), c.error) << c.text;
    }
  }
}

// Inside vectors and fields a repeated key keeps its last value, unlike the record's own keys,
// which are rejected as duplicates.
TEST(DocJsonTest, RepeatedMapKeysKeepTheLastValue) {
  json::Parser parser;
  auto doc = read_doc_text(
      parser, R"({"id":"a","vectors":{"v":[1],"w":[],"v":[2]},"fields":{"f":1,"f":"two"}})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->vectors.size(), 2u);
  EXPECT_EQ(*doc->dense_vec("v"), Dense{2.0f});
  EXPECT_EQ(*doc->field("f"), "two");

  // A wide record: thousands of names, each given twice.
  std::string text = R"({"id":"a","vectors":{},"fields":{)";
  // Pass 0 writes every fN as 0 and pass 1 as N, so f5 holds 5 only if the later value replaced
  // the earlier one.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 3000; ++i) {
      text += "\"f" + std::to_string(i) + "\":" + std::to_string(pass * i) + ",";
    }
  }
  // Turns the trailing comma into the end of fields, then closes the record.
  text.back() = '}';
  text += "}";
  doc = read_doc_text(parser, text);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->fields.size(), 3000u);
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(*doc->field("f" + std::to_string(i)), i);
}

// The non-finite values a document can hold: a score reads back as absent,
// a vector element does not read back at all.
TEST(DocJsonTest, NonFiniteValues) {
  // A NaN score is written as null and read back as absent, so the round trip succeeds.
  Doc doc;
  doc.id = "n";
  doc.score = std::nan("");
  json::Parser parser;
  auto back = read_doc_text(parser, write_text(doc));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->score);

  // Infinity in a Dense and NaN as a Sparse weight are written as null, and no form accepts null
  // there; a NaN scale fails the same way.
  doc.vectors["v"] = Dense{std::numeric_limits<float>::infinity()};
  EXPECT_EQ(read_doc_text(parser, write_text(doc)).error().message(), NONE_OF_THE_FORMS);
  doc.vectors["v"] = Sparse{{"k", std::nan("")}};
  EXPECT_EQ(read_doc_text(parser, write_text(doc)).error().message(), NONE_OF_THE_FORMS);
  doc.vectors["v"] = DenseInt8{{1}, std::nanf("")};
  EXPECT_EQ(read_doc_text(parser, write_text(doc)).error().message(), NONE_OF_THE_FORMS);
}

// Object and array forms may be mixed in one list. In the second list only the first bad record is
// reported: the missing vectors of "y", not the integer id after it.
TEST(DocJsonTest, ListReadsInOrderAndStopsAtFirstBadDoc) {
  json::Parser parser;
  auto root = parser.parse(R"([{"id":"x","vectors":{},"fields":{}},["y",null,{},{}]])");
  ASSERT_TRUE(root);
  auto docs = read_doc_list(*root);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].id, "x");
  EXPECT_EQ((*docs)[1].id, "y");
  root = parser.parse(R"([{"id":"x","vectors":{},"fields":{}},{"id":"y"},{"id":1}])");
  ASSERT_TRUE(root);
  EXPECT_EQ(read_doc_list(*root).error().message(), "missing field `vectors`");
}

// The JsonValue form sorts keys at every level, the top-level keys and DenseInt4's dim, nibbles,
// scale included. Floats are widened to double, so 0.1f prints as 0.10000000149011612, and an
// infinite score still prints null.
TEST(DocJsonTest, JsonValueFormWidensFloatsAndSortsKeys) {
  Doc doc;
  doc.id = "d1";
  doc.fields["a"] = 1;
  EXPECT_EQ(json::to_text(doc_to_json_value(doc), json::Style::Pretty),
            "{\n"
            "  \"fields\": {\n"
            "    \"a\": 1\n"
            "  },\n"
            "  \"id\": \"d1\",\n"
            "  \"score\": null,\n"
            "  \"vectors\": {}\n"
            "}");
  doc.fields.clear();
  doc.score = std::numeric_limits<double>::infinity();
  doc.vectors["d"] = Dense{0.1f};
  doc.vectors["q"] = DenseInt8{{-1, 2}, 0.1f};
  doc.vectors["h"] = DenseFp16{{7}};
  doc.vectors["n"] = DenseInt4{{33}, 2.0f, 2};
  doc.vectors["s"] = Sparse{{"k", 0.5}};
  EXPECT_EQ(json::to_text(doc_to_json_value(doc)),
            R"({"fields":{},"id":"d1","score":null,"vectors":{"d":[0.10000000149011612],)"
            R"("h":{"data":[7]},"n":{"dim":2,"nibbles":[33],"scale":2.0},)"
            R"("q":{"codes":[-1,2],"scale":0.10000000149011612},"s":{"k":0.5}}})");
}

}  // namespace
}  // namespace tarn_core::model
