/*
 * Implements the binding helpers declared in glue.h. These are the internal-fault exception,
 * binding of positional and keyword arguments into per-parameter slots, conversion of Python
 * objects into C++ values, construction of heap types, and adding names to a module. bind_fast and
 * bind_tuple fill a slot array that the header's parse templates then hand to the convert
 * overloads in order, so a binding error stops the call before any conversion runs. Failure is
 * reported the interpreter's way: false or nullptr with an exception set. The one piece of state
 * shared across calls is the cached fault type, which relies on the interpreter lock.
 */
#include "glue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarn_native::glue {

// ---------------------------------------------------------------------------
// Internal faults.

PyObject* internal_fault_type() {
  // Stays nullptr if creation fails, so the next call tries again instead of caching the failure.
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
  // %.200s caps the text at 200 bytes, so a long what() message cannot flood standard error.
  PySys_WriteStderr("tarn_native: internal fault: %.200s\n", what);
  PyObject* type = internal_fault_type();
  // If the type cannot be built, the error from building it is left pending, so the caller still
  // returns with an exception set.
  if (type != nullptr) PyErr_SetString(type, what);
}

// ---------------------------------------------------------------------------
// Argument binding.

namespace {

// Always returns false so callers can return it directly; e.g. two parameters and three given
// produce "f() takes at most 2 arguments (3 given)".
bool too_many_positional(const detail::SignatureView& sig, Py_ssize_t given) {
  if (sig.names.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", sig.function,
                 sig.names.size(), given);
  }
  return false;
}

// Puts `value` into the slot of the parameter called `keyword`.
bool place_keyword(const detail::SignatureView& sig, PyObject* keyword, PyObject* value,
                   PyObject** slots) {
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
    return false;
  }
  // Linear scan of the parameter names, compared as ASCII; a keyword matching none falls through
  // to the unexpected-keyword error below.
  for (size_t i = 0; i < sig.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) != 0) continue;
    // A filled slot means the parameter already got a value, by position or by an earlier keyword;
    // e.g. f(1, a=2) when a is the first parameter.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   sig.names[i]);
      return false;
    }
    // Stored borrowed; the caller's argument array or dict keeps the object alive.
    slots[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
               keyword);
  return false;
}

