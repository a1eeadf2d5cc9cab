#pragma once
// Status results and error mapping: the classes StatusCode, Status and the
// five StatusWith* result classes, and the functions through which every
// operation of the module reports a failure, raising an exception or
// returning a Status.
//
// Engine errors become exceptions through one table (pyerr_from_core_err);
// exceptions become status codes through another (status_err).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "glue/py_ref.h"

namespace tarn_native::status {

// The record a Status object holds. `code` is not checked against StatusCode.
struct StatusValue {
  int32_t code = 0;
  std::string message;
};

// The status codes, as StatusCode names them.
enum Code : int32_t {
  OK = 0,
  NOT_FOUND = 1,
  ALREADY_EXISTS = 2,
  INVALID_ARGUMENT = 3,
  PERMISSION_DENIED = 4,
  FAILED_PRECONDITION = 5,
  RESOURCE_EXHAUSTED = 6,
  UNAVAILABLE = 7,
  INTERNAL_ERROR = 8,
  NOT_SUPPORTED = 9,
  UNKNOWN = 10,
};

// The classes, built on first use and kept for the life of the process
// (borrowed), or nullptr with the error set.
PyTypeObject* status_code_type();
PyTypeObject* status_type();
PyTypeObject* status_with_collection_type();
PyTypeObject* status_with_docs_type();
PyTypeObject* status_with_doc_type();
PyTypeObject* status_with_count_type();
PyTypeObject* status_with_stats_type();

// A new Status with code 0 and an empty message, or nullptr with the error set.
PyObject* status_ok();
// A new Status with `code` and `message`, or nullptr with the error set.
PyObject* status_with_code(int32_t code, std::string_view message);
// Consumes the exception currently set and returns a new Status describing
// it: the message is the exception class's qualified name, ": " and str() of
// the exception (": <exception str() failed>" when str() raises); the code is
// 1 for FileNotFoundError, 2 FileExistsError, 3 ValueError, 4
// PermissionError, 9 NotImplementedError (subclasses matching, tested in that
// order) and 8 for anything else. nullptr with an error set only when the
// Status itself cannot be made. REQUIRES: an exception is set.
PyObject* status_err();

// The record of a Status object, or nullptr when `obj` is not one.
const StatusValue* status_value(PyObject* obj);

// A new RuntimeError carrying `text` unchanged (the fixed texts of internal
// faults such as "collection lock poisoned"), or nullptr with the error set.
glue::PyRef py_internal_err(std::string_view text);
// The exception for an engine error, carrying its bare message (without the
// kind's prefix): not found FileNotFoundError, already exists
// FileExistsError, invalid argument ValueError, permission denied
// PermissionError, not supported NotImplementedError, every other kind
// RuntimeError. A new reference, or nullptr with the error set.
glue::PyRef pyerr_from_core_err(const tarn_core::TarnError& err);
// Sets `exception` (an instance made by the two functions above) as the
// current error and returns nullptr, for `return raise(...)` in an entry
// point. When `exception` is empty its creation error is already set.
std::nullptr_t raise(glue::PyRef exception);

// The result objects the collection service returns. Each takes `status` (a
// Status object) and its payload; an empty payload reference stands for
// none, `docs` is a list of Doc objects (copied into the result). A failure to
// make the object is an internal fault: the internal-fault exception is set
// and nullptr returned.
PyObject* status_with_doc(glue::PyRef status, glue::PyRef doc);
PyObject* status_with_docs(glue::PyRef status, glue::PyRef docs);
PyObject* status_with_count(glue::PyRef status, uint64_t count);
PyObject* status_with_stats(glue::PyRef status, glue::PyRef stats);
PyObject* status_with_collection(glue::PyRef status, glue::PyRef collection);

}  // namespace tarn_native::status
