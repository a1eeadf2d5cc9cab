#pragma once
// Column data types and metric codes shared by the engine and the module.
// Thread safety: pure functions over constant tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace tarn_core::types {

// A column data type. The numbers are exchanged with Python; a schema file
// stores the name. Numbers not listed here are not data types.
enum class DataType : uint32_t {
  Undefined = 0,
  Binary = 1,
  String = 2,
  Bool = 3,
  Int32 = 4,
  Int64 = 5,
  Uint32 = 6,
  Uint64 = 7,
  Float = 8,
  Double = 9,
  VectorBinary32 = 20,
  VectorBinary64 = 21,
  VectorFp16 = 22,
  VectorFp32 = 23,
  VectorFp64 = 24,
  VectorInt4 = 25,
  VectorInt8 = 26,
  VectorInt16 = 27,
  SparseVectorFp16 = 30,
  SparseVectorFp32 = 31,
  ArrayBinary = 40,
  ArrayString = 41,
  ArrayBool = 42,
  ArrayInt32 = 43,
  ArrayInt64 = 44,
  ArrayUint32 = 45,
  ArrayUint64 = 46,
  ArrayFloat = 47,
  ArrayDouble = 48,
};

// Every data type in declaration order (the order a read error lists names in).
extern const std::array<DataType, 29> ALL_DATA_TYPES;

inline uint32_t data_type_number(DataType t) {
  return static_cast<uint32_t>(t);
}
// The data type of `number`, or none when no data type has that number.
std::optional<DataType> data_type_from_number(uint64_t number);
// The stored name, such as "VectorFp32".
std::string_view data_type_name(DataType t);
// Exact, case-sensitive match against the stored names.
std::optional<DataType> data_type_from_name(std::string_view name);

// Classification used by the schema checks.
bool is_vector(DataType t);         // 20-27, 30, 31
bool is_sparse_vector(DataType t);  // 30, 31
bool is_dense_vector(DataType t);   // 20-27
bool is_scalar(DataType t);         // everything that is not a vector kind

// Reads a data type from its JSON form: a stored name as a string, or an
// object with exactly one member whose key is a stored name and whose value
// is null. Errors (kind invalid argument): an unknown name, quoted, with the
// accepted names in declaration order; any other JSON shape.
Result<DataType> data_type_from_json(const nlohmann::json& value);
// The message for an unknown data type name (shared by every JSON reader).
std::string unknown_data_type_message(std::string_view name);

// The similarity metric of a vector column.
enum class MetricType : uint32_t {
  UNDEFINED = 0,
  L2 = 1,
  IP = 2,
  COSINE = 3,
  MIPSL2 = 4,
};

// The metric with this code, or none for a code above 4.
std::optional<MetricType> metric_type_from_code(uint64_t code);

// The kind of index a column's index parameters describe; the code is the
// integer "type" of the parameter object.
enum class IndexType : uint32_t {
  UNDEFINED = 0,
  HNSW = 1,
  IVF = 2,
  FLAT = 3,
  HNSW_RABITQ = 4,
  DISKANN = 5,
  VAMANA = 6,
  INVERT = 10,
  FTS = 11,
};

// How a vector column's values are re-stored after an index build.
enum class QuantizeType : uint32_t {
  UNDEFINED = 0,
  FP16 = 1,
  INT8 = 2,
  INT4 = 3,
  RABITQ = 4,
};

constexpr uint32_t index_type_code(IndexType t) {
  return static_cast<uint32_t>(t);
}
constexpr uint32_t quantize_type_code(QuantizeType t) {
  return static_cast<uint32_t>(t);
}
// The index type or quantisation with this code, or none for any other code.
std::optional<IndexType> index_type_from_code(uint64_t code);
std::optional<QuantizeType> quantize_type_from_code(uint64_t code);

}  // namespace tarn_core::types

namespace tarn_core {
using types::DataType;
using types::IndexType;
using types::MetricType;
using types::QuantizeType;
}  // namespace tarn_core
