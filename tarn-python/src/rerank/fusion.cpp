#include "rerank/fusion.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "glue/converters.h"
#include "glue/py_ref.h"
#include "pymodels/doc.h"

namespace tarn_native::rerank {

namespace {

using glue::PyRef;
using tarn_core::model::Doc;

// The lists of a rerank call: per list, each document's id and score for
// the fusion, and a tuple of the Doc objects, which holds them (and their
// records, which never change) until the fused documents are copied out.
struct Collected {
  std::vector<std::vector<Doc>> lists;
  std::vector<PyRef> docs;
};

// `obj` as a sequence other than a str, or false with TypeError naming
// query_results.
bool check_sequence(PyObject* obj, const char* expected) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'query_results': a str is not taken as a sequence");
    return false;
  }
  if (!PySequence_Check(obj)) return glue::wrong_kind("query_results", expected, obj);
  return true;
}

// Reads query_results: a sequence of sequences of Doc, in order.
bool collect_results(PyObject* query_results, Collected& out) {
  static constexpr const char* LISTS = "a sequence of sequences of Doc";
  if (!check_sequence(query_results, LISTS)) return false;
  PyRef outer(PySequence_Fast(query_results, "argument 'query_results': expected a sequence"));
  if (!outer) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.get());
  out.lists.resize(static_cast<size_t>(n));
  out.docs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* list = PySequence_Fast_GET_ITEM(outer.get(), i);  // borrowed
    if (!check_sequence(list, LISTS)) return false;
    PyRef inner(PySequence_Fast(list, "argument 'query_results': expected a sequence"));
    if (!inner) return false;
    PyRef docs(PySequence_Tuple(inner.get()));
    if (!docs) return false;
    const Py_ssize_t m = PyTuple_GET_SIZE(docs.get());
    auto& entries = out.lists[static_cast<size_t>(i)];
    entries.reserve(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* item = PyTuple_GET_ITEM(docs.get(), j);  // borrowed
      const Doc* doc = pymodels::doc_record(item);
      if (doc == nullptr) return glue::wrong_kind("query_results", "Doc items", item);
      Doc& entry = entries.emplace_back();
      entry.id = doc->id;
      entry.score = doc->score;
    }
    out.docs.push_back(std::move(docs));
  }
  return true;
}

}  // namespace

PyObject* fuse_query_results(const tarn_core::service::Fusion& fusion, PyObject* query_results,
                             uint64_t topn) {
  Collected collected;
  if (!collect_results(query_results, collected)) return nullptr;
  const auto fused = tarn_core::service::rerank_lists(fusion, collected.lists, topn);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(fused.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < fused.size(); ++i) {
    PyObject* item = PyTuple_GET_ITEM(collected.docs[fused[i].list].get(),
                                      static_cast<Py_ssize_t>(fused[i].rank));  // borrowed
    Doc doc = *pymodels::doc_record(item);
    doc.score = fused[i].score;
    PyObject* fused_doc = pymodels::wrap_doc(std::move(doc));
    if (fused_doc == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), fused_doc);
  }
  return list.release();
}

}  // namespace tarn_native::rerank
