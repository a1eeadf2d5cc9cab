#include "glue/guard.h"

namespace tarn_native::glue {

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;  // strong, never released
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "tarn_native.InternalFault",
        "An internal fault of the tarn_native module; the operation did not complete.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_fault(const char* what) noexcept {
  // Any error already set belongs to the interrupted call and is replaced.
  PyErr_Clear();
  PySys_WriteStderr("tarn_native: internal fault: %.200s\n", what);
  PyObject* type = internal_fault_type();
  if (type != nullptr) PyErr_SetString(type, what);
}

}  // namespace tarn_native::glue
