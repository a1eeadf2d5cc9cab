/*
 * Builds classes that hold only integer constants: a heap type whose tp_new refuses construction,
 * with optional documentation, and each constant from the table then set as a class attribute in
 * table order.
 */
#include "glue/int_constants.h"

#include "glue/heap_type.h"
#include "glue/py_ref.h"

namespace tarn_native::glue {

bool set_class_ints(PyTypeObject* type, std::span<const IntConstant> constants) {
  for (const IntConstant& c : constants) {
    PyRef value(PyLong_FromLongLong(c.value));
    if (!value) return false;
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), c.name, value.get()) < 0) {
      return false;
    }
  }
  return true;
}

PyTypeObject* make_namespace_type(const char* qualified_name, const char* doc,
                                  std::span<const IntConstant> constants) {
  // When doc is nullptr the middle slot gets id 0, which ends the slot list there, so no
  // documentation slot is read.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
      {doc != nullptr ? Py_tp_doc : 0, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // The interpreter copies the slots and the documentation during the call.
  PyType_Spec spec = {qualified_name, 0, 0, Py_TPFLAGS_DEFAULT, slots};
  PyRef type(reinterpret_cast<PyObject*>(make_type(spec)));
  if (!type) return nullptr;
  auto* result = reinterpret_cast<PyTypeObject*>(type.get());
  // If setting an attribute fails, the PyRef drops the newly built type before nullptr is
  // returned.
  if (!set_class_ints(result, constants)) return nullptr;
  type.release();
  return result;
}

}  // namespace tarn_native::glue
