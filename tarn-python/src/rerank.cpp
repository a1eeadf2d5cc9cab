/*
 * Provides ReRanker and three final subclasses of it that fuse several ranked lists of Doc into
 * one. RrfReRanker holds a rank constant and WeightedReRanker holds a weight list. Their rerank
 * methods share one path: parse_rerank reads the arguments, collect_results copies ids, scores and
 * the first Doc seen per id into a Collected, a fuse function sums a score per id, and fused_docs
 * sorts those sums and wraps the best topn as new Doc objects. CallbackReRanker instead hands the
 * raw arguments to a stored Python callable. Each class is built on first use, the subclasses on
 * top of ReRanker, and native_fusion turns the RRF or weighted settings into an engine Fusion.
 */
#include "rerank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "model/string_map.h"
#include "pymodels/doc.h"

namespace tarn_native::rerank {

namespace {

using glue::guard;
using glue::PyRef;
using tarn_core::model::Doc;
using tarn_core::model::StringMap;

// ---------------------------------------------------------------------------
// Fusion of Doc lists.

// The lists of a rerank call: per list, each document's id and score (0.0
// without one), and the first document met under each id.
struct Collected {
  // Holds one inner vector per input list, in input order. An entry's position in its vector is
  // its rank, which RRF uses and the weighted fusion does not.
  std::vector<std::vector<std::pair<std::string, double>>> lists;
  // Keeps the first Doc met per id across all lists, so output documents take their other fields
  // from the earliest occurrence.
  StringMap<Doc> first_seen;
};

// `obj` as a sequence other than a str, or false with TypeError naming
// query_results.
bool check_sequence(PyObject* obj, const char* expected) {
  // A str is itself a sequence of characters, so it is rejected by name before the generic test.
  // The message always names query_results, whichever level is being checked.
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
  // PySequence_Fast yields a list or tuple held by `outer`, which keeps the borrowed items below
  // alive for the whole loop.
  PyRef outer(PySequence_Fast(query_results, "argument 'query_results': expected a sequence"));
  if (!outer) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.get());
  // Sized up front so that list i of the input fills lists[i]. An empty input gives no lists and,
  // in the end, an empty result.
  out.lists.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* list = PySequence_Fast_GET_ITEM(outer.get(), i);  // borrowed
    // Each inner item gets the same str and sequence checks as the outer one.
    if (!check_sequence(list, LISTS)) return false;
    PyRef inner(PySequence_Fast(list, "argument 'query_results': expected a sequence"));
    if (!inner) return false;
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(inner.get());
    auto& entries = out.lists[static_cast<size_t>(i)];
    entries.reserve(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* item = PySequence_Fast_GET_ITEM(inner.get(), j);  // borrowed
      const Doc* doc = pymodels::doc_record(item);
      // The first item that is not a Doc aborts the whole call with TypeError, and nothing partial
      // is returned.
      if (doc == nullptr) return glue::wrong_kind("query_results", "Doc items", item);
      // A Doc without a score counts as 0.0. An id repeated within one list is kept twice, so
      // under RRF it collects two rank terms.
      entries.emplace_back(doc->id, doc->score.value_or(0.0));
      // Only the first occurrence is stored; a later Doc with the same id, in any list, does not
      // replace it.
      if (!out.first_seen.contains(doc->id)) out.first_seen.emplace(doc->id, *doc);
    }
  }
  return true;
}

