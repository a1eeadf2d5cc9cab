/*
 * Defines the Python Collection type over a shared service Handle. Each entry point here parses
 * its arguments, borrows the handle, runs the service call with the GIL released, and turns the
 * Result into a Python value or exception. Most methods come in pairs: the plain form raises on
 * failure, and the _status form returns a status object with the error or the value. guard wraps
 * each entry point defined here. wrap_handle constructs instances by building the shared_ptr in
 * place, collection_dealloc destroys it, and the type is built from the method and getset tables.
 */
#include "collection/collection.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/crud.h"
#include "collection/helpers.h"
#include "collection/index_ops.h"
#include "collection/query.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "options.h"
#include "pymodels/doc.h"
#include "pymodels/schema.h"
#include "service/lifecycle.h"
#include "service/reads.h"
#include "service/write_road.h"

namespace tarn_native::collection {

namespace {

using glue::guard;
using glue::PyRef;
namespace service = tarn_core::service;

constexpr int FAST_KW = METH_FASTCALL | METH_KEYWORDS;

// ---------------------------------------------------------------------------
// Reads.

PyObject* get_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                   bool status_form) {
  // The signature's name follows the form that was called, so argument errors name the method the
  // caller used.
  const glue::Signature<1> sig{status_form ? "get_status" : "get", {"id"}, 1};
  std::string id;
  if (!glue::parse(sig, args, n, kw, id)) return nullptr;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  // The lookup runs without the GIL; found is a Result holding an optional document.
  auto found = without_gil([&] { return service::get_doc(h, id); });
  if (!found) {
    // The status form raises the core error first and still returns an error status without a
    // document.
    raise_core(found.error());
    if (!status_form) return nullptr;
    return status::status_with_doc(PyRef(status::status_err()), PyRef());
  }
  if (!*found) {
    // A missing id is None in the plain form, and a NOT_FOUND status naming the id in the status
    // form.
    if (!status_form) Py_RETURN_NONE;
    return status::status_with_doc(
        PyRef(status::status_with_code(status::NOT_FOUND, "document not found: " + id)), PyRef());
  }
  PyRef doc(pymodels::wrap_doc(std::move(**found)));
  // A failed wrap leaves doc null and returns nullptr in both forms.
  if (!status_form || !doc) return doc.release();
  return status::status_with_doc(PyRef(status::status_ok()), std::move(doc));
}

PyObject* collection_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return get_body(self, args, n, kw, false); });
}

PyObject* collection_get_status(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return get_body(self, args, n, kw, true); });
}

PyObject* collection_fetch(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<3> SIG{"fetch", {"ids", "output_fields", "include_vector"}, 1};
    PyObject* ids_obj = nullptr;
    PyObject* fields_obj = Py_None;
    // Vectors are included unless the caller passes include_vector=False.
    bool include_vector = true;
    if (!parse_keywords(SIG, 1, args, n, kw, ids_obj, fields_obj, include_vector)) return nullptr;
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> fields;
    // ids must be a list of strings; output_fields may be None, which leaves fields unset.
    if (!str_list_arg(ids_obj, "ids", ids) ||
        !optional_str_list_arg(fields_obj, "output_fields", fields)) {
      return nullptr;
    }
    SharedBorrow borrow(self);
    service::Handle& h = borrow.handle();
    auto docs = without_gil([&] { return service::fetch_docs(h, ids, fields, include_vector); });
    if (!docs) return raise_core(docs.error());
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Documents are moved into Python wrappers; if two share an id, the later one replaces the
    // earlier entry in the dict.
    for (tarn_core::model::Doc& doc : *docs) {
      PyRef key(glue::new_str(doc.id));
      if (!key) return nullptr;
      PyRef value(pymodels::wrap_doc(std::move(doc)));
      // PyDict_SetItem takes its own references, so PyRef drops the local key and value, and the
      // partly built dict on an early return.
      if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* count_body(PyObject* self, bool status_form) {
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto n = without_gil([&] { return service::count_docs(h); });
  if (!status_form) {
    // The count is converted from an unsigned 64-bit value, so it is never negative.
    return n ? PyLong_FromUnsignedLongLong(*n) : raise_core(n.error());
  }
  if (n) return status::status_with_count(PyRef(status::status_ok()), *n);
  raise_core(n.error());
  // On failure the error is raised first and a count of 0 is returned with the error status.
  return status::status_with_count(PyRef(status::status_err()), 0);
}

PyObject* collection_count(PyObject* self, PyObject*) {
  return guard([&] { return count_body(self, false); });
}

PyObject* collection_count_status(PyObject* self, PyObject*) {
  return guard([&] { return count_body(self, true); });
}

// A new CollectionStats, or nullptr with the error set.
PyObject* stats_object(PyObject* self) {
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto stats = without_gil([&] { return service::collect_stats(h); });
  if (!stats) return raise_core(stats.error());
  // The collected stats are moved into the Python object.
  return options::wrap_collection_stats(std::move(*stats));
}

PyObject* collection_collect_stats(PyObject* self, PyObject*) {
  return guard([&] { return stats_object(self); });
}

PyObject* collection_stats_status(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // When stats_object fails its exception stays set, and an error status with no stats is
    // returned.
    PyRef stats(stats_object(self));
    if (stats) return status::status_with_stats(PyRef(status::status_ok()), std::move(stats));
    return status::status_with_stats(PyRef(status::status_err()), PyRef());
  });
}

