/*
 * Defines the Doc Python class around an engine Doc record kept in a glue holder. Both
 * construction paths, tp_new and the vectorcall set on the type, parse the same four-parameter
 * signature. Both then share finish_doc, which converts vectors and then fields into the record
 * before wrapping it. The getters, lookup methods and repr only read the held record and build
 * fresh Python objects on every call. doc_type builds the class once, and other code uses
 * doc_record and wrap_doc to read or make instances.
 */
#include "pymodels/doc.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "convert/json.h"
#include "convert/vectors.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_native::pymodels {

namespace {

using glue::guard;
using glue::new_str;
using glue::PyRef;
using tarn_core::model::Doc;
using tarn_core::model::JsonValue;
using tarn_core::model::StoredVector;

// Doc(id, score=None, vectors=None, fields=None): both calling conventions
// bind to these parameters.
constexpr glue::Signature<4> DOC_SIG{"Doc", {"id", "score", "vectors", "fields"}, 1};

// The rest of the constructor once the arguments are converted.
PyObject* finish_doc(PyTypeObject* type, Doc& doc, std::optional<glue::DictItems>& vectors,
                     std::optional<glue::DictItems>& fields) {
  // Vectors before fields, so a bad vector is the error reported.
  if (vectors) {
    // Reserving up front avoids rehashing while the entries are inserted one by one.
    doc.vectors.reserve(vectors->items.size());
    for (auto& [name, value] : vectors->items) {
      StoredVector vector;
      // On a conversion failure the partly filled doc is dropped along with this frame, and no
      // object is made.
      if (!convert::py_to_stored_vector(value.get(), vector)) return nullptr;
      // insert_or_assign means a repeated name keeps its last vector. The name is moved out
      // because the items are not used again.
      doc.vectors.insert_or_assign(std::move(name), std::move(vector));
    }
  }
  if (fields) {
    doc.fields.reserve(fields->items.size());
    for (auto& [name, value] : fields->items) {
      JsonValue json;
      // The first field that py_to_json cannot convert ends construction with its error.
      if (!convert::py_to_json(value.get(), json)) return nullptr;
      doc.fields.insert_or_assign(std::move(name), std::move(json));
    }
  }
  // The record is moved into the new object, leaving the caller's Doc moved-from.
  return glue::new_holder(type, std::move(doc));
}

// Serves calls that reach tp_new rather than the type's vectorcall, such as Doc.__new__(Doc, ...).
PyObject* doc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    Doc doc;
    std::optional<glue::DictItems> vectors;
    std::optional<glue::DictItems> fields;
    // parse writes the id and score straight into the record. vectors and fields stay empty
    // optionals when not given, and then finish_doc skips them.
    if (!glue::parse(DOC_SIG, args, kwargs, doc.id, doc.score, vectors, fields)) return nullptr;
    return finish_doc(type, doc, vectors, fields);
  });
}

// Calling the class goes through here, without the argument tuple and dict
// that tp_new needs: documents are made in bulk. Doc has no __init__ and no
// subclasses, so this does all that calling the class would.
PyObject* doc_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    Doc doc;
    std::optional<glue::DictItems> vectors;
    std::optional<glue::DictItems> fields;
    // PyVectorcall_NARGS strips the offset flag bit from nargsf, leaving the positional count.
    if (!glue::parse(DOC_SIG, args, PyVectorcall_NARGS(nargsf), kwnames, doc.id, doc.score, vectors,
                     fields)) {
      return nullptr;
    }
    // Doc cannot be subclassed, so type is always the Doc class itself and the cast holds.
    return finish_doc(reinterpret_cast<PyTypeObject*>(type), doc, vectors, fields);
  });
}

// Reads the holder without checking the type. This is valid here only because these functions are
// installed on Doc alone.
const Doc& record(PyObject* self) {
  return glue::held<Doc>(self);
}

PyObject* doc_get_id(PyObject* self, void*) {
  return new_str(record(self).id);
}

PyObject* doc_get_score(PyObject* self, void*) {
  const auto& score = record(self).score;
  // None stands for a document with no score.
  return score ? PyFloat_FromDouble(*score) : Py_NewRef(Py_None);
}

PyObject* doc_get_fields(PyObject* self, void*) {
  // Every read converts all fields again, so two reads give equal but distinct dicts, and changing
  // one never changes the Doc.
  return guard([&]() -> PyObject* {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : record(self).fields) {
      PyRef key(new_str(name));
      PyRef py(convert::json_to_py(value));
      // On any failure the PyRef frees the partly filled dict.
      if (!key || !py || PyDict_SetItem(dict.get(), key.get(), py.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* doc_get_vectors(PyObject* self, void*) {
  // Same pattern as fields: a new dict of freshly converted vectors on every read.
  return guard([&]() -> PyObject* {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, vector] : record(self).vectors) {
      PyRef key(new_str(name));
      PyRef py(convert::stored_vector_to_py(vector));
      if (!key || !py || PyDict_SetItem(dict.get(), key.get(), py.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// Parses the one argument `name` of a lookup method.
bool parse_name(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::string& name) {
  // The single parameter "name" may be given by position or keyword and must convert to a str.
  const glue::Signature<1> sig{method, {"name"}, 1};
  return glue::parse(sig, args, nargs, kwnames, name);
}

PyObject* doc_has_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::string name;
    if (!parse_name("has_field", args, nargs, kwnames, name)) return nullptr;
    // Answers from the record without converting the field's value.
    return PyBool_FromLong(record(self).has_field(name));
  });
}

PyObject* doc_has_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::string name;
    if (!parse_name("has_vector", args, nargs, kwnames, name)) return nullptr;
    return PyBool_FromLong(record(self).has_vector(name));
  });
}

PyObject* doc_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::string name;
    if (!parse_name("field", args, nargs, kwnames, name)) return nullptr;
    const JsonValue* value = record(self).field(name);
    // Gives None when the name is absent; has_field tells absence apart from a stored value.
    return value ? convert::json_to_py(*value) : Py_NewRef(Py_None);
  });
}

