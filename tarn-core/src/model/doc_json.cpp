/*
 * Converts Doc and StoredVector between JSON text, the simdjson DOM and JsonValue. Writing emits
 * members through json::Writer in a fixed order. Reading goes member by member through
 * json::read_record, using the RecordShape tables below. A stored vector is resolved by trying its
 * forms in the variant's order. With an arena, Dense floats are placed in it under the vector's
 * name and borrowed, so the arena must outlive the documents. The JsonValue builders mirror the
 * writer for callers that need an in-memory tree.
 */
#include "model/doc_json.h"

#include <cmath>
#include <type_traits>

namespace tarn_core::model {

namespace dom = simdjson::dom;

namespace {

// ---------------------------------------------------------------- writing

template <class T>
void write_int_list(json::Writer& w, const std::vector<T>& items) {
  // Signed element types go through i64 and unsigned ones through u64, so int8 codes such as -3
  // stay negative while fp16 bit patterns and nibble bytes are written as non-negative integers.
  w.begin_array();
  for (T x : items) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(x);
    } else {
      w.u64(x);
    }
  }
  w.end_array();
}

// ---------------------------------------------------------------- reading

constexpr std::string_view DOC_MEMBERS[] = {"id", "score", "vectors", "fields"};
// Bit i of the mask stands for DOC_MEMBERS[i]. Here 0b1101 sets id, vectors and fields and leaves
// only score clear.
constexpr json::RecordShape DOC_RECORD{"Doc", DOC_MEMBERS, 0b1101};
constexpr std::string_view INT8_MEMBERS[] = {"codes", "scale"};
constexpr json::RecordShape INT8_RECORD{"DenseInt8", INT8_MEMBERS, 0b11};
constexpr std::string_view FP16_MEMBERS[] = {"data"};
constexpr json::RecordShape FP16_RECORD{"DenseFp16", FP16_MEMBERS, 0b1};
constexpr std::string_view INT4_MEMBERS[] = {"nibbles", "scale", "dim"};
constexpr json::RecordShape INT4_RECORD{"DenseInt4", INT4_MEMBERS, 0b111};

template <class T>
Result<void> read_int_list(json::Element e, std::vector<T>& out) {
  dom::array a;
  if (e.get_array().get(a)) return json::invalid_type(e, "an array");
  // Cleared so that the list replaces whatever out held rather than appending to it.
  out.clear();
  out.reserve(a.size());
  for (json::Element x : a) {
    // The first element that does not read as T ends the read, leaving out partly filled.
    auto v = json::read_int<T>(x);
    if (!v) return v.error();
    out.push_back(*v);
  }
  return ok();
}

Result<void> read_f32_into(json::Element e, float& out) {
  auto v = json::read_f32(e);
  if (!v) return v.error();
  out = *v;
  return ok();
}

// Calls put(f) for every element of `a`, in order, or answers false at the
// first that is not a number or not a finite 32-bit float (see
// json::read_f32).
template <class Put>
bool each_f32(dom::array a, Put put) {
  for (json::Element x : a) {
    double d;
    if (x.get_double().get(d)) return false;
    const float f = json::narrow_to_f32(d);
    // An element whose narrowed float is infinite is refused, which keeps every stored Dense
    // element finite.
    if (std::isinf(f)) return false;
    put(f);
  }
  return true;
}

// Dense: every element a finite 32-bit float. The hot path of a load, so it
// reports only whether the form matched. With an arena the floats are taken
// from it and borrowed.
bool read_dense(dom::array a, Dense& out, FloatArena* arena, std::string_view lane) {
  const size_t n = a.size();
  // Empty arrays skip the arena, so an empty Dense owns nothing and takes no arena space.
  if (arena == nullptr || n == 0) {
    out.clear();
    out.reserve(n);
    return each_f32(a, [&](float f) { out.push_back(f); });
  }
  // The n floats are taken before any element is checked. On failure they are not given back here,
  // and out keeps its prior value.
  float* floats = arena->take(lane, n);
  size_t i = 0;
  if (!each_f32(a, [&](float f) { floats[i++] = f; })) return false;
  out = Dense::borrow(floats, n);
  return true;
}

Result<DenseInt8> read_int8(json::Element e) {
  DenseInt8 v;
  auto r = json::read_record(e, INT8_RECORD, [&](size_t m, json::Element x) -> Result<void> {
    // m indexes INT8_MEMBERS, so any index but 0 is scale.
    if (m == 0) return read_int_list(x, v.codes);
    return read_f32_into(x, v.scale);
  });
  if (!r) return std::move(r).error();
  return v;
}

Result<DenseFp16> read_fp16(json::Element e) {
  DenseFp16 v;
  auto r = json::read_record(e, FP16_RECORD, [&](size_t, json::Element x) -> Result<void> {
    return read_int_list(x, v.data);
  });
  if (!r) return std::move(r).error();
  return v;
}

