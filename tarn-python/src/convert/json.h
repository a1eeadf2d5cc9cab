#pragma once
// Python values to and from the engine's JSON values (document fields,
// index and query parameters), and the key rule of the dicts they read.
//
// Each function makes new objects or values and never changes its input.
// Failures are Python exceptions: a function returning a pointer returns
// nullptr, one returning bool returns false, each with the error set; an
// output argument is then unspecified.
// Nested containers are walked with a stack on the heap, not by recursion:
// no value exhausts the C stack of the calling thread, whatever its size.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <string>

#include "model/doc.h"

namespace tarn_native::convert {

using tarn_core::model::JsonValue;

// A JSON value as a new Python object: null None, bool, an unsigned integer
// up to 2^63 - 1 or a signed one as int, a larger unsigned one as the nearest
// float, a float number as float (2.0 stays a float), string str, array list,
// object dict (keys in the object's byte order). Any depth converts.
PyObject* json_to_py(const JsonValue& value);

// A Python value as a JSON value, taking the first rule that applies: None;
// exactly bool; int or subclass (it must fit a signed 64-bit integer, else the
// interpreter's OverflowError; 0 and above are stored unsigned); float or
// subclass (NaN and infinities: ValueError "cannot serialize NaN/inf to JSON
// value"); str or subclass (a lone surrogate: the encoding error); list or
// subclass; dict or subclass with str keys (another key: TypeError). Anything
// else: ValueError "unsupported field value type; use JSON-like values".
// Containers nest at most service::MAX_FIELD_NESTING levels (a list holding
// a list is 2), the most the write road logs and reads back; a deeper value,
// a self-referencing one included, raises RecursionError "value nested too
// deeply for JSON: more than {MAX_FIELD_NESTING} levels", whatever the
// interpreter's recursion limit.
bool py_to_json(PyObject* obj, JsonValue& out);

// The UTF-8 text of the dict key `key` into `out`; TypeError "dict keys must
// be str, not {type}" for a key of another type. JSON objects and sparse
// vectors take their keys by this rule.
bool key_text(PyObject* key, std::string& out);

}  // namespace tarn_native::convert