// ---------------------------------------------------------------------------
// Flush, set_index_option, destroy.

// The checkpoint, which Ctrl-C cancels: `interrupted` then says that a
// signal handler's exception is set.
tarn_core::Result<void> flush_result(PyObject* self, bool& interrupted) {
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  // The wrapper passes a poll into flush so a signal can cancel the checkpoint, and it sets
  // interrupted when a handler raised.
  return without_gil_interruptible(
      [&](const service::CancelPoll& poll) { return service::flush(h, poll); }, interrupted);
}

PyObject* collection_flush(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    bool interrupted = false;
    auto r = flush_result(self, interrupted);
    // A signal handler's exception is already set, so it is returned instead of the flush error.
    if (interrupted) return nullptr;
    if (!r) return raise_core(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* collection_flush_status(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    bool interrupted = false;
    auto r = flush_result(self, interrupted);
    return interrupted ? nullptr : status_from(r);
  });
}

PyObject* set_index_option_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                                bool status_form) {
  const glue::Signature<1> sig{
      status_form ? "set_index_option_status" : "set_index_option", {"option"}, 1};
  PyObject* option = nullptr;
  if (!glue::parse(sig, args, n, kw, option)) return nullptr;
  std::optional<uint32_t> concurrency = options::index_option_concurrency(option);
  // Anything other than an IndexOption yields no concurrency and raises a wrong-kind error naming
  // "option".
  if (!concurrency) return glue::wrong_kind("option", "IndexOption", option), nullptr;
  // Changing the setting needs an exclusive borrow, unlike the reads, which take SharedBorrow.
  if (!check_exclusive_borrow(self)) return nullptr;
  // Stored atomically on the shared handle, where other threads may read it.
  as_collection(self)->handle->default_index_concurrency.store(*concurrency);
  if (status_form) return status::status_ok();
  Py_RETURN_NONE;
}

PyObject* collection_set_index_option(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                      PyObject* kw) {
  return guard([&] { return set_index_option_body(self, args, n, kw, false); });
}

PyObject* collection_set_index_option_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                             PyObject* kw) {
  return guard([&] { return set_index_option_body(self, args, n, kw, true); });
}

tarn_core::Result<void> destroy_result(PyObject* self) {
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  // Deletes the collection using the handle's path and io directory while the handle stays
  // borrowed.
  return without_gil([&] { return service::destroy_collection(h.path(), h.io_dir()); });
}

PyObject* collection_destroy(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    auto r = destroy_result(self);
    if (!r) return raise_core(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* collection_destroy_status(PyObject* self, PyObject*) {
  return guard([&] { return status_from(destroy_result(self)); });
}

// Generates the plain and _status entry points for a body taking (self, args, n, kw, status_form).
#define TARN_FAST_PAIR(name, body)                                                                 \
  PyObject* collection_##name(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) { \
    return guard([&] { return body(self, args, n, kw, false); });                                  \
  }                                                                                                \
  PyObject* collection_##name##_status(PyObject* self, PyObject* const* args, Py_ssize_t n,        \
                                       PyObject* kw) {                                             \
    return guard([&] { return body(self, args, n, kw, true); });                                   \
  }

TARN_FAST_PAIR(create_index, create_index_body)
TARN_FAST_PAIR(optimize, optimize_body)
TARN_FAST_PAIR(add_column, add_column_body)
TARN_FAST_PAIR(alter_column, alter_column_body)
#undef TARN_FAST_PAIR

PyObject* collection_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return drop_index_body(self, args, n, kw, false); });
}
PyObject* collection_drop_index_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                       PyObject* kw) {
  return guard([&] { return drop_index_body(self, args, n, kw, true); });
}
PyObject* collection_drop_column(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                 PyObject* kw) {
  return guard([&] { return drop_column_body(self, args, n, kw, false); });
}
PyObject* collection_drop_column_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                        PyObject* kw) {
  return guard([&] { return drop_column_body(self, args, n, kw, true); });
}

