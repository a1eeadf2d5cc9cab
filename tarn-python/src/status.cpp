/*
 * Converts between engine errors, Python exceptions and integer status codes, and defines the
 * Python classes that carry results. pyerr_from_core_err turns an engine error into an exception
 * instance through KIND_EXCEPTIONS, and raise sets it. status_err goes the other way: it takes the
 * pending exception and builds a Status whose code comes from EXCEPTION_CODES. Status holds a code
 * and a message, and StatusCode exposes the codes as named integers. Five result classes share one
 * garbage-collected layout of a status, an optional payload and a count; the status_with_*
 * builders take ownership of their PyRefs to fill it.
 */
#include "status.h"

#include <utility>

#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/int_constants.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"

namespace tarn_native::status {

namespace {

using glue::guard;
using glue::PyRef;
using tarn_core::ErrorKind;

// ---------------------------------------------------------------------------
// The two mappings.

// Engine error kinds and the exception each becomes; every kind not listed
// becomes RuntimeError.
struct KindException {
  ErrorKind kind;
  // Held as an address so the table can be a constant. The class is read through it only at lookup
  // time, after the interpreter has set it.
  PyObject* const* exception;  // address of the interpreter's PyExc_* variable
};
const KindException KIND_EXCEPTIONS[] = {
    {ErrorKind::NotFound, &PyExc_FileNotFoundError},
    {ErrorKind::AlreadyExists, &PyExc_FileExistsError},
    {ErrorKind::InvalidArgument, &PyExc_ValueError},
    {ErrorKind::PermissionDenied, &PyExc_PermissionError},
    {ErrorKind::NotSupported, &PyExc_NotImplementedError},
};

// Exception classes and the status code each gives, tested in this order
// with subclasses matching; an exception matching none gives INTERNAL_ERROR.
struct ExceptionCode {
  PyObject* const* exception;
  Code code;
};
// The five classes are disjoint, none a subclass of another, so their order decides nothing today.
// Subclasses still match: UnicodeDecodeError, a ValueError subclass, gives INVALID_ARGUMENT, while
// a bare OSError or a KeyError matches none of them.
const ExceptionCode EXCEPTION_CODES[] = {
    {&PyExc_FileNotFoundError, NOT_FOUND},       {&PyExc_FileExistsError, ALREADY_EXISTS},
    {&PyExc_ValueError, INVALID_ARGUMENT},       {&PyExc_PermissionError, PERMISSION_DENIED},
    {&PyExc_NotImplementedError, NOT_SUPPORTED},
};

// Linear scan; returns the class that the PyExc_ variable holds at call time.
PyObject* exception_for(ErrorKind kind) {
  for (const KindException& e : KIND_EXCEPTIONS) {
    if (e.kind == kind) return *e.exception;
  }
  return PyExc_RuntimeError;
}

// Given a class, PyErr_GivenExceptionMatches tests subclassing. For example, PermissionError gives
// PERMISSION_DENIED, and KeyError falls through to INTERNAL_ERROR.
Code code_for(PyObject* exception_type) {
  for (const ExceptionCode& e : EXCEPTION_CODES) {
    if (PyErr_GivenExceptionMatches(exception_type, *e.exception)) return e.code;
  }
  return INTERNAL_ERROR;
}

// Returns an exception instance, not yet raised, made by calling the class with the message. An
// empty PyRef means decoding or the call failed, with a Python error set. "replace" turns invalid
// UTF-8 in the text into U+FFFD instead of failing.
PyRef new_exception(PyObject* type, std::string_view text) {
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return {};
  return PyRef(PyObject_CallOneArg(type, message.get()));
}

// ---------------------------------------------------------------------------
// StatusCode.

constexpr glue::IntConstant STATUS_CODES[] = {
    {"OK", OK},
    {"NOT_FOUND", NOT_FOUND},
    {"ALREADY_EXISTS", ALREADY_EXISTS},
    {"INVALID_ARGUMENT", INVALID_ARGUMENT},
    {"PERMISSION_DENIED", PERMISSION_DENIED},
    {"FAILED_PRECONDITION", FAILED_PRECONDITION},
    {"RESOURCE_EXHAUSTED", RESOURCE_EXHAUSTED},
    {"UNAVAILABLE", UNAVAILABLE},
    {"INTERNAL_ERROR", INTERNAL_ERROR},
    {"INTERNAL", INTERNAL_ERROR},  // a second name for the same code
    {"NOT_SUPPORTED", NOT_SUPPORTED},
    {"UNKNOWN", UNKNOWN},
};

// ---------------------------------------------------------------------------
// Status.

using StatusObject = glue::Holder<StatusValue>;

// Both code and message are optional, as the docstring's defaults show; parse fills value.code and
// then value.message.
PyObject* status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<2> SIG{"Status", {"code", "message"}, 0};
    StatusValue value;
    if (!glue::parse(SIG, args, kwargs, value.code, value.message)) return nullptr;
    return glue::new_holder(type, std::move(value));
  });
}

