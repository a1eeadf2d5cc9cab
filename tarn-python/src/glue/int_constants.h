#pragma once
// Named integers: set as class attributes, and classes that hold nothing but
// integer constants (StatusCode, the enumerations).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <span>

namespace tarn_native::glue {

// A named integer: a module constant or a class attribute.
struct IntConstant {
  const char* name;
  long long value;
};

// Sets each constant as a class attribute of `type`, in order.
bool set_class_ints(PyTypeObject* type, std::span<const IntConstant> constants);

// A class of integer constants: no constructor (see no_constructor_new), not
// subclassable, with `constants` as class attributes in order. `doc` may be
// nullptr (no documentation). A new reference or nullptr with the error set.
PyTypeObject* make_namespace_type(const char* qualified_name, const char* doc,
                                  std::span<const IntConstant> constants);

}  // namespace tarn_native::glue
