#pragma once
// Argument binding: the parameters of an entry point, and parse, which binds
// the arguments of a call to them and converts each (glue/converters.h).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <span>
#include <utility>

#include "glue/converters.h"

namespace tarn_native::glue {

// The parameters of an entry point whose arguments may be given by position
// or by keyword: their names in order, the first `required` without default.
// `function` names the callable in binding errors.
template <size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  size_t required = 0;
};

namespace detail {
struct SignatureView {
  const char* function;
  std::span<const char* const> names;
  size_t required;
};
template <size_t N>
SignatureView view(const Signature<N>& sig) {
  assert(sig.required <= N);
  return {sig.function, sig.names, sig.required};
}
}  // namespace detail

// Binds the arguments of a fast call (positional array, then the values of
// the names in `kwnames`) to the parameters: slots[i] becomes a borrowed
// reference to the argument of parameter i, or nullptr when it was omitted.
// Fails with TypeError for too many positional arguments, an unknown or
// repeated keyword, or a missing required argument.
bool bind_fast(const detail::SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** slots);
// The same for the tuple-and-dict convention of constructors; `kwargs` may
// be nullptr.
bool bind_tuple(const detail::SignatureView& sig, PyObject* args, PyObject* kwargs,
                PyObject** slots);

namespace detail {
template <size_t... I, class... T>
bool convert_slots(const char* const* names, PyObject* const* slots, std::index_sequence<I...>,
                   T&... outs) {
  // Left to right, stopping at the first failure: errors come in argument order.
  return ((slots[I] == nullptr || convert(slots[I], names[I], outs)) && ...);
}
}  // namespace detail

// Binds a fast call and converts its arguments into `outs`, one per
// parameter in order. An omitted argument leaves its out as it was, so outs
// start out holding the defaults. Returns false with the error set.
template <size_t N, class... T>
bool parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           T&... outs) {
  static_assert(sizeof...(T) == N, "one out per parameter");
  std::array<PyObject*, N> slots{};
  if (!bind_fast(detail::view(sig), args, nargs, kwnames, slots.data())) return false;
  return detail::convert_slots(sig.names.data(), slots.data(), std::index_sequence_for<T...>{},
                               outs...);
}
// The same for the tuple-and-dict convention of constructors.
template <size_t N, class... T>
bool parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs, T&... outs) {
  static_assert(sizeof...(T) == N, "one out per parameter");
  std::array<PyObject*, N> slots{};
  if (!bind_tuple(detail::view(sig), args, kwargs, slots.data())) return false;
  return detail::convert_slots(sig.names.data(), slots.data(), std::index_sequence_for<T...>{},
                               outs...);
}

}  // namespace tarn_native::glue