PyObject* doc_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::string name;
    if (!parse_name("vector", args, nargs, kwnames, name)) return nullptr;
    const StoredVector* vector = record(self).vector(name);
    // Converts only the one vector asked for, unlike the vectors getter, which converts them all.
    return vector ? convert::stored_vector_to_py(*vector) : Py_NewRef(Py_None);
  });
}

// Works for both maps because it reads only entry.first. The list length is fixed from size()
// before the loop, so every index is filled exactly once.
template <class Map>
PyObject* names_of(const Map& map) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(map.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& entry : map) {
    PyObject* name = new_str(entry.first);
    // On failure the unfilled entries are still null, which the list's deallocation skips.
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, name);
  }
  return list.release();
}

PyObject* doc_field_names(PyObject* self, PyObject*) {
  return guard([&] { return names_of(record(self).fields); });
}

PyObject* doc_vector_names(PyObject* self, PyObject*) {
  return guard([&] { return names_of(record(self).vectors); });
}

// The document as two-space indented JSON with keys in byte order and every
// 32-bit float widened to 64 bits; "<Doc>" if it cannot be printed.
PyObject* doc_repr(PyObject* self) {
  std::string text;
  // Any std::exception thrown while building or printing the JSON falls back to the fixed text
  // instead of making repr fail.
  try {
    text = tarn_core::json::to_text(tarn_core::model::doc_to_json_value(record(self)),
                                    tarn_core::json::Style::Pretty);
  } catch (const std::exception&) {
    text = "<Doc>";
  }
  // The "replace" handler puts U+FFFD in place of invalid UTF-8 bytes, so repr does not raise a
  // decode error for such text.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// No setters are given, so all four attributes are read-only.
PyGetSetDef DOC_GETSET[] = {
    {"id", doc_get_id, nullptr, nullptr, nullptr},
    {"score", doc_get_score, nullptr, nullptr, nullptr},
    {"fields", doc_get_fields, nullptr, nullptr, nullptr},
    {"vectors", doc_get_vectors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Lookup methods take a C array of arguments plus a tuple of keyword names, which parse_name hands
// to glue::parse.
constexpr int FAST_KW = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef DOC_METHODS[] = {
    {"has_field", glue::as_cfunction(doc_has_field), FAST_KW,
     TARN_SIGNATURE_DOC("has_field($self, name)", "")},
    {"has_vector", glue::as_cfunction(doc_has_vector), FAST_KW,
     TARN_SIGNATURE_DOC("has_vector($self, name)", "")},
    {"field", glue::as_cfunction(doc_field), FAST_KW, TARN_SIGNATURE_DOC("field($self, name)", "")},
    {"vector", glue::as_cfunction(doc_vector), FAST_KW,
     TARN_SIGNATURE_DOC("vector($self, name)", "")},
    {"field_names", glue::as_cfunction(doc_field_names), METH_NOARGS,
     TARN_SIGNATURE_DOC("field_names($self)", "")},
    {"vector_names", glue::as_cfunction(doc_vector_names), METH_NOARGS,
     TARN_SIGNATURE_DOC("vector_names($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Built without Py_TPFLAGS_BASETYPE, so Doc cannot be subclassed; doc_vectorcall depends on that.
PyTypeObject* build_doc_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(TARN_SIGNATURE_DOC("Doc(id, score=None, vectors=None, "
                                                       "fields=None)",
                                                       "Python-facing document object."))},
      {Py_tp_new, reinterpret_cast<void*>(doc_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<Doc>)},
      {Py_tp_repr, reinterpret_cast<void*>(doc_repr)},
      {Py_tp_getset, DOC_GETSET},
      {Py_tp_methods, DOC_METHODS},
      {0, nullptr},
  };
  // The basic size holds a whole Doc record inline in each instance.
  PyType_Spec spec = {"tarn_native.Doc", sizeof(glue::Holder<Doc>), 0, Py_TPFLAGS_DEFAULT, slots};
  PyTypeObject* type = glue::make_type(spec);
  // 3.11 has no type slot for it; the field is read on every call of the class.
  if (type != nullptr) type->tp_vectorcall = doc_vectorcall;
  return type;
}

}  // namespace

PyTypeObject* doc_type() {
  static glue::TypeCell cell;
  return cell.get(build_doc_type);
}

// Unlike record(), this checks obj against the Doc class first, so any object may be passed.
const Doc* doc_record(PyObject* obj) {
  return glue::held_by<Doc>(obj, doc_type());
}

// A null result from doc_type is passed through with its error already set.
PyObject* wrap_doc(Doc doc) {
  PyTypeObject* type = doc_type();
  if (type == nullptr) return nullptr;
  return glue::new_holder(type, std::move(doc));
}

}  // namespace tarn_native::pymodels
