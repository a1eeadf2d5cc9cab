/*
 * Defines the Fts, Query and VectorQuery Python classes. Query's constructor converts dense,
 * sparse and Fts arguments through local convert overloads, and copies the Fts object's record. It
 * also turns param into the query-parameter object and converts filter values to JSON. It stores
 * everything in a QueryObject that also keeps the dense vector as given. VectorQuery is built on
 * the Query type as a subclass, with a narrower constructor that warns on each construction.
 * query_record accepts Query and any subclass, while fts_record accepts only exact Fts objects.
 */
#include "pymodels/query.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/checks.h"
#include "convert/json.h"
#include "convert/vectors.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "params/query_params.h"

namespace tarn_native::pymodels {

namespace {

using glue::guard;
using glue::new_str;
using glue::PyRef;
using glue::wrong_kind;
using tarn_core::model::Fts;
using tarn_core::model::JsonValue;
using tarn_core::model::Query;
using tarn_core::model::StringMap;

PyObject* optional_str(const std::optional<std::string>& s) {
  return s ? new_str(*s) : Py_NewRef(Py_None);
}

// What a Query object holds: the engine's record, and the dense vector as
// the caller gave it, which the `vector` attribute returns; the record keeps
// it narrowed once, here, to the 32-bit floats the engine scores with.
struct QueryObject {
  Query record;
  std::optional<std::vector<double>> vector_given;

  // Example: 0.1 is narrowed to 32 bits in record.vector while vector_given keeps the double 0.1,
  // so the vector getter still returns [0.1].
  void set_vector(std::vector<double> values) {
    tarn_core::model::Dense narrowed;
    narrowed.reserve(values.size());
    for (double v : values) narrowed.push_back(glue::narrow_to_f32(v));
    record.vector = std::move(narrowed);
    // values is moved only after the loop has finished reading it.
    vector_given = std::move(values);
  }
};

// ---------------------------------------------------------------------------
// Argument kinds of the Query constructor.

// A dense query vector: a sequence other than a str of float-convertible items.
struct DenseArg {
  std::vector<double> values;
};
bool convert(PyObject* obj, const char* name, DenseArg& out) {
  // Refused first because a str passes PySequence_Check and would otherwise be read as a sequence
  // of one-character items.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not taken as a sequence", name);
    return false;
  }
  if (!PySequence_Check(obj)) return wrong_kind(name, "a sequence of float", obj);
  // A failed item conversion is reported against the argument's name through
  // name_pending_type_error.
  if (!convert::sequence_to_doubles(obj, out.values)) return glue::name_pending_type_error(name);
  return true;
}

// A sparse query vector: a dict of str keys to float-convertible weights.
struct SparseArg {
  StringMap<double> weights;
};
bool convert(PyObject* obj, const char* name, SparseArg& out) {
  glue::DictItems items;
  // The dict form is converted first; each weight then converts as a float, and a repeated key
  // keeps its last weight.
  if (!glue::convert(obj, name, items)) return false;
  for (auto& [key, value] : items.items) {
    double weight = 0.0;
    if (!glue::convert(value.get(), name, weight)) return false;
    out.weights.insert_or_assign(std::move(key), weight);
  }
  return true;
}

// An Fts object (borrowed).
struct FtsArg {
  const Fts* fts = nullptr;
};
bool convert(PyObject* obj, const char* name, FtsArg& out) {
  // The pointer borrows the Fts object's record. query_new copies the record before returning, so
  // the Query never depends on the Fts object staying alive.
  out.fts = fts_record(obj);
  if (out.fts == nullptr) return wrong_kind(name, "Fts", obj);
  return true;
}

// ---------------------------------------------------------------------------
// Fts.

PyObject* fts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Both parameters may be omitted, matching the class's text signature.
    static constexpr glue::Signature<2> SIG{"Fts", {"query_string", "match_string"}, 0};
    Fts fts;
    if (!glue::parse(SIG, args, kwargs, fts.query_string, fts.match_string)) return nullptr;
    // Fts() holding neither string is allowed; only giving both is refused.
    if (fts.query_string && fts.match_string) {
      PyErr_SetString(PyExc_ValueError, "Cannot provide both query_string and match_string");
      return nullptr;
    }
    return glue::new_holder(type, std::move(fts));
  });
}

PyObject* fts_get_query_string(PyObject* self, void*) {
  // None when the string was not given.
  return optional_str(glue::held<Fts>(self).query_string);
}
PyObject* fts_get_match_string(PyObject* self, void*) {
  return optional_str(glue::held<Fts>(self).match_string);
}

PyGetSetDef FTS_GETSET[] = {
    {"query_string", fts_get_query_string, nullptr, nullptr, nullptr},
    {"match_string", fts_get_match_string, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Fts cannot be subclassed, and fts_record checks for the class
// exactly.
PyTypeObject* build_fts_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC("Fts(query_string=None, match_string=None)",
                                            "Python-facing FTS placeholder query options."))},
      {Py_tp_new, reinterpret_cast<void*>(fts_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<Fts>)},
      {Py_tp_getset, FTS_GETSET},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.Fts", sizeof(glue::Holder<Fts>), 0, Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

