/*
 * Implements Doc's lookups and dense decoding, plus the shared empty map that a Sparse stands on
 * while it holds no map of its own. The lookups return pointers into the Doc's FieldMaps, or
 * nullptr when the name is absent. decode_dense_f32 turns each dense stored form into plain floats
 * through the codec routines.
 */
#include "model/doc.h"

#include "codec/encoding.h"

namespace tarn_core::model {

Sparse::Map& Sparse::empty_map() {
  // Never written: every write goes to a map of the Sparse's own.
  static Map* empty = new Map();
  return *empty;
}

const JsonValue* Doc::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

const StoredVector* Doc::vector(std::string_view name) const {
  auto it = vectors.find(name);
  return it == vectors.end() ? nullptr : &it->second;
}

const Dense* Doc::dense_vec(std::string_view name) const {
  const StoredVector* v = vector(name);
  // get_if yields nullptr for the four other forms, so a quantized or sparse vector gives nullptr
  // here even though vector() finds it.
  return v ? std::get_if<Dense>(v) : nullptr;
}

std::optional<Dense> Doc::decode_dense_f32(std::string_view name) const {
  const StoredVector* v = vector(name);
  if (!v) return std::nullopt;
  return std::visit(
      [](const auto& form) -> std::optional<Dense> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, Dense>) {
          // The plain form is copied as is, with no decoding.
          return form;
        } else if constexpr (std::is_same_v<T, DenseInt8>) {
          Dense out(form.codes.size());
          codec::dequantize_i8_into(form.codes, form.scale, out.data());
          return out;
        } else if constexpr (std::is_same_v<T, DenseFp16>) {
          Dense out(form.data.size());
          codec::decode_fp16_into(form.data, out.data());
          return out;
        } else if constexpr (std::is_same_v<T, DenseInt4>) {
          Dense out(codec::dequantized_i4_size(form.nibbles.size(), form.dim));
          codec::dequantize_i4_into(form.nibbles, form.dim, form.scale, out.data());
          return out;
        } else {
          // Only the Sparse form reaches this branch.
          return std::nullopt;
        }
      },
      *v);
}

}  // namespace tarn_core::model