// ---------------------------------------------------------------------------
// Properties.

PyObject* get_path(PyObject* self, void*) {
  // path is read straight from the handle, with no borrow and no GIL release.
  return guard([&] { return glue::new_str(as_collection(self)->handle->path()); });
}

PyObject* get_option(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    SharedBorrow borrow(self);
    service::Handle& h = borrow.handle();
    auto flags = without_gil([&] { return service::collection_flags(h); });
    if (!flags) return raise_core(flags.error());
    PyTypeObject* type = options::collection_option_type();
    if (type == nullptr) return nullptr;
    PyRef kwargs(Py_BuildValue("{s:O,s:O,s:I}", "read_only", flags->read_only ? Py_True : Py_False,
                               "enable_mmap", flags->enable_mmap ? Py_True : Py_False,
                               "segment_num", static_cast<unsigned>(flags->segment_num)));
    if (!kwargs) return nullptr;
    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // An empty positional tuple, so every value is passed by keyword.
    return PyObject_Call(reinterpret_cast<PyObject*>(type), empty.get(), kwargs.get());
  });
}

PyObject* get_schema(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    SharedBorrow borrow(self);
    service::Handle& h = borrow.handle();
    auto schema = without_gil([&] { return service::collection_schema(h); });
    if (!schema) return raise_core(schema.error());
    return pymodels::wrap_collection_schema(std::move(*schema));
  });
}

PyObject* get_stats(PyObject* self, void*) {
  // The property builds a new stats object on each access.
  return guard([&] { return stats_object(self); });
}

