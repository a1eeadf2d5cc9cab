/*
 * Inline helpers that build model documents and column schemas from literals for tests, and list a
 * result's ids in order.
 */
#pragma once
// Small builders for the documents and schemas of the engine tests.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/doc.h"
#include "model/schema.h"

namespace tarn_core::engine::testing {

// Fields and vectors default to empty and score to none, so make_doc("a") is a bare document with
// id "a".
inline model::Doc make_doc(
    std::string id,
    std::initializer_list<model::FieldMap<model::JsonValue>::value_type> fields = {},
    std::initializer_list<model::FieldMap<model::StoredVector>::value_type> vectors = {},
    std::optional<double> score = std::nullopt) {
  model::Doc doc;
  doc.id = std::move(id);
  doc.score = score;
  doc.fields = fields;
  doc.vectors = vectors;
  return doc;
}

// Keeps the order of docs, so a test can compare a ranking as a plain vector.
inline std::vector<std::string> ids_of(const std::vector<model::Doc>& docs) {
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

// Every column built here has its third member set to true.
inline model::FieldSchema field_column(std::string name, DataType type,
                                       std::optional<model::JsonValue> index_param = {}) {
  return {std::move(name), type, true, std::move(index_param)};
}

// The dimension is passed through unchecked against the type.
inline model::VectorSchema vector_column(std::string name, DataType type, uint32_t dimension,
                                         std::optional<model::JsonValue> index_param = {}) {
  return {std::move(name), type, dimension, std::move(index_param)};
}

}  // namespace tarn_core::engine::testing
