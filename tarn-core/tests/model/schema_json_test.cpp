/*
 * Checks that write_collection_schema and collection_schema_from_text agree on one JSON form of a
 * CollectionSchema: the exact text in compact and pretty style, round trips through both styles,
 * the rules for reading a single column with read_field_schema and read_vector_schema, and
 * whole-schema errors. write_text renders any schema into a string through a json::Writer.
 * sample_schema supplies the shared input, with one field that has no index_param, one that has
 * one, and one vector column.
 */
#include "model/schema_json.h"

#include <gtest/gtest.h>

namespace tarn_core::model {
namespace {

// The writer appends into out, so a fresh string per call holds only this schema's text.
std::string write_text(const CollectionSchema& s, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  write_collection_schema(w, s);
  return out;
}

// The nullable "title" has no index_param, which checks the null branch; "year" and "emb" carry
// parameter objects that must survive a round trip.
CollectionSchema sample_schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"title", DataType::String, true, std::nullopt});
  s.fields.push_back({"year", DataType::Int64, false, JsonValue::parse(R"({"type":10})")});
  s.vectors.push_back(
      {"emb", DataType::VectorFp32, 4, JsonValue::parse(R"({"type":1,"metric_type":3,"m":16})")});
  return s;
}

TEST(SchemaJsonTest, WrittenForm) {
  // Top-level keys come out in the order name, fields, vectors. The index_param of "emb" is parsed
  // as type, metric_type, m but written as m, metric_type, type, so the written object has its
  // keys in sorted order.
  EXPECT_EQ(write_text(sample_schema(), json::Style::Compact),
            R"({"name":"c","fields":[)"
            R"({"name":"title","data_type":"String","nullable":true,"index_param":null},)"
            R"({"name":"year","data_type":"Int64","nullable":false,"index_param":{"type":10}}],)"
            R"("vectors":[{"name":"emb","data_type":"VectorFp32","dimension":4,)"
            R"("index_param":{"m":16,"metric_type":3,"type":1}}]})");
  // A default schema still writes every key, with an empty name and empty arrays. Pretty style
  // indents by two spaces and puts a space after each colon.
  CollectionSchema empty;
  EXPECT_EQ(write_text(empty, json::Style::Pretty),
            "{\n  \"name\": \"\",\n  \"fields\": [],\n  \"vectors\": []\n}");
}

TEST(SchemaJsonTest, RoundTrip) {
  const CollectionSchema s = sample_schema();
  // Both styles must read back to the same values, so the reader has to ignore the pretty style's
  // whitespace.
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    auto back = collection_schema_from_text(write_text(s, style));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->name, s.name);
    ASSERT_EQ(back->fields.size(), 2u);
    ASSERT_EQ(back->vectors.size(), 1u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(back->fields[i].name, s.fields[i].name);
      EXPECT_EQ(back->fields[i].data_type, s.fields[i].data_type);
      EXPECT_EQ(back->fields[i].nullable, s.fields[i].nullable);
      // index_param compares as an optional JSON value, so title's absent parameter must come back
      // as absent, not as JSON null.
      EXPECT_EQ(back->fields[i].index_param, s.fields[i].index_param);
    }
    EXPECT_EQ(back->vectors[0].name, "emb");
    EXPECT_EQ(back->vectors[0].data_type, DataType::VectorFp32);
    EXPECT_EQ(back->vectors[0].dimension, 4u);
    EXPECT_EQ(back->vectors[0].index_param, s.vectors[0].index_param);
  }
}