PyObject* status_get_code(PyObject* self, void*) {
  // An int32_t code always fits a long.
  return PyLong_FromLong(glue::held<StatusValue>(self).code);
}

PyObject* status_get_message(PyObject* self, void*) {
  const std::string& m = glue::held<StatusValue>(self).message;
  return glue::new_str(m);
}

PyObject* status_ok_method(PyObject* self, PyObject*) {
  // True only for code 0. Any other number is not ok, whether or not StatusCode names it.
  return PyBool_FromLong(glue::held<StatusValue>(self).code == 0);
}

PyGetSetDef STATUS_GETSET[] = {
    {"code", status_get_code, nullptr, nullptr, nullptr},
    {"message", status_get_message, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef STATUS_METHODS[] = {
    {"ok", glue::as_cfunction(status_ok_method), METH_NOARGS, TARN_SIGNATURE_DOC("ok($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build_status_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(TARN_SIGNATURE_DOC("Status(code=StatusCode.OK, message='')", ""))},
      {Py_tp_new, reinterpret_cast<void*>(status_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<StatusValue>)},
      {Py_tp_getset, STATUS_GETSET},
      {Py_tp_methods, STATUS_METHODS},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE, Status is final, which lets status_value use an exact type test.
  PyType_Spec spec = {"tarn_native.Status", sizeof(StatusObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return glue::make_type(spec);
}

// ---------------------------------------------------------------------------
// The result classes: one layout for all five, each class with its getters.

struct ResultObject {
  PyObject_HEAD PyObject* status;  // strong
  PyObject* payload;  // strong or nullptr: the doc, a tuple of docs, the stats or collection
  // Read only by the count getter; the builders of the other four classes store 0.
  uint64_t count;
};

ResultObject* as_result(PyObject* self) {
  return reinterpret_cast<ResultObject*>(self);
}

// Visits the heap type as well as both fields. Py_VISIT skips a nullptr payload, as in
// StatusWithCount.
int result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_result(self)->status);
  Py_VISIT(as_result(self)->payload);
  return 0;
}

int result_clear(PyObject* self) {
  Py_CLEAR(as_result(self)->status);
  Py_CLEAR(as_result(self)->payload);
  return 0;
}

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before its fields are dropped, so the collector never sees it
  // half-cleared. The type is kept aside because its reference is released after tp_free.
  PyObject_GC_UnTrack(self);
  result_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* result_get_status(PyObject* self, void*) {
  return Py_NewRef(as_result(self)->status);
}

// The payload, or None.
PyObject* result_get_payload(PyObject* self, void*) {
  PyObject* payload = as_result(self)->payload;
  // payload is nullptr for StatusWithCount, and whenever a builder was given an empty PyRef;
  // Python then sees None.
  return Py_NewRef(payload != nullptr ? payload : Py_None);
}

// A new list holding the same Doc objects on every access.
PyObject* result_get_docs(PyObject* self, void*) {
  // The payload is the tuple that status_with_docs made, so each access copies it into a fresh
  // list. Changing that list does not change the result.
  return PySequence_List(as_result(self)->payload);
}

PyObject* result_get_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_result(self)->count);
}

// Every result class gets this same status getter plus one attribute of its own; collection, doc
// and stats all read the payload.
constexpr PyGetSetDef STATUS_GETTER = {"status", result_get_status, nullptr, nullptr, nullptr};
constexpr PyGetSetDef GETSET_END = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef WITH_COLLECTION_GETSET[] = {
    STATUS_GETTER, {"collection", result_get_payload, nullptr, nullptr, nullptr}, GETSET_END};
PyGetSetDef WITH_DOCS_GETSET[] = {
    STATUS_GETTER, {"docs", result_get_docs, nullptr, nullptr, nullptr}, GETSET_END};
PyGetSetDef WITH_DOC_GETSET[] = {
    STATUS_GETTER, {"doc", result_get_payload, nullptr, nullptr, nullptr}, GETSET_END};
PyGetSetDef WITH_COUNT_GETSET[] = {
    STATUS_GETTER, {"count", result_get_count, nullptr, nullptr, nullptr}, GETSET_END};
PyGetSetDef WITH_STATS_GETSET[] = {
    STATUS_GETTER, {"stats", result_get_payload, nullptr, nullptr, nullptr}, GETSET_END};

// no_constructor_new keeps Python code from creating these objects, so make_result is the only way
// one is made.
PyTypeObject* build_result_type(const char* qualified_name, PyGetSetDef* getset) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(glue::no_constructor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  PyType_Spec spec = {qualified_name, sizeof(ResultObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return glue::make_type(spec);
}

// A result object of `type`; nullptr after an internal fault.
PyObject* make_result(PyTypeObject* type, PyRef status, PyRef payload, uint64_t count) {
  if (type == nullptr || !status) {
    glue::raise_internal_fault("cannot create a status result object");
    return nullptr;
  }
  // tp_alloc zeroes the fields and, for this GC type, starts tracking. The fields are therefore
  // set right after, with no call in between.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    glue::raise_internal_fault("cannot create a status result object");
    return nullptr;
  }
  as_result(self)->status = status.release();
  as_result(self)->payload = payload.release();
  as_result(self)->count = count;
  return self;
}

}  // namespace

// A namespace class holding the STATUS_CODES integers, in which INTERNAL and INTERNAL_ERROR give
// the same value.
PyTypeObject* status_code_type() {
  static glue::TypeCell cell;
  return cell.get(
      [] { return glue::make_namespace_type("tarn_native.StatusCode", nullptr, STATUS_CODES); });
}

PyTypeObject* status_type() {
  static glue::TypeCell cell;
  return cell.get(build_status_type);
}

PyTypeObject* status_with_collection_type() {
  static glue::TypeCell cell;
  return cell.get(
      [] { return build_result_type("tarn_native.StatusWithCollection", WITH_COLLECTION_GETSET); });
}
PyTypeObject* status_with_docs_type() {
  static glue::TypeCell cell;
  return cell.get([] { return build_result_type("tarn_native.StatusWithDocs", WITH_DOCS_GETSET); });
}
PyTypeObject* status_with_doc_type() {
  static glue::TypeCell cell;
  return cell.get([] { return build_result_type("tarn_native.StatusWithDoc", WITH_DOC_GETSET); });
}
PyTypeObject* status_with_count_type() {
  static glue::TypeCell cell;
  return cell.get(
      [] { return build_result_type("tarn_native.StatusWithCount", WITH_COUNT_GETSET); });
}
PyTypeObject* status_with_stats_type() {
  static glue::TypeCell cell;
  return cell.get(
      [] { return build_result_type("tarn_native.StatusWithStats", WITH_STATS_GETSET); });
}

PyObject* status_ok() {
  return status_with_code(OK, "");
}

// The message is copied into the Status. Returns nullptr with an error set if the class cannot be
// built.
PyObject* status_with_code(int32_t code, std::string_view message) {
  PyTypeObject* type = status_type();
  if (type == nullptr) return nullptr;
  return glue::new_holder(type, StatusValue{code, std::string(message)});
}

// Needs a pending exception and takes it out of the error indicator. The message is the class's
// qualified name, then ": ", then str() of the instance: ValueError('bad id') becomes code
// INVALID_ARGUMENT with message "ValueError: bad id".
PyObject* status_err() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  assert(type != nullptr);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  // A type left as nullptr gives INTERNAL_ERROR with an empty message.
  if (type == nullptr) return status_with_code(INTERNAL_ERROR, "");

  std::string message;
  // A type that is not a class leaves the name out, so the message then starts with ": ".
  if (PyType_Check(type)) {
    PyRef name(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // A failed name lookup is cleared and written as <unknown>, so it cannot leak into the later
    // calls.
    if (utf8 == nullptr) PyErr_Clear();
    message = utf8 != nullptr ? utf8 : "<unknown>";
  }
  message += ": ";
  // A missing value reads as the empty string.
  PyRef text(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (!text) {
    PyErr_Clear();
    message += "<exception str() failed>";
  } else {
    if (const auto utf8 = glue::utf8_view(text.get())) {
      message.append(*utf8);
    } else {
      // A text with lone surrogates has no UTF-8 form; they are written as
      // escapes so that the status still carries the rest of it.
      PyErr_Clear();
      PyRef escaped(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
      // If even this encoding fails, nullptr goes back with that error set; the original exception
      // has already been taken out.
      if (!escaped) return nullptr;
      message.append(PyBytes_AS_STRING(escaped.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(escaped.get())));
    }
  }
  return status_with_code(code_for(type), message);
}

const StatusValue* status_value(PyObject* obj) {
  // nullptr for any object that is not exactly a Status.
  return glue::held_by<StatusValue>(obj, status_type());
}

PyRef py_internal_err(std::string_view text) {
  // Built but not raised; the caller hands it to raise.
  return new_exception(PyExc_RuntimeError, text);
}

PyRef pyerr_from_core_err(const tarn_core::TarnError& err) {
  return new_exception(exception_for(err.kind()), err.message());
}

// Always returns nullptr, so callers can write return raise(...). The instance is set with its own
// type as the class. An empty PyRef sets nothing and leaves in place the error from building it.
std::nullptr_t raise(PyRef exception) {
  if (exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  }
  return nullptr;
}

PyObject* status_with_doc(PyRef status, PyRef doc) {
  return make_result(status_with_doc_type(), std::move(status), std::move(doc), 0);
}

PyObject* status_with_docs(PyRef status, PyRef docs) {
  // docs is copied into a tuple, which is empty when no docs are given, so later changes to the
  // caller's sequence do not reach the result. A failed conversion is reported as an internal
  // fault.
  PyRef tuple(docs ? PySequence_Tuple(docs.get()) : PyTuple_New(0));
  if (!tuple) {
    glue::raise_internal_fault("cannot create a status result object");
    return nullptr;
  }
  return make_result(status_with_docs_type(), std::move(status), std::move(tuple), 0);
}

PyObject* status_with_count(PyRef status, uint64_t count) {
  // No payload: StatusWithCount carries only the status and the count.
  return make_result(status_with_count_type(), std::move(status), PyRef(), count);
}

PyObject* status_with_stats(PyRef status, PyRef stats) {
  return make_result(status_with_stats_type(), std::move(status), std::move(stats), 0);
}

PyObject* status_with_collection(PyRef status, PyRef collection) {
  return make_result(status_with_collection_type(), std::move(status), std::move(collection), 0);
}

}  // namespace tarn_native::status
