/*
 * Builds the value classes described by a ClassSpec and runs their construction. build_value_class
 * turns a spec into a heap type whose getters all go through value_getter. construct binds the
 * call's arguments by name, sets every argument slot to its default, and converts each given
 * argument by its ArgKind. It then appends the derived values and runs the spec's finish hook
 * before wrapping the slots in a new holder. value_to_py and to_param_object read the stored slots
 * back out: as Python values for getters, and as the parameter object, where a non-finite float
 * becomes null.
 */
#include "params/value_class.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "glue/converters.h"
#include "glue/heap_type.h"
#include "glue/py_ref.h"
#include "glue/signature.h"

namespace tarn_native::params {

namespace {

using glue::PyRef;
using glue::wrong_kind;
using tarn_core::model::JsonValue;

// Copies the str's UTF-8 text into out. Returns false, with glue::utf8_view's error left set, when
// no UTF-8 view can be had.
bool utf8_of(PyObject* str, std::string& out) {
  const auto text = glue::utf8_view(str);
  if (!text) return false;
  out.assign(*text);
  return true;
}

// A str is refused before the sequence test because a str is itself a sequence of str and would
// otherwise become one item per character, so "ab" would turn into ["a", "b"].
bool convert_str_list(PyObject* obj, const char* name, Value& slot) {
  if (obj == Py_None) return true;  // the default stays
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not taken as a sequence", name);
    return false;
  }
  if (!PySequence_Check(obj)) return wrong_kind(name, "a sequence of str", obj);
  // PySequence_Fast gives a list or tuple that can be indexed directly below.
  PyRef items(PySequence_Fast(obj, ""));
  if (!items) return false;
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': expected a sequence of str, got an item of type %s", name,
                   Py_TYPE(item)->tp_name);
      return false;
    }
    // emplace_back makes an empty string that utf8_of fills in place. On failure the partly built
    // vector is dropped and the slot keeps its default.
    if (!utf8_of(item, out.emplace_back())) return false;
  }
  // The slot is replaced only after every item has converted.
  slot = std::move(out);
  return true;
}

// Entries are kept in the dict's iteration order. None leaves the slot's default.
bool convert_u32_map(PyObject* obj, const char* name, Value& slot) {
  if (obj == Py_None) return true;  // empty
  if (!PyDict_Check(obj)) return wrong_kind(name, "dict", obj);
  U32Map out;
  Py_ssize_t pos = 0;
  PyObject* key;    // borrowed
  PyObject* value;  // borrowed
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // Held: a value's __index__ may change the dict.
    PyRef hold_key = PyRef::borrow(key);
    PyRef hold_value = PyRef::borrow(value);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': dict keys must be str, not %s", name,
                   Py_TYPE(key)->tp_name);
      return false;
    }
    // The pair is appended before its parts convert. After a failure out is discarded, so the slot
    // is never left holding a partial map.
    auto& [text, number] = out.emplace_back();
    // The value goes through the same uint32_t conversion as a U32 argument, so it must fit in
    // 0..2^32-1.
    if (!utf8_of(key, text) || !glue::convert(value, name, number)) return false;
  }
  slot = std::move(out);
  return true;
}

// Converts one argument into its slot, which holds the default beforehand.
bool convert_arg(const ArgSpec& arg, PyObject* obj, Value& slot) {
  // Each emplace replaces the default with a value-initialised alternative before converting. A
  // failed conversion therefore leaves the slot altered, but construct then returns nullptr and
  // discards every slot.
  switch (arg.kind) {
    case ArgKind::BOOL:
      return glue::convert(obj, arg.name, slot.emplace<bool>());
    case ArgKind::U32:
      return glue::convert(obj, arg.name, slot.emplace<uint32_t>());
    case ArgKind::U64:
      return glue::convert(obj, arg.name, slot.emplace<uint64_t>());
    case ArgKind::F64:
      return glue::convert(obj, arg.name, slot.emplace<double>());
    case ArgKind::STR:
      return glue::convert(obj, arg.name, slot.emplace<std::string>());
    case ArgKind::STR_LIST:
      return convert_str_list(obj, arg.name, slot);
    case ArgKind::U32_MAP:
      return convert_u32_map(obj, arg.name, slot);
  }
  // Reached only if arg.kind holds a value outside the enumerators.
  return false;
}

JsonValue value_to_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> JsonValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          // The JSON value stores no NaN or infinity, so these become null. A NaN kept by an F64
          // argument reaches the parameter object as null, while its getter still returns nan.
          return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr);
        } else if constexpr (std::is_same_v<V, U32Map>) {
          JsonValue object = JsonValue::object();
          for (const auto& [key, number] : v) object[key] = number;
          return object;
        } else {
          return JsonValue(v);
        }
      },
      value);
}

// closure is the GetterSpec that build_value_class put in the PyGetSetDef. A negative slot returns
// the constant; otherwise the stored value is converted to a new Python object on every read.
PyObject* value_getter(PyObject* self, void* closure) {
  const auto* getter = static_cast<const GetterSpec*>(closure);
  if (getter->slot < 0) return PyLong_FromLongLong(getter->constant);
  return value_to_py(glue::held<Slots>(self)[static_cast<size_t>(getter->slot)]);
}

}  // namespace

