/*
 * Defines the Python option classes as ClassSpec tables, along with the CollectionStats wrapper
 * type. Each option table lists the constructor arguments with their kind and default, plus the
 * getters and an optional hook. ValueClass builds the type from that table on first use and keeps
 * the arguments in a slot vector ordered by argument position. The accessor functions at the end
 * read those slots back as typed C++ values, or give none for a foreign object. CollectionStats is
 * a separate heap type whose instances hold the engine's record and expose each field through a
 * getter; wrap_collection_stats is how engine results reach Python.
 */
#include "options.h"

#include <string>
#include <utility>

#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "params/value_class.h"

namespace tarn_native::options {

namespace {

using glue::PyRef;
using params::ArgKind;
using params::ClassSpec;
using params::Slots;
using params::ValueClass;

// CollectionOption: the settings accepted for compatibility but not applied
// draw one UserWarning naming those that differ from their defaults.
enum CollectionSlot {
  // Each value is the slot index of the argument at the same position in COLLECTION_OPTION's
  // argument list, so this order must match that list. warn_unapplied and collection_option_values
  // index the slots by these names.
  READ_ONLY,
  ENABLE_MMAP,
  INDEX_CACHE_SIZE,
  MAX_DOC_ID,
  SEGMENT_NUM,
  LATENCY_MODE
};

// Hook handed CollectionOption's filled slots. It returns true when the three unapplied fields are
// at their defaults, and true after issuing the warning. It returns false, with a Python error
// set, when building or issuing the warning fails. read_only, enable_mmap and segment_num are
// never reported.
bool warn_unapplied(Slots& slots) {
  std::string names;
  auto note = [&names](const char* name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  // Each std::get must name the type its ArgKind stores (U64 here, BOOL for latency_mode), or it
  // throws std::bad_variant_access. Example: index_cache_size=64 and latency_mode=True give the
  // list "index_cache_size, latency_mode".
  if (std::get<uint64_t>(slots[INDEX_CACHE_SIZE]) != 0) note("index_cache_size");
  if (std::get<uint64_t>(slots[MAX_DOC_ID]) != 0) note("max_doc_id");
  if (std::get<bool>(slots[LATENCY_MODE])) note("latency_mode");
  if (names.empty()) return true;
  const std::string message =
      "CollectionOption: the following fields are accepted for API compatibility but are not "
      "yet applied in tarn-native: " +
      names + ". They will be ignored.";
  // Each step returns false on a null result, leaving the error of the failed call set; the PyRef
  // holders release the references already taken.
  PyRef warnings(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  PyRef warn(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn) return false;
  PyRef text(glue::new_str(message));
  if (!text) return false;
  // No category: a UserWarning. When warnings are errors this raises it.
  PyRef result(PyObject_CallOneArg(warn.get(), text.get()));
  // A non-null result (the return value of warnings.warn) means success; PyRef drops that
  // reference.
  return static_cast<bool>(result);
}

// Only the three applied fields get getters. The empty lists mean no extra slots and no JSON keys,
// so the other three values live only in their slots for warn_unapplied.
const ClassSpec COLLECTION_OPTION{
    "tarn_native.CollectionOption",
    TARN_SIGNATURE_DOC("CollectionOption(read_only=False, enable_mmap=True, index_cache_size=0, "
                       "max_doc_id=0, segment_num=0, latency_mode=False)",
                       ""),
    {{"read_only", ArgKind::BOOL, false},
     {"enable_mmap", ArgKind::BOOL, true},
     {"index_cache_size", ArgKind::U64, uint64_t{0}},
     {"max_doc_id", ArgKind::U64, uint64_t{0}},
     {"segment_num", ArgKind::U32, uint32_t{0}},
     {"latency_mode", ArgKind::BOOL, false}},
    {},
    {{"read_only", READ_ONLY}, {"enable_mmap", ENABLE_MMAP}, {"segment_num", SEGMENT_NUM}},
    {},
    warn_unapplied,
};

// One U32 argument in slot 0, which concurrency_of reads; AddColumnOption and AlterColumnOption
// below use the same layout.
const ClassSpec INDEX_OPTION{
    "tarn_native.IndexOption",
    TARN_SIGNATURE_DOC("IndexOption(concurrency=0)", ""),
    {{"concurrency", ArgKind::U32, uint32_t{0}}},
    {},
    {{"concurrency", 0}},
    {},
};

// Getter slot numbers follow argument positions 0 to 5, and optimize_option_values reads them back
// in that order.
const ClassSpec OPTIMIZE_OPTION{
    "tarn_native.OptimizeOption",
    TARN_SIGNATURE_DOC("OptimizeOption(concurrency=0, compact_docs=False, sort_by_id=False, "
                       "prune_orphan_columns=False, rebuild_ann_metadata=True, checkpoint=True)",
                       ""),
    {{"concurrency", ArgKind::U32, uint32_t{0}},
     {"compact_docs", ArgKind::BOOL, false},
     {"sort_by_id", ArgKind::BOOL, false},
     {"prune_orphan_columns", ArgKind::BOOL, false},
     {"rebuild_ann_metadata", ArgKind::BOOL, true},
     {"checkpoint", ArgKind::BOOL, true}},
    {},
    {{"concurrency", 0},
     {"compact_docs", 1},
     {"sort_by_id", 2},
     {"prune_orphan_columns", 3},
     {"rebuild_ann_metadata", 4},
     {"checkpoint", 5}},
    {},
};

const ClassSpec ADD_COLUMN_OPTION{
    "tarn_native.AddColumnOption",
    TARN_SIGNATURE_DOC("AddColumnOption(concurrency=0)", ""),
    {{"concurrency", ArgKind::U32, uint32_t{0}}},
    {},
    {{"concurrency", 0}},
    {},
};

const ClassSpec ALTER_COLUMN_OPTION{
    "tarn_native.AlterColumnOption",
    TARN_SIGNATURE_DOC("AlterColumnOption(concurrency=0)", ""),
    {{"concurrency", ArgKind::U32, uint32_t{0}}},
    {},
    {{"concurrency", 0}},
    {},
};

// Shared reader for the single-argument option classes. It relies on concurrency being slot 0 and
// stored as uint32_t, and returns none when slots_of finds that obj is not an instance of the
// class built from S.
template <const ClassSpec& S>
std::optional<uint32_t> concurrency_of(PyObject* obj) {
  const Slots* slots = ValueClass<S>::slots_of(obj);
  if (slots == nullptr) return std::nullopt;
  return std::get<uint32_t>((*slots)[0]);
}

// ---------------------------------------------------------------------------
// CollectionStats: the engine's record, field for field.

using Stats = tarn_core::model::CollectionStats;

// The zero-argument signature rejects any positional or keyword argument, so a successful call
// always holds Stats{}.
PyObject* stats_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guard([&]() -> PyObject* {
    static constexpr glue::Signature<0> SIG{"CollectionStats", {}, 0};
    if (!glue::parse(SIG, args, kwargs)) return nullptr;
    return glue::new_holder(type, Stats{});
  });
}

// No setter is registered for any field, so every CollectionStats attribute is read-only and
// converted from the held record on each access.
PyObject* stats_collection_name(PyObject* self, void*) {
  const std::string& name = glue::held<Stats>(self).collection_name;
  return glue::new_str(name);
}

PyObject* stats_read_only(PyObject* self, void*) {
  return PyBool_FromLong(glue::held<Stats>(self).read_only);
}

// One getter instantiation per field, selected by pointer to member. Only uint64_t members fit, so
// a field of another type fails to compile here.
template <uint64_t Stats::*Field>
PyObject* stats_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(glue::held<Stats>(self).*Field);
}

// Stringizes the member name, so each Python attribute name is exactly the C++ field name.
#define TARN_STATS_COUNT(field) \
  { #field, stats_count < &Stats::field>, nullptr, nullptr, nullptr }

// In the record's order.
PyGetSetDef STATS_GETSET[] = {
    {"collection_name", stats_collection_name, nullptr, nullptr, nullptr},
    TARN_STATS_COUNT(doc_count),
    {"read_only", stats_read_only, nullptr, nullptr, nullptr},
    TARN_STATS_COUNT(wal_active_seq),
    TARN_STATS_COUNT(wal_checkpoint_seq),
    TARN_STATS_COUNT(wal_ops_since_checkpoint),
    TARN_STATS_COUNT(wal_bytes_since_checkpoint),
    TARN_STATS_COUNT(indexed_field_count),
    TARN_STATS_COUNT(ivf_index_count),
    TARN_STATS_COUNT(hnsw_index_count),
    TARN_STATS_COUNT(ivf_centroid_count),
    TARN_STATS_COUNT(ivf_posting_count),
    TARN_STATS_COUNT(hnsw_graph_node_count),
    TARN_STATS_COUNT(hnsw_graph_edge_count),
    TARN_STATS_COUNT(query_count),
    TARN_STATS_COUNT(fts_query_count),
    TARN_STATS_COUNT(ann_hnsw_query_count),
    TARN_STATS_COUNT(ann_ivf_query_count),
    TARN_STATS_COUNT(ann_linear_query_count),
    TARN_STATS_COUNT(ann_queries_with_filter_count),
    TARN_STATS_COUNT(ann_queries_with_radius_count),
    TARN_STATS_COUNT(ann_queries_with_refiner_count),
    TARN_STATS_COUNT(ann_prefetch_query_count),
    TARN_STATS_COUNT(ann_candidates_scanned_total),
    TARN_STATS_COUNT(ann_candidates_scanned_max),
    TARN_STATS_COUNT(ann_recent_window_size),
    TARN_STATS_COUNT(ann_recent_candidates_avg),
    TARN_STATS_COUNT(ann_recent_candidates_max),
    TARN_STATS_COUNT(ann_hnsw_recent_candidates_avg),
    TARN_STATS_COUNT(ann_hnsw_recent_candidates_max),
    TARN_STATS_COUNT(ann_ivf_recent_candidates_avg),
    TARN_STATS_COUNT(ann_ivf_recent_candidates_max),
    TARN_STATS_COUNT(ann_linear_recent_candidates_avg),
    TARN_STATS_COUNT(ann_linear_recent_candidates_max),
    TARN_STATS_COUNT(diskann_index_count),
    TARN_STATS_COUNT(ann_diskann_query_count),
    TARN_STATS_COUNT(ann_diskann_recent_candidates_avg),
    TARN_STATS_COUNT(ann_diskann_recent_candidates_max),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef TARN_STATS_COUNT

// Assembles the type from slots: a docstring, the constructor, a destructor for the held record
// and the getter table. Its basic size is that of the holder and its item size is 0. With only
// Py_TPFLAGS_DEFAULT set, it cannot be subclassed.
PyTypeObject* build_stats_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC(
           "CollectionStats()", "Python-facing snapshot of collection runtime statistics."))},
      {Py_tp_new, reinterpret_cast<void*>(stats_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<Stats>)},
      {Py_tp_getset, STATS_GETSET},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.CollectionStats", sizeof(glue::Holder<Stats>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

}  // namespace

PyTypeObject* collection_option_type() {
  return ValueClass<COLLECTION_OPTION>::type();
}
PyTypeObject* index_option_type() {
  return ValueClass<INDEX_OPTION>::type();
}
PyTypeObject* optimize_option_type() {
  return ValueClass<OPTIMIZE_OPTION>::type();
}
PyTypeObject* add_column_option_type() {
  return ValueClass<ADD_COLUMN_OPTION>::type();
}
PyTypeObject* alter_column_option_type() {
  return ValueClass<ALTER_COLUMN_OPTION>::type();
}
PyTypeObject* collection_stats_type() {
  // The static TypeCell keeps the type made by build_stats_type, so later calls return the same
  // object.
  static glue::TypeCell cell;
  return cell.get(build_stats_type);
}

// Reads only the three applied fields; the unapplied ones never leave the slots.
std::optional<CollectionOptionValues> collection_option_values(PyObject* obj) {
  const Slots* slots = ValueClass<COLLECTION_OPTION>::slots_of(obj);
  if (slots == nullptr) return std::nullopt;
  return CollectionOptionValues{std::get<bool>((*slots)[READ_ONLY]),
                                std::get<bool>((*slots)[ENABLE_MMAP]),
                                std::get<uint32_t>((*slots)[SEGMENT_NUM])};
}

std::optional<OptimizeOptionValues> optimize_option_values(PyObject* obj) {
  const Slots* slots = ValueClass<OPTIMIZE_OPTION>::slots_of(obj);
  if (slots == nullptr) return std::nullopt;
  // Slot indices 0 to 5 are OPTIMIZE_OPTION's argument positions, and the initialiser below must
  // follow the member order of OptimizeOptionValues.
  const Slots& s = *slots;
  return OptimizeOptionValues{std::get<uint32_t>(s[0]), std::get<bool>(s[1]), std::get<bool>(s[2]),
                              std::get<bool>(s[3]),     std::get<bool>(s[4]), std::get<bool>(s[5])};
}

std::optional<uint32_t> index_option_concurrency(PyObject* obj) {
  return concurrency_of<INDEX_OPTION>(obj);
}
std::optional<uint32_t> add_column_option_concurrency(PyObject* obj) {
  return concurrency_of<ADD_COLUMN_OPTION>(obj);
}
std::optional<uint32_t> alter_column_option_concurrency(PyObject* obj) {
  return concurrency_of<ALTER_COLUMN_OPTION>(obj);
}

// The record is moved into the new holder. A null type means the type could not be built and its
// error is already set.
PyObject* wrap_collection_stats(tarn_core::model::CollectionStats stats) {
  PyTypeObject* type = collection_stats_type();
  if (type == nullptr) return nullptr;
  return glue::new_holder(type, std::move(stats));
}

}  // namespace tarn_native::options
