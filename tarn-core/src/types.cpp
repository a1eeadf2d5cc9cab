/*
 * Maps column data types to their stored names and numbers, classifies them, and reads them from
 * JSON. One constant table, NAMED_TYPES, pairs each type with its name in declaration order. Every
 * name or number lookup is a linear scan of it, ALL_DATA_TYPES is copied from it at compile time,
 * and the unknown-name error lists names in its order. The vector checks test the enum's numbers
 * directly, and the metric, index and quantisation readers accept only the codes their enums
 * declare.
 */
#include "types.h"

#include <nlohmann/json.hpp>

namespace tarn_core::types {

namespace {

// Double-quoted with the quote and the backslash escaped, so the reader of an
// error message can see exactly where the name starts and ends.
std::string quoted(std::string_view s) {
  // Only the quote and the backslash are escaped, so a"b becomes "a\"b" with its outer quotes;
  // control bytes pass through as they are.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One row of the name table: a type and its stored name.
struct NamedType {
  DataType type;
  std::string_view name;
};

// The size 29 must match the entry count here, in collect_types and in the header; the language
// value-initialises any entry left out as Undefined with an empty name.
constexpr std::array<NamedType, 29> NAMED_TYPES = {{
    {DataType::Undefined, "Undefined"},
    {DataType::Binary, "Binary"},
    {DataType::String, "String"},
    {DataType::Bool, "Bool"},
    {DataType::Int32, "Int32"},
    {DataType::Int64, "Int64"},
    {DataType::Uint32, "Uint32"},
    {DataType::Uint64, "Uint64"},
    {DataType::Float, "Float"},
    {DataType::Double, "Double"},
    {DataType::VectorBinary32, "VectorBinary32"},
    {DataType::VectorBinary64, "VectorBinary64"},
    {DataType::VectorFp16, "VectorFp16"},
    {DataType::VectorFp32, "VectorFp32"},
    {DataType::VectorFp64, "VectorFp64"},
    {DataType::VectorInt4, "VectorInt4"},
    {DataType::VectorInt8, "VectorInt8"},
    {DataType::VectorInt16, "VectorInt16"},
    {DataType::SparseVectorFp16, "SparseVectorFp16"},
    {DataType::SparseVectorFp32, "SparseVectorFp32"},
    {DataType::ArrayBinary, "ArrayBinary"},
    {DataType::ArrayString, "ArrayString"},
    {DataType::ArrayBool, "ArrayBool"},
    {DataType::ArrayInt32, "ArrayInt32"},
    {DataType::ArrayInt64, "ArrayInt64"},
    {DataType::ArrayUint32, "ArrayUint32"},
    {DataType::ArrayUint64, "ArrayUint64"},
    {DataType::ArrayFloat, "ArrayFloat"},
    {DataType::ArrayDouble, "ArrayDouble"},
}};

// Evaluated at compile time from the constexpr table, keeping only the type column in the same
// order.
constexpr std::array<DataType, 29> collect_types() {
  std::array<DataType, 29> out{};
  for (size_t i = 0; i < NAMED_TYPES.size(); ++i) out[i] = NAMED_TYPES[i].type;
  return out;
}

}  // namespace

const std::array<DataType, 29> ALL_DATA_TYPES = collect_types();

// The number stays 64-bit for the comparison, so a value above the uint32 range matches nothing
// instead of wrapping onto a type.
std::optional<DataType> data_type_from_number(uint64_t number) {
  for (const auto& nt : NAMED_TYPES) {
    if (static_cast<uint64_t>(nt.type) == number) return nt.type;
  }
  return std::nullopt;
}

// The fallback is reached only by a value cast from a number that is not in the table.
std::string_view data_type_name(DataType t) {
  for (const auto& nt : NAMED_TYPES) {
    if (nt.type == t) return nt.name;
  }
  return "Undefined";  // unreachable for a valid enumerator
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  for (const auto& nt : NAMED_TYPES) {
    if (nt.name == name) return nt.type;
  }
  return std::nullopt;
}

// 28 and 29 have no enumerator, so these two ranges take in exactly the dense and the sparse
// vector types.
bool is_vector(DataType t) {
  const uint32_t n = data_type_number(t);
  return (n >= 20 && n <= 27) || n == 30 || n == 31;
}

bool is_sparse_vector(DataType t) {
  // Clearing the lowest bit folds 30 and 31 onto 0x1E, while 20 to 27 fold onto 0x14 to 0x1A; for
  // example, 27 & 0x3E is 0x1A.
  return is_vector(t) && (data_type_number(t) & 0x3E) == 0x1E;
}

bool is_dense_vector(DataType t) {
  return is_vector(t) && !is_sparse_vector(t);
}

bool is_scalar(DataType t) {
  // Array types and Undefined count as scalars here.
  return !is_vector(t);
}

std::string unknown_data_type_message(std::string_view name) {
  std::string msg = "unknown data type ";
  msg += quoted(name);
  msg += ", expected one of ";
  for (size_t i = 0; i < NAMED_TYPES.size(); ++i) {
    if (i) msg += ", ";
    msg += NAMED_TYPES[i].name;
  }
  return msg;
}

// Both shapes end in the same name lookup: "Int64" and {"Int64": null} both give Int64, while
// {"Int64": 1} fails the shape check before any name is read.
Result<DataType> data_type_from_json(const nlohmann::json& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return TarnError::invalid_argument(
        "invalid type for data type: expected a data type name or a one-member object");
  }
  if (auto t = data_type_from_name(*name)) return *t;
  return TarnError::invalid_argument(unknown_data_type_message(*name));
}

std::optional<MetricType> metric_type_from_code(uint64_t code) {
  // Codes 0 to 4 are exactly the enumerators, so this one bound guards the cast.
  if (code > 4) return std::nullopt;
  return static_cast<MetricType>(code);
}

std::optional<IndexType> index_type_from_code(uint64_t code) {
  // Codes 7 to 9 are gaps in IndexType, so each valid code is listed instead of checked against a
  // range.
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 11:
      return static_cast<IndexType>(code);
    default:
      return std::nullopt;
  }
}

std::optional<QuantizeType> quantize_type_from_code(uint64_t code) {
  // As for metrics, codes 0 to 4 are exactly the enumerators.
  if (code > 4) return std::nullopt;
  return static_cast<QuantizeType>(code);
}

}  // namespace tarn_core::types