// The fused scores in output order: the higher score first, a NaN below
// every number, and where neither decides the id in ascending byte order
// (a total order, since every id occurs once).
std::vector<std::pair<std::string_view, double>> sort_desc(const StringMap<double>& fused) {
  // The string views refer to the keys of `fused`, so the map must outlive the returned vector.
  // fused_docs holds it for the whole call.
  std::vector<std::pair<std::string_view, double>> out(fused.begin(), fused.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool an = std::isnan(a.second), bn = std::isnan(b.second);
    // With exactly one NaN, `a` comes first only when `b` is the NaN. For example, scores {x: 0.5,
    // y: NaN, z: 0.5} sort as x, z, y, and the tie between x and z goes to the smaller id.
    if (an != bn) return bn;
    if (!an && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// The first `topn` fused documents, best first, as a new list of Doc: each a
// copy of the first document met under its id with the fused score.
PyObject* fused_docs(const Collected& collected, const StringMap<double>& fused, uint64_t topn) {
  const auto order = sort_desc(fused);
  // topn caps the count. For example, 5 ids with topn=10 give 5 documents, and topn=0 gives an
  // empty list. The min is taken in 64 bits before narrowing to size_t.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(topn, order.size()));
  PyRef list(PyList_New(static_cast<Py_ssize_t>(keep)));
  if (!list) return nullptr;
  for (size_t i = 0; i < keep; ++i) {
    const auto [id, score] = order[i];
    Doc doc;
    if (const auto it = collected.first_seen.find(id); it != collected.first_seen.end()) {
      doc = it->second;
    } else {
      doc.id = std::string(id);
    }
    // The copied Doc keeps its other fields; only its original score is replaced by the fused one.
    doc.score = score;
    PyObject* item = pymodels::wrap_doc(std::move(doc));
    // On failure the PyRef drops the list, whose unfilled slots are empty.
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Sums 1/(k + n + 1) per id over all lists, n being the 0-based position; the Docs' own scores are
// ignored. With k=60, an id first in two lists scores 2/61 ≈ 0.0328, and one first in one list and
// third in another scores 1/61 + 1/63 ≈ 0.0323.
StringMap<double> fuse_rrf(const Collected& collected, uint32_t rank_constant) {
  StringMap<double> fused;
  // Converting k to double keeps k + n in floating point, so the sum cannot wrap as an integer
  // would.
  const double k = rank_constant;
  for (const auto& entries : collected.lists) {
    for (size_t n = 0; n < entries.size(); ++n) {
      fused[entries[n].first] += 1.0 / ((k + static_cast<double>(n)) + 1.0);
    }
  }
  return fused;
}

StringMap<double> fuse_weighted(const Collected& collected, const std::vector<double>& weights) {
  StringMap<double> fused;
  for (size_t i = 0; i < collected.lists.size(); ++i) {
    const auto& entries = collected.lists[i];
    if (entries.empty()) continue;
    // Weights pair with lists by index. Lists beyond the weight list get 1.0, and extra weights go
    // unused. Skipping an empty list does not shift this pairing.
    const double w = i < weights.size() ? weights[i] : 1.0;
    // Min and max start at the opposite extremes, and NaN scores are left out of both.
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const auto& [id, score] : entries) {
      if (std::isnan(score)) continue;
      lo = std::min(lo, score);
      hi = std::max(hi, score);
    }
    const double range = hi - lo;
    for (const auto& [id, score] : entries) {
      // Scores map onto [0, 1] within their own list: 0.9, 0.5 and 0.1 with w=2 give a range of
      // 0.8 and contributions of 2, 1 and 0. When the range is at most DBL_EPSILON (equal scores,
      // a single document, or only NaNs, where hi - lo is not positive), every entry gets the full
      // weight. A NaN score in a list with a usable range makes that id's sum NaN, which sort_desc
      // puts last.
      const double norm = range > DBL_EPSILON ? (score - lo) / range : 1.0;
      fused[id] += w * norm;
    }
  }
  return fused;
}

// The arguments of rerank(query_results, topn=10, *, fields=None).
struct RerankArgs {
  PyObject* query_results = nullptr;  // borrowed
  uint64_t topn = 10;
  // Only CallbackReRanker passes fields on; the RRF and weighted methods accept it and ignore it.
  PyObject* fields = Py_None;  // borrowed
};

bool parse_rerank(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, RerankArgs& out) {
  static constexpr glue::Signature<3> SIG{"rerank", {"query_results", "topn", "fields"}, 1};
  // SIG lists fields as a third parameter, so the keyword-only rule for fields is enforced here,
  // before glue::parse sees the arguments.
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "rerank() takes at most 2 positional arguments (%zd given)",
                 nargs);
    return false;
  }
  // Only query_results is required; topn is read as a 64-bit unsigned count.
  return glue::parse(SIG, args, nargs, kwnames, out.query_results, out.topn, out.fields);
}

// Shared by the rerank method of all three subclasses.
constexpr const char* RERANK_DOC =
    TARN_SIGNATURE_DOC("rerank(query_results, topn=10, *, fields=None)", "");

// ---------------------------------------------------------------------------
// ReRanker: no state, no arguments.

PyObject* reranker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Any positional or keyword argument is refused, and the message uses the name of the class
    // actually called. A Python subclass inherits this as its constructor, so calling it with
    // arguments fails here unless the subclass defines its own __new__.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
      return nullptr;
    }
    // There is nothing to store, so the instance is a bare object of the basic size.
    return type->tp_alloc(type, 0);
  });
}

