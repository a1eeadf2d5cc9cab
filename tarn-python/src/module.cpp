// The module entry: PyInit_tarn_native, the only exported symbol, and the
// module body that registers the functions, the constants and the classes
// in their fixed order.
//
// Process-wide and never released: the module object (kept after the first
// successful import and handed out again on every later one), the owning
// interpreter's id, and one type object per class. Importing does nothing
// else: no file, no environment variable, no thread, no teardown hook.

// Python.h (through glue/python.h) comes before any standard header, as it asks.
#include "glue/python.h"

#include <atomic>
#include <cstdint>

#include "collection/collection.h"
#include "collection/lifecycle.h"
#include "config.h"
#include "diskann.h"
#include "glue/guard.h"
#include "glue/int_constants.h"
#include "glue/method_def.h"
#include "glue/module_names.h"
#include "glue/py_ref.h"
#include "options.h"
#include "params/enums.h"
#include "params/index_params.h"
#include "params/query_params.h"
#include "pymodels/doc.h"
#include "pymodels/query.h"
#include "pymodels/schema.h"
#include "rerank/classes.h"
#include "status.h"

namespace tarn_native {

namespace {

using glue::guard;
using glue::PyRef;

PyObject* module_hello(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard([] { return PyUnicode_FromString("hello from tarn-core"); });
}

PyMethodDef HELLO_DEF = {"hello", glue::as_cfunction(module_hello), METH_NOARGS,
                         TARN_SIGNATURE_DOC("hello()", "Basic health check helper.")};

// The registration order is part of the module's interface: it is the order
// of __all__. Each table lists its entries in that order; a new function,
// constant or class goes in at its place in its table.

// Module functions.
PyMethodDef* const FUNCTIONS[] = {
    &HELLO_DEF,
    &collection::CREATE_AND_OPEN_DEF,
    &collection::OPEN_DEF,
    &collection::CREATE_AND_OPEN_STATUS_DEF,
    &collection::OPEN_STATUS_DEF,
    &collection::DESTROY_DEF,
    &collection::DESTROY_STATUS_DEF,
    &config::INIT_DEF,
    &config::GET_CONFIG_DEF,
    &config::REQUIRE_MODULE_DEF,
    &config::SET_DEFAULT_JIEBA_DICT_DIR_DEF,
    &config::GET_DEFAULT_JIEBA_DICT_DIR_DEF,
    &diskann::LOAD_DISKANN_PLUGIN_DEF,
    &diskann::IS_DISKANN_PLUGIN_LOADED_DEF,
    &diskann::IS_LIBAIO_AVAILABLE_DEF,
};

// Module constants. Only DISKANN_PLUGIN_OK is ever returned; the others name
// outcomes this build cannot have.
constexpr glue::IntConstant CONSTANTS[] = {
    {"DISKANN_PLUGIN_OK", 0},
    {"DISKANN_PLUGIN_UNSUPPORTED_PLATFORM", -1},
    {"DISKANN_PLUGIN_LIBAIO_MISSING", -2},
    {"DISKANN_PLUGIN_DLOPEN_FAILED", -3},
};

// Classes: the name each is added under (its own __name__) and the function
// that returns its type object. The rerankers come with the query execution of
// the collection service and go in at the place their comment marks.
struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};
const ClassEntry CLASSES[] = {
    {"DataType", params::data_type_type},
    {"MetricType", params::metric_type_type},
    {"IndexType", params::index_type_type},
    {"QuantizeType", params::quantize_type_type},
    {"LogLevel", params::log_level_type},
    {"LogType", params::log_type_type},
    {"InvertIndexParam", params::invert_index_param_type},
    {"FlatIndexParam", params::flat_index_param_type},
    {"HnswIndexParam", params::hnsw_index_param_type},
    {"IVFIndexParam", params::ivf_index_param_type},
    {"HnswQueryParam", params::hnsw_query_param_type},
    {"IVFQueryParam", params::ivf_query_param_type},
    {"FtsIndexParam", params::fts_index_param_type},
    {"FtsQueryParam", params::fts_query_param_type},
    {"DiskAnnIndexParam", params::diskann_index_param_type},
    {"DiskAnnQueryParam", params::diskann_query_param_type},
    {"VamanaIndexParam", params::vamana_index_param_type},
    {"VamanaQueryParam", params::vamana_query_param_type},
    {"HnswRabitqIndexParam", params::hnsw_rabitq_index_param_type},
    {"HnswRabitqQueryParam", params::hnsw_rabitq_query_param_type},
    {"Doc", pymodels::doc_type},
    {"FieldSchema", pymodels::field_schema_type},
    {"VectorSchema", pymodels::vector_schema_type},
    {"CollectionSchema", pymodels::collection_schema_type},
    {"CollectionOption", options::collection_option_type},
    {"IndexOption", options::index_option_type},
    {"OptimizeOption", options::optimize_option_type},
    {"AddColumnOption", options::add_column_option_type},
    {"AlterColumnOption", options::alter_column_option_type},
    {"CollectionStats", options::collection_stats_type},
    {"StatusCode", status::status_code_type},
    {"Status", status::status_type},
    {"StatusWithCollection", status::status_with_collection_type},
    {"StatusWithDocs", status::status_with_docs_type},
    {"StatusWithDoc", status::status_with_doc_type},
    {"StatusWithCount", status::status_with_count_type},
    {"StatusWithStats", status::status_with_stats_type},
    {"Collection", collection::collection_type},
    {"Fts", pymodels::fts_type},
    {"Query", pymodels::query_type},
    {"VectorQuery", pymodels::vector_query_type},
    {"ReRanker", rerank::reranker_type},
    {"RrfReRanker", rerank::rrf_reranker_type},
    {"WeightedReRanker", rerank::weighted_reranker_type},
    {"CallbackReRanker", rerank::callback_reranker_type},
};

// DocList, added after every class: the built-in list subscripted with Doc.
bool add_doc_list(PyObject* module) {
  PyRef doc(PyObject_GetAttrString(module, "Doc"));
  if (!doc) return false;
  PyRef builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  PyRef list(PyObject_GetAttrString(builtins.get(), "list"));
  if (!list) return false;
  PyRef alias(PyObject_GetItem(list.get(), doc.get()));
  return alias && glue::add_object(module, "DocList", alias.get());
}

// Registers everything above on a fresh module object, stopping at the first
// failure with its error set.
bool register_all(PyObject* module) {
  for (PyMethodDef* def : FUNCTIONS) {
    if (!glue::add_function(module, *def)) return false;
  }
  for (const glue::IntConstant& constant : CONSTANTS) {
    if (!glue::add_int_constant(module, constant)) return false;
  }
  for (const ClassEntry& entry : CLASSES) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) return false;
    if (!glue::add_object(module, entry.name, reinterpret_cast<PyObject*>(type))) return false;
  }
  return add_doc_list(module);
}

