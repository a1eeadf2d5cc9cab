/*
 * Tests that the collection's fp16, int8 and int4 quantize calls re-encode only plain dense
 * vectors stored under the named column. Each test builds a fresh fixture with a dense vector in
 * that column (and the same values in another column), a sparse vector, a doc with no vectors and
 * a second, odd-length dense vector. Stored results are compared with what the codec helpers
 * produce, and the schema's dimension and data type must stay as declared.
 */
#include <gtest/gtest.h>

#include "codec/encoding.h"
#include "engine/collection.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine {
namespace {

using model::Dense;
using model::DenseFp16;
using model::DenseInt4;
using model::DenseInt8;
using model::Sparse;
using model::StoredVector;
using testing::make_doc;

const Dense V1{1.0f, -2.0f, 0.5f};
// Five components, so int4 packing of two values per byte leaves a half-filled last byte.
const Dense V2{0.25f, 3.0f, -1.0f, 7.5f, 0.0f};

Collection make_collection() {
  model::CollectionSchema schema{
      "c",
      {},
      {testing::vector_column("v", DataType::VectorFp32, 0, model::JsonValue{{"type", 1}})}};
  std::vector<model::Doc> docs = {
      make_doc("plain1", {}, {{"v", V1}, {"other", V1}}),
      make_doc("sparse", {}, {{"v", Sparse{{"k", 1.5}}}}),
      make_doc("none"),
      make_doc("plain2", {}, {{"v", V2}}),
  };
  return Collection(std::move(schema), std::move(docs), {}, {});
}

StoredVector int8_of(const Dense& v) {
  auto q = codec::quantize_i8(v);
  return DenseInt8{q.codes, q.scale};
}
StoredVector int4_of(const Dense& v) {
  auto q = codec::quantize_i4(v);
  // The nibble bytes alone cannot tell 5 values from 6 (both take 3 bytes), so the dimension is
  // passed along.
  return DenseInt4{q.nibbles, q.scale, v.size()};
}
StoredVector fp16_of(const Dense& v) {
  return DenseFp16{codec::encode_fp16(v)};
}

TEST(QuantizeTest, EncodesPlainDenseVectorsOfTheColumnOnly) {
  struct Case {
    const char* name;
    // A member-function pointer lets one loop drive all three encodings through
    // (coll.*c.quantize).
    void (Collection::*quantize)(std::string_view);
    StoredVector (*encode)(const Dense&);
  };
  const Case cases[] = {
      {"fp16", &Collection::quantize_field_fp16, fp16_of},
      {"int8", &Collection::quantize_field_int8, int8_of},
      {"int4", &Collection::quantize_field_int4, int4_of},
  };
  for (const auto& c : cases) {
    Collection coll = make_collection();
    const auto schema_dim = coll.schema().vectors[0].dimension;
    (coll.*c.quantize)("v");
    const auto& docs = coll.docs();
    EXPECT_EQ(docs[0].vectors.at("v"), c.encode(V1)) << c.name;
    EXPECT_EQ(docs[3].vectors.at("v"), c.encode(V2)) << c.name;
    // Same values as "v" but another column, so it must stay fp32.
    EXPECT_EQ(docs[0].vectors.at("other"), StoredVector(V1)) << c.name;
    EXPECT_EQ(docs[1].vectors.at("v"), StoredVector(Sparse{{"k", 1.5}})) << c.name;
    EXPECT_FALSE(docs[2].has_vector("v"));
    EXPECT_EQ(coll.schema().vectors[0].dimension, schema_dim);
    EXPECT_EQ(coll.schema().vectors[0].data_type, DataType::VectorFp32);
  }
}

TEST(QuantizeTest, SecondEncodingChangesNothing) {
  Collection coll = make_collection();
  coll.quantize_field_int8("v");
  // Once int8, the vector is no longer plain dense, so later calls of any encoding must leave it
  // as it is.
  const auto after_int8 = coll.docs()[0].vectors.at("v");
  coll.quantize_field_fp16("v");
  coll.quantize_field_int4("v");
  coll.quantize_field_int8("v");
  EXPECT_EQ(coll.docs()[0].vectors.at("v"), after_int8);
  EXPECT_EQ(coll.docs()[0].vectors.at("v"), int8_of(V1));
}

TEST(QuantizeTest, OddLengthInt4KeepsItsDimension) {
  Collection coll = make_collection();
  coll.quantize_field_int4("v");
  const auto& q = std::get<DenseInt4>(coll.docs()[3].vectors.at("v"));
  EXPECT_EQ(q.dim, 5u);
  EXPECT_EQ(q.nibbles.size(), 3u);
  EXPECT_EQ(coll.docs()[3].decode_dense_f32("v")->size(), 5u);
}

TEST(QuantizeTest, ColumnNoDocumentHoldsChangesNothing) {
  Collection coll = make_collection();
  // An unknown column name gives no error and leaves every doc unchanged.
  coll.quantize_field_int8("missing");
  EXPECT_EQ(coll.docs()[0].vectors.at("v"), StoredVector(V1));
}

}  // namespace
}  // namespace tarn_core::engine
