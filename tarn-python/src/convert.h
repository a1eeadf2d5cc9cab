#pragma once
// Conversions between Python values and the engine's values: JSON values in
// both directions, stored vectors in both directions, the checked data type
// and metric numbers, and the early check of filter texts.
//
// Every function creates new objects or values and never changes its input.
// Failures are Python exceptions: a function returning a pointer returns
// nullptr, one returning bool returns false, each with the error set; an
// output argument is then unspecified.
// Nested containers are walked with a stack on the heap, not by recursion:
// no value exhausts the C stack of the calling thread, whatever its size.
// Thread safety: call with the interpreter lock held.

#include "glue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/doc.h"
#include "model/query.h"
#include "types.h"

namespace tarn_native::convert {

using tarn_core::model::JsonValue;
using tarn_core::model::StoredVector;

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

// A Python value as a stored vector: a sequence other than a str whose items
// all convert to float gives a Dense vector (each value narrowed to the
// nearest 32-bit float); failing that, a dict (or subclass) with str keys and
// float-convertible values gives a Sparse vector, a bad key or value raising
// its error (TypeError as a rule); anything else: ValueError "vector must be a
// list/array of floats (dense) or a dict {str: float} (sparse)".
// A one-dimensional C-contiguous numpy float32 or float64 array is read
// through the buffer protocol in one pass, with the values iteration gives.
bool py_to_stored_vector(PyObject* obj, StoredVector& out);

// A stored vector as a new list of float (the dense forms decoded) or, for a
// Sparse vector, a new dict of str to float.
PyObject* stored_vector_to_py(const StoredVector& vector);

// The items of `seq` converted by the interpreter's float conversion, without
// narrowing. REQUIRES: seq passed PySequence_Check. A numpy array of one
// dimension holding float32 or float64 is read through its buffer.
bool sequence_to_doubles(PyObject* seq, std::vector<double>& out);

// The data type numbered `n`: one of the 29 engine numbers (0-9, 20-27, 30,
// 31, 40-48). Otherwise ValueError "unsupported DataType value: {n}".
bool parse_data_type(uint32_t n, tarn_core::DataType& out);

// The metric numbered `n` (0 to 4). Otherwise ValueError with the text form
// of the engine's invalid-argument error "unsupported MetricType value: {n}".
bool parse_metric_type(uint32_t n, tarn_core::MetricType& out);

// Checks a filter text early and keeps its parse. No text, or one that is
// blank after trimming Unicode white space, gives none. Any other text must
// parse as a filter expression and is kept untrimmed, with its tree, which
// the engine then uses without parsing the text again; a parse error raises
// ValueError with the engine error's text form ("invalid argument: invalid
// filter: ...").
bool parse_filter_text(std::optional<std::string> text,
                       std::optional<tarn_core::model::FilterText>& out);
// The same check, keeping the text alone: a blank one leaves `text` empty.
bool validate_filter_expr(std::optional<std::string>& text);

}  // namespace tarn_native::convert