// Single-phase initialisation without per-module state: the interpreter calls
// PyInit_tarn_native again on re-import, which hands back the kept module.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "tarn_native",
    "Module initialization for `tarn_native` Python extension.",
    0,        // m_size: no per-module state
    nullptr,  // functions are added by register_all, in order
    nullptr,  // no slots
    nullptr,  // no traverse
    nullptr,  // no clear
    nullptr,  // no free
};

// The id of the interpreter that imported the module first, -1 before any
// import. The type objects and the module object belong to that interpreter
// and may not be shared with another, so every other interpreter is refused.
// Set by compare-and-swap so that two interpreters racing for the first
// import cannot both win.
std::atomic<int64_t> OWNER_INTERPRETER{-1};

// The module object after the first successful import; strong, never released.
PyObject* THE_MODULE = nullptr;

PyObject* init_module() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  int64_t owner = -1;
  if (!OWNER_INTERPRETER.compare_exchange_strong(owner, id) && owner != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tarn_native is already loaded by another interpreter of this process and "
                    "cannot be imported into a second one");
    return nullptr;
  }
  if (THE_MODULE != nullptr) return Py_NewRef(THE_MODULE);

  PyRef module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  // On failure the half-filled module is dropped; the next import starts over.
  if (!register_all(module.get())) return nullptr;
  THE_MODULE = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace tarn_native

PyMODINIT_FUNC PyInit_tarn_native(void) {
  return tarn_native::glue::guard(tarn_native::init_module);
}
