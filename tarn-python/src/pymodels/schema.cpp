/*
 * Defines the Python classes FieldSchema, VectorSchema and CollectionSchema, each an unchanging
 * holder of the matching engine record. A constructor parses its arguments against a fixed
 * signature, checks the column data type and index parameters through column_common, and moves the
 * finished record into a new holder. Getters turn the held record back into new Python objects on
 * every read. CollectionSchema copies the records out of the FieldSchema and VectorSchema objects
 * it is given, so it shares nothing with them afterwards, and it rejects name clashes. Each class
 * is built on first request through its TypeCell, and the record and wrap functions at the end are
 * how other code reads and creates these objects.
 */
#include "pymodels/schema.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/checks.h"
#include "convert/json.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "params/index_params.h"

namespace tarn_native::pymodels {

namespace {

using glue::guard;
using glue::new_str;
using glue::PyRef;
using tarn_core::model::CollectionSchema;
using tarn_core::model::FieldSchema;
using tarn_core::model::JsonValue;
using tarn_core::model::VectorSchema;

// Fetches the class first, since building it can fail. The record is then moved into a fresh
// holder, so callers hand over ownership by passing it by value.
template <class T>
PyObject* wrap(PyTypeObject* (*type)(), T value) {
  PyTypeObject* t = type();
  if (t == nullptr) return nullptr;
  return glue::new_holder(t, std::move(value));
}

// The checked data type and index parameters shared by both column kinds.
bool column_common(uint32_t number, PyObject* index_param, bool want_vector,
                   tarn_core::DataType& type, std::optional<JsonValue>& param) {
  // The number from Python becomes a DataType here. A false return passes on whatever error the
  // conversion set, and a number that fails here never reaches the kind checks below.
  if (!convert::parse_data_type(number, type)) return false;
  // Both directions are checked: a vector type given to FieldSchema, or a scalar type given to
  // VectorSchema, is a ValueError.
  if (want_vector && !tarn_core::types::is_vector(type)) {
    PyErr_SetString(PyExc_ValueError, "VectorSchema must use a vector data type");
    return false;
  }
  if (!want_vector && tarn_core::types::is_vector(type)) {
    PyErr_SetString(PyExc_ValueError, "FieldSchema must use a scalar (non-vector) data type");
    return false;
  }
  // Index parameters are parsed only once the type has passed, and the result of that parse is the
  // result of the whole check.
  return params::parse_index_param(index_param, param);
}

// An absent parameter reads back as None. A present one is rebuilt from its JSON form on each
// call, so every read returns a new Python object.
PyObject* index_param_to_py(const std::optional<JsonValue>& param) {
  return param ? convert::json_to_py(*param) : Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------
// FieldSchema.

PyObject* field_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Only name and data_type are required; nullable and index_param may be left out.
    static constexpr glue::Signature<4> SIG{
        "FieldSchema", {"name", "data_type", "nullable", "index_param"}, 2};
    FieldSchema field;
    uint32_t data_type = 0;
    // Starting from None makes an omitted index_param behave exactly like an explicit None.
    PyObject* index_param = Py_None;
    if (!glue::parse(SIG, args, kwargs, field.name, data_type, field.nullable, index_param)) {
      return nullptr;
    }
    // false asks for a scalar type. The checked type and parameters are written straight into the
    // record.
    if (!column_common(data_type, index_param, false, field.data_type, field.index_param)) {
      return nullptr;
    }
    // The holder is created for `type`, the class being called, and takes the record by move.
    return glue::new_holder(type, std::move(field));
  });
}

PyObject* field_get_name(PyObject* self, void*) {
  return new_str(glue::held<FieldSchema>(self).name);
}
// The stored DataType is converted back to a number by data_type_number.
PyObject* field_get_data_type(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(
      tarn_core::types::data_type_number(glue::held<FieldSchema>(self).data_type));
}
PyObject* field_get_nullable(PyObject* self, void*) {
  return PyBool_FromLong(glue::held<FieldSchema>(self).nullable);
}
PyObject* field_get_index_param(PyObject* self, void*) {
  // Only this getter runs under guard, because it builds Python objects from JSON rather than from
  // one plain value.
  return guard([&] { return index_param_to_py(glue::held<FieldSchema>(self).index_param); });
}

// No setters are given, so all four attributes are read-only and the held record stays as the
// constructor left it.
PyGetSetDef FIELD_GETSET[] = {
    {"name", field_get_name, nullptr, nullptr, nullptr},
    {"data_type", field_get_data_type, nullptr, nullptr, nullptr},
    {"nullable", field_get_nullable, nullptr, nullptr, nullptr},
    {"index_param", field_get_index_param, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python. The instance size is
// that of the holder around the record.
PyTypeObject* build_field_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC(
                      "FieldSchema(name, data_type, nullable=False, index_param=None)",
                      "Python-facing scalar field schema."))},
      {Py_tp_new, reinterpret_cast<void*>(field_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<FieldSchema>)},
      {Py_tp_getset, FIELD_GETSET},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.FieldSchema", sizeof(glue::Holder<FieldSchema>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

