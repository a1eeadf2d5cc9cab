#include "convert/json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "glue/converters.h"
#include "glue/py_ref.h"
#include "service/write_road.h"

namespace tarn_native::convert {

namespace {

using glue::new_str;
using glue::PyRef;

// Both directions walk nested containers with a stack of levels instead of
// recursing, so no value, however deep, can exhaust the C stack of the
// calling thread, whatever that thread's stack size.

// The levels of a walk: the first INLINE in the object, on the C stack but of
// a fixed size, the rest on the heap. Field values rarely nest more than a
// few levels, and then the walk allocates nothing of its own; the inline
// slots are built only when a level is pushed into them.
template <class Level, size_t INLINE>
class LevelStack {
 public:
  LevelStack() = default;
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;
  ~LevelStack() {
    while (size_ > 0) pop();
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // REQUIRES: !empty(). Valid until the next push or pop.
  Level& back() { return size_ <= INLINE ? *slot(size_ - 1) : spilled_[size_ - INLINE - 1]; }
  void push(Level level) {
    if (size_ < INLINE) {
      new (slot(size_)) Level(std::move(level));
    } else {
      spilled_.push_back(std::move(level));
    }
    ++size_;
  }
  // Drops the top level and what it holds. REQUIRES: !empty().
  void pop() {
    --size_;
    if (size_ < INLINE) {
      std::destroy_at(slot(size_));
    } else {
      spilled_.pop_back();
    }
  }

 private:
  Level* slot(size_t i) {
    return std::launder(reinterpret_cast<Level*>(inline_ + i * sizeof(Level)));
  }

  alignas(Level) std::byte inline_[INLINE * sizeof(Level)];
  std::vector<Level> spilled_;
  size_t size_ = 0;
};
constexpr size_t INLINE_LEVELS = 8;

// The Python value of a JSON scalar, or a new empty container for an array
// (a list of the array's size, its items still unset) or an object.
PyObject* json_node_to_py(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return Py_NewRef(Py_None);
    case JsonValue::value_t::boolean:
      return PyBool_FromLong(value.get<bool>());
    case JsonValue::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return PyLong_FromUnsignedLongLong(u);
      }
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    case JsonValue::value_t::number_integer:
      return PyLong_FromLongLong(value.get<int64_t>());
    case JsonValue::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case JsonValue::value_t::string:
      return new_str(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return PyList_New(static_cast<Py_ssize_t>(value.size()));
    case JsonValue::value_t::object:
      return PyDict_New();
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  // The engine builds neither kind.
  PyErr_SetString(PyExc_RuntimeError, "unsupported JSON value kind");
  return nullptr;
}

// A JSON array or object whose Python container is being filled: the next
// element of the array, or the next member of the object.
struct JsonLevel {
  PyObject* container;                // borrowed: held by its parent, or the root
  const JsonValue::array_t* array;    // nullptr for an object
  const JsonValue::object_t* object;  // nullptr for an array
  JsonValue::object_t::const_iterator member;
  size_t index;  // of the next element
};

// What scalar_to_json found.
enum class Node { SCALAR, FAILED, LIST, DICT };

// Converts `obj` into `out` when it is a JSON scalar (the first rules of
// py_to_json); for a list or dict, leaves `out` alone and says which.
Node scalar_to_json(PyObject* obj, JsonValue& out) {
  if (obj == Py_None) {
    out = nullptr;
    return Node::SCALAR;
  }
  if (PyBool_Check(obj)) {  // bool cannot be subclassed: this is "exactly bool"
    out = obj == Py_True;
    return Node::SCALAR;
  }
  if (PyLong_Check(obj)) {
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return Node::FAILED;
    if (v >= 0) {
      out = static_cast<uint64_t>(v);
    } else {
      out = static_cast<int64_t>(v);
    }
    return Node::SCALAR;
  }
  if (PyFloat_Check(obj)) {
    const double v = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(v)) {
      PyErr_SetString(PyExc_ValueError, "cannot serialize NaN/inf to JSON value");
      return Node::FAILED;
    }
    out = v;
    return Node::SCALAR;
  }
  if (PyUnicode_Check(obj)) {
    const auto text = glue::utf8_view(obj);
    if (!text) return Node::FAILED;
    out = std::string(*text);
    return Node::SCALAR;
  }
  if (PyList_Check(obj)) return Node::LIST;
  if (PyDict_Check(obj)) return Node::DICT;
  PyErr_SetString(PyExc_ValueError, "unsupported field value type; use JSON-like values");
  return Node::FAILED;
}

// A Python list or dict being converted: the container, held while its
// items are read; the JSON array or object it fills; the position of its
// next item (a list index, or the dict's iteration position).
// `target` stays valid while the level is on the stack: it lives in its
// parent's array or object, which receives no other item until this level
// is done (an object's members never move; an array's move only when that
// array grows).
struct PyLevel {
  PyRef container;
  JsonValue* target = nullptr;
  Py_ssize_t pos = 0;
  bool is_list = false;
};
using PyLevels = LevelStack<PyLevel, INLINE_LEVELS>;

// Starts converting the list or dict `obj` into `out`, one level below the
// levels on `stack`. A value nested deeper than the write road takes could
// never be logged and read back: it raises RecursionError.
bool open_level(PyObject* obj, Node node, JsonValue& out, PyLevels& stack) {
  if (stack.size() == tarn_core::service::MAX_FIELD_NESTING) {
    PyErr_Format(PyExc_RecursionError, "value nested too deeply for JSON: more than %u levels",
                 tarn_core::service::MAX_FIELD_NESTING);
    return false;
  }
  const bool is_list = node == Node::LIST;
  if (is_list) {
    out = JsonValue::array();
    out.get_ref<JsonValue::array_t&>().reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
  } else {
    out = JsonValue::object();
  }
  stack.push({PyRef::borrow(obj), &out, 0, is_list});
  return true;
}

}  // namespace

bool key_text(PyObject* key, std::string& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "dict keys must be str, not %.200s", Py_TYPE(key)->tp_name);
    return false;
  }
  const auto text = glue::utf8_view(key);
  if (!text) return false;
  out.assign(*text);
  return true;
}

