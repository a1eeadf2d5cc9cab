/*
 * Checks the conversions and predicates of the types module. Every data type must round-trip
 * through its number and its stored name. JSON reading accepts only an exact name or a one-key
 * object whose value is null. Vector classification follows number ranges, and metric, index and
 * quantize codes convert only for listed values.
 */
#include "types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn_core::types {
namespace {

using nlohmann::json;

TEST(DataTypeTest, EveryTypeRoundTripsThroughNumberAndName) {
  // Pins the count at 29, so a type added to the list shows up here.
  ASSERT_EQ(ALL_DATA_TYPES.size(), 29u);
  for (DataType t : ALL_DATA_TYPES) {
    EXPECT_EQ(data_type_from_number(data_type_number(t)), t);
    auto back = data_type_from_json(json(std::string(data_type_name(t))));
    ASSERT_TRUE(back) << data_type_name(t);
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(data_type_name(DataType::VectorFp32), "VectorFp32");
  // Numbers in the gaps between listed ones and past the end are refused.
  for (uint64_t n : {10, 19, 28, 29, 32, 39, 49, 1000}) {
    EXPECT_FALSE(data_type_from_number(n)) << n;
  }
}

TEST(DataTypeTest, ReadingRefusesAnythingButStoredNames) {
  // An object with a single key holding null reads as the type named by the key.
  auto obj = data_type_from_json(json::parse(R"({"String": null})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, DataType::String);

  // Names must match exactly in case and spelling. Numbers, the empty string, an object with a
  // non-null value or two keys, an array and null are all refused.
  const json refused[] = {json("vectorfp32"),
                          json("VECTOR_FP32"),
                          json(23),
                          json(""),
                          json::parse(R"({"String": 1})"),
                          json::parse(R"({"A": null, "B": null})"),
                          json::parse("[]"),
                          json(nullptr)};
  for (const auto& v : refused) {
    auto r = data_type_from_json(v);
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  }
  auto unknown = data_type_from_json(json("Int"));
  ASSERT_FALSE(unknown);
  // An unknown name's message lists every accepted name.
  EXPECT_EQ(unknown.error().message(),
            "unknown data type \"Int\", expected one of Undefined, Binary, String, Bool, Int32, "
            "Int64, Uint32, Uint64, Float, Double, VectorBinary32, VectorBinary64, VectorFp16, "
            "VectorFp32, VectorFp64, VectorInt4, VectorInt8, VectorInt16, SparseVectorFp16, "
            "SparseVectorFp32, ArrayBinary, ArrayString, ArrayBool, ArrayInt32, ArrayInt64, "
            "ArrayUint32, ArrayUint64, ArrayFloat, ArrayDouble");
}

TEST(DataTypeTest, Classification) {
  for (DataType t : ALL_DATA_TYPES) {
    const uint32_t n = data_type_number(t);
    // Dense vectors are numbers 20 to 27 and sparse vectors 30 and 31; every other type, array
    // types and Undefined included, counts as scalar.
    const bool vector = (n >= 20 && n <= 27) || n == 30 || n == 31;
    EXPECT_EQ(is_vector(t), vector) << n;
    EXPECT_EQ(is_sparse_vector(t), n == 30 || n == 31) << n;
    EXPECT_EQ(is_dense_vector(t), n >= 20 && n <= 27) << n;
    EXPECT_EQ(is_scalar(t), !vector) << n;
  }
  EXPECT_TRUE(is_scalar(DataType::ArrayString));
  EXPECT_TRUE(is_scalar(DataType::Undefined));
}

TEST(MetricTypeTest, CodesZeroToFourOnly) {
  EXPECT_EQ(metric_type_from_code(0), MetricType::UNDEFINED);
  EXPECT_EQ(metric_type_from_code(3), MetricType::COSINE);
  EXPECT_EQ(metric_type_from_code(4), MetricType::MIPSL2);
  EXPECT_FALSE(metric_type_from_code(5));
}

TEST(IndexTypeTest, OnlyListedCodesAreIndexTypes) {
  for (uint64_t code = 0; code < 16; ++code) {
    // Codes 0 to 6, 10 and 11 are index types and each maps back to its own code; 7 to 9 and 12 to
    // 15 are refused.
    const bool listed = code <= 6 || code == 10 || code == 11;
    const auto t = index_type_from_code(code);
    EXPECT_EQ(t.has_value(), listed) << code;
    if (t) {
      EXPECT_EQ(index_type_code(*t), code);
    }
  }
  EXPECT_EQ(index_type_from_code(5), IndexType::DISKANN);
  EXPECT_EQ(quantize_type_from_code(3), QuantizeType::INT4);
  EXPECT_FALSE(quantize_type_from_code(5));
}

}  // namespace
}  // namespace tarn_core::types