bool check_required(const detail::SignatureView& sig, PyObject* const* slots) {
  // Only the first `required` slots are checked; later ones may stay nullptr, which convert_slots
  // skips so the outs keep their defaults. The reported position is 1-based.
  for (size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_fast(const detail::SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** slots) {
  // Clearing first makes nullptr mean "omitted", which both place_keyword's duplicate check and
  // check_required rely on.
  std::fill(slots, slots + sig.names.size(), nullptr);
  // Checked before the copy loop so the writes to slots stay within the signature's length.
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the fast-call convention the keyword values follow the positional ones in args, so the
      // value for kwnames[k] sits at args[nargs + k].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(sig, slots);
}

bool bind_tuple(const detail::SignatureView& sig, PyObject* args, PyObject* kwargs,
                PyObject** slots) {
  std::fill(slots, slots + sig.names.size(), nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  // GET_ITEM does no type or bounds check; args must be a tuple, and nargs is already within the
  // slot count.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

// ---------------------------------------------------------------------------
// Argument conversion.

namespace {

bool is_numpy_bool(PyObject* obj) {
  // NumPy's boolean scalar is no int subclass; it is recognised by its type
  // name so that NumPy need not be imported.
  const char* type_name = Py_TYPE(obj)->tp_name;
  // Exact type-name match only, so a subclass of either scalar type is refused by convert(bool).
  return std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0;
}

// The int value of `obj` through __index__, as a new reference.
PyRef index_of(PyObject* obj, const char* name) {
  // Accepts int, bool and any object with __index__; a float fails with TypeError, which then gets
  // the argument's name prefixed.
  PyRef index(PyNumber_Index(obj));
  if (!index) name_pending_type_error(name);
  return index;
}

template <class T>
bool convert_signed(PyObject* obj, const char* name, T& out) {
  PyRef index = index_of(obj, name);
  if (!index) return false;
  // Read as 64-bit first, so ints wider than 64 bits fail with the interpreter's own
  // OverflowError; e.g. 2**31 for int32_t passes here but fails the check below with "2147483648
  // is out of range for a 32-bit signed integer".
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a legitimate value; only with an error pending does it mean failure.
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%lld is out of range for a %zu-bit signed integer", value,
                 sizeof(T) * 8);
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

template <class T>
bool convert_unsigned(PyObject* obj, const char* name, T& out) {
  PyRef index = index_of(obj, name);
  if (!index) return false;
  // A negative int already fails here with the interpreter's OverflowError, so the check below
  // only sees non-negative values.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // Never true for uint64_t; for uint32_t, 4294967296 is the first refused value.
  if (value > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%llu is out of range for a %zu-bit unsigned integer", value,
                 sizeof(T) * 8);
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

}  // namespace

bool wrong_kind(const char* name, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected,
               Py_TYPE(obj)->tp_name);
  return false;
}

bool name_pending_type_error(const char* name) {
  // Any other pending error, such as OverflowError, is left untouched; false is still returned.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched references are owned here and dropped at return, after the new TypeError has
  // replaced them.
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  PyRef reason(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
  // If str() of the old error fails, that new error is left pending instead.
  if (!reason) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, reason.get());
  return false;
}

bool convert(PyObject* obj, const char* name, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    // May fail (-1) if the scalar's truth test raises.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return wrong_kind(name, "bool", obj);
}

bool convert(PyObject* obj, const char* name, int32_t& out) {
  return convert_signed(obj, name, out);
}
bool convert(PyObject* obj, const char* name, int64_t& out) {
  return convert_signed(obj, name, out);
}
bool convert(PyObject* obj, const char* name, uint32_t& out) {
  return convert_unsigned(obj, name, out);
}
bool convert(PyObject* obj, const char* name, uint64_t& out) {
  return convert_unsigned(obj, name, out);
}

bool convert(PyObject* obj, const char* name, double& out) {
  const double value = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid result, so the pending
  // error decides; an OverflowError from e.g. 10**400 passes through unrenamed.
  if (value == -1.0 && PyErr_Occurred()) return name_pending_type_error(name);
  out = value;
  return true;
}

float narrow_to_f32(double value) {
  // Doubles from FLT_MAX plus half its unit in the last place round to
  // infinity; below that, to the nearest float. The cast alone is undefined
  // outside the float range, so that range is handled first.
  constexpr double ROUNDS_TO_INFINITY = 0x1.ffffffp127;
  // The threshold is FLT_MAX plus half an ulp; at that exact tie, rounding to even would go to
  // infinity, so >= matches the cast's own rounding. E.g. 3.5e38 gives infinity and 3.4e38 the
  // nearest float. NaN fails both comparisons and reaches the cast unchanged.
  if (value >= ROUNDS_TO_INFINITY) return std::numeric_limits<float>::infinity();
  if (value <= -ROUNDS_TO_INFINITY) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool convert(PyObject* obj, const char* name, float& out) {
  double value = 0.0;
  if (!convert(obj, name, value)) return false;
  out = narrow_to_f32(value);
  return true;
}

bool convert(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) return wrong_kind(name, "str", obj);
  Py_ssize_t size = 0;
  // Returns nullptr with an encoding error for lone surrogates; the explicit size keeps embedded
  // NUL characters.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool convert(PyObject* obj, const char* name, DictItems& out) {
  if (!PyDict_Check(obj)) return wrong_kind(name, "dict", obj);
  // Earlier contents are dropped; on a later failure out holds only the entries read so far.
  out.items.clear();
  out.items.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  Py_ssize_t pos = 0;
  PyObject* key;    // borrowed
  PyObject* value;  // borrowed
  while (PyDict_Next(obj, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': dict keys must be str, not %s", name,
                   Py_TYPE(key)->tp_name);
      return false;
    }
    // Both held before anything that may run a finaliser touches the dict.
    PyRef hold_key = PyRef::borrow(key);
    // Taking a reference to the key keeps it alive while it is encoded; that reference is dropped
    // at the end of the iteration.
    PyRef held_value = PyRef::borrow(value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) return false;
    // The value's reference moves into the vector, so every entry owns its value after return.
    out.items.emplace_back(std::string(utf8, static_cast<size_t>(size)), std::move(held_value));
  }
  return true;
}

bool convert(PyObject* obj, const char* /*name*/, PyObject*& out) {
  // No check and no new reference; the object stays borrowed from the caller.
  out = obj;
  return true;
}

// ---------------------------------------------------------------------------
// Types.

PyObject* no_constructor_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  // Wrapped in guard so that a C++ exception from the name lookup becomes the internal-fault
  // exception instead of unwinding into the interpreter.
  return guard([&]() -> PyObject* {
    PyRef name(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    // Always fails: the TypeError is the only outcome of calling such a class.
    return nullptr;
  });
}

PyTypeObject* make_type(PyType_Spec& spec, PyTypeObject* base) {
  PyRef bases;
  if (base != nullptr) {
    // The one-element tuple holds its own reference to base and is released once the type is
    // created.
    bases.reset(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
    if (!bases) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
}

bool set_class_ints(PyTypeObject* type, std::span<const IntConstant> constants) {
  for (const IntConstant& c : constants) {
    PyRef value(PyLong_FromLongLong(c.value));
    if (!value) return false;
    // Stops at the first failure; constants set before it stay on the type.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), c.name, value.get()) < 0) {
      return false;
    }
  }
  return true;
}

PyTypeObject* make_namespace_type(const char* qualified_name, const char* doc,
                                  std::span<const IntConstant> constants) {
  // When doc is nullptr, the middle entry has slot id 0, which ends the slot array there, so no
  // documentation slot is passed.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
      {doc != nullptr ? Py_tp_doc : 0, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // The interpreter copies the slots and the documentation during the call.
  PyType_Spec spec = {qualified_name, 0, 0, Py_TPFLAGS_DEFAULT, slots};
  // The flags lack Py_TPFLAGS_BASETYPE, which is what makes the class not subclassable.
  PyRef type(reinterpret_cast<PyObject*>(make_type(spec)));
  if (!type) return nullptr;
  auto* result = reinterpret_cast<PyTypeObject*>(type.get());
  // On failure the PyRef drops the type that was already built.
  if (!set_class_ints(result, constants)) return nullptr;
  // Ownership passes to the caller only once every constant is set.
  type.release();
  return result;
}

// ---------------------------------------------------------------------------
// Module registration.

namespace {

// Appends `name` to the module's __all__, creating the list on first use.
bool append_to_all(PyObject* module, PyObject* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) return false;
  // Borrowed, and nullptr both when the key is absent and when the lookup fails.
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef fresh(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();  // the module dict now holds it
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "module __all__ is not a list");
    return false;
  }
  // No duplicate check: a name added twice appears twice in __all__.
  return PyList_Append(all, name) == 0;
}

}  // namespace

bool add_object(PyObject* module, const char* name, PyObject* value) {
  PyRef key(PyUnicode_FromString(name));
  if (!key || !append_to_all(module, key.get())) return false;
  // The module takes its own reference to value; the caller keeps its reference.
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

bool add_function(PyObject* module, PyMethodDef& def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module is passed as the function's self and its name as __module__; the function keeps
  // pointing at def, hence the static-storage rule.
  PyRef function(PyCFunction_NewEx(&def, module, module_name.get()));
  // Once the module holds the function, the local reference is dropped.
  return function && add_object(module, def.ml_name, function.get());
}

bool add_int_constant(PyObject* module, const IntConstant& constant) {
  PyRef value(PyLong_FromLongLong(constant.value));
  return value && add_object(module, constant.name, value.get());
}

}  // namespace tarn_native::glue
