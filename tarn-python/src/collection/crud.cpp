#include "collection/crud.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/helpers.h"
#include "convert.h"
#include "engine/persistence/wal_record.h"
#include "service/reads.h"
#include "service/write_road.h"

namespace tarn_native::collection {

namespace {

using glue::guard;
using tarn_core::engine::persistence::WalRecord;
namespace service = tarn_core::service;

// The body shared by the document writes and delete: the record goes down
// the logged write road without the interpreter lock; both forms return the
// Status.
PyObject* write(PyObject* self, WalRecord record) {
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto r = without_gil([&] { return service::write_logged(h, std::move(record)); });
  return status_from(r);
}

template <WalRecord (*MAKE)(std::vector<tarn_core::model::Doc>)>
PyObject* write_docs(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  const glue::Signature<1> sig{function, {"docs"}, 1};
  PyObject* docs_obj = nullptr;
  glue::PyRef keep;  // the Doc objects whose floats `docs` borrows: outlives it
  std::vector<tarn_core::model::Doc> docs;
  if (!glue::parse(sig, args, n, kw, docs_obj) || !docs_arg(docs_obj, "docs", docs, keep)) {
    return nullptr;
  }
  return write(self, MAKE(std::move(docs)));
}

// delete_by_filter's count, or nullptr with the error set.
std::optional<uint64_t> delete_by_filter_count(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                               PyObject* kw, const char* function) {
  const glue::Signature<1> sig{function, {"filter"}, 1};
  std::string filter;
  if (!glue::parse(sig, args, n, kw, filter)) return std::nullopt;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  if (h.read_only()) {
    PyErr_SetString(PyExc_ValueError, "collection is read-only");
    return std::nullopt;
  }
  std::optional<std::string> text = std::move(filter);
  if (!convert::validate_filter_expr(text)) return std::nullopt;
  if (!text || text->empty()) return 0;  // a blank filter selects nothing
  auto ids = without_gil([&] { return service::ids_matching_filter(h, *text); });
  if (!ids) {
    raise_core(ids.error());
    return std::nullopt;
  }
  if (ids->empty()) return 0;  // nothing logged
  const uint64_t count = ids->size();
  auto r =
      without_gil([&] { return service::write_logged(h, WalRecord::remove(std::move(*ids))); });
  if (!r) {
    raise_core(r.error());
    return std::nullopt;
  }
  return count;
}

PyObject* delete_ids(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  const glue::Signature<1> sig{function, {"ids"}, 1};
  PyObject* ids_obj = nullptr;
  std::vector<std::string> ids;
  if (!glue::parse(sig, args, n, kw, ids_obj) || !str_list_arg(ids_obj, "ids", ids)) {
    return nullptr;
  }
  return write(self, WalRecord::remove(std::move(ids)));
}

}  // namespace

PyObject* collection_insert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&WalRecord::insert>("insert", self, args, n, kw); });
}

PyObject* collection_upsert(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&WalRecord::upsert>("upsert", self, args, n, kw); });
}

PyObject* collection_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return write_docs<&WalRecord::update>("update", self, args, n, kw); });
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
  return guard([&] { return write_docs<&WalRecord::insert>("insert_status", self, args, n, kw); });
}

PyObject* collection_upsert_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard([&] { return write_docs<&WalRecord::upsert>("upsert_status", self, args, n, kw); });
}

PyObject* collection_update_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
  return guard([&] { return write_docs<&WalRecord::update>("update_status", self, args, n, kw); });
}

PyObject* collection_delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                      PyObject* kw) {
  return guard([&]() -> PyObject* {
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
    if (!glue::parse(sig, args, n, kw, filter)) return nullptr;
    auto count = delete_by_filter_count(self, args, n, kw, "delete_by_filter_status");
    if (count) return status::status_with_count(glue::PyRef(status::status_ok()), *count);
    return status::status_with_count(glue::PyRef(status::status_err()), 0);
  });
}

}  // namespace tarn_native::collection