PyObject* json_to_py(const JsonValue& value) {
  PyRef root(json_node_to_py(value));
  if (!root || !value.is_structured()) return root.release();
  // The level of `v`, whose Python container is `container`.
  const auto level_of = [](const JsonValue& v, PyObject* container) {
    JsonLevel level{container, nullptr, nullptr, {}, 0};
    if (v.is_array()) {
      level.array = &v.get_ref<const JsonValue::array_t&>();
    } else {
      level.object = &v.get_ref<const JsonValue::object_t&>();
      level.member = level.object->begin();
    }
    return level;
  };
  LevelStack<JsonLevel, INLINE_LEVELS> stack;
  stack.push(level_of(value, root.get()));
  while (!stack.empty()) {
    JsonLevel& level = stack.back();
    const JsonValue* child;
    const std::string* key = nullptr;
    if (level.array != nullptr) {
      if (level.index == level.array->size()) {
        stack.pop();
        continue;
      }
      child = &(*level.array)[level.index];
    } else {
      if (level.member == level.object->end()) {
        stack.pop();
        continue;
      }
      key = &level.member->first;
      child = &level.member->second;
      ++level.member;
    }
    PyRef item(json_node_to_py(*child));
    if (!item) return nullptr;
    PyObject* container = item.get();  // borrowed once its parent holds it
    if (key == nullptr) {
      PyList_SET_ITEM(level.container, static_cast<Py_ssize_t>(level.index++), item.release());
    } else {
      PyRef py_key(new_str(*key));
      if (!py_key || PyDict_SetItem(level.container, py_key.get(), item.get()) < 0) return nullptr;
    }
    if (child->is_structured()) stack.push(level_of(*child, container));
  }
  return root.release();
}

bool py_to_json(PyObject* obj, JsonValue& out) {
  const Node node = scalar_to_json(obj, out);
  if (node != Node::LIST && node != Node::DICT) return node == Node::SCALAR;
  PyLevels stack;
  if (!open_level(obj, node, out, stack)) return false;
  std::string name;
  while (!stack.empty()) {
    PyLevel& level = stack.back();
    PyObject* container = level.container.get();
    PyRef item;
    JsonValue* slot = nullptr;
    if (level.is_list) {
      // The size is read at every step and each item held while it is
      // converted, so a list changed meanwhile (by a finaliser run during an
      // allocation) is never read out of bounds.
      if (level.pos >= PyList_GET_SIZE(container)) {
        stack.pop();
        continue;
      }
      item = PyRef::borrow(PyList_GET_ITEM(container, level.pos++));
      slot = &level.target->get_ref<JsonValue::array_t&>().emplace_back();
    } else {
      PyObject* key;    // borrowed
      PyObject* value;  // borrowed
      if (!PyDict_Next(container, &level.pos, &key, &value)) {
        stack.pop();
        continue;
      }
      PyRef hold_key = PyRef::borrow(key);
      item = PyRef::borrow(value);
      if (!key_text(key, name)) return false;
      auto& object = level.target->get_ref<JsonValue::object_t&>();
      slot = &object.insert_or_assign(name, nullptr).first->second;
    }
    const Node child = scalar_to_json(item.get(), *slot);
    if (child == Node::FAILED) return false;
    if (child != Node::SCALAR && !open_level(item.get(), child, *slot, stack)) return false;
  }
  return true;
}

}  // namespace tarn_native::convert
