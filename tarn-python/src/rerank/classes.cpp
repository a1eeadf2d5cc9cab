/*
 * Builds the Python reranker classes and the engine fusion each one stands for. ReRanker is a
 * stateless base that Python may subclass. RrfReRanker and WeightedReRanker each keep one value,
 * fixed at construction, in a glue::Holder: a rank constant or a weight vector. Their rerank turns
 * that value into a service Fusion and passes it, with the parsed results, to fuse_query_results.
 * native_fusion builds the same Fusion from an instance, so a query can let the engine fuse
 * without calling rerank. CallbackReRanker keeps a strong reference to a Python callable and
 * forwards rerank to it. Each class is built once through its own static TypeCell.
 */
#include "rerank/classes.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "convert/vectors.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "rerank/fusion.h"

namespace tarn_native::rerank {

namespace {

using glue::guard;
using glue::PyRef;
using tarn_core::service::Fusion;
using tarn_core::service::FusionKind;

// The arguments of rerank(query_results, topn=10, *, fields=None).
struct RerankArgs {
  // Borrowed from the call's argument array, so it is valid only for the length of the rerank
  // call.
  PyObject* query_results = nullptr;  // borrowed
  uint64_t topn = 10;
  // Only CallbackReRanker passes fields on; the two native rerank methods never read it.
  PyObject* fields = Py_None;  // borrowed
};

// Shared by the three rerank methods. The count check enforces the keyword-only fields from the
// docstring before glue::parse runs: rerank(r, 5, ['a']) raises TypeError here, while rerank(r, 5,
// fields=['a']) goes on to be parsed.
bool parse_rerank(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, RerankArgs& out) {
  static constexpr glue::Signature<3> SIG{"rerank", {"query_results", "topn", "fields"}, 1};
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "rerank() takes at most 2 positional arguments (%zd given)",
                 nargs);
    return false;
  }
  return glue::parse(SIG, args, nargs, kwnames, out.query_results, out.topn, out.fields);
}

// One docstring serves the rerank method of all three derived classes, since parse_rerank reads
// their arguments alike.
constexpr const char* RERANK_DOC =
    TARN_SIGNATURE_DOC("rerank(query_results, topn=10, *, fields=None)", "");

// ---------------------------------------------------------------------------
// ReRanker: no state, no arguments.

PyObject* reranker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Rejects any argument, positional or keyword. The message uses the actual type's name, so a
  // Python subclass called with arguments reports its own name.
  return guard([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
      return nullptr;
    }
    // The instance is only an object header, because the spec's basicsize is sizeof(PyObject).
    return type->tp_alloc(type, 0);
  });
}

// Py_TPFLAGS_BASETYPE is set here only; the derived specs leave it out, and that is what makes
// them final.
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
  // The base is built first, so a failure there stops the derived class with the base's error
  // still set.
  PyTypeObject* base = reranker_type();
  if (base == nullptr) return nullptr;
  return glue::make_type(spec, base);
}

// ---------------------------------------------------------------------------
// RrfReRanker(rank_constant=60).

PyObject* rrf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // rank_constant is optional, defaults to 60 and is stored as a uint32_t.
    static constexpr glue::Signature<1> SIG{"RrfReRanker", {"rank_constant"}, 0};
    uint32_t rank_constant = 60;
    if (!glue::parse(SIG, args, kwargs, rank_constant)) return nullptr;
    // The constant moves into the holder and is never changed afterwards; the getter and rerank
    // read it back with held<uint32_t>.
    return glue::new_holder(type, std::move(rank_constant));
  });
}

PyObject* rrf_get_rank_constant(PyObject* self, void*) {
  // A uint32_t always fits an unsigned long, so the conversion loses nothing.
  return PyLong_FromUnsignedLong(glue::held<uint32_t>(self));
}

PyObject* rrf_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    RerankArgs a;
    if (!parse_rerank(args, nargs, kwnames, a)) return nullptr;
    // Built on each call from the held constant: rank_constant=60 gives Fusion{RRF, 60.0, {}}.
    // That is the same value native_fusion returns for this object, so rerank and engine-side
    // fusion agree.
    const Fusion rrf{FusionKind::RRF, static_cast<double>(glue::held<uint32_t>(self)), {}};
    return fuse_query_results(rrf, a.query_results, a.topn);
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
  // basicsize must be the Holder<uint32_t> that rrf_new fills and holder_dealloc<uint32_t>
  // destroys.
  PyType_Spec spec = {"tarn_native.RrfReRanker", sizeof(glue::Holder<uint32_t>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return make_derived(spec);
}

// ---------------------------------------------------------------------------
// WeightedReRanker(weights).

using Weights = std::vector<double>;

// A sequence other than a str of float-convertible items.
struct WeightsArg {
  Weights values;
};
// Converter for a WeightsArg. A str is turned away first because it passes PySequence_Check;
// otherwise weights='12' would be read one character at a time.
bool convert(PyObject* obj, const char* name, WeightsArg& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not taken as a sequence", name);
    return false;
  }
  if (!PySequence_Check(obj)) return glue::wrong_kind(name, "a sequence of float", obj);
  // An item that sequence_to_doubles cannot convert fails the whole argument, which is handed to
  // name_pending_type_error with the argument's name.
  if (!convert::sequence_to_doubles(obj, out.values)) return glue::name_pending_type_error(name);
  return true;
}