Result<DenseInt4> read_int4(json::Element e) {
  DenseInt4 v;
  auto r = json::read_record(e, INT4_RECORD, [&](size_t m, json::Element x) -> Result<void> {
    if (m == 0) return read_int_list(x, v.nibbles);
    if (m == 1) return read_f32_into(x, v.scale);
    // Index 2, dim, is the only member left at this point.
    auto dim = json::read_u64(x);
    if (!dim) return dim.error();
    v.dim = *dim;
    return ok();
  });
  if (!r) return std::move(r).error();
  return v;
}

// Sparse: every member value a number; a repeated key keeps its last value.
bool read_sparse(dom::object obj, Sparse& out) {
  out.clear();
  // Sparse::reserve skips n == 0, so an empty object leaves the Sparse with no map allocated.
  out.reserve(obj.size());
  for (auto member : obj) {
    double d;
    // One non-number member fails the whole object, so {"a":1,"b":"x"} matches no form at all.
    if (member.value.get_double().get(d)) return false;
    out.insert_or_assign(std::string(member.key), d);
  }
  return true;
}

TarnError no_stored_vector_form() {
  return TarnError::invalid_argument("value matches none of the forms of StoredVector");
}

Result<void> read_vectors(json::Element e, FieldMap<StoredVector>& out, FloatArena* arena) {
  dom::object obj;
  if (e.get_object().get(obj)) return json::invalid_type(e, "a map");
  out.reserve(obj.size());
  for (auto member : obj) {
    // The member name doubles as the arena lane, so each vector name's floats fill their own
    // blocks. insert_or_assign keeps the last of repeated names.
    auto v = read_stored_vector(member.value, arena, member.key);
    if (!v) return std::move(v).error();
    out.insert_or_assign(member.key, std::move(*v));
  }
  return ok();
}

Result<void> read_fields(json::Element e, FieldMap<JsonValue>& out) {
  dom::object obj;
  if (e.get_object().get(obj)) return json::invalid_type(e, "a map");
  out.reserve(obj.size());
  for (auto member : obj) {
    // Field values are kept as any JSON, with no check of their shape.
    out.insert_or_assign(member.key, json::to_json_value(member.value));
  }
  return ok();
}

// ---------------------------------------------------------------- values

// Integers as the reader would give them back: non-negative ones unsigned.
JsonValue int_value(int64_t v) {
  // For example, 5 becomes an unsigned 5 and -5 a signed -5, the same kinds the reader produces
  // for those numbers.
  if (v >= 0) return JsonValue(static_cast<uint64_t>(v));
  return JsonValue(v);
}

template <class T>
JsonValue int_list_value(const std::vector<T>& items) {
  JsonValue out = JsonValue::array();
  auto& arr = out.get_ref<JsonValue::array_t&>();
  arr.reserve(items.size());
  for (T x : items) arr.push_back(int_value(x));
  return out;
}

}  // namespace

void write_stored_vector(json::Writer& w, const StoredVector& v) {
  std::visit(
      [&](const auto& form) {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, Dense>) {
          // A bare float array: the first form read_stored_vector tries, so it reads back as
          // Dense.
          w.f32_array(form.span());
        } else if constexpr (std::is_same_v<T, DenseInt8>) {
          w.begin_object();
          w.key("codes");
          write_int_list(w, form.codes);
          w.key("scale");
          w.f32(form.scale);
          w.end_object();
        } else if constexpr (std::is_same_v<T, DenseFp16>) {
          w.begin_object();
          w.key("data");
          write_int_list(w, form.data);
          w.end_object();
        } else if constexpr (std::is_same_v<T, DenseInt4>) {
          w.begin_object();
          w.key("nibbles");
          write_int_list(w, form.nibbles);
          w.key("scale");
          w.f32(form.scale);
          w.key("dim");
          w.u64(form.dim);
          w.end_object();
        } else {
          w.begin_object();
          // An empty Sparse writes {}, which reads back as an empty Sparse because no form's
          // members are present.
          for (const auto& [key, weight] : form) {
            w.key(key);
            w.f64(weight);
          }
          w.end_object();
        }
      },
      v);
}

void write_doc(json::Writer& w, const Doc& doc) {
  w.begin_object();
  w.key("id");
  w.string(doc.id);
  w.key("score");
  if (doc.score) {
    w.f64(*doc.score);  // null when not finite
  } else {
    w.null();
  }
  w.key("vectors");
  w.begin_object();
  for (const auto& [name, v] : doc.vectors) {
    w.key(name);
    write_stored_vector(w, v);
  }
  w.end_object();
  w.key("fields");
  w.begin_object();
  for (const auto& [name, value] : doc.fields) {
    w.key(name);
    w.value(value);
  }
  w.end_object();
  w.end_object();
}

