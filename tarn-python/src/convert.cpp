#include "convert.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/encoding.h"
#include "error.h"
#include "filter/parser.h"
#include "service/write_road.h"
#include "unicode/unicode.h"

namespace tarn_native::convert {

namespace {

using glue::new_str;
using glue::PyRef;
namespace model = tarn_core::model;

// The UTF-8 text of a str key; TypeError for a key of another type.
bool key_text(PyObject* key, std::string& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "dict keys must be str, not %.200s", Py_TYPE(key)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

// The float value of `item` by the interpreter's float conversion; false
// with the error set.
inline bool float_of(PyObject* item, double& out) {
  if (PyFloat_CheckExact(item)) {
    out = PyFloat_AS_DOUBLE(item);
    return true;
  }
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

// ---------------------------------------------------------------------------
// Dense sequences.

// A numpy.ndarray of exactly that type: a subclass may iterate differently
// from its buffer, so it takes the item path. Recognised by name so that
// numpy need not be imported.
bool is_exact_ndarray(PyObject* obj) {
  return std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") == 0;
}

enum class BufferKind { NONE, F32, F64 };

// The element kind of a buffer format in native byte order.
BufferKind buffer_kind(const char* format) {
  if (format == nullptr) return BufferKind::NONE;
  std::string_view f(format);
  if (!f.empty() && (f.front() == '@' || f.front() == '=' ||
                     (f.front() == '<' && std::endian::native == std::endian::little) ||
                     (f.front() == '>' && std::endian::native == std::endian::big))) {
    f.remove_prefix(1);
  }
  if (f == "f") return BufferKind::F32;
  if (f == "d") return BufferKind::F64;
  return BufferKind::NONE;
}

// Releases a buffer view on scope exit.
struct ViewGuard {
  Py_buffer* view;
  ~ViewGuard() { PyBuffer_Release(view); }
};

// Copies float32 values as the item path gives them: each item becomes a
// Python float (widened to double) and is narrowed back, which returns every
// value unchanged except a signalling NaN, whose quiet bit the widening sets.
// One pass without branches, in blocks of a fixed length that the compiler
// turns into vector instructions.
inline uint32_t as_item(uint32_t bits) {
  constexpr uint32_t ABS = 0x7fffffffu, INF = 0x7f800000u, QUIET = 0x00400000u;
  return bits | ((bits & ABS) > INF ? QUIET : 0u);
}

void copy_f32_as_items(const float* __restrict src, float* __restrict dst, size_t n) {
  constexpr size_t BLOCK = 16;
  uint32_t block[BLOCK];
  size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    std::memcpy(block, src + i, sizeof block);
    for (size_t j = 0; j < BLOCK; ++j) block[j] = as_item(block[j]);
    std::memcpy(dst + i, block, sizeof block);
  }
  for (; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, src + i, sizeof bits);
    bits = as_item(bits);
    std::memcpy(dst + i, &bits, sizeof bits);
  }
}

// Reads a one-dimensional C-contiguous float32 or float64 ndarray in one
// pass, each element as `Convert` turns it into the output's element type.
// Returns false (nothing set, `out` untouched) for any other object, which
// then takes the item path. The values equal what iterating the array and
// converting each item gives: iteration yields the same float32 or float64
// numbers as scalars.
template <class Vec, class Convert>
bool read_float_ndarray(PyObject* obj, Vec& out, Convert convert) {
  if (!is_exact_ndarray(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return false;
  }
  ViewGuard release{&view};
  if (view.ndim != 1 || !PyBuffer_IsContiguous(&view, 'C')) return false;
  const BufferKind kind = buffer_kind(view.format);
  if (kind == BufferKind::NONE) return false;
  const auto n = static_cast<size_t>(view.shape[0]);
  out.resize(n);
  auto* dst = out.data();
  using Elem = std::remove_cvref_t<decltype(*dst)>;
  if constexpr (std::is_same_v<Elem, float>) {
    if (kind == BufferKind::F32) {
      copy_f32_as_items(static_cast<const float*>(view.buf), dst, n);
      return true;
    }
  }
  if (kind == BufferKind::F32) {
    const auto* src = static_cast<const float*>(view.buf);
    for (size_t i = 0; i < n; ++i) dst[i] = convert(static_cast<double>(src[i]));
  } else {
    const auto* src = static_cast<const double*>(view.buf);
    for (size_t i = 0; i < n; ++i) dst[i] = convert(src[i]);
  }
  return true;
}

// Appends each item of `seq`, read by iterating over it, through the float
// conversion and `convert`. The first failing item ends it with its error.
template <class Vec, class Convert>
bool read_items(PyObject* seq, Vec& out, Convert convert) {
  double value = 0.0;
  if (PyList_CheckExact(seq)) {
    // As list iteration does, the size is read again at every step: an
    // item's __float__ may change the list. Each item is held while it is
    // converted.
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      PyObject* item = PyList_GET_ITEM(seq, i);  // borrowed
      if (PyFloat_CheckExact(item)) {
        out.push_back(convert(PyFloat_AS_DOUBLE(item)));
        continue;
      }
      PyRef hold = PyRef::borrow(item);
      if (!float_of(item, value)) return false;
      out.push_back(convert(value));
    }
    return true;
  }
  if (PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(seq);
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!float_of(PyTuple_GET_ITEM(seq, i), value)) return false;
      out.push_back(convert(value));
    }
    return true;
  }
  PyRef iter(PyObject_GetIter(seq));
  if (!iter) return false;
  while (PyRef item{PyIter_Next(iter.get())}) {
    if (!float_of(item.get(), value)) return false;
    out.push_back(convert(value));
  }
  return !PyErr_Occurred();
}