// The names point at the spec's own strings, in slot order, which is the order bind_tuple fills
// the given array.
std::vector<const char*> ClassSpec::arg_names() const {
  std::vector<const char*> names;
  for (const ArgSpec& a : args) names.push_back(a.name);
  return names;
}

PyObject* value_to_py(const Value& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(v);
        } else if constexpr (std::is_same_v<V, uint32_t> || std::is_same_v<V, uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return glue::new_str(v);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          // PyList_SET_ITEM takes over each new str. If a conversion fails midway, the PyRef frees
          // the list, and its unfilled entries are still null, which list deallocation skips.
          PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
          if (!list) return nullptr;
          for (size_t i = 0; i < v.size(); ++i) {
            PyObject* s = glue::new_str(v[i]);
            if (s == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
          }
          return list.release();
        } else {
          static_assert(std::is_same_v<V, U32Map>);
          PyRef dict(PyDict_New());
          if (!dict) return nullptr;
          for (const auto& [key, number] : v) {
            PyRef k(glue::new_str(key));
            // PyLong_FromUnsignedLong is wide enough because every stored number is a uint32_t.
            PyRef n(PyLong_FromUnsignedLong(number));
            // PyDict_SetItem takes its own references, so k and n are released at the end of each
            // pass.
            if (!k || !n || PyDict_SetItem(dict.get(), k.get(), n.get()) < 0) return nullptr;
          }
          return dict.release();
        }
      },
      value);
}

// Keys are written in spec.json order, and slots without a JsonKeySpec never appear. A key with
// slot -1 writes its constant; a key with slot 2 writes value_to_json(slots[2]).
JsonValue to_param_object(const ClassSpec& spec, const Slots& slots) {
  JsonValue object = JsonValue::object();
  for (const JsonKeySpec& k : spec.json) {
    object[k.key] = k.slot < 0 ? k.constant : value_to_json(slots[static_cast<size_t>(k.slot)]);
  }
  return object;
}

namespace detail {

PyTypeObject* build_value_class(const ClassSpec& spec, newfunc tp_new) {
  // construct writes the arguments and then the derived values into one fixed array, so together
  // they must not exceed MAX_SLOTS (8).
  assert(spec.args.size() + spec.derived.size() <= MAX_SLOTS);
  // The type keeps pointing at its getter table: it lives as long as the
  // process, like the type.
  auto* getset = new std::vector<PyGetSetDef>();
  for (const GetterSpec& g : spec.getters) {
    // The closure points at the GetterSpec inside spec, which therefore has to live as long as the
    // type. const_cast is needed only because the closure field is a plain void pointer.
    getset->push_back({g.name, value_getter, nullptr, nullptr, const_cast<GetterSpec*>(&g)});
  }
  // Sentinel entry that ends the getter table.
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(glue::holder_dealloc<Slots>)},
      {Py_tp_getset, getset->data()},
      {0, nullptr},
  };
  // Every instance stores a full Slots array whatever its argument count. Without
  // Py_TPFLAGS_BASETYPE the class cannot be subclassed.
  PyType_Spec type_spec = {spec.qualified_name, sizeof(glue::Holder<Slots>), 0, Py_TPFLAGS_DEFAULT,
                           slots};
  return glue::make_type(type_spec);
}

// Binds the call, converts the arguments in slot order, adds the derived values and runs finish.
// Returns a new instance of type, or nullptr with the error set.
PyObject* construct(const ClassSpec& spec, std::span<const char* const> names, PyTypeObject* type,
                    PyObject* args, PyObject* kwargs) {
  // given[i] stays null for each parameter the call omitted.
  std::array<PyObject*, MAX_SLOTS> given{};
  // Binding errors name the class as Python code calls it.
  const char* dot = std::strrchr(spec.qualified_name, '.');
  // Example: "tarn_native.HnswQueryParam" names the signature "HnswQueryParam"; a name with no dot
  // is used whole.
  const glue::detail::SignatureView sig{dot != nullptr ? dot + 1 : spec.qualified_name, names, 0};
  if (!glue::bind_tuple(sig, args, kwargs, given.data())) return nullptr;

  Slots slots;
  size_t i = 0;
  for (; i < spec.args.size(); ++i) {
    // An omitted argument keeps this default, and so does a None passed to a STR_LIST or U32_MAP
    // argument.
    slots[i] = spec.args[i].default_value;
    if (given[i] != nullptr && !convert_arg(spec.args[i], given[i], slots[i])) return nullptr;
  }
  // Derived values follow directly after the arguments: with 3 arguments and 2 derived values they
  // take slots 3 and 4. Later slots stay default-constructed as false.
  for (const Value& d : spec.derived) slots[i++] = d;
  // finish sees every converted argument, so it can check them together and overwrite derived
  // slots from them.
  if (spec.finish != nullptr && !spec.finish(slots)) return nullptr;
  return glue::new_holder(type, std::move(slots));
}

}  // namespace detail

}  // namespace tarn_native::params