// ---------------------------------------------------------------------------
// Query.

PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<8> SIG{
        "Query",
        {"field_name", "id", "vector", "sparse_vector", "param", "fts", "filter", "filter_expr"},
        1};
    QueryObject object;
    Query& query = object.record;
    std::optional<DenseArg> vector;
    std::optional<SparseArg> sparse;
    // param is a borrowed reference from the call. Left as None, it makes parse_query_param
    // produce no parameter object.
    PyObject* param = Py_None;
    std::optional<FtsArg> fts;
    std::optional<glue::DictItems> filter;
    std::optional<std::string> filter_expr;
    if (!glue::parse(SIG, args, kwargs, query.field_name, query.id, vector, sparse, param, fts,
                     filter, filter_expr)) {
      return nullptr;
    }
    // An empty sequence still stores an empty vector. has_vector counts that as no vector, but
    // _validate counts it as present.
    if (vector) object.set_vector(std::move(vector->values));
    if (sparse) query.sparse_vector = std::move(sparse->weights);
    // The Fts record is copied, so later use of the Query is independent of the Fts object.
    if (fts) query.fts = *fts->fts;
    // A bad param is reported before any filter value or the filter expression is looked at.
    if (!params::parse_query_param(param, query.param)) return nullptr;
    // An empty exact-match map is the same as none.
    if (filter && !filter->items.empty()) {
      StringMap<JsonValue> values;
      // The first value that py_to_json cannot convert ends construction; a repeated name keeps
      // its last value.
      for (auto& [name, value] : filter->items) {
        JsonValue json;
        if (!convert::py_to_json(value.get(), json)) return nullptr;
        values.insert_or_assign(std::move(name), std::move(json));
      }
      query.filter = std::move(values);
    }
    // Handled last, so errors in param or filter take precedence over a bad filter expression.
    if (!convert::parse_filter_text(std::move(filter_expr), query.filter_expr)) return nullptr;
    // type may be a Python subclass of Query, which then gets an instance of its own class.
    return glue::new_holder(type, std::move(object));
  });
}

// VectorQuery(field_name, id=None, vector=None): deprecated; warns, then
// holds the three values and nothing else.
PyObject* vector_query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Takes no param, fts or filter. The warning comes only after the arguments convert, so a bad
  // argument raises without warning.
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<3> SIG{"VectorQuery", {"field_name", "id", "vector"}, 1};
    QueryObject object;
    std::optional<DenseArg> vector;
    if (!glue::parse(SIG, args, kwargs, object.record.field_name, object.record.id, vector)) {
      return nullptr;
    }
    if (vector) object.set_vector(std::move(vector->values));
    PyRef warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return nullptr;
    // "sO" passes the message as a str and the warning category object as the two arguments of
    // warnings.warn.
    PyRef result(PyObject_CallMethod(warnings.get(), "warn", "sO",
                                     "VectorQuery is deprecated; use Query instead.",
                                     PyExc_DeprecationWarning));
    if (!result) return nullptr;  // warnings turned into errors: no object
    return glue::new_holder(type, std::move(object));
  });
}

const Query& record(PyObject* self) {
  // The cast is valid for Query and for its subclasses, which share the same holder layout.
  return glue::held<QueryObject>(self).record;
}

