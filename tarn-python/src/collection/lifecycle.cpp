/*
 * Provides the module functions open, create_and_open and destroy, each with a _status twin, and
 * exports the method-table entries for them. Each wrapper passes its Python name and status_form
 * to a shared body. The body parses arguments into the service's option struct, runs the service
 * call with the interpreter lock released, then builds the Collection object from the returned
 * handle. In the twin a new Collection is paired with an ok Status, and a service failure with an
 * error Status and an empty collection slot.
 */
#include "collection/lifecycle.h"

#include <optional>
#include <string>
#include <utility>

#include "collection/collection.h"
#include "collection/helpers.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "options.h"
#include "pymodels/schema.h"
#include "service/lifecycle.h"

namespace tarn_native::collection {

namespace {

using glue::guard;
using glue::PyRef;
namespace service = tarn_core::service;

// Every function here uses the fast-call convention with keywords.
constexpr int FAST_KW = METH_FASTCALL | METH_KEYWORDS;

// None, or a CollectionOption's values.
bool collection_option_arg(PyObject* obj, options::CollectionOptionValues& out) {
  // None leaves out as the caller's default-constructed values.
  if (obj == Py_None) return true;  // the defaults
  auto values = options::collection_option_values(obj);
  if (!values) return glue::wrong_kind("option", "CollectionOption", obj);
  out = *values;
  return true;
}

// A new Collection for a finished open, or nullptr with the error set.
PyObject* handle_or_raise(tarn_core::Result<std::shared_ptr<service::Handle>> r) {
  // A service error is raised and nullptr returned; otherwise the shared handle is moved into a
  // new Collection by wrap_handle.
  if (!r) return raise_core(r.error());
  return wrap_handle(std::move(*r));
}

// The status form of a function returning a Collection.
PyObject* with_collection(PyObject* collection) {
  // A non-null collection means the open succeeded; otherwise the error set by handle_or_raise
  // becomes an error Status and the collection slot gets an empty PyRef.
  if (collection != nullptr) {
    return status::status_with_collection(PyRef(status::status_ok()), PyRef(collection));
  }
  return status::status_with_collection(PyRef(status::status_err()), PyRef());
}

PyObject* open_body(const char* function, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                    bool status_form) {
  // path is the one parameter a call must give; reload and the write settings are parsed straight
  // into o, while option is read afterwards.
  const glue::Signature<7> sig{function,
                               {"path", "option", "reload", "durability_mode",
                                "checkpoint_interval", "max_wal_ops", "max_wal_bytes"},
                               1};
  std::string path;
  PyObject* option = Py_None;
  service::OpenOptions o;
  if (!glue::parse(sig, args, n, kw, path, option, o.reload, o.write.durability_mode,
                   o.write.checkpoint_interval, o.write.max_wal_ops, o.write.max_wal_bytes)) {
    return nullptr;
  }
  options::CollectionOptionValues values;
  if (!collection_option_arg(option, values)) return nullptr;
  // Only read_only and enable_mmap come from the option on open; segment_num is taken only by
  // create.
  o.read_only = values.read_only;
  o.enable_mmap = values.enable_mmap;
  auto r = without_gil([&] { return service::open_collection(path, o); });
  PyObject* collection = handle_or_raise(std::move(r));
  // Argument failures have already returned nullptr above, so only a service failure reaches the
  // twin as an error Status.
  return status_form ? with_collection(collection) : collection;
}

PyObject* create_body(const char* function, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                      bool status_form) {
  // path and schema are the two parameters a call must give.
  const glue::Signature<7> sig{function,
                               {"path", "schema", "option", "durability_mode",
                                "checkpoint_interval", "max_wal_ops", "max_wal_bytes"},
                               2};
  std::string path;
  PyObject* schema_obj = nullptr;
  PyObject* option = Py_None;
  service::CreateOptions o;
  if (!glue::parse(sig, args, n, kw, path, schema_obj, option, o.write.durability_mode,
                   o.write.checkpoint_interval, o.write.max_wal_ops, o.write.max_wal_bytes)) {
    return nullptr;
  }
  const tarn_core::model::CollectionSchema* schema = pymodels::collection_schema_record(schema_obj);
  // Anything that does not carry a CollectionSchema record is rejected, and the comma expression
  // returns nullptr in both forms.
  if (schema == nullptr) return glue::wrong_kind("schema", "CollectionSchema", schema_obj), nullptr;
  options::CollectionOptionValues values;
  if (!collection_option_arg(option, values)) return nullptr;
  o.read_only = values.read_only;
  o.enable_mmap = values.enable_mmap;
  o.segment_num = values.segment_num;
  // The record is copied while the interpreter lock is held, so the service call moves from its
  // own object and does not read the Python object's record after the lock is released.
  tarn_core::model::CollectionSchema copy = *schema;
  auto r = without_gil([&] { return service::create_and_open(path, std::move(copy), o); });
  PyObject* collection = handle_or_raise(std::move(r));
  return status_form ? with_collection(collection) : collection;
}

PyObject* destroy_body(const char* function, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                       bool status_form) {
  const glue::Signature<1> sig{function, {"path"}, 1};
  std::string path;
  if (!glue::parse(sig, args, n, kw, path)) return nullptr;
  auto r = without_gil([&] { return service::destroy_collection(path); });
  // destroy has no collection to return: the twin gives a bare Status, and the plain form gives
  // None or raises.
  if (status_form) return status_from(r);
  if (!r) return raise_core(r.error());
  Py_RETURN_NONE;
}

PyObject* module_create_and_open(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Each wrapper ignores the module argument and passes its own Python name, which goes into the
  // body's Signature.
  return guard([&] { return create_body("create_and_open", args, n, kw, false); });
}
PyObject* module_open(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return open_body("open", args, n, kw, false); });
}
PyObject* module_create_and_open_status(PyObject*, PyObject* const* args, Py_ssize_t n,
                                        PyObject* kw) {
  return guard([&] { return create_body("create_and_open_status", args, n, kw, true); });
}
PyObject* module_open_status(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return open_body("open_status", args, n, kw, true); });
}
PyObject* module_destroy(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return destroy_body("destroy", args, n, kw, false); });
}
PyObject* module_destroy_status(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return destroy_body("destroy_status", args, n, kw, true); });
}