template <class Vec, class Convert>
bool read_floats(PyObject* seq, Vec& out, Convert convert) {
  if (read_float_ndarray(seq, out, convert)) return true;
  return read_items(seq, out, convert);
}

// ---------------------------------------------------------------------------
// JSON values.
//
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
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return Node::FAILED;
    out = std::string(utf8, static_cast<size_t>(size));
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

PyObject* floats_to_list(std::span<const float> values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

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

bool sequence_to_doubles(PyObject* seq, std::vector<double>& out) {
  out.clear();
  return read_floats(seq, out, [](double v) { return v; });
}

bool py_to_stored_vector(PyObject* obj, StoredVector& out) {
  // Dense: any sequence but a str whose items all convert to float. A
  // failure here only means the value is not a dense vector.
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
    model::Dense dense;
    if (read_floats(obj, dense, glue::narrow_to_f32)) {
      out = std::move(dense);
      return true;
    }
    PyErr_Clear();
  }
  // Sparse: a dict of str to float; here a bad key or weight is the error.
  if (PyDict_Check(obj)) {
    model::Sparse sparse;
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    std::string name;
    double weight = 0.0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      // Held: a weight's __float__ may change the dict.
      PyRef hold_key = PyRef::borrow(key);
      PyRef hold_value = PyRef::borrow(value);
      if (!key_text(key, name) || !float_of(value, weight)) return false;
      sparse.insert_or_assign(name, weight);
    }
    out = std::move(sparse);
    return true;
  }
  PyErr_SetString(PyExc_ValueError,
                  "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)");
  return false;
}

PyObject* stored_vector_to_py(const StoredVector& vector) {
  namespace codec = tarn_core::codec;
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, model::Dense>) {
          return floats_to_list(std::span<const float>(v.data(), v.size()));
        } else if constexpr (std::is_same_v<V, model::DenseInt8>) {
          // code * scale in double precision.
          const double scale = v.scale;
          PyRef list(PyList_New(static_cast<Py_ssize_t>(v.codes.size())));
          if (!list) return nullptr;
          for (size_t i = 0; i < v.codes.size(); ++i) {
            PyObject* item = PyFloat_FromDouble(static_cast<double>(v.codes[i]) * scale);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
          }
          return list.release();
        } else if constexpr (std::is_same_v<V, model::DenseFp16>) {
          return floats_to_list(codec::decode_fp16(v.data));
        } else if constexpr (std::is_same_v<V, model::DenseInt4>) {
          return floats_to_list(codec::dequantize_i4(v.nibbles, v.dim, v.scale));
        } else {
          static_assert(std::is_same_v<V, model::Sparse>);
          PyRef dict(PyDict_New());
          if (!dict) return nullptr;
          for (const auto& [key, weight] : v) {
            PyRef k(new_str(key));
            PyRef w(PyFloat_FromDouble(weight));
            if (!k || !w || PyDict_SetItem(dict.get(), k.get(), w.get()) < 0) return nullptr;
          }
          return dict.release();
        }
      },
      vector);
}

bool parse_data_type(uint32_t n, tarn_core::DataType& out) {
  const auto type = tarn_core::types::data_type_from_number(n);
  if (!type) {
    PyErr_Format(PyExc_ValueError, "unsupported DataType value: %u", n);
    return false;
  }
  out = *type;
  return true;
}

bool parse_metric_type(uint32_t n, tarn_core::MetricType& out) {
  const auto metric = tarn_core::types::metric_type_from_code(n);
  if (!metric) {
    const auto err = tarn_core::TarnError::invalid_argument("unsupported MetricType value: " +
                                                            std::to_string(n));
    PyErr_SetString(PyExc_ValueError, err.to_string().c_str());
    return false;
  }
  out = *metric;
  return true;
}

bool validate_filter_expr(std::optional<std::string>& text) {
  if (!text) return true;
  if (tarn_core::unicode::trim(*text).empty()) {
    text.reset();
    return true;
  }
  auto parsed = tarn_core::filter::parse_filter(*text);
  if (!parsed) {
    const std::string message = parsed.error().to_string();
    PyRef value(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (value) PyErr_SetObject(PyExc_ValueError, value.get());
    return false;
  }
  return true;
}

}  // namespace tarn_native::convert