PyObject* weighted_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"WeightedReRanker", {"weights"}, 1};
    WeightsArg weights;
    if (!glue::parse(SIG, args, kwargs, weights)) return nullptr;
    // The converted vector moves into the holder. It is copied out on each rerank call and each
    // weights access, and never changed in place.
    return glue::new_holder(type, std::move(weights.values));
  });
}

// Builds a new list on every access, so changing that list from Python leaves the reranker's
// weights as they are.
PyObject* weighted_get_weights(PyObject* self, void*) {
  const Weights& weights = glue::held<Weights>(self);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(weights.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < weights.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(weights[i]);
    // The PyRef frees the partly filled list; its unfilled slots are still NULL, which list
    // deallocation allows. PyList_SET_ITEM steals each float's reference.
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* weighted_rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    RerankArgs a;
    if (!parse_rerank(args, nargs, kwnames, a)) return nullptr;
    // The held weights are copied into the Fusion. The value 60.0 fills the rank-constant slot
    // exactly as native_fusion does for this class, so both paths build equal values.
    const Fusion weighted{FusionKind::WEIGHTED, 60.0, glue::held<Weights>(self)};
    return fuse_query_results(weighted, a.query_results, a.topn);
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
  PyObject_HEAD PyObject* callback;  // strong
};

// The cast is valid because the class's basicsize is sizeof(CallbackObject) and the class cannot
// be subclassed.
CallbackObject* as_callback(PyObject* self) {
  return reinterpret_cast<CallbackObject*>(self);
}

PyObject* callback_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"CallbackReRanker", {"callback"}, 1};
    PyObject* callback = nullptr;
    // No callable check is made, so a callback that is not callable fails only when rerank calls
    // it.
    if (!glue::parse(SIG, args, kwargs, callback)) return nullptr;
    // With Py_TPFLAGS_HAVE_GC, tp_alloc returns a zeroed object the collector already tracks, so
    // traverse may see a nullptr callback until the next line runs.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_callback(self)->callback = Py_NewRef(callback);
    return self;
  });
}

// Heap-type instances hold a reference to their type, so the type is visited too. Visiting the
// callback lets a cycle through a callback that refers back to its reranker be collected.
int callback_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_callback(self)->callback);
  return 0;
}

// Py_CLEAR sets the field to nullptr before dropping the reference; that nullptr is what
// callback_rerank checks for.
int callback_clear(PyObject* self) {
  Py_CLEAR(as_callback(self)->callback);
  return 0;
}

// The type is read before tp_free because the instance's reference to its heap type is dropped
// only after the memory is freed. Untracking first keeps the collector away from an object that is
// being torn down.
void callback_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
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
    PyRef topn(PyLong_FromUnsignedLongLong(a.topn));
    if (!topn) return nullptr;
    PyRef keep(Py_NewRef(callback));  // the call may drop the reranker's reference
    // The callback's argument order is (query_results, fields, topn), not rerank's (query_results,
    // topn, fields). The callback's result, or its exception, comes back as is.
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
  PyType_Spec spec = {"tarn_native.CallbackReRanker", sizeof(CallbackObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return make_derived(spec);
}

}  // namespace

// Each accessor has its own static cell. The derived builders call reranker_type, so they all
// share one base class object.
PyTypeObject* reranker_type() {
  static glue::TypeCell cell;
  return cell.get(build_reranker_type);
}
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

// For nullptr or None the result is a default Fusion. That result is an engaged optional, unlike
// the nullopt returned for objects whose own rerank must be called.
std::optional<Fusion> native_fusion(PyObject* reranker) {
  if (reranker == nullptr || reranker == Py_None) return Fusion{};
  // Both classes are final, so an exact type test finds every instance.
  if (const Weights* w = glue::held_by<Weights>(reranker, weighted_reranker_type())) {
    return Fusion{FusionKind::WEIGHTED, 60.0, *w};
  }
  if (const uint32_t* k = glue::held_by<uint32_t>(reranker, rrf_reranker_type())) {
    // The same value rrf_rerank builds; for example, rank_constant=20 gives Fusion{RRF, 20.0, {}}.
    return Fusion{FusionKind::RRF, static_cast<double>(*k), {}};
  }
  // Reached for a CallbackReRanker, a Python subclass of ReRanker, or any other object.
  return std::nullopt;
}

}  // namespace tarn_native::rerank
