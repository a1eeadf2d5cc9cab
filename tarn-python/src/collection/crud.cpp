/*
 * Implements Collection's write methods as fast-call entry points, each run inside guard. Insert,
 * upsert and update share write_docs, and both delete forms share delete_ids. Each converts its
 * one argument while holding the interpreter lock, takes a SharedBorrow for the rest of the call,
 * runs the service function with the lock released, and turns the Result into a Status through
 * status_from. delete_by_filter goes through delete_by_filter_count, which returns the engine's
 * count or nullopt with the error set.
 */
#include "collection/crud.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/helpers.h"
#include "glue/guard.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "service/write_road.h"

namespace tarn_native::collection {

namespace {

using glue::guard;
namespace service = tarn_core::service;
using tarn_core::model::Doc;

// Shared body of insert, upsert and update, with the service call fixed at compile time:
// collection_insert instantiates it with service::insert_docs, collection_upsert with
// service::upsert_docs.
template <tarn_core::Result<void> (*WRITE)(service::Handle&, std::vector<Doc>)>
PyObject* write_docs(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  const glue::Signature<1> sig{function, {"docs"}, 1};
  PyObject* docs_obj = nullptr;
  glue::PyRef keep;  // the Doc objects whose floats `docs` borrows: outlives it
  // Declared after keep so it is destroyed first, because its dense vectors point into floats
  // owned by the Doc objects that keep holds.
  std::vector<Doc> docs;
  if (!glue::parse(sig, args, n, kw, docs_obj) || !docs_arg(docs_obj, "docs", docs, keep)) {
    return nullptr;
  }
  // Held until return, across the unlocked call, so check_exclusive_borrow sees this call as in
  // progress.
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto r = without_gil([&] { return WRITE(h, std::move(docs)); });
  return status_from(r);
}

// delete_by_filter's count, or nullptr with the error set.
std::optional<uint64_t> delete_by_filter_count(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                               PyObject* kw, const char* function) {
  const glue::Signature<1> sig{function, {"filter"}, 1};
  std::string filter;
  if (!glue::parse(sig, args, n, kw, filter)) return std::nullopt;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  // Only the std::string copy and the handle are captured, so the unlocked lambda touches no
  // Python object.
  auto count = without_gil([&] { return service::delete_by_filter(h, filter); });
  if (!count) {
    raise_core(count.error());
    return std::nullopt;
  }
  return *count;
}

// Shared by delete and delete_status: only `function` differs, so argument errors name the method
// the caller used.
PyObject* delete_ids(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  const glue::Signature<1> sig{function, {"ids"}, 1};
  PyObject* ids_obj = nullptr;
  std::vector<std::string> ids;
  if (!glue::parse(sig, args, n, kw, ids_obj) || !str_list_arg(ids_obj, "ids", ids)) {
    return nullptr;
  }
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto r = without_gil([&] { return service::delete_ids(h, std::move(ids)); });
  return status_from(r);
}

}  // namespace

// The raising and _status entry points pass the same service function and differ only in the name
// shown in argument errors.
PyObject* collection_insert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&service::insert_docs>("insert", self, args, n, kw); });
}

PyObject* collection_upsert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&service::upsert_docs>("upsert", self, args, n, kw); });
}

PyObject* collection_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&service::update_docs>("update", self, args, n, kw); });
}

PyObject* collection_delete(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return delete_ids("delete", self, args, n, kw); });
}

PyObject* collection_delete_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard([&] { return delete_ids("delete_status", self, args, n, kw); });
}

PyObject* collection_insert_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard(
      [&] { return write_docs<&service::insert_docs>("insert_status", self, args, n, kw); });
}

PyObject* collection_upsert_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard(
      [&] { return write_docs<&service::upsert_docs>("upsert_status", self, args, n, kw); });
}

PyObject* collection_update_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard(
      [&] { return write_docs<&service::update_docs>("update_status", self, args, n, kw); });
}

PyObject* collection_delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                      PyObject* kw) {
  return guard([&]() -> PyObject* {
    // The raising form discards the count: success returns None, and failure returns nullptr with
    // the error already set.
    if (!delete_by_filter_count(self, args, n, kw, "delete_by_filter")) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* collection_delete_by_filter_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                             PyObject* kw) {
  return guard([&]() -> PyObject* {
    // A conversion failure is raised; every later failure is the status.
    const glue::Signature<1> sig{"delete_by_filter_status", {"filter"}, 1};
    std::string filter;
    // Parsing here first makes a bad argument raise rather than become a status;
    // delete_by_filter_count then parses the same arguments again.
    if (!glue::parse(sig, args, n, kw, filter)) return nullptr;
    auto count = delete_by_filter_count(self, args, n, kw, "delete_by_filter_status");
    if (count) return status::status_with_count(glue::PyRef(status::status_ok()), *count);
    // The engine error was already raised inside delete_by_filter_count; the status carries a
    // count of 0.
    return status::status_with_count(glue::PyRef(status::status_err()), 0);
  });
}

}  // namespace tarn_native::collection
