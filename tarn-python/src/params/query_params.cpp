/*
 * Declares the six query-parameter classes and turns their instances into the engine's query
 * object, where "type" is a string kind. Every graph-style class emits the same seven keys under
 * type "hnsw". Each maps its own breadth argument to "ef" and fills the keys it lacks with
 * constants. Finish hooks then work on the stored slots: HNSW copies prefetch values out of
 * extra_params, FTS checks and normalises its operator, and Vamana empties extra_params.
 * parse_query_param matches by exact class.
 */
#include "params/query_params.h"

#include <string>

#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "params/value_class.h"

namespace tarn_native::params {

namespace {

using tarn_core::model::JsonValue;

JsonKeySpec type_key(const char* kind) {
  return {"type", -1, JsonValue(kind)};
}

// The keys every graph kind's object has; `ef`, `radius`, `is_linear` and
// `is_using_refiner` name their slots (-1: the constant false, 0.0).
std::vector<JsonKeySpec> graph_keys(int ef, int radius, int is_linear, int is_using_refiner,
                                    int prefetch_offset = -1, int prefetch_lines = -1) {
  // The prefetch keys default to slot -1, so kinds without prefetch slots send 0u for both; only
  // HnswQueryParam passes real slots.
  return {type_key("hnsw"),
          {"ef", ef},
          {"radius", radius, JsonValue(0.0)},
          {"is_linear", is_linear, JsonValue(false)},
          {"is_using_refiner", is_using_refiner, JsonValue(false)},
          {"prefetch_offset", prefetch_offset, JsonValue(0u)},
          {"prefetch_lines", prefetch_lines, JsonValue(0u)}};
}

// HnswQueryParam's slots: the five arguments, then the two prefetch values
// taken from extra_params.
enum HnswSlot {
  // EF to EXTRA_PARAMS are argument positions. PREFETCH_OFFSET and PREFETCH_LINES are the two
  // extra slots, which start as uint32_t 0 from the spec's extra-slot list.
  EF,
  RADIUS,
  IS_LINEAR,
  IS_USING_REFINER,
  EXTRA_PARAMS,
  PREFETCH_OFFSET,
  PREFETCH_LINES
};

// Only the two prefetch keys are copied and any other key is ignored; extra_params itself has no
// getter or JSON key. Example: extra_params={'prefetch_offset': 4} sets slot 5 to 4 and leaves
// prefetch_lines at 0.
bool hnsw_finish(Slots& slots) {
  for (const auto& [key, number] : std::get<U32Map>(slots[EXTRA_PARAMS])) {
    if (key == "prefetch_offset") slots[PREFETCH_OFFSET] = number;
    if (key == "prefetch_lines") slots[PREFETCH_LINES] = number;
  }
  return true;
}

const ClassSpec HNSW{
    "tarn_native.HnswQueryParam",
    TARN_SIGNATURE_DOC("HnswQueryParam(ef=300, radius=0.0, is_linear=False, "
                       "is_using_refiner=False, extra_params=None)",
                       ""),
    {{"ef", ArgKind::U32, uint32_t{300}},
     {"radius", ArgKind::F64, 0.0},
     {"is_linear", ArgKind::BOOL, false},
     {"is_using_refiner", ArgKind::BOOL, false},
     {"extra_params", ArgKind::U32_MAP, U32Map{}}},
    {uint32_t{0}, uint32_t{0}},
    {{"ef", EF}, {"prefetch_offset", PREFETCH_OFFSET}, {"prefetch_lines", PREFETCH_LINES}},
    graph_keys(EF, RADIUS, IS_LINEAR, IS_USING_REFINER, PREFETCH_OFFSET, PREFETCH_LINES),
    hnsw_finish,
};

// Takes is_using_refiner second and radius third, unlike the other classes;
// its stored text signature names nprobe only.
const ClassSpec IVF{
    "tarn_native.IVFQueryParam",
    TARN_SIGNATURE_DOC("IVFQueryParam(nprobe=10)", ""),
    {{"nprobe", ArgKind::U32, uint32_t{10}},
     {"is_using_refiner", ArgKind::BOOL, false},
     {"radius", ArgKind::F64, 0.0},
     {"is_linear", ArgKind::BOOL, false}},
    {},
    {{"nprobe", 0}},
    {type_key("ivf"), {"nprobe", 0}, {"is_using_refiner", 1}, {"radius", 2}, {"is_linear", 3}},
};

// FtsQueryParam's slots: default_operator as stored ("", "AND" or "OR"),
// then the object's "operator".
bool fts_finish(Slots& slots) {
  // Lower-cases ASCII letters only and compares, so "And" is stored as "AND"; an empty value skips
  // the check.
  auto& op = std::get<std::string>(slots[0]);
  if (!op.empty()) {
    std::string lower = op;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "and") {
      op = "AND";
    } else if (lower == "or") {
      op = "OR";
    } else {
      PyErr_SetString(PyExc_ValueError, "default_operator must be 'OR' or 'AND'");
      return false;
    }
  }
  // Slot 1 is always rewritten: "AND" gives "and", while "OR" and the empty default both give
  // "or".
  slots[1] = std::string(op == "AND" ? "and" : "or");
  return true;
}

const ClassSpec FTS{
    "tarn_native.FtsQueryParam",
    TARN_SIGNATURE_DOC("FtsQueryParam(default_operator='')",
                       "Full-text query parameters (default boolean operator for bare terms)."),
    {{"default_operator", ArgKind::STR, std::string()}},
    {std::string()},
    {{"default_operator", 0}},
    {type_key("fts"), {"operator", 1}},
    fts_finish,
};

// list_size in slot 0 is sent as "ef"; radius, is_linear and is_using_refiner become the constants
// 0.0, false and false.
const ClassSpec DISKANN{
    "tarn_native.DiskAnnQueryParam",
    TARN_SIGNATURE_DOC("DiskAnnQueryParam(list_size=300)",
                       "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
                       "The on-disk beam search maps onto the in-memory graph traversal, so\n"
                       "`list_size` plays the same role as HNSW's `ef` at query time."),
    {{"list_size", ArgKind::U32, uint32_t{300}}},
    {},
    {{"list_size", 0}},
    graph_keys(0, -1, -1, -1),
};

// extra_params is checked like HnswQueryParam's and then dropped.
bool drop_extra_params(Slots& slots) {
  // Slot 4 is VamanaQueryParam's extra_params. No getter or key reads it, so clearing it changes
  // only what the instance holds.
  std::get<U32Map>(slots[4]).clear();
  return true;
}

// ef_search is sent as "ef". Vamana has no prefetch slots, so both prefetch keys carry 0.
const ClassSpec VAMANA{
    "tarn_native.VamanaQueryParam",
    TARN_SIGNATURE_DOC("VamanaQueryParam(ef_search=200, radius=0.0, is_linear=False, "
                       "is_using_refiner=False, extra_params=None)",
                       "Vamana runtime query parameters (graph traversal breadth + radius)."),
    {{"ef_search", ArgKind::U32, uint32_t{200}},
     {"radius", ArgKind::F64, 0.0},
     {"is_linear", ArgKind::BOOL, false},
     {"is_using_refiner", ArgKind::BOOL, false},
     {"extra_params", ArgKind::U32_MAP, U32Map{}}},
    {},
    {{"ef_search", 0}},
    graph_keys(0, 1, 2, 3),
    drop_extra_params,
};

// Takes no extra_params. Its engine object has the same form as HnswQueryParam's, with both
// prefetch values 0.
const ClassSpec HNSW_RABITQ{
    "tarn_native.HnswRabitqQueryParam",
    TARN_SIGNATURE_DOC("HnswRabitqQueryParam(ef=300, radius=0.0, is_linear=False, "
                       "is_using_refiner=False)",
                       "HNSW + RaBitQ runtime query parameters (graph traversal breadth + "
                       "radius)."),
    {{"ef", ArgKind::U32, uint32_t{300}},
     {"radius", ArgKind::F64, 0.0},
     {"is_linear", ArgKind::BOOL, false},
     {"is_using_refiner", ArgKind::BOOL, false}},
    {},
    {{"ef", 0}},
    graph_keys(0, 1, 2, 3),
};

// parse_query_param tries the classes in this order.
struct QueryClass {
  // A function pointer, so a class is built only when parse_query_param reaches it; a failed build
  // ends the search with its error set.
  PyTypeObject* (*type)();
  const ClassSpec& spec;
};
const QueryClass QUERY_CLASSES[] = {
    {ValueClass<HNSW>::type, HNSW},     {ValueClass<IVF>::type, IVF},
    {ValueClass<FTS>::type, FTS},       {ValueClass<DISKANN>::type, DISKANN},
    {ValueClass<VAMANA>::type, VAMANA}, {ValueClass<HNSW_RABITQ>::type, HNSW_RABITQ},
};

}  // namespace

PyTypeObject* hnsw_query_param_type() {
  return ValueClass<HNSW>::type();
}
PyTypeObject* ivf_query_param_type() {
  return ValueClass<IVF>::type();
}
PyTypeObject* fts_query_param_type() {
  return ValueClass<FTS>::type();
}
PyTypeObject* diskann_query_param_type() {
  return ValueClass<DISKANN>::type();
}
PyTypeObject* vamana_query_param_type() {
  return ValueClass<VAMANA>::type();
}
PyTypeObject* hnsw_rabitq_query_param_type() {
  return ValueClass<HNSW_RABITQ>::type();
}

// Same flow as parse_index_param: out is reset, None gives none, the first exact type match is
// converted, and anything else raises ValueError.
bool parse_query_param(PyObject* obj, std::optional<JsonValue>& out) {
  out.reset();
  if (obj == Py_None) return true;
  for (const QueryClass& c : QUERY_CLASSES) {
    PyTypeObject* type = c.type();
    if (type == nullptr) return false;
    if (Py_IS_TYPE(obj, type)) {
      out = to_param_object(c.spec, glue::held<Slots>(obj));
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError, "unsupported query param type");
  return false;
}

}  // namespace tarn_native::params