PyTypeObject* build_reranker_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC(
           "ReRanker()",
           "Abstract base so user code can `isinstance`-check and subclass rerankers."))},
      {Py_tp_new, reinterpret_cast<void*>(reranker_new)},
      {0, nullptr},
  };
  // The one reranker class that Python code may subclass.
  PyType_Spec spec = {"tarn_native.ReRanker", sizeof(PyObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  return glue::make_type(spec);
}

// A final class deriving from ReRanker.
PyTypeObject* make_derived(PyType_Spec& spec) {
  // The base class is fetched, and built if needed, before the subclass. If the base cannot be
  // built, neither is the subclass.
  PyTypeObject* base = reranker_type();
  if (base == nullptr) return nullptr;
  // The specs passed here lack Py_TPFLAGS_BASETYPE, so each subclass is final, which native_fusion
  // relies on.
  return glue::make_type(spec, base);
}

// ---------------------------------------------------------------------------
// RrfReRanker(rank_constant=60).

PyObject* rrf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // rank_constant is optional and defaults to 60.
    static constexpr glue::Signature<1> SIG{"RrfReRanker", {"rank_constant"}, 0};
    uint32_t rank_constant = 60;
    if (!glue::parse(SIG, args, kwargs, rank_constant)) return nullptr;
    // The constant is the whole state of the object, stored in a holder.
    return glue::new_holder(type, std::move(rank_constant));
  });
}

PyObject* rrf_get_rank_constant(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(glue::held<uint32_t>(self));
}

PyObject* rrf_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    RerankArgs a;
    Collected collected;
    // Arguments are parsed before any Doc is read, so a bad call signature is reported ahead of a
    // bad list.
    if (!parse_rerank(args, nargs, kwnames, a) || !collect_results(a.query_results, collected)) {
      return nullptr;
    }
    // The fused map is a temporary that lives until fused_docs returns, as the string views built
    // in sort_desc require.
    return fused_docs(collected, fuse_rrf(collected, glue::held<uint32_t>(self)), a.topn);
  });
}

PyGetSetDef RRF_GETSET[] = {
    {"rank_constant", rrf_get_rank_constant, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef RRF_METHODS[] = {
    {"rerank", glue::as_cfunction(rrf_rerank), METH_FASTCALL | METH_KEYWORDS, RERANK_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build_rrf_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC("RrfReRanker(rank_constant=60)",
                                                       "Reciprocal Rank Fusion reranker."))},
      {Py_tp_new, reinterpret_cast<void*>(rrf_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<uint32_t>)},
      {Py_tp_getset, RRF_GETSET},
      {Py_tp_methods, RRF_METHODS},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.RrfReRanker", sizeof(glue::Holder<uint32_t>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return make_derived(spec);
}

// ---------------------------------------------------------------------------
// WeightedReRanker(weights).

using Weights = std::vector<double>;

// A sequence other than a str of float-convertible items.
struct WeightsArg {
  // Wrapping the vector in its own type gives the parse call a type that the convert overload
  // below handles.
  Weights values;
};
bool convert(PyObject* obj, const char* name, WeightsArg& out) {
  // Applies the same str rule as for query_results, but names this argument.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not taken as a sequence", name);
    return false;
  }
  if (!PySequence_Check(obj)) return glue::wrong_kind(name, "a sequence of float", obj);
  // Every item must convert to float. On failure, the pending error goes to
  // glue::name_pending_type_error with the argument name. An empty sequence is accepted and then
  // means a weight of 1.0 for every list.
  if (!convert::sequence_to_doubles(obj, out.values)) return glue::name_pending_type_error(name);
  return true;
}

PyObject* weighted_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"WeightedReRanker", {"weights"}, 1};
    WeightsArg weights;
    if (!glue::parse(SIG, args, kwargs, weights)) return nullptr;
    // The converted vector is moved into the holder.
    return glue::new_holder(type, std::move(weights.values));
  });
}

PyObject* weighted_get_weights(PyObject* self, void*) {
  // Returns a new list of new floats on each read, so changing that list leaves the reranker's
  // weights as they were.
  const Weights& weights = glue::held<Weights>(self);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(weights.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < weights.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(weights[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* weighted_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    RerankArgs a;
    Collected collected;
    if (!parse_rerank(args, nargs, kwnames, a) || !collect_results(a.query_results, collected)) {
      return nullptr;
    }
    return fused_docs(collected, fuse_weighted(collected, glue::held<Weights>(self)), a.topn);
  });
}

PyGetSetDef WEIGHTED_GETSET[] = {
    {"weights", weighted_get_weights, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef WEIGHTED_METHODS[] = {
    {"rerank", glue::as_cfunction(weighted_rerank), METH_FASTCALL | METH_KEYWORDS, RERANK_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build_weighted_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC(
                      "WeightedReRanker(weights)",
                      "Weighted-sum reranker over per-sub-query min-max normalized scores."))},
      {Py_tp_new, reinterpret_cast<void*>(weighted_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<Weights>)},
      {Py_tp_getset, WEIGHTED_GETSET},
      {Py_tp_methods, WEIGHTED_METHODS},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.WeightedReRanker", sizeof(glue::Holder<Weights>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return make_derived(spec);
}

// ---------------------------------------------------------------------------
// CallbackReRanker(callback): holds a Python object, so it takes part in
// garbage collection (a callback may refer back to its reranker).

struct CallbackObject {
  // The only state: a strong reference owned by the object and released through callback_clear.
  PyObject_HEAD PyObject* callback;  // strong
};

CallbackObject* as_callback(PyObject* self) {
  return reinterpret_cast<CallbackObject*>(self);
}

PyObject* callback_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"CallbackReRanker", {"callback"}, 1};
    PyObject* callback = nullptr;
    if (!glue::parse(SIG, args, kwargs, callback)) return nullptr;
    // callback is not checked for being callable. A non-callable is accepted here and fails with
    // TypeError only when rerank calls it.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The reranker takes its own strong reference.
    as_callback(self)->callback = Py_NewRef(callback);
    return self;
  });
}

