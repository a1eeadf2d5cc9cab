/*
 * Builds the six integer-constant namespace classes from static tables that pair an attribute name
 * with a number. Engine enumerators are turned into numbers at compile time by the number
 * overloads, while the log tables use literal numbers. namespace_type creates a class on first
 * request from the CLASSES entry for its Which value and caches it in the matching TypeCell. The
 * six public functions only pick the Which value.
 */
#include "params/enums.h"

#include "glue/heap_type.h"
#include "glue/int_constants.h"
#include "types.h"

namespace tarn_native::params {

namespace {

using glue::IntConstant;

// One overload per engine enum keeps the tables constexpr and limits conversion to these four enum
// types. Each result is the enumerator's underlying value.
constexpr long long number(tarn_core::DataType t) {
  return static_cast<long long>(t);
}
constexpr long long number(tarn_core::MetricType t) {
  return static_cast<long long>(t);
}
constexpr long long number(tarn_core::IndexType t) {
  return static_cast<long long>(t);
}
constexpr long long number(tarn_core::QuantizeType t) {
  return static_cast<long long>(t);
}

// The constants in the order each class defines them. DataType offers 24 of
// the engine's 29 numbers; the others are accepted wherever a data type is
// taken but have no name here.
using DT = tarn_core::DataType;
constexpr IntConstant DATA_TYPES[] = {
    {"UNDEFINED", number(DT::Undefined)},
    {"BINARY", number(DT::Binary)},
    {"STRING", number(DT::String)},
    {"BOOL", number(DT::Bool)},
    {"INT32", number(DT::Int32)},
    {"INT64", number(DT::Int64)},
    {"UINT32", number(DT::Uint32)},
    {"UINT64", number(DT::Uint64)},
    {"FLOAT", number(DT::Float)},
    {"DOUBLE", number(DT::Double)},
    {"VECTOR_FP16", number(DT::VectorFp16)},
    {"VECTOR_FP32", number(DT::VectorFp32)},
    {"VECTOR_FP64", number(DT::VectorFp64)},
    {"VECTOR_INT8", number(DT::VectorInt8)},
    {"SPARSE_VECTOR_FP16", number(DT::SparseVectorFp16)},
    {"SPARSE_VECTOR_FP32", number(DT::SparseVectorFp32)},
    {"ARRAY_INT32", number(DT::ArrayInt32)},
    {"ARRAY_INT64", number(DT::ArrayInt64)},
    {"ARRAY_UINT32", number(DT::ArrayUint32)},
    {"ARRAY_UINT64", number(DT::ArrayUint64)},
    {"ARRAY_FLOAT", number(DT::ArrayFloat)},
    {"ARRAY_DOUBLE", number(DT::ArrayDouble)},
    {"ARRAY_STRING", number(DT::ArrayString)},
    {"ARRAY_BOOL", number(DT::ArrayBool)},
};

using MT = tarn_core::MetricType;
// Each number comes from its enumerator, so the Python values follow any renumbering in the
// engine.
constexpr IntConstant METRIC_TYPES[] = {
    {"UNDEFINED", number(MT::UNDEFINED)}, {"L2", number(MT::L2)},         {"IP", number(MT::IP)},
    {"COSINE", number(MT::COSINE)},       {"MIPSL2", number(MT::MIPSL2)},
};

using IT = tarn_core::IndexType;
constexpr IntConstant INDEX_TYPES[] = {
    {"UNDEFINED", number(IT::UNDEFINED)},
    {"HNSW", number(IT::HNSW)},
    {"IVF", number(IT::IVF)},
    {"FLAT", number(IT::FLAT)},
    {"INVERT", number(IT::INVERT)},
    {"HNSW_RABITQ", number(IT::HNSW_RABITQ)},
    {"DISKANN", number(IT::DISKANN)},
    {"VAMANA", number(IT::VAMANA)},
    {"FTS", number(IT::FTS)},
};

using QT = tarn_core::QuantizeType;
constexpr IntConstant QUANTIZE_TYPES[] = {
    {"UNDEFINED", number(QT::UNDEFINED)}, {"FP16", number(QT::FP16)},
    {"INT8", number(QT::INT8)},           {"INT4", number(QT::INT4)},
    {"RABITQ", number(QT::RABITQ)},
};

// WARN and WARNING are two names for one level.
constexpr IntConstant LOG_LEVELS[] = {
    {"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"WARNING", 2}, {"ERROR", 3}, {"FATAL", 4},
};

// LogType's two destinations as literal numbers, not engine enumerators.
constexpr IntConstant LOG_TYPES[] = {{"CONSOLE", 0}, {"FILE", 1}};

// Describes one class. constants views a static array, so it stays valid for the life of the
// process.
struct NamespaceClass {
  const char* qualified_name;  // a literal: the type keeps pointing at it
  const char* doc;
  std::span<const IntConstant> constants;
};

// These are positions in CLASSES and in the cell array. COUNT sizes both, so a new class needs an
// enumerator before COUNT and a CLASSES entry at the same position.
enum Which { DATA_TYPE, METRIC_TYPE, INDEX_TYPE, QUANTIZE_TYPE, LOG_LEVEL, LOG_TYPE, COUNT };

const NamespaceClass CLASSES[COUNT] = {
    {"tarn_native.DataType", "Python enum-like namespace for core `DataType` numeric constants.",
     DATA_TYPES},
    {"tarn_native.MetricType", "Python enum-like namespace for metric identifiers.", METRIC_TYPES},
    {"tarn_native.IndexType", "Python enum-like namespace for index type identifiers.",
     INDEX_TYPES},
    {"tarn_native.QuantizeType", "Python enum-like namespace for quantization identifiers.",
     QUANTIZE_TYPES},
    {"tarn_native.LogLevel", "Python enum-like namespace for logging severity levels.", LOG_LEVELS},
    {"tarn_native.LogType", "Python enum-like namespace for log output destinations.", LOG_TYPES},
};

// The lambda captures which by value and runs only when its cell is empty. Example:
// metric_type_type passes METRIC_TYPE, position 1, so cells[1] builds tarn_native.MetricType from
// METRIC_TYPES.
PyTypeObject* namespace_type(Which which) {
  static glue::TypeCell cells[COUNT];
  return cells[which].get([which] {
    const NamespaceClass& c = CLASSES[which];
    return glue::make_namespace_type(c.qualified_name, c.doc, c.constants);
  });
}

}  // namespace

PyTypeObject* data_type_type() {
  return namespace_type(DATA_TYPE);
}
PyTypeObject* metric_type_type() {
  return namespace_type(METRIC_TYPE);
}
PyTypeObject* index_type_type() {
  return namespace_type(INDEX_TYPE);
}
PyTypeObject* quantize_type_type() {
  return namespace_type(QUANTIZE_TYPE);
}
PyTypeObject* log_level_type() {
  return namespace_type(LOG_LEVEL);
}
PyTypeObject* log_type_type() {
  return namespace_type(LOG_TYPE);
}

}  // namespace tarn_native::params