// Column records read alone; "index_param" absent and null both give none,
// and such a column is written back with null.
TEST(SchemaJsonTest, ColumnReadRules) {
  struct Case {
    const char* text;
    bool vector;
    const char* error;  // "" when the read succeeds
  };
  // Accepted forms: object members in any order, data_type as a name or as a one-member object
  // keyed by the name, and a positional array of exactly four members. A vector record needs no
  // nullable. Its dimension must be an unsigned 32-bit integer: 4294967295 reads, while
  // 4294967296, -1 and 2.5 are refused with different messages.
  const Case cases[] = {
      {R"({"name":"a","data_type":"Int64","nullable":false})", false, ""},
      {R"({"nullable":true,"data_type":{"Int64":null},"name":"a","index_param":null})", false, ""},
      {R"(["a","Int64",true,null])", false, ""},
      {R"(["a","Int64",true])", false,
       "invalid length 3, expected a FieldSchema record of 4 members"},
      {R"({"name":"a","data_type":"Int64"})", false, "missing field `nullable`"},
      {R"({"name":"a","data_type":"Int64","nullable":1})", false,
       "invalid type: integer, expected a boolean"},
      {R"({"name":"a","name":"b","data_type":"Int64","nullable":true})", false,
       "duplicate field `name`"},
      {R"({"name":"a","data_type":"Int65","nullable":true})", false,
       "unknown data type \"Int65\", expected one of Undefined, Binary, String, Bool, Int32, "
       "Int64, Uint32, Uint64, Float, Double, VectorBinary32, VectorBinary64, VectorFp16, "
       "VectorFp32, VectorFp64, VectorInt4, VectorInt8, VectorInt16, SparseVectorFp16, "
       "SparseVectorFp32, ArrayBinary, ArrayString, ArrayBool, ArrayInt32, ArrayInt64, "
       "ArrayUint32, ArrayUint64, ArrayFloat, ArrayDouble"},
      {R"({"name":"a","data_type":5,"nullable":true})", false,
       "invalid type for data type: expected a data type name or a one-member object"},
      {R"({"name":"a","data_type":{"Int64":null,"Int64":null},"nullable":true})", false,
       "invalid type for data type: expected a data type name or a one-member object"},
      {R"({"name":"a","data_type":{"Int64":null,"Bool":null},"nullable":true})", false,
       "invalid type for data type: expected a data type name or a one-member object"},
      {R"({"name":"a","data_type":{},"nullable":true})", false,
       "invalid type for data type: expected a data type name or a one-member object"},
      {R"({"name":"a","data_type":"Int64","dimension":4294967295})", true, ""},
      {R"({"name":"a","data_type":"Int64","dimension":0,"index_param":null})", true, ""},
      {R"({"name":"a","data_type":"Int64"})", true, "missing field `dimension`"},
      {R"({"name":"a","data_type":"Int64","dimension":-1})", true,
       "invalid value: -1, expected an unsigned 32-bit integer"},
      {R"({"name":"a","data_type":"Int64","dimension":2.5})", true,
       "invalid type: float, expected an unsigned 32-bit integer"},
      {R"({"name":"a","data_type":"Int64","dimension":4294967296})", true,
       "invalid value: 4294967296, expected an unsigned 32-bit integer"},
  };
  // One parser serves every case, because each text must first be valid JSON; every expected error
  // comes from the schema readers.
  json::Parser parser;
  for (const auto& c : cases) {
    auto root = parser.parse(c.text);
    ASSERT_TRUE(root) << c.text;
    std::string out;
    json::Writer w(out);
    std::string error;
    if (c.vector) {
      auto v = read_vector_schema(*root);
      if (v) {
        // No successful case gives a non-null index_param, so each successful read must leave it
        // empty.
        EXPECT_FALSE(v->index_param) << c.text;
        write_vector_schema(w, *v);
      } else {
        error = v.error().message();
      }
    } else {
      auto f = read_field_schema(*root);
      if (f) {
        EXPECT_FALSE(f->index_param) << c.text;
        write_field_schema(w, *f);
      } else {
        error = f.error().message();
      }
    }
    // An empty expected message stands for success, so a read that fails where it should succeed
    // also fails this check.
    EXPECT_EQ(error, c.error) << c.text;
    if (error.empty()) {
      EXPECT_NE(out.find(R"("index_param":null)"), std::string::npos) << c.text;
    }
  }
}

TEST(SchemaJsonTest, SchemaErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A column error inside "vectors" surfaces with the column reader's own message. The array form
  // of a whole schema must have exactly three members. Malformed text fails before any schema rule
  // is checked.
  const Case cases[] = {
      {R"({"name":"c","fields":[]})", "missing field `vectors`"},
      {R"({"name":"c","fields":{},"vectors":[]})", "invalid type: object, expected an array"},
      {R"({"name":"c","fields":[],"vectors":[{"name":"v","data_type":"VectorFp32"}]})",
       "missing field `dimension`"},
      {R"(["c",[],[],1])", "invalid length 4, expected a CollectionSchema record of 3 members"},
      {"[", "invalid json: malformed text"},
  };
  for (const auto& c : cases) {
    auto s = collection_schema_from_text(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.error) << c.text;
  }
  // The array form nests: a schema array may hold array-form field records.
  auto s = collection_schema_from_text(R"(["c",[["f","Bool",false,null]],[]])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->fields.at(0).data_type, DataType::Bool);
}

}  // namespace
}  // namespace tarn_core::model
