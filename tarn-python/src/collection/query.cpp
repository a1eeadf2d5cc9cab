#include "collection/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/helpers.h"
#include "convert/checks.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "model/query.h"
#include "pymodels/doc.h"
#include "pymodels/query.h"
#include "rerank/classes.h"
#include "service/query_ops.h"
#include "service/reads.h"

namespace tarn_native::collection {

namespace {

using glue::guard;
using glue::PyRef;
using tarn_core::model::Doc;
using tarn_core::model::FilterText;
using tarn_core::model::Query;
namespace service = tarn_core::service;

using Fields = std::optional<std::vector<std::string>>;

constexpr const char* NOT_QUERIES = "queries must be a Query or a list of Query objects";

// The query argument to use: `queries`, or `vectors` (its old name, with a
// DeprecationWarning), or nullptr for neither; nullptr with ValueError when
// both are given. A warning that cannot be issued - the warnings module
// missing, or warnings turned into errors - is dropped: the call goes on.
bool resolve_queries_arg(PyObject* queries, PyObject* vectors, PyObject*& out) {
  const bool has_queries = queries != Py_None;
  const bool has_vectors = vectors != Py_None;
  if (has_queries && has_vectors) {
    PyErr_SetString(PyExc_ValueError, "Cannot specify both 'queries' and 'vectors'.");
    return false;
  }
  if (has_vectors) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "The 'vectors' parameter is deprecated; use 'queries' instead.", 1) != 0) {
      PyErr_Clear();
    }
    out = vectors;
    return true;
  }
  out = has_queries ? queries : nullptr;
  return true;
}

// Copies of the engine records of `obj`: none, one Query, or a sequence
// (other than a str) of Query objects. Anything else raises ValueError
// NOT_QUERIES; the reason a conversion failed is not kept.
bool normalize_queries(PyObject* obj, std::vector<Query>& out) {
  out.clear();
  if (obj == nullptr) return true;
  if (const Query* one = pymodels::query_record(obj)) {
    out.push_back(*one);
    return true;
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(PyExc_ValueError, NOT_QUERIES);
    return false;
  }
  PyRef items(PySequence_Fast(obj, NOT_QUERIES));
  if (!items) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, NOT_QUERIES);
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Query* q = pymodels::query_record(PySequence_Fast_GET_ITEM(items.get(), i));
    if (q == nullptr) {
      PyErr_SetString(PyExc_ValueError, NOT_QUERIES);
      return false;
    }
    out.push_back(*q);
  }
  return true;
}

// The engine queries of a call, from its queries/vectors pair; ValueError
// `empty_message` when there are none.
bool call_queries(PyObject* queries, PyObject* vectors, const char* empty_message,
                  std::vector<Query>& out) {
  PyObject* chosen = nullptr;
  if (!resolve_queries_arg(queries, vectors, chosen) || !normalize_queries(chosen, out)) {
    return false;
  }
  if (out.empty()) {
    PyErr_SetString(PyExc_ValueError, empty_message);
    return false;
  }
  return true;
}

void project_all(std::vector<Doc>& docs, const Fields& fields, bool include_vector) {
  for (Doc& doc : docs) service::project_doc(doc, fields, include_vector);
}

// Runs `f(collection)` under the collection's shared lock without the
// interpreter lock, then trims its documents; the result is ready for
// doc_list once the interpreter lock is back.
template <class F>
tarn_core::Result<std::vector<Doc>> read_docs(service::Handle& h, const Fields& fields,
                                              bool include_vector, F&& f) {
  return without_gil([&]() -> tarn_core::Result<std::vector<Doc>> {
    auto docs = service::with_read_lock(h.engine(), f);
    if (docs) project_all(*docs, fields, include_vector);
    return docs;
  });
}

