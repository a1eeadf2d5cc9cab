#include "convert/vectors.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/encoding.h"
#include "convert/json.h"
#include "glue/converters.h"
#include "glue/py_ref.h"

namespace tarn_native::convert {

namespace {

using glue::new_str;
using glue::PyRef;
namespace model = tarn_core::model;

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

}  // namespace tarn_native::convert