// ---------------------------------------------------------------------------
// VectorSchema.

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // As for FieldSchema, name and data_type are required. dimension and index_param are optional,
    // and an omitted dimension keeps whatever the default-constructed record holds.
    static constexpr glue::Signature<4> SIG{
        "VectorSchema", {"name", "data_type", "dimension", "index_param"}, 2};
    VectorSchema vector;
    uint32_t data_type = 0;
    PyObject* index_param = Py_None;
    if (!glue::parse(SIG, args, kwargs, vector.name, data_type, vector.dimension, index_param)) {
      return nullptr;
    }
    // true asks for a vector type.
    if (!column_common(data_type, index_param, true, vector.data_type, vector.index_param)) {
      return nullptr;
    }
    return glue::new_holder(type, std::move(vector));
  });
}

PyObject* vector_get_name(PyObject* self, void*) {
  return new_str(glue::held<VectorSchema>(self).name);
}
PyObject* vector_get_data_type(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(
      tarn_core::types::data_type_number(glue::held<VectorSchema>(self).data_type));
}
PyObject* vector_get_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(glue::held<VectorSchema>(self).dimension);
}
PyObject* vector_get_index_param(PyObject* self, void*) {
  return guard([&] { return index_param_to_py(glue::held<VectorSchema>(self).index_param); });
}

PyGetSetDef VECTOR_GETSET[] = {
    {"name", vector_get_name, nullptr, nullptr, nullptr},
    {"data_type", vector_get_data_type, nullptr, nullptr, nullptr},
    {"dimension", vector_get_dimension, nullptr, nullptr, nullptr},
    {"index_param", vector_get_index_param, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built like FieldSchema: read-only getters and no subclassing.
PyTypeObject* build_vector_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC(
                      "VectorSchema(name, data_type, dimension=0, index_param=None)",
                      "Python-facing vector field schema."))},
      {Py_tp_new, reinterpret_cast<void*>(vector_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<VectorSchema>)},
      {Py_tp_getset, VECTOR_GETSET},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.VectorSchema", sizeof(glue::Holder<VectorSchema>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

// ---------------------------------------------------------------------------
// CollectionSchema.

// The columns `value` gives: None none; a list (or subclass) of objects of
// the column class, in order; one object of the class. Otherwise ValueError
// `not_a_column` for a bad list item and `wrong_kind` for anything else.
template <class T>
bool columns_of(PyObject* value, const T* (*record)(PyObject*), const char* not_a_column,
                const char* wrong_kind, std::vector<T>& out) {
  // None leaves `out` untouched, so an omitted argument gives no columns.
  if (value == Py_None) return true;
  // Only a list or list subclass counts as many columns. A tuple falls through to the
  // single-object test and fails with `wrong_kind`.
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      // The size is reread on each pass, and every item must be an object of the column class. The
      // first bad item stops the loop, leaving earlier copies in `out` for the caller to discard.
      const T* column = record(PyList_GET_ITEM(value, i));
      if (column == nullptr) {
        PyErr_SetString(PyExc_ValueError, not_a_column);
        return false;
      }
      // The record is copied, so the schema keeps columns of its own, independent of the Python
      // object.
      out.push_back(*column);
    }
    return true;
  }
  if (const T* column = record(value)) {
    out.push_back(*column);
    return true;
  }
  PyErr_SetString(PyExc_ValueError, wrong_kind);
  return false;
}

PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Only name is required. fields are read before vectors, so when both are bad the fields error
    // is the one raised.
    static constexpr glue::Signature<3> SIG{"CollectionSchema", {"name", "fields", "vectors"}, 1};
    CollectionSchema schema;
    PyObject* fields = Py_None;
    PyObject* vectors = Py_None;
    if (!glue::parse(SIG, args, kwargs, schema.name, fields, vectors)) return nullptr;
    if (!columns_of(fields, field_schema_record, "each item in fields must be a FieldSchema",
                    "fields must be a FieldSchema or a list of FieldSchema objects",
                    schema.fields) ||
        !columns_of(vectors, vector_schema_record, "each item in vectors must be a VectorSchema",
                    "vectors must be a VectorSchema or a list of VectorSchema objects",
                    schema.vectors)) {
      return nullptr;
    }
    // Name clashes are checked only after both kinds of columns are gathered, so
    // validate_unique_names sees the whole schema.
    if (!schema.validate_unique_names()) {
      PyErr_SetString(PyExc_ValueError,
                      "schema validate failed: field/vector names must be unique");
      return nullptr;
    }
    return glue::new_holder(type, std::move(schema));
  });
}

PyObject* schema_get_name(PyObject* self, void*) {
  return new_str(glue::held<CollectionSchema>(self).name);
}