Result<StoredVector> read_stored_vector(json::Element e, FloatArena* arena, std::string_view name) {
  // The forms are tried in their fixed order; a form whose required members
  // are not all present cannot match, so it is passed over without building
  // an error that would be dropped anyway.
  dom::array arr;
  // An array can only become Dense. If an element is not a finite float, the record readers also
  // refuse the array as not an object, and the generic error is returned.
  if (e.get_array().get(arr) == simdjson::SUCCESS) {
    Dense dense;
    if (read_dense(arr, dense, arena, name)) return StoredVector(std::move(dense));
    if (auto v = read_int8(e)) return StoredVector(std::move(*v));
    if (auto v = read_fp16(e)) return StoredVector(std::move(*v));
    if (auto v = read_int4(e)) return StoredVector(std::move(*v));
    return no_stored_vector_form();
  }
  dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    // One pass over the keys records which members exist, so forms that cannot match are skipped
    // without building errors.
    bool has[5] = {};  // codes, scale, data, nibbles, dim
    for (auto member : obj) {
      static constexpr std::string_view KEYS[] = {"codes", "scale", "data", "nibbles", "dim"};
      for (size_t i = 0; i < 5; ++i) {
        if (member.key == KEYS[i]) has[i] = true;
      }
    }
    // A failed form falls through to the next. For example, {"codes":1,"scale":2} fails DenseInt8
    // because codes is not an array; it has no data or nibbles, so it ends as a Sparse of two
    // weights.
    if (has[0] && has[1]) {
      if (auto v = read_int8(e)) return StoredVector(std::move(*v));
    }
    if (has[2]) {
      if (auto v = read_fp16(e)) return StoredVector(std::move(*v));
    }
    if (has[3] && has[1] && has[4]) {
      if (auto v = read_int4(e)) return StoredVector(std::move(*v));
    }
    Sparse sparse;
    // A string, number, bool or null skips both branches and matches no form.
    if (read_sparse(obj, sparse)) return StoredVector(std::move(sparse));
  }
  return no_stored_vector_form();
}

Result<Doc> read_doc(json::Element e, FloatArena* arena) {
  Doc doc;
  auto r = json::read_record(e, DOC_RECORD, [&](size_t m, json::Element v) -> Result<void> {
    switch (m) {
      case 0:
        return json::read_string(v, doc.id);
      case 1: {
        // An explicit null clears the score, the same result as a missing score member.
        if (v.is_null()) {
          doc.score.reset();
          return ok();
        }
        auto s = json::read_f64(v);
        if (!s) return s.error();
        doc.score = *s;
        return ok();
      }
      case 2:
        return read_vectors(v, doc.vectors, arena);
      // Index 3, fields.
      default:
        return read_fields(v, doc.fields);
    }
  });
  if (!r) return std::move(r).error();
  return doc;
}

Result<std::vector<Doc>> read_doc_list(json::Element e, FloatArena* arena) {
  dom::array a;
  // Reads the whole list from one parse tree, with no chunking, and stops at the first bad
  // document.
  if (e.get_array().get(a)) return json::invalid_type(e, "an array");
  std::vector<Doc> docs;
  docs.reserve(a.size());
  for (json::Element x : a) {
    auto d = read_doc(x, arena);
    if (!d) return std::move(d).error();
    docs.push_back(std::move(*d));
  }
  return docs;
}

JsonValue stored_vector_to_json_value(const StoredVector& v) {
  return std::visit(
      [](const auto& form) -> JsonValue {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, Dense>) {
          JsonValue out = JsonValue::array();
          auto& arr = out.get_ref<JsonValue::array_t&>();
          arr.reserve(form.size());
          // Widening float to double is exact, so the values round-trip unchanged.
          for (float x : form) arr.emplace_back(static_cast<double>(x));
          return out;
        } else if constexpr (std::is_same_v<T, DenseInt8>) {
          return JsonValue{{"codes", int_list_value(form.codes)},
                           {"scale", static_cast<double>(form.scale)}};
        } else if constexpr (std::is_same_v<T, DenseFp16>) {
          return JsonValue{{"data", int_list_value(form.data)}};
        } else if constexpr (std::is_same_v<T, DenseInt4>) {
          return JsonValue{{"nibbles", int_list_value(form.nibbles)},
                           {"scale", static_cast<double>(form.scale)},
                           {"dim", form.dim}};
        } else {
          JsonValue out = JsonValue::object();
          // operator[] on a fresh object inserts each key; Sparse keys are unique, so none is
          // overwritten.
          for (const auto& [key, weight] : form) out[key] = weight;
          return out;
        }
      },
      v);
}

JsonValue doc_to_json_value(const Doc& doc) {
  JsonValue out = JsonValue::object();
  out["id"] = doc.id;
  // A missing score and a non-finite score both become null, matching what the writer emits, and
  // both read back as no score.
  out["score"] = doc.score && std::isfinite(*doc.score) ? JsonValue(*doc.score) : JsonValue();
  JsonValue& vectors = out["vectors"] = JsonValue::object();
  for (const auto& [name, v] : doc.vectors) vectors[name] = stored_vector_to_json_value(v);
  JsonValue& fields = out["fields"] = JsonValue::object();
  // Field values are copied into the tree unchanged.
  for (const auto& [name, value] : doc.fields) fields[name] = value;
  return out;
}

}  // namespace tarn_core::model
