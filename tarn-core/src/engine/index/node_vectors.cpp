/*
 * Builds NodeVectors row lists and picks the lengths a build measures against. add keeps the id,
 * row pointer and length arrays in step, so index i names the same row in all three; push copies
 * into a buffer the object keeps, while push_borrowed keeps the caller's pointer.
 * gather_dense_rows makes one pass over the documents and takes, for each, the column storage row,
 * else the document's dense vector, else (unless the entry is sparse) a decoded form.
 */
#include "engine/index/node_vectors.h"

#include <algorithm>
#include <variant>

#include "engine/doc_store.h"
#include "model/schema.h"

namespace tarn_core::engine::index {

void NodeVectors::add(const std::string* id, const float* row, size_t len) {
  // Each new row is compared with row 0 only, so uniform_ stays false once any length differs; a
  // single row counts as uniform.
  if (!ids_.empty() && len != lens_[0]) uniform_ = false;
  ids_.push_back(id);
  rows_.push_back(row);
  lens_.push_back(len);
}

void NodeVectors::push_borrowed(const std::string* id, std::span<const float> v) {
  add(id, v.data(), v.size());
}

void NodeVectors::push(const std::string* id, std::span<const float> v) {
  auto copy = std::make_unique<float[]>(v.size());
  std::copy(v.begin(), v.end(), copy.get());
  add(id, copy.get(), v.size());
  owned_.push_back(std::move(copy));
}

NodeVectors gather_dense_rows(const DocStore& store, std::string_view field) {
  const auto& docs = store.docs();
  // Plain vectors of the column's dimension sit in the column storage; the
  // document's own vector serves the others.
  const DenseColumn* column = store.dense_column(field);
  NodeVectors rows;
  for (size_t pos = 0; pos < docs.size(); ++pos) {
    const model::Doc& doc = docs[pos];
    if (column != nullptr && column->row(pos) != nullptr) {
      rows.push_borrowed(&doc.id, {column->row(pos), column->dim()});
      continue;
    }
    const model::StoredVector* v = doc.vector(field);
    if (!v) continue;
    if (const auto* dense = std::get_if<model::DenseVector>(v)) {
      rows.push_borrowed(&doc.id, {dense->data(), dense->size()});
    } else if (!std::holds_alternative<model::Sparse>(*v)) {
      if (auto decoded = doc.decode_dense_f32(field)) rows.push(&doc.id, *decoded);
    }
  }
  return rows;
}

size_t reference_length(const NodeVectors& rows, uint32_t declared_dim) {
  if (rows.empty()) return 0;
  if (declared_dim > 0) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Example: declared dimension 128 with row lengths 64, 128 gives 128; with no row of length
      // 128 it gives 64, the length of row 0.
      if (rows.len(i) == declared_dim) return declared_dim;
    }
  }
  return rows.len(0);
}

uint32_t declared_dimension(const model::CollectionSchema& schema, std::string_view field) {
  for (const model::VectorSchema& column : schema.vectors) {
    if (column.name == field) return column.dimension;
  }
  return 0;
}

}  // namespace tarn_core::engine::index