// Builds a list of exactly the column count and fills each slot with a new wrapper around a copy
// of the column, since `wrap_one` takes its record by value. As a result, each read of fields or
// vectors returns a new list of new objects.
template <class T>
PyObject* wrap_columns(const std::vector<T>& columns, PyObject* (*wrap_one)(T)) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < columns.size(); ++i) {
    PyObject* column = wrap_one(columns[i]);
    // On failure the PyRef drops the partly filled list; its unfilled slots are empty and are
    // released safely.
    if (column == nullptr) return nullptr;
    // PyList_SET_ITEM steals the new reference, so nothing is released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), column);
  }
  return list.release();
}

PyObject* schema_get_fields(PyObject* self, void*) {
  return guard(
      [&] { return wrap_columns(glue::held<CollectionSchema>(self).fields, wrap_field_schema); });
}

PyObject* schema_get_vectors(PyObject* self, void*) {
  return guard(
      [&] { return wrap_columns(glue::held<CollectionSchema>(self).vectors, wrap_vector_schema); });
}

// A copy of the first column named `name`, wrapped, or None.
template <class T>
PyObject* find_column(const std::vector<T>& columns, const std::string& name,
                      PyObject* (*wrap_one)(T)) {
  // Names compare exactly, and the scan is linear in the number of columns.
  for (const T& column : columns) {
    if (column.name == name) return wrap_one(column);
  }
  return Py_NewRef(Py_None);
}

PyObject* schema_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // One required argument, passed through the fast-call convention.
    static constexpr glue::Signature<1> SIG{"field", {"name"}, 1};
    std::string name;
    if (!glue::parse(SIG, args, nargs, kwnames, name)) return nullptr;
    return find_column(glue::held<CollectionSchema>(self).fields, name, wrap_field_schema);
  });
}

PyObject* schema_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"vector", {"name"}, 1};
    std::string name;
    if (!glue::parse(SIG, args, nargs, kwnames, name)) return nullptr;
    return find_column(glue::held<CollectionSchema>(self).vectors, name, wrap_vector_schema);
  });
}

PyGetSetDef SCHEMA_GETSET[] = {
    {"name", schema_get_name, nullptr, nullptr, nullptr},
    {"fields", schema_get_fields, nullptr, nullptr, nullptr},
    {"vectors", schema_get_vectors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both entries use METH_FASTCALL | METH_KEYWORDS, matching the vector-call signatures of
// schema_field and schema_vector.
PyMethodDef SCHEMA_METHODS[] = {
    {"field", glue::as_cfunction(schema_field), METH_FASTCALL | METH_KEYWORDS,
     TARN_SIGNATURE_DOC("field($self, name)", "")},
    {"vector", glue::as_cfunction(schema_vector), METH_FASTCALL | METH_KEYWORDS,
     TARN_SIGNATURE_DOC("vector($self, name)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike the two column classes, this class also carries methods.
PyTypeObject* build_schema_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC("CollectionSchema(name, fields=None, vectors=None)",
                                            "Python-facing collection schema."))},
      {Py_tp_new, reinterpret_cast<void*>(schema_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<CollectionSchema>)},
      {Py_tp_getset, SCHEMA_GETSET},
      {Py_tp_methods, SCHEMA_METHODS},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarn_native.CollectionSchema", sizeof(glue::Holder<CollectionSchema>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

}  // namespace

PyTypeObject* field_schema_type() {
  // The static cell builds the class on the first call and hands back the same class afterwards. A
  // failed build returns nullptr with the error set.
  static glue::TypeCell cell;
  return cell.get(build_field_type);
}
PyTypeObject* vector_schema_type() {
  static glue::TypeCell cell;
  return cell.get(build_vector_type);
}
PyTypeObject* collection_schema_type() {
  static glue::TypeCell cell;
  return cell.get(build_schema_type);
}

// Asking for the class here can build it, so the first record lookup may create the type.
const FieldSchema* field_schema_record(PyObject* obj) {
  return glue::held_by<FieldSchema>(obj, field_schema_type());
}
const VectorSchema* vector_schema_record(PyObject* obj) {
  return glue::held_by<VectorSchema>(obj, vector_schema_type());
}
const CollectionSchema* collection_schema_record(PyObject* obj) {
  return glue::held_by<CollectionSchema>(obj, collection_schema_type());
}

PyObject* wrap_field_schema(FieldSchema field) {
  // Used by the CollectionSchema getters and lookups to wrap each column copy.
  return wrap(field_schema_type, std::move(field));
}
PyObject* wrap_vector_schema(VectorSchema vector) {
  return wrap(vector_schema_type, std::move(vector));
}
PyObject* wrap_collection_schema(CollectionSchema schema) {
  return wrap(collection_schema_type, std::move(schema));
}

}  // namespace tarn_native::pymodels
