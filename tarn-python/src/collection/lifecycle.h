#pragma once
// The module functions that give Python a Collection or remove one: open,
// create_and_open, destroy and their _status twins. The service's lifecycle
// (service/lifecycle.h) runs with the interpreter lock released; the
// handle object is made after it returns.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::collection {

// Method-table entries of the module functions, in registration order.
extern PyMethodDef CREATE_AND_OPEN_DEF;
extern PyMethodDef OPEN_DEF;
extern PyMethodDef CREATE_AND_OPEN_STATUS_DEF;
extern PyMethodDef OPEN_STATUS_DEF;
extern PyMethodDef DESTROY_DEF;
extern PyMethodDef DESTROY_STATUS_DEF;

}  // namespace tarn_native::collection
