#pragma once
// Python values to and from stored vectors (dense, in 32-bit floats or an
// encoded form, and sparse), and sequences of floats read as doubles.
//
// Each function makes new objects or values and never changes its input.
// Failures are Python exceptions: a function returning a pointer returns
// nullptr, one returning bool returns false, each with the error set; an
// output argument is then unspecified.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <vector>

#include "model/doc.h"

namespace tarn_native::convert {

using tarn_core::model::StoredVector;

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

}  // namespace tarn_native::convert
