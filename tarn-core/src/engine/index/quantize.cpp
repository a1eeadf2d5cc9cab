// Column quantisers: rewrite the plain dense vectors of one vector column, in
// every document, into a compact encoding. Vectors already in another form
// (int8, fp16, int4, sparse) stay as they are, so quantising a column again,
// with any encoding, changes nothing. Schema and indexes are not touched.

#include "engine/collection.h"
#include "engine/simd/encoding.h"

namespace tarn_core::engine {
namespace {

// Replaces every Dense vector `name` of `docs` with encode(vector).
template <class Encode>
void quantize_column(std::vector<model::Doc>& docs, std::string_view name, Encode encode) {
  for (model::Doc& doc : docs) {
    auto it = doc.vectors.find(name);
    if (it == doc.vectors.end()) continue;
    if (const auto* dense = std::get_if<model::Dense>(&it->second)) {
      it->second = encode(*dense);
    }
  }
}

}  // namespace

void Collection::quantize_field_fp16(std::string_view name) {
  quantize_column(docs_, name, [](const model::Dense& v) -> model::StoredVector {
    return model::DenseFp16{simd::encode_fp16(v)};
  });
}

void Collection::quantize_field_int8(std::string_view name) {
  quantize_column(docs_, name, [](const model::Dense& v) -> model::StoredVector {
    simd::Int8Codes q = simd::quantize_i8(v);
    return model::DenseInt8{std::move(q.codes), q.scale};
  });
}

void Collection::quantize_field_int4(std::string_view name) {
  quantize_column(docs_, name, [](const model::Dense& v) -> model::StoredVector {
    simd::Int4Codes q = simd::quantize_i4(v);
    return model::DenseInt4{std::move(q.nibbles), q.scale, v.size()};
  });
}

}  // namespace tarn_core::engine
