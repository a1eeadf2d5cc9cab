/*
 * Rewrites one vector column of every document in place through the store's modify_all, with
 * quantize_column as the shared walk and three encoders that differ only in the codec call and the
 * stored form they build. A document without the column, or whose entry is not model::Dense, is
 * left untouched, so running any of them again changes nothing.
 */
#include "engine/index/quantize.h"

#include "codec/encoding.h"

namespace tarn_core::engine::index {
namespace {

// Replaces every Dense vector `name` of the documents with encode(vector).
template <class Encode>
void quantize_column(CollectionState& s, std::string_view name, Encode encode) {
  s.store.modify_all([&](model::Doc& doc) {
    auto it = doc.vectors.find(name);
    if (it == doc.vectors.end()) return;
    if (const auto* dense = std::get_if<model::Dense>(&it->second)) {
      it->second = encode(*dense);
    }
  });
}

}  // namespace

void quantize_fp16(CollectionState& s, std::string_view name) {
  quantize_column(s, name, [](const model::Dense& v) -> model::StoredVector {
    return model::DenseFp16{codec::encode_fp16(v.span())};
  });
}

void quantize_int8(CollectionState& s, std::string_view name) {
  quantize_column(s, name, [](const model::Dense& v) -> model::StoredVector {
    codec::Int8Codes q = codec::quantize_i8(v.span());
    return model::DenseInt8{std::move(q.codes), q.scale};
  });
}

void quantize_int4(CollectionState& s, std::string_view name) {
  quantize_column(s, name, [](const model::Dense& v) -> model::StoredVector {
    codec::Int4Codes q = codec::quantize_i4(v.span());
    // The int4 form also records the original vector length v.size() beside the codes and scale.
    return model::DenseInt4{std::move(q.nibbles), q.scale, v.size()};
  });
}

}  // namespace tarn_core::engine::index
