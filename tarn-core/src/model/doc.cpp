#include "model/doc.h"

#include "engine/simd/encoding.h"

namespace tarn_core::model {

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
  return v ? std::get_if<Dense>(v) : nullptr;
}

std::optional<Dense> Doc::decode_dense_f32(std::string_view name) const {
  const StoredVector* v = vector(name);
  if (!v) return std::nullopt;
  namespace simd = engine::simd;
  return std::visit(
      [](const auto& form) -> std::optional<Dense> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, Dense>) {
          return form;
        } else if constexpr (std::is_same_v<T, DenseInt8>) {
          return simd::dequantize_i8(form.codes, form.scale);
        } else if constexpr (std::is_same_v<T, DenseFp16>) {
          return simd::decode_fp16(form.data);
        } else if constexpr (std::is_same_v<T, DenseInt4>) {
          return simd::dequantize_i4(form.nibbles, form.dim, form.scale);
        } else {
          return std::nullopt;
        }
      },
      *v);
}

}  // namespace tarn_core::model
