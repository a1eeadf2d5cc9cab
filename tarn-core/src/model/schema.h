#pragma once
// Schema records: scalar columns, vector columns and the collection schema.
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/doc.h"
#include "types.h"

namespace tarn_core::model {

// A scalar column. `index_param` is usually the column's index parameter object.
struct FieldSchema {
  std::string name;
  DataType data_type = DataType::Undefined;
  bool nullable = false;
  std::optional<JsonValue> index_param;
};

// A vector column; a `dimension` of 0 means lengths are not checked.
struct VectorSchema {
  std::string name;
  DataType data_type = DataType::Undefined;
  uint32_t dimension = 0;
  std::optional<JsonValue> index_param;
};

struct CollectionSchema {
  std::string name;
  std::vector<FieldSchema> fields;
  std::vector<VectorSchema> vectors;

  // True when no name occurs twice among the field names followed by the
  // vector names, taken together.
  bool validate_unique_names() const;
};

}  // namespace tarn_core::model