PyObject* query_get_field_name(PyObject* self, void*) {
  return new_str(record(self).field_name);
}
PyObject* query_get_id(PyObject* self, void*) {
  return optional_str(record(self).id);
}
PyObject* query_get_vector(PyObject* self, void*) {
  // Returns the doubles as given, not the narrowed floats, as a new list on every read.
  const auto& vector = glue::held<QueryObject>(self).vector_given;
  if (!vector) return Py_NewRef(Py_None);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(vector->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < vector->size(); ++i) {
    PyObject* item = PyFloat_FromDouble((*vector)[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}
PyObject* query_get_sparse_vector(PyObject* self, void*) {
  const auto& sparse = record(self).sparse_vector;
  // None only when no sparse vector was given; an empty dict given stays an empty dict.
  if (!sparse) return Py_NewRef(Py_None);
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, weight] : *sparse) {
    PyRef k(new_str(key));
    PyRef w(PyFloat_FromDouble(weight));
    if (!k || !w || PyDict_SetItem(dict.get(), k.get(), w.get()) < 0) return nullptr;
  }
  return dict.release();
}
PyObject* query_get_filter_expr(PyObject* self, void*) {
  const auto& filter_expr = record(self).filter_expr;
  return filter_expr ? new_str(filter_expr->text) : Py_NewRef(Py_None);
}

// An empty vector counts as absent for has_vector and the fts check.
bool has_dense(const Query& q) {
  return q.vector && !q.vector->empty();
}
bool has_sparse(const Query& q) {
  return q.sparse_vector && !q.sparse_vector->empty();
}

PyObject* query_has_id(PyObject* self, PyObject*) {
  return PyBool_FromLong(record(self).id.has_value());
}
PyObject* query_has_vector(PyObject* self, PyObject*) {
  const Query& q = record(self);
  // True when either a dense or a sparse vector is present and non-empty.
  return PyBool_FromLong(has_dense(q) || has_sparse(q));
}
PyObject* query_has_fts(PyObject* self, PyObject*) {
  return PyBool_FromLong(record(self).has_fts());
}

// Checks how the parts fit together; nothing in the module calls it.
PyObject* query_validate(PyObject* self, PyObject*) {
  // The checks run in order and report only the first problem. Example: Query("f", id="a",
  // vector=[]) fails the id check because the vector is present though empty, even though
  // has_vector() returns False for it.
  const Query& q = record(self);
  const char* problem = nullptr;
  if (q.field_name.empty()) {
    problem = "Field name cannot be empty";
  } else if (q.id && (q.vector || q.sparse_vector)) {
    // A vector that is present counts here even when it is empty.
    problem = "Cannot provide id with vector or sparse_vector";
  } else if (q.has_fts() && (q.id || has_dense(q) || has_sparse(q))) {
    // An id always blocks fts here. An empty dense or sparse vector does not, because it is tested
    // through has_dense and has_sparse.
    problem = "Cannot combine fts with vector search fields (id/vector)";
  }
  if (problem != nullptr) {
    PyErr_SetString(PyExc_ValueError, problem);
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

// Only these five parts can be read back. param, fts and filter are kept in the record with no
// attribute for them.
PyGetSetDef QUERY_GETSET[] = {
    {"field_name", query_get_field_name, nullptr, nullptr, nullptr},
    {"id", query_get_id, nullptr, nullptr, nullptr},
    {"vector", query_get_vector, nullptr, nullptr, nullptr},
    {"sparse_vector", query_get_sparse_vector, nullptr, nullptr, nullptr},
    {"filter_expr", query_get_filter_expr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// All four take no arguments and only read the record.
PyMethodDef QUERY_METHODS[] = {
    {"_validate", glue::as_cfunction(query_validate), METH_NOARGS,
     TARN_SIGNATURE_DOC("_validate($self)", "")},
    {"has_id", glue::as_cfunction(query_has_id), METH_NOARGS,
     TARN_SIGNATURE_DOC("has_id($self)", "")},
    {"has_vector", glue::as_cfunction(query_has_vector), METH_NOARGS,
     TARN_SIGNATURE_DOC("has_vector($self)", "")},
    {"has_fts", glue::as_cfunction(query_has_fts), METH_NOARGS,
     TARN_SIGNATURE_DOC("has_fts($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build_query_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC(
                      "Query(field_name, id=None, vector=None, sparse_vector=None, param=None, "
                      "fts=None, filter=None, filter_expr=None)",
                      "Python-facing single-query object.\n\n"
                      "Supports dense, sparse, or id-based query sources."))},
      {Py_tp_new, reinterpret_cast<void*>(query_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<QueryObject>)},
      {Py_tp_getset, QUERY_GETSET},
      {Py_tp_methods, QUERY_METHODS},
      {0, nullptr},
  };
  // The one class of these that Python code may subclass.
  PyType_Spec spec = {"tarn_native.Query", sizeof(glue::Holder<QueryObject>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  // Subclasses made in Python inherit query_new and the QueryObject holder.
  return glue::make_type(spec);
}

PyTypeObject* build_vector_query_type() {
  // Query has to exist first, because VectorQuery is built with it as its base.
  PyTypeObject* base = query_type();
  if (base == nullptr) return nullptr;
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC("VectorQuery(field_name, id=None, vector=None)",
                                            "Backward-compatible alias class for query usage.\n\n"
                                            "Deprecated: use `Query` directly."))},
      {Py_tp_new, reinterpret_cast<void*>(vector_query_new)},
      {0, nullptr},
  };
  // Same basic size as Query, since it holds the same QueryObject; this leaves the dealloc,
  // getters and methods to be inherited from the base. It has no Py_TPFLAGS_BASETYPE, so
  // VectorQuery itself cannot be subclassed further.
  PyType_Spec spec = {"tarn_native.VectorQuery", sizeof(glue::Holder<QueryObject>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec, base);
}

}  // namespace

PyTypeObject* fts_type() {
  static glue::TypeCell cell;
  return cell.get(build_fts_type);
}
PyTypeObject* query_type() {
  static glue::TypeCell cell;
  return cell.get(build_query_type);
}
PyTypeObject* vector_query_type() {
  static glue::TypeCell cell;
  return cell.get(build_vector_query_type);
}

const Fts* fts_record(PyObject* obj) {
  return glue::held_by<Fts>(obj, fts_type());
}

const Query* query_record(PyObject* obj) {
  // Passing subclasses=true accepts VectorQuery and Python subclasses of Query, since all of them
  // hold a QueryObject.
  const QueryObject* object = glue::held_by<QueryObject>(obj, query_type(), /*subclasses=*/true);
  return object ? &object->record : nullptr;
}

}  // namespace tarn_native::pymodels