// A reranker's answer as engine documents: a sequence other than a str
// whose every item is a Doc, copied in order; TypeError otherwise.
bool reranked_docs(PyObject* result, std::vector<Doc>& out) {
  static constexpr const char* EXPECTED =
      "reranker.rerank must return a sequence of Doc, not %.200s";
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    PyErr_Format(PyExc_TypeError, EXPECTED, Py_TYPE(result)->tp_name);
    return false;
  }
  PyRef items(PySequence_Fast(result, "reranker.rerank must return a sequence of Doc"));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
    const Doc* doc = pymodels::doc_record(item);
    if (doc == nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "reranker.rerank must return a sequence of Doc, found an item of type %.200s",
                   Py_TYPE(item)->tp_name);
      return false;
    }
    out.push_back(*doc);
  }
  return true;
}

// The custom fusion: each query run by the engine, then
// reranker.rerank(lists, topk) called with the complete documents and no
// collection lock held. Its exceptions propagate; its answer is trimmed to
// the caller's fields but not cut to topk.
PyObject* custom_reranked(service::Handle& h, PyObject* reranker, std::vector<Query> queries,
                          uint64_t topk, const std::optional<FilterText>& filter,
                          const Fields& fields, bool include_vector) {
  const uint64_t per_topk = service::per_sub_query_topk(topk);
  auto lists = without_gil([&] {
    return service::with_read_lock(h.engine(), [&](const tarn_core::engine::Collection& c) {
      return service::each_query_locked(c, std::move(queries), per_topk, filter);
    });
  });
  if (!lists) return raise_core(lists.error());
  PyRef py_lists(PyList_New(static_cast<Py_ssize_t>(lists->size())));
  if (!py_lists) return nullptr;
  for (size_t i = 0; i < lists->size(); ++i) {
    PyObject* list = doc_list(std::move((*lists)[i]));
    if (list == nullptr) return nullptr;
    PyList_SET_ITEM(py_lists.get(), static_cast<Py_ssize_t>(i), list);
  }
  PyRef py_topk(PyLong_FromUnsignedLongLong(topk));
  PyRef name(glue::new_str("rerank"));
  if (!py_topk || !name) return nullptr;
  PyRef keep(Py_NewRef(reranker));
  PyObject* call_args[] = {reranker, py_lists.get(), py_topk.get()};
  PyRef result(PyObject_VectorcallMethod(name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
  if (!result) return nullptr;
  std::vector<Doc> docs;
  if (!reranked_docs(result.get(), docs)) return nullptr;
  project_all(docs, fields, include_vector);
  return doc_list(std::move(docs));
}

// The list of Doc that query answers, or nullptr with the error set. The
// call's filter text is parsed here, once, and every query of the call uses
// that parse.
PyObject* do_query(PyObject* self, PyObject* queries_obj, PyObject* vectors_obj, uint64_t topk,
                   std::optional<std::string> filter_text, bool include_vector,
                   const Fields& fields, PyObject* reranker) {
  std::vector<Query> queries;
  std::optional<FilterText> filter;
  if (!call_queries(queries_obj, vectors_obj, "No query to execute", queries) ||
      !convert::parse_filter_text(std::move(filter_text), filter)) {
    return nullptr;
  }
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  using tarn_core::engine::Collection;

  if (queries.size() == 1) {  // the reranker has nothing to fuse
    Query& q = queries.front();
    if (filter) q.filter_expr = filter;
    auto docs = read_docs(h, fields, include_vector, [&](const Collection& c) {
      return service::query_one_locked(c, h.io_dir(), h.diskann_cache(), q, topk);
    });
    return docs ? doc_list(std::move(*docs)) : raise_core(docs.error());
  }

  const std::optional<service::Fusion> fusion = rerank::native_fusion(reranker);
  if (!fusion) {
    return custom_reranked(h, reranker, std::move(queries), topk, filter, fields, include_vector);
  }
  const tarn_core::model::MultiQuery multi =
      service::build_native_multi_query(*fusion, std::move(queries), topk, filter);
  auto docs = read_docs(h, fields, include_vector,
                        [&](const Collection& c) { return service::multi_query_locked(c, multi); });
  return docs ? doc_list(std::move(*docs)) : raise_core(docs.error());
}

// query(queries=None, *, vectors=None, topk=10, filter=None,
// include_vector=False, output_fields=None, reranker=None)
PyObject* query_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                     bool status_form) {
  const glue::Signature<7> sig{
      status_form ? "query_status" : "query",
      {"queries", "vectors", "topk", "filter", "include_vector", "output_fields", "reranker"},
      0};
  PyObject* queries = Py_None;
  PyObject* vectors = Py_None;
  uint64_t topk = 10;
  std::optional<std::string> filter;
  bool include_vector = false;
  PyObject* fields_obj = Py_None;
  PyObject* reranker = Py_None;
  Fields fields;
  if (!parse_keywords(sig, 1, args, n, kw, queries, vectors, topk, filter, include_vector,
                      fields_obj, reranker) ||
      !optional_str_list_arg(fields_obj, "output_fields", fields)) {
    return nullptr;  // both forms raise a conversion failure
  }
  PyRef docs(
      do_query(self, queries, vectors, topk, std::move(filter), include_vector, fields, reranker));
  if (!status_form) return docs.release();
  if (docs) return status::status_with_docs(PyRef(status::status_ok()), std::move(docs));
  PyRef status(status::status_err());
  if (!status) return nullptr;
  PyRef empty(PyList_New(0));
  if (!empty) return nullptr;
  return status::status_with_docs(std::move(status), std::move(empty));
}

// A dict from group key to the group's documents, in their order.
PyObject* group_dict(tarn_core::model::StringMap<std::vector<Doc>> groups) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [key, docs] : groups) {
    PyRef py_key(glue::new_str(key));
    if (!py_key) return nullptr;
    PyRef list(doc_list(std::move(docs)));
    if (!list || PyDict_SetItem(dict.get(), py_key.get(), list.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* collection_query(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&] { return query_body(self, args, n, kw, false); });
}

PyObject* collection_query_status(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                  PyObject* kw) {
  return guard([&] { return query_body(self, args, n, kw, true); });
}

PyObject* collection_group_by_query(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                    PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<8> SIG{
        "GroupByQuery",
        {"queries", "vectors", "group_field", "group_topk", "max_groups", "filter",
         "include_vector", "output_fields"},
        0};
    PyObject* queries_obj = Py_None;
    PyObject* vectors_obj = Py_None;
    PyObject* group_field_obj = nullptr;
    uint64_t group_topk = 3;
    uint64_t max_groups = 0;
    std::optional<std::string> filter_text;
    bool include_vector = false;
    PyObject* fields_obj = Py_None;
    if (!parse_keywords(SIG, 1, args, n, kw, queries_obj, vectors_obj, group_field_obj, group_topk,
                        max_groups, filter_text, include_vector, fields_obj)) {
      return nullptr;
    }
    if (group_field_obj == nullptr) {
      PyErr_SetString(PyExc_TypeError,
                      "GroupByQuery() missing required keyword argument 'group_field'");
      return nullptr;
    }
    std::string group_field;
    Fields fields;
    if (!glue::convert(group_field_obj, "group_field", group_field) ||
        !optional_str_list_arg(fields_obj, "output_fields", fields)) {
      return nullptr;
    }
    std::vector<Query> queries;
    if (!call_queries(queries_obj, vectors_obj, "No query to execute for GroupByQuery", queries)) {
      return nullptr;
    }
    if (group_field.empty()) {
      PyErr_SetString(PyExc_ValueError, "group_field must not be empty");
      return nullptr;
    }
    std::optional<FilterText> filter;
    if (!convert::parse_filter_text(std::move(filter_text), filter)) return nullptr;
    // Only the first query is grouped.
    const tarn_core::model::GroupByQuery grouped = service::build_group_by_query(
        std::move(queries.front()), std::move(group_field), group_topk, max_groups, filter);
    SharedBorrow borrow(self);
    service::Handle& h = borrow.handle();
    auto groups = without_gil([&] {
      auto r = service::with_read_lock(h.engine(), [&](const tarn_core::engine::Collection& c) {
        return service::group_by_query_locked(c, grouped);
      });
      if (r) {
        for (auto& entry : *r) project_all(entry.second, fields, include_vector);
      }
      return r;
    });
    if (!groups) return raise_core(groups.error());
    return group_dict(std::move(*groups));
  });
}

}  // namespace tarn_native::collection
