/*
 * Implements the argument converters and result builders shared by the Collection methods.
 * Sequence arguments pass through sequence_items, which refuses a str and yields a list or tuple.
 * docs_arg and str_list_arg then check each item, fill the output vector, and report a bad item
 * through bad_item.
 */
#include "collection/helpers.h"

#include "glue/converters.h"
#include "pymodels/doc.h"

namespace tarn_native::collection {

namespace {

using glue::PyRef;

// The items of a sequence other than a str, as a fast sequence.
PyRef sequence_items(PyObject* obj, const char* name, const char* expected) {
  // A str is itself a sequence of one-character strings, so it is refused first; otherwise
  // ids="abc" would become the three ids a, b and c.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not taken as a sequence", name);
    return {};
  }
  if (!PySequence_Check(obj)) {
    glue::wrong_kind(name, expected, obj);
    return {};
  }
  return PyRef(PySequence_Fast(obj, ""));
}

// Always returns false, so a bool converter can end with return bad_item(...).
bool bad_item(const char* name, const char* expected, PyObject* item) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got an item of type %s", name,
               expected, Py_TYPE(item)->tp_name);
  return false;
}

}  // namespace

bool check_exclusive_borrow(PyObject* self) {
  if (as_collection(self)->calls_in_progress == 0) return true;
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return false;
}

PyObject* status_from(const tarn_core::Result<void>& r) {
  if (r) return status::status_ok();
  raise_core(r.error());  // sets the exception, or the error of making it
  return status::status_err();
}

bool docs_arg(PyObject* obj, const char* name, std::vector<tarn_core::model::Doc>& out,
              PyRef& keep) {
  using tarn_core::model::Dense;
  PyRef items = sequence_items(obj, name, "a sequence of Doc");
  if (!items) return false;
  // The tuple holds its own reference to each Doc, so the borrowed floats stay valid even if the
  // caller later changes the list.
  PyRef held(PySequence_Tuple(items.get()));
  if (!held) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(held.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(held.get(), i);  // borrowed
    const tarn_core::model::Doc* doc = pymodels::doc_record(item);
    if (doc == nullptr) return bad_item(name, "a sequence of Doc", item);
    tarn_core::model::Doc& copy = out.emplace_back();
    copy.id = doc->id;
    copy.score = doc->score;
    copy.fields = doc->fields;
    copy.vectors.reserve(doc->vectors.size());
    for (const auto& [vector_name, vector] : doc->vectors) {
      const auto* dense = std::get_if<Dense>(&vector);
      // Only non-empty Dense vectors are borrowed; an empty one, or any other vector kind, is
      // copied with its entry.
      if (dense != nullptr && !dense->empty()) {
        // Only read: see the header.
        copy.vectors.emplace(vector_name,
                             Dense::borrow(const_cast<float*>(dense->data()), dense->size()));
      } else {
        copy.vectors.emplace(vector_name, vector);
      }
    }
  }
  // Set only after every item has converted, so a failure leaves keep as it was.
  keep = std::move(held);
  return true;
}

bool str_list_arg(PyObject* obj, const char* name, std::vector<std::string>& out) {
  PyRef items = sequence_items(obj, name, "a sequence of str");
  if (!items) return false;
  // No tuple is kept here, because each str is copied into a std::string at once.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
    if (!PyUnicode_Check(item)) return bad_item(name, "a sequence of str", item);
    const auto text = glue::utf8_view(item);
    if (!text) return false;
    out.emplace_back(*text);
  }
  return true;
}

bool optional_str_list_arg(PyObject* obj, const char* name,
                           std::optional<std::vector<std::string>>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  // emplace() makes an empty vector for str_list_arg to fill, while None leaves out empty, which
  // is distinct from an empty list.
  return str_list_arg(obj, name, out.emplace());
}

PyObject* doc_list(std::vector<tarn_core::model::Doc> docs) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < docs.size(); ++i) {
    PyObject* doc = pymodels::wrap_doc(std::move(docs[i]));
    if (doc == nullptr) return nullptr;  // the list releases what it holds
    // SET_ITEM takes over the reference, so the list owns each wrapped Doc from here on, and
    // release() hands the list to the caller.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), doc);
  }
  return list.release();
}

}  // namespace tarn_native::collection