int callback_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap-type instance owns a reference to its type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_callback(self)->callback);
  return 0;
}

int callback_clear(PyObject* self) {
  // Serves both the collector, to break a cycle through the callback, and callback_dealloc.
  Py_CLEAR(as_callback(self)->callback);
  return 0;
}

void callback_dealloc(PyObject* self) {
  // The type is read before the memory is freed, and the instance's reference to it is released
  // last.
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first so that the collector never visits an object that is partly torn down.
  PyObject_GC_UnTrack(self);
  callback_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Calls callback(query_results, fields, topn) and returns what it returns.
PyObject* callback_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    RerankArgs a;
    if (!parse_rerank(args, nargs, kwnames, a)) return nullptr;
    PyObject* callback = as_callback(self)->callback;
    if (callback == nullptr) {  // cleared by the collector while still reachable
      PyErr_SetString(PyExc_RuntimeError, "CallbackReRanker has no callback");
      return nullptr;
    }
    // topn reaches the callback as a Python int.
    PyRef topn(PyLong_FromUnsignedLongLong(a.topn));
    if (!topn) return nullptr;
    PyRef keep(Py_NewRef(callback));  // the call may drop the reranker's reference
    // The callable gets positional arguments in the order (query_results, fields, topn), unlike
    // rerank's own (query_results, topn, fields). query_results is passed as given and unchecked,
    // and the result is returned as is, whatever its type.
    return PyObject_CallFunctionObjArgs(keep.get(), a.query_results, a.fields, topn.get(), nullptr);
  });
}

PyMethodDef CALLBACK_METHODS[] = {
    {"rerank", glue::as_cfunction(callback_rerank), METH_FASTCALL | METH_KEYWORDS, RERANK_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build_callback_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC(
                      "CallbackReRanker(callback)",
                      "Reranker that delegates fusion to a user-supplied Python callable\n"
                      "`(query_results, fields, topn) -> list[Doc]`."))},
      {Py_tp_new, reinterpret_cast<void*>(callback_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(callback_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(callback_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(callback_clear)},
      {Py_tp_methods, CALLBACK_METHODS},
      {0, nullptr},
  };
  // Py_TPFLAGS_HAVE_GC, together with the traverse and clear slots, lets the collector find cycles
  // through the callback.
  PyType_Spec spec = {"tarn_native.CallbackReRanker", sizeof(CallbackObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return make_derived(spec);
}

}  // namespace

PyTypeObject* reranker_type() {
  // One cell per class: each builds its class on the first call and returns the same class
  // afterwards.
  static glue::TypeCell cell;
  return cell.get(build_reranker_type);
}
// Building this class builds ReRanker first, through make_derived.
PyTypeObject* rrf_reranker_type() {
  static glue::TypeCell cell;
  return cell.get(build_rrf_type);
}
PyTypeObject* weighted_reranker_type() {
  static glue::TypeCell cell;
  return cell.get(build_weighted_type);
}
PyTypeObject* callback_reranker_type() {
  static glue::TypeCell cell;
  return cell.get(build_callback_type);
}

std::optional<tarn_core::service::Fusion> native_fusion(PyObject* reranker) {
  using tarn_core::service::Fusion;
  using tarn_core::service::FusionKind;
  // No reranker, null or None, gives a default-constructed Fusion.
  if (reranker == nullptr || reranker == Py_None) return Fusion{};
  // Both classes are final, so an exact type test finds every instance.
  if (const Weights* w = glue::held_by<Weights>(reranker, weighted_reranker_type())) {
    // The weights are copied into the Fusion.
    return Fusion{FusionKind::WEIGHTED, 60.0, *w};
  }
  if (const uint32_t* k = glue::held_by<uint32_t>(reranker, rrf_reranker_type())) {
    // The rank constant is passed as a double, with no weights.
    return Fusion{FusionKind::RRF, static_cast<double>(*k), {}};
  }
  // Any other object gives nullopt, CallbackReRanker and Python subclasses of ReRanker included.
  return std::nullopt;
}

}  // namespace tarn_native::rerank