// These macros build the docstring signatures shared by each function and its twin; the default of
// option differs between create (None) and open (CollectionOption()).
#define TARN_CREATE_SIG(name)                                                            \
  name "(path, schema, option=None, durability_mode='always', checkpoint_interval=100, " \
       "max_wal_ops=None, max_wal_bytes=None)"
#define TARN_OPEN_SIG(name)                                                         \
  name "(path, option=CollectionOption(), reload=False, durability_mode='always', " \
       "checkpoint_interval=100, max_wal_ops=None, max_wal_bytes=None)"

}  // namespace

// These entries sit outside the anonymous namespace so that lifecycle.h can declare them extern;
// each docstring has an empty text after its signature.
PyMethodDef CREATE_AND_OPEN_DEF = {"create_and_open", glue::as_cfunction(module_create_and_open),
                                   FAST_KW,
                                   TARN_SIGNATURE_DOC(TARN_CREATE_SIG("create_and_open"), "")};
PyMethodDef OPEN_DEF = {"open", glue::as_cfunction(module_open), FAST_KW,
                        TARN_SIGNATURE_DOC(TARN_OPEN_SIG("open"), "")};
PyMethodDef CREATE_AND_OPEN_STATUS_DEF = {
    "create_and_open_status", glue::as_cfunction(module_create_and_open_status), FAST_KW,
    TARN_SIGNATURE_DOC(TARN_CREATE_SIG("create_and_open_status"), "")};
PyMethodDef OPEN_STATUS_DEF = {"open_status", glue::as_cfunction(module_open_status), FAST_KW,
                               TARN_SIGNATURE_DOC(TARN_OPEN_SIG("open_status"), "")};
PyMethodDef DESTROY_DEF = {"destroy", glue::as_cfunction(module_destroy), FAST_KW,
                           TARN_SIGNATURE_DOC("destroy(path)", "")};
PyMethodDef DESTROY_STATUS_DEF = {"destroy_status", glue::as_cfunction(module_destroy_status),
                                  FAST_KW, TARN_SIGNATURE_DOC("destroy_status(path)", "")};

}  // namespace tarn_native::collection
