/*
 * Builds heap types from a spec on an optional base class, and supplies the tp_new that refuses
 * every construction with a TypeError naming the type.
 */
#include "glue/heap_type.h"

#include "glue/guard.h"
#include "glue/py_ref.h"

namespace tarn_native::glue {

PyObject* no_constructor_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  return guard([&]() -> PyObject* {
    PyRef name(PyType_GetName(type));
    // If the type's name cannot be fetched, that error stands and is returned instead.
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

PyTypeObject* make_type(PyType_Spec& spec, PyTypeObject* base) {
  PyRef bases;
  if (base != nullptr) {
    bases.reset(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
    if (!bases) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
}

}  // namespace tarn_native::glue
