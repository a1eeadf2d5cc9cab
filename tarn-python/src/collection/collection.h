#pragma once
// The Python class Collection: one open handle on one collection directory.
// Python code cannot construct it; open, create_and_open and their _status
// twins make its objects (lifecycle.h). Its methods convert their
// arguments, run the collection service (tarn_core's service/) with the
// interpreter lock released around every call that can block or take a
// lock, and build Python results after the service's locks are released.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <memory>

#include "service/handle.h"

namespace tarn_native::collection {

// The class, built on first use and kept for the life of the process
// (borrowed), or nullptr with the error set.
PyTypeObject* collection_type();

// A new Collection object holding `handle`, or nullptr with the error set.
PyObject* wrap_handle(std::shared_ptr<tarn_core::service::Handle> handle);

}  // namespace tarn_native::collection
