#pragma once
// Value classes described by a table: the index and query parameter classes
// and the option classes are plain value holders whose constructors take a
// fixed list of typed arguments, keep them (with a few derived values) in
// slots, and expose some of them through read-only getters. A ClassSpec
// lists all of that; ValueClass<Spec> builds the class from it.
//
// Instances are immutable: no setters, no attribute dictionary, no
// comparison and no text form of their own; the classes cannot be subclassed.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "glue/guard.h"
#include "glue/heap_type.h"
#include "model/doc.h"

namespace tarn_native::params {

// A dict of str to u32 (extra_params), in the dict's order.
using U32Map = std::vector<std::pair<std::string, uint32_t>>;

// One stored value.
using Value =
    std::variant<bool, uint32_t, uint64_t, double, std::string, std::vector<std::string>, U32Map>;

// What a constructor argument accepts; every kind refuses None unless said.
enum class ArgKind : uint8_t {
  BOOL,      // True or False (or a NumPy boolean scalar); an int is refused
  U32,       // an int (or bool) in 0..2^32-1
  U64,       // an int (or bool) in 0..2^64-1
  F64,       // anything the interpreter's float conversion takes; NaN kept
  STR,       // a str
  STR_LIST,  // None (the default) or a sequence of str other than a str
  U32_MAP,   // None (empty) or a dict of str keys to U32 values
};

// Most slots a class has: arguments followed by derived values.
inline constexpr size_t MAX_SLOTS = 8;
using Slots = std::array<Value, MAX_SLOTS>;

struct ArgSpec {
  const char* name;
  ArgKind kind;
  Value default_value;
};

// A getter reading slot `slot`, or returning the int `constant` when slot < 0.
struct GetterSpec {
  const char* name;
  int slot;
  long long constant = 0;
};

// A key of the parameter object: the value of slot `slot` or, when slot < 0,
// `constant`. A non-finite float becomes null.
struct JsonKeySpec {
  const char* key;
  int slot;
  tarn_core::model::JsonValue constant = nullptr;
};

struct ClassSpec {
  const char* qualified_name;  // "tarn_native.Name"; a literal
  const char* doc;             // with the stored text signature
  std::vector<ArgSpec> args;   // slots 0.. in positional order
  std::vector<Value> derived;  // initial values of the slots after the arguments
  std::vector<GetterSpec> getters;
  std::vector<JsonKeySpec> json;  // the parameter object's keys; empty for option classes
  // Runs after every argument converted: checks and derived slots. Returns
  // false with the error set, and then no object is made.
  bool (*finish)(Slots& slots) = nullptr;

  // The argument names in order, for binding.
  std::vector<const char*> arg_names() const;
};

namespace detail {
PyTypeObject* build_value_class(const ClassSpec& spec, newfunc tp_new);
PyObject* construct(const ClassSpec& spec, std::span<const char* const> names, PyTypeObject* type,
                    PyObject* args, PyObject* kwargs);
}  // namespace detail

// The class described by S: built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
template <const ClassSpec& S>
struct ValueClass {
  static PyTypeObject* type() {
    static glue::TypeCell cell;
    return cell.get([] { return detail::build_value_class(S, &tp_new); });
  }
  // The slots of `obj` when it is an instance of the class, else nullptr.
  static const Slots* slots_of(PyObject* obj) { return glue::held_by<Slots>(obj, type()); }

 private:
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const std::vector<const char*> names = S.arg_names();
    return glue::guard([&] { return detail::construct(S, names, type, args, kwargs); });
  }
};

// The parameter object of `slots` as `spec` describes it.
tarn_core::model::JsonValue to_param_object(const ClassSpec& spec, const Slots& slots);

// The Python value of one slot: bool, int, float, str, a new list of str, or
// a new dict of str to int.
PyObject* value_to_py(const Value& value);

}  // namespace tarn_native::params
