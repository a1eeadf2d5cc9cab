#include "engine/index/node_vectors.h"

#include <variant>

#include "engine/collection.h"

namespace tarn_core::engine::index {

void NodeVectors::push(const std::string* id, std::span<const float> v) {
  if (!ids_.empty() && v.size() != len(0)) uniform_ = false;
  ids_.push_back(id);
  data_.insert(data_.end(), v.begin(), v.end());
  offsets_.push_back(data_.size());
}

void NodeVectors::reserve(size_t rows, size_t floats) {
  ids_.reserve(rows);
  offsets_.reserve(rows + 1);
  data_.reserve(floats);
}

NodeVectors gather_dense_rows(const Collection& collection, std::string_view field) {
  const auto& docs = collection.docs();
  NodeVectors rows;
  // One pass to size the buffer: plain vectors report their length, the
  // encoded forms are sized by their element counts.
  size_t count = 0, floats = 0;
  for (const model::Doc& doc : docs) {
    const model::StoredVector* v = doc.vector(field);
    if (!v || std::holds_alternative<model::Sparse>(*v)) continue;
    ++count;
    if (const auto* dense = std::get_if<model::Dense>(v)) floats += dense->size();
    if (const auto* i8 = std::get_if<model::DenseInt8>(v)) floats += i8->codes.size();
    if (const auto* f16 = std::get_if<model::DenseFp16>(v)) floats += f16->data.size();
  }
  rows.reserve(count, floats);
  for (const model::Doc& doc : docs) {
    const model::StoredVector* v = doc.vector(field);
    if (!v) continue;
    if (const auto* dense = std::get_if<model::Dense>(v)) {
      rows.push(&doc.id, *dense);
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
      if (rows.len(i) == declared_dim) return declared_dim;
    }
  }
  return rows.len(0);
}

uint32_t declared_dimension(const Collection& collection, std::string_view field) {
  for (const model::VectorSchema& column : collection.schema().vectors) {
    if (column.name == field) return column.dimension;
  }
  return 0;
}

}  // namespace tarn_core::engine::index
