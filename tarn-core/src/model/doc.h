#pragma once
// Doc and StoredVector: the document record every subsystem exchanges.
// Thread safety: plain values; const methods are safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/dense_vector.h"
#include "model/field_map.h"
#include "model/string_map.h"

namespace tarn_core::model {

// The JSON value model: null, bool, numbers kept as unsigned, signed or
// float, string, array, object with keys in byte order.
using JsonValue = nlohmann::json;

// A plain dense vector.
using Dense = DenseVector;
// Element i is codes[i] * scale.
struct DenseInt8 {
  std::vector<int8_t> codes;
  float scale = 1.0f;
  friend bool operator==(const DenseInt8&, const DenseInt8&) = default;
};
// Element i is the binary16 number with bit pattern data[i].
struct DenseFp16 {
  std::vector<uint16_t> data;
  friend bool operator==(const DenseFp16&, const DenseFp16&) = default;
};
// Two signed 4-bit codes per byte (element 2k low nibble, 2k+1 high nibble),
// `dim` elements in all; element i is code * scale.
struct DenseInt4 {
  std::vector<uint8_t> nibbles;
  float scale = 1.0f;
  uint64_t dim = 0;
  friend bool operator==(const DenseInt4&, const DenseInt4&) = default;
};
// A sparse vector: key to weight. Kept in a hash map: a sparse vector may
// hold thousands of keys and is probed key by key when scored.
using Sparse = StringMap<double>;

// The five stored forms, in the order a JSON reader tries them.
using StoredVector = std::variant<Dense, DenseInt8, DenseFp16, DenseInt4, Sparse>;

// The vectors and fields of a document are small flat maps (see FieldMap):
// a Doc takes 64 bytes, and moving one touches those bytes and nothing else.
struct Doc {
  std::string id;
  std::optional<double> score;
  FieldMap<StoredVector> vectors;
  FieldMap<JsonValue> fields;

  bool has_vector(std::string_view name) const { return vectors.find(name) != vectors.end(); }
  // A field holding JSON null counts as present.
  bool has_field(std::string_view name) const { return fields.find(name) != fields.end(); }
  // The field's value, or nullptr. The pointer is valid until the fields
  // change.
  const JsonValue* field(std::string_view name) const;
  // The stored vector, or nullptr, valid until the vectors change.
  const StoredVector* vector(std::string_view name) const;
  // The float list when the vector is in the plain Dense form, else nullptr.
  const Dense* dense_vec(std::string_view name) const;
  // A decoded copy of a Dense, DenseInt8, DenseFp16 or DenseInt4 vector;
  // none for a Sparse vector or a missing one.
  std::optional<Dense> decode_dense_f32(std::string_view name) const;
};

}  // namespace tarn_core::model