// Read-only properties; the null row ends the table.
PyGetSetDef COLLECTION_GETSET[] = {
    {"path", get_path, nullptr, nullptr, nullptr},
    {"option", get_option, nullptr, nullptr, nullptr},
    {"schema", get_schema, nullptr, nullptr, nullptr},
    {"stats", get_stats, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// The method table, in the class's declared order.

#define TARN_METHOD(name, fn, flags, sig, doc) \
  { name, glue::as_cfunction(fn), flags, TARN_SIGNATURE_DOC(sig, doc) }

// Each method comes as a plain and a _status entry, and the null row ends the table.
PyMethodDef COLLECTION_METHODS[] = {
    TARN_METHOD("insert", collection_insert, FAST_KW, "insert($self, docs)", ""),
    TARN_METHOD("insert_status", collection_insert_status, FAST_KW, "insert_status(docs)", ""),
    TARN_METHOD("upsert", collection_upsert, FAST_KW, "upsert($self, docs)", ""),
    TARN_METHOD("upsert_status", collection_upsert_status, FAST_KW, "upsert_status(docs)", ""),
    TARN_METHOD("update", collection_update, FAST_KW, "update($self, docs)", ""),
    TARN_METHOD("update_status", collection_update_status, FAST_KW, "update_status(docs)", ""),
    TARN_METHOD("delete", collection_delete, FAST_KW, "delete($self, ids)", ""),
    TARN_METHOD("delete_status", collection_delete_status, FAST_KW, "delete_status(ids)", ""),
    TARN_METHOD("flush", collection_flush, METH_NOARGS, "flush($self)", ""),
    TARN_METHOD("flush_status", collection_flush_status, METH_NOARGS, "flush_status()", ""),
    TARN_METHOD("get", collection_get, FAST_KW, "get($self, id)", ""),
    TARN_METHOD("get_status", collection_get_status, FAST_KW, "get_status(id)", ""),
    TARN_METHOD("set_index_option", collection_set_index_option, FAST_KW,
                "set_index_option($self, option)", ""),
    TARN_METHOD("set_index_option_status", collection_set_index_option_status, FAST_KW,
                "set_index_option_status(option)", ""),
    TARN_METHOD("create_index", collection_create_index, FAST_KW,
                "create_index(field_name, index_param, option=IndexOption())",
                "Creates (persists) an index on a target field/vector column."),
    TARN_METHOD("create_index_status", collection_create_index_status, FAST_KW,
                "create_index_status(field_name, index_param, option=IndexOption())", ""),
    TARN_METHOD("optimize", collection_optimize, FAST_KW, "optimize($self, option)", ""),
    TARN_METHOD("optimize_status", collection_optimize_status, FAST_KW, "optimize_status(option)",
                ""),
    TARN_METHOD("add_column", collection_add_column, FAST_KW,
                "add_column(field_schema, expression='', option=AddColumnOption())", ""),
    TARN_METHOD("add_column_status", collection_add_column_status, FAST_KW,
                "add_column_status(field_schema, expression='', option=AddColumnOption())", ""),
    TARN_METHOD("alter_column", collection_alter_column, FAST_KW,
                "alter_column(old_name, new_name=None, field_schema=None, "
                "option=AlterColumnOption())",
                ""),
    TARN_METHOD("alter_column_status", collection_alter_column_status, FAST_KW,
                "alter_column_status(old_name, new_name=None, field_schema=None, "
                "option=AlterColumnOption())",
                ""),
    TARN_METHOD("count", collection_count, METH_NOARGS, "count($self)", ""),
    TARN_METHOD("count_status", collection_count_status, METH_NOARGS, "count_status()", ""),
    TARN_METHOD("collect_stats", collection_collect_stats, METH_NOARGS, "collect_stats($self)", ""),
    TARN_METHOD("stats_status", collection_stats_status, METH_NOARGS, "stats_status()", ""),
    TARN_METHOD("query", collection_query, FAST_KW,
                "query(queries=None, *, vectors=None, topk=10, filter=None, "
                "include_vector=False, output_fields=None, reranker=None)",
                "Vector similarity search with optional filtering and re-ranking."),
    TARN_METHOD("query_status", collection_query_status, FAST_KW,
                "query_status(queries=None, *, vectors=None, topk=10, filter=None, "
                "include_vector=False, output_fields=None, reranker=None)",
                ""),
    TARN_METHOD("GroupByQuery", collection_group_by_query, FAST_KW,
                "GroupByQuery(queries=None, *, vectors=None, group_field, group_topk=3, "
                "max_groups=0, filter=None, include_vector=False, output_fields=None)",
                ""),
    TARN_METHOD("fetch", collection_fetch, FAST_KW,
                "fetch(ids, *, output_fields=None, include_vector=True)",
                "Retrieves documents by id, returning an id \xe2\x86\x92 `Doc` mapping."),
    TARN_METHOD("delete_by_filter", collection_delete_by_filter, FAST_KW,
                "delete_by_filter(filter)", ""),
    TARN_METHOD("delete_by_filter_status", collection_delete_by_filter_status, FAST_KW,
                "delete_by_filter_status(filter)", ""),
    TARN_METHOD("drop_index", collection_drop_index, FAST_KW, "drop_index(field_name)", ""),
    TARN_METHOD("drop_index_status", collection_drop_index_status, FAST_KW,
                "drop_index_status(field_name)", ""),
    TARN_METHOD("drop_column", collection_drop_column, FAST_KW, "drop_column(field_name)", ""),
    TARN_METHOD("drop_column_status", collection_drop_column_status, FAST_KW,
                "drop_column_status(field_name)", ""),
    TARN_METHOD("destroy", collection_destroy, METH_NOARGS, "destroy()", ""),
    TARN_METHOD("destroy_status", collection_destroy_status, METH_NOARGS, "destroy_status()", ""),
    {nullptr, nullptr, 0, nullptr},
};
#undef TARN_METHOD

void collection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the handle may close the path's lock file and free a whole
  // collection; neither touches Python.
  as_collection(self)->handle.~shared_ptr();
  // The slot memory is freed only after the shared_ptr member has been destroyed by hand.
  type->tp_free(self);
  // Instances of a heap type hold a reference to it, released after the memory is freed.
  Py_DECREF(type);
}

PyTypeObject* build_collection_type() {
  // tp_new is set to glue::no_constructor_new; instances in this file are made by wrap_handle.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Python-facing collection handle.")},
      {Py_tp_new, reinterpret_cast<void*>(glue::no_constructor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
      {Py_tp_methods, COLLECTION_METHODS},
      {Py_tp_getset, COLLECTION_GETSET},
      {0, nullptr},
  };
  // The basic size covers the whole CollectionObject, including the in-place shared_ptr and the
  // call counter.
  PyType_Spec spec = {"tarn_native.Collection", sizeof(CollectionObject), 0, Py_TPFLAGS_DEFAULT,
                      slots};
  return glue::make_type(spec);
}

}  // namespace

PyTypeObject* collection_type() {
  static glue::TypeCell cell;
  // Callers treat a nullptr result as failure.
  return cell.get(build_collection_type);
}

PyObject* wrap_handle(std::shared_ptr<service::Handle> handle) {
  PyTypeObject* type = collection_type();
  if (type == nullptr) return nullptr;
  // tp_alloc gives raw object memory in which no shared_ptr has been constructed yet.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The handle is built in place with placement new; collection_dealloc runs the matching
  // destructor.
  new (&as_collection(self)->handle) std::shared_ptr<service::Handle>(std::move(handle));
  // The in-progress call count starts at zero for a new object.
  as_collection(self)->calls_in_progress = 0;
  return self;
}

}  // namespace tarn_native::collection
