#pragma once
// What a method-table entry needs: the docstring form that carries a text
// signature, and an entry point of any calling convention typed as the
// table wants it.

#include "glue/python.h"

namespace tarn_native::glue {

// The interpreter's text-signature convention: the signature line, a line
// "--" and an empty line, then the documentation text. Introspection reports
// the signature as __text_signature__ and the rest as __doc__.
#define TARN_SIGNATURE_DOC(signature, text) signature "\n--\n\n" text

// A method-table entry point of any calling convention, typed as the table wants it.
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tarn_native::glue
