/*
 * Declares the eight index-parameter classes as ClassSpec tables and converts their instances for
 * the engine. Getters expose the stored slots, and the JSON key list tells to_param_object which
 * slot fills each key of the engine object. Entries with slot -1 carry a constant instead; that is
 * how every class reports its IndexType code as "type". parse_index_param walks INDEX_CLASSES in
 * order, building each type on demand, and converts the first exact match.
 */
#include "params/index_params.h"

#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "params/value_class.h"
#include "types.h"

namespace tarn_native::params {

namespace {

using tarn_core::IndexType;
using tarn_core::QuantizeType;
using tarn_core::model::JsonValue;

// The getter uses this long long code, and the JSON key wraps the same function's result in
// JsonValue. As a result, the Python attribute and the engine object show the same number.
constexpr long long code(IndexType t) {
  return tarn_core::types::index_type_code(t);
}
// Returns uint32_t, so the RaBitQ constant has the same type as the U32 quantize_type slots of the
// other classes.
constexpr uint32_t code(QuantizeType t) {
  return tarn_core::types::quantize_type_code(t);
}
// The "type" key and getter of a class.
JsonKeySpec type_key(IndexType t) {
  return {"type", -1, JsonValue(tarn_core::types::index_type_code(t))};
}
GetterSpec type_getter(IndexType t) {
  return {"type", -1, code(t)};
}

// Default metric: inner product.
constexpr uint32_t IP = static_cast<uint32_t>(tarn_core::MetricType::IP);
constexpr uint32_t NO_QUANTIZE = code(QuantizeType::UNDEFINED);

// In each table the slots follow the constructor's arguments; getters and
// keys name their slot by number.

const ClassSpec INVERT{
    "tarn_native.InvertIndexParam",
    TARN_SIGNATURE_DOC(
        "InvertIndexParam(enable_range_optimization=False, enable_extended_wildcard=False)", ""),
    {{"enable_range_optimization", ArgKind::BOOL, false},
     {"enable_extended_wildcard", ArgKind::BOOL, false}},
    {},
    {type_getter(IndexType::INVERT),
     {"enable_range_optimization", 0},
     {"enable_extended_wildcard", 1}},
    {type_key(IndexType::INVERT),
     {"enable_range_optimization", 0},
     {"enable_extended_wildcard", 1}},
};

// metric_type and quantize_type are plain U32 numbers, so the MetricType and QuantizeType
// constants can be passed directly.
const ClassSpec FLAT{
    "tarn_native.FlatIndexParam",
    TARN_SIGNATURE_DOC("FlatIndexParam(metric_type=2, quantize_type=0)", ""),
    {{"metric_type", ArgKind::U32, IP}, {"quantize_type", ArgKind::U32, NO_QUANTIZE}},
    {},
    {type_getter(IndexType::FLAT), {"metric_type", 0}, {"quantize_type", 1}},
    {type_key(IndexType::FLAT), {"metric_type", 0}, {"quantize_type", 1}},
};

// Example: HnswIndexParam(m=16) stores [IP, 16, 500, NO_QUANTIZE, False]. It converts to an object
// with the HNSW type code plus those five values under their argument names.
const ClassSpec HNSW{
    "tarn_native.HnswIndexParam",
    TARN_SIGNATURE_DOC("HnswIndexParam(metric_type=2, m=50, ef_construction=500, quantize_type=0, "
                       "use_contiguous_memory=False)",
                       ""),
    {{"metric_type", ArgKind::U32, IP},
     {"m", ArgKind::U32, uint32_t{50}},
     {"ef_construction", ArgKind::U32, uint32_t{500}},
     {"quantize_type", ArgKind::U32, NO_QUANTIZE},
     {"use_contiguous_memory", ArgKind::BOOL, false}},
    {},
    {type_getter(IndexType::HNSW),
     {"metric_type", 0},
     {"m", 1},
     {"ef_construction", 2},
     {"quantize_type", 3},
     {"use_contiguous_memory", 4}},
    {type_key(IndexType::HNSW),
     {"metric_type", 0},
     {"m", 1},
     {"ef_construction", 2},
     {"quantize_type", 3},
     {"use_contiguous_memory", 4}},
};

const ClassSpec IVF{
    "tarn_native.IVFIndexParam",
    TARN_SIGNATURE_DOC(
        "IVFIndexParam(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)", ""),
    {{"metric_type", ArgKind::U32, IP},
     {"n_list", ArgKind::U32, uint32_t{10}},
     {"n_iters", ArgKind::U32, uint32_t{10}},
     {"use_soar", ArgKind::BOOL, false},
     {"quantize_type", ArgKind::U32, NO_QUANTIZE}},
    {},
    {type_getter(IndexType::IVF),
     {"metric_type", 0},
     {"n_list", 1},
     {"n_iters", 2},
     {"use_soar", 3},
     {"quantize_type", 4}},
    {type_key(IndexType::IVF),
     {"metric_type", 0},
     {"n_list", 1},
     {"n_iters", 2},
     {"use_soar", 3},
     {"quantize_type", 4}},
};

// filters is a STR_LIST whose default holds the single entry "lowercase", and extra_params is kept
// as text. All three slots have both a getter and a key.
const ClassSpec FTS{
    "tarn_native.FtsIndexParam",
    TARN_SIGNATURE_DOC(
        "FtsIndexParam(tokenizer_name='standard', filters=['lowercase'], extra_params='')",
        "Full-text index parameters (tokenizer/analyzer selection + token filters)."),
    {{"tokenizer_name", ArgKind::STR, std::string("standard")},
     {"filters", ArgKind::STR_LIST, std::vector<std::string>{"lowercase"}},
     {"extra_params", ArgKind::STR, std::string()}},
    {},
    {type_getter(IndexType::FTS), {"tokenizer_name", 0}, {"filters", 1}, {"extra_params", 2}},
    {type_key(IndexType::FTS), {"tokenizer_name", 0}, {"filters", 1}, {"extra_params", 2}},
};

const ClassSpec DISKANN{
    "tarn_native.DiskAnnIndexParam",
    TARN_SIGNATURE_DOC("DiskAnnIndexParam(metric_type=2, max_degree=100, list_size=50, "
                       "pq_chunk_num=0, quantize_type=0)",
                       "Disk-resident graph index parameters, searched through the graph "
                       "traversal.\nThe graph is written to an index file with product-quantised "
                       "codes of the vectors."),
    {{"metric_type", ArgKind::U32, IP},
     {"max_degree", ArgKind::U32, uint32_t{100}},
     {"list_size", ArgKind::U32, uint32_t{50}},
     {"pq_chunk_num", ArgKind::U32, uint32_t{0}},
     {"quantize_type", ArgKind::U32, NO_QUANTIZE}},
    {},
    {type_getter(IndexType::DISKANN),
     {"metric_type", 0},
     {"max_degree", 1},
     {"list_size", 2},
     {"pq_chunk_num", 3},
     {"quantize_type", 4}},
    {type_key(IndexType::DISKANN),
     {"metric_type", 0},
     {"max_degree", 1},
     {"list_size", 2},
     {"pq_chunk_num", 3},
     {"quantize_type", 4}},
};

// alpha is the only F64 argument among the index classes. It sits in slot 3, between the two size
// arguments and the three flags.
const ClassSpec VAMANA{
    "tarn_native.VamanaIndexParam",
    TARN_SIGNATURE_DOC("VamanaIndexParam(metric_type=2, max_degree=64, search_list_size=100, "
                       "alpha=1.2, saturate_graph=False, use_contiguous_memory=False, "
                       "use_id_map=False, quantize_type=0)",
                       "Vamana graph index parameters; the graph is searched by the same "
                       "traversal as HNSW."),
    {{"metric_type", ArgKind::U32, IP},
     {"max_degree", ArgKind::U32, uint32_t{64}},
     {"search_list_size", ArgKind::U32, uint32_t{100}},
     {"alpha", ArgKind::F64, 1.2},
     {"saturate_graph", ArgKind::BOOL, false},
     {"use_contiguous_memory", ArgKind::BOOL, false},
     {"use_id_map", ArgKind::BOOL, false},
     {"quantize_type", ArgKind::U32, NO_QUANTIZE}},
    {},
    {type_getter(IndexType::VAMANA),
     {"metric_type", 0},
     {"max_degree", 1},
     {"search_list_size", 2},
     {"alpha", 3},
     {"saturate_graph", 4},
     {"use_contiguous_memory", 5},
     {"use_id_map", 6},
     {"quantize_type", 7}},
    {type_key(IndexType::VAMANA),
     {"metric_type", 0},
     {"max_degree", 1},
     {"search_list_size", 2},
     {"alpha", 3},
     {"saturate_graph", 4},
     {"use_contiguous_memory", 5},
     {"use_id_map", 6},
     {"quantize_type", 7}},
};

// Stores no quantisation kind: it always reports RaBitQ.
const ClassSpec HNSW_RABITQ{
    "tarn_native.HnswRabitqIndexParam",
    TARN_SIGNATURE_DOC("HnswRabitqIndexParam(metric_type=2, total_bits=7, num_clusters=16, m=50, "
                       "ef_construction=500, sample_count=0)",
                       "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
                       "scoring uses full-precision vectors for correctness)."),
    {{"metric_type", ArgKind::U32, IP},
     {"total_bits", ArgKind::U32, uint32_t{7}},
     {"num_clusters", ArgKind::U32, uint32_t{16}},
     {"m", ArgKind::U32, uint32_t{50}},
     {"ef_construction", ArgKind::U32, uint32_t{500}},
     {"sample_count", ArgKind::U32, uint32_t{0}}},
    {},
    {type_getter(IndexType::HNSW_RABITQ),
     {"metric_type", 0},
     {"total_bits", 1},
     {"num_clusters", 2},
     {"m", 3},
     {"ef_construction", 4},
     {"sample_count", 5},
     {"quantize_type", -1, code(QuantizeType::RABITQ)}},
    {type_key(IndexType::HNSW_RABITQ),
     {"metric_type", 0},
     {"total_bits", 1},
     {"num_clusters", 2},
     {"m", 3},
     {"ef_construction", 4},
     {"sample_count", 5},
     {"quantize_type", -1, JsonValue(code(QuantizeType::RABITQ))}},
};

// parse_index_param tries the classes in this order.
struct IndexClass {
  // A function pointer rather than a type, so each class is built only when parse_index_param
  // reaches it.
  PyTypeObject* (*type)();
  // Refers to a static table above, which lives for the process.
  const ClassSpec& spec;
};
// Matching is by exact type, so at most one entry matches, but the order decides which types get
// built first. For example, an FtsIndexParam instance makes the loop build the four types before
// it.
const IndexClass INDEX_CLASSES[] = {
    {ValueClass<INVERT>::type, INVERT}, {ValueClass<FLAT>::type, FLAT},
    {ValueClass<HNSW>::type, HNSW},     {ValueClass<IVF>::type, IVF},
    {ValueClass<FTS>::type, FTS},       {ValueClass<DISKANN>::type, DISKANN},
    {ValueClass<VAMANA>::type, VAMANA}, {ValueClass<HNSW_RABITQ>::type, HNSW_RABITQ},
};

}  // namespace

PyTypeObject* invert_index_param_type() {
  return ValueClass<INVERT>::type();
}
PyTypeObject* flat_index_param_type() {
  return ValueClass<FLAT>::type();
}
PyTypeObject* hnsw_index_param_type() {
  return ValueClass<HNSW>::type();
}
PyTypeObject* ivf_index_param_type() {
  return ValueClass<IVF>::type();
}
PyTypeObject* fts_index_param_type() {
  return ValueClass<FTS>::type();
}
PyTypeObject* diskann_index_param_type() {
  return ValueClass<DISKANN>::type();
}
PyTypeObject* vamana_index_param_type() {
  return ValueClass<VAMANA>::type();
}
PyTypeObject* hnsw_rabitq_index_param_type() {
  return ValueClass<HNSW_RABITQ>::type();
}

bool parse_index_param(PyObject* obj, std::optional<JsonValue>& out) {
  // Resetting first means that out is empty after None, after an unsupported object and after a
  // failed type build.
  out.reset();
  if (obj == Py_None) return true;
  for (const IndexClass& c : INDEX_CLASSES) {
    PyTypeObject* type = c.type();
    // A class that cannot be built stops the search with its error set, even when obj belongs to a
    // later class.
    if (type == nullptr) return false;
    // Exact type comparison: instances of subclasses do not match.
    if (Py_IS_TYPE(obj, type)) {
      // The instance's slot vector is read through glue::held and converted with the key list of
      // the matched spec.
      out = to_param_object(c.spec, glue::held<Slots>(obj));
      return true;
    }
  }
  // Reached only after every class was built and none matched obj's type.
  PyErr_SetString(PyExc_ValueError, "unsupported index_param type");
  return false;
}

}  // namespace tarn_native::params
