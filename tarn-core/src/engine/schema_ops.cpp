// Schema operations (schema_ops.h). Each checks everything before it
// changes anything, so a failure leaves schema and documents as they were.
// None touches ids, scores or the order of the documents. The documents
// change through the store, and the store's column storage follows every
// change of the vector columns; the field index maps follow the changes
// that move a field's values or its index (field_maps.h).

#include "engine/schema_ops.h"

#include <algorithm>
#include <string>

#include "engine/field_maps.h"

namespace tarn_core::engine::schema_ops {
namespace {

using model::Doc;
using model::JsonValue;

std::string with_name(std::string_view message, std::string_view name) {
  std::string out(message);
  out += name;
  return out;
}

template <class Column>
Column* find_column(std::vector<Column>& columns, std::string_view name) {
  auto it =
      std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
  return it == columns.end() ? nullptr : &*it;
}

// Whether a stored field value may stay under a column of type `type`.
// Values are never converted; integers are not checked against the type's width.
bool value_fits(const JsonValue& value, DataType type) {
  if (value.is_null()) return true;
  switch (type) {
    case DataType::String:
      return value.is_string();
    case DataType::Bool:
      return value.is_boolean();
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Uint32:
    case DataType::Uint64:
      return value.is_number_integer();  // signed or unsigned
    case DataType::Float:
    case DataType::Double:
      return value.is_number();
    default:
      return true;
  }
}

// After the index of column `name` was stored or dropped: an index of a
// scalar field changes its maps alone, so the query cache's pieces of the
// vector columns are followed, not made anew.
void bump_for_index(CollectionState& s, bool vector) {
  if (vector) {
    s.store.bump_generation();
  } else {
    s.store.bump_generation_for_field_maps();
  }
}

}  // namespace

Result<void> drop_index(CollectionState& s, std::string_view name) {
  bool vector = false;
  if (auto* column = find_column(s.schema.vectors, name)) {
    column->index_param.reset();
    vector = true;
  } else if (auto* field = find_column(s.schema.fields, name)) {
    field->index_param.reset();
  } else {
    return TarnError::not_found(with_name("column not found for drop_index: ", name));
  }
  // Its maps go with the parameters: kept and written on, a map no load
  // would build again.
  field_maps::drop(s, name);
  bump_for_index(s, vector);
  return ok();
}

Result<void> store_index_param(CollectionState& s, std::string_view name, JsonValue param) {
  bool vector = false;
  if (auto* column = find_column(s.schema.vectors, name)) {
    column->index_param = std::move(param);
    vector = true;
    // Built from the vectors as they are now; later changes are told apart.
    s.store.mark_index_built(name);
  } else if (auto* field = find_column(s.schema.fields, name)) {
    field->index_param = std::move(param);
  } else {
    return TarnError::invalid_argument(with_name("column not found for build_index: ", name));
  }
  // A map of a kind the new parameters do not mark built goes (an equality
  // index replaced by a full-text one, say), so the maps stay those a load
  // builds from the schema.
  field_maps::follow_column(s, name);
  bump_for_index(s, vector);
  return ok();
}

Result<void> drop_column(CollectionState& s, std::string_view name) {
  const auto named = [&](const auto& c) { return c.name == name; };
  const size_t removed =
      std::erase_if(s.schema.fields, named) + std::erase_if(s.schema.vectors, named);
  if (removed == 0) {
    return TarnError::not_found(with_name("column not found for drop_column: ", name));
  }
  s.store.modify_all([&](Doc& doc) {
    if (auto it = doc.fields.find(name); it != doc.fields.end()) doc.fields.erase(it);
    if (auto it = doc.vectors.find(name); it != doc.vectors.end()) doc.vectors.erase(it);
  });
  // Left in place, the maps would name the values just removed: an
  // exact-match query would answer from them once the name is a column again.
  field_maps::drop(s, name);
  s.store.set_columns(s.schema);
  return ok();
}

Result<void> add_field_column(CollectionState& s, model::FieldSchema column) {
  if (types::is_vector(column.data_type)) {
    return TarnError::invalid_argument("field column data_type must be scalar");
  }
  TARN_RETURN_IF_ERROR(ensure_column_absent(s, column.name));
  const std::string name = column.name;
  s.schema.fields.push_back(std::move(column));
  // The maps its parameters mark built start from the documents.
  field_maps::follow_column(s, name);
  // No document, position or vector changed.
  s.store.bump_generation_for_field_maps();
  return ok();
}

Result<void> add_vector_column(CollectionState& s, model::VectorSchema column) {
  if (!types::is_vector(column.data_type)) {
    return TarnError::invalid_argument("vector column data_type must be vector");
  }
  if (types::is_dense_vector(column.data_type) && column.dimension == 0) {
    return TarnError::invalid_argument("dense vector column dimension must be > 0");
  }
  TARN_RETURN_IF_ERROR(ensure_column_absent(s, column.name));
  s.schema.vectors.push_back(std::move(column));
  s.store.set_columns(s.schema);
  return ok();
}

Result<void> alter_field_column(CollectionState& s, std::string_view name,
                                std::optional<DataType> new_type, std::optional<bool> nullable) {
  model::FieldSchema* column = find_column(s.schema.fields, name);
  if (!column) return TarnError::not_found(with_name("field column not found: ", name));
  if (new_type) {
    if (types::is_vector(*new_type)) {
      return TarnError::invalid_argument("cannot change scalar field to vector type");
    }
    for (const Doc& doc : s.store.docs()) {
      const JsonValue* value = doc.field(name);
      if (value && !value_fits(*value, *new_type)) {
        return TarnError::invalid_argument(
            with_name("existing doc value incompatible with new type for field: ", name));
      }
    }
    column->data_type = *new_type;
  }
  if (nullable) column->nullable = *nullable;
  // No document, position or vector changed.
  s.store.bump_generation_for_field_maps();
  return ok();
}

Result<void> alter_vector_column(CollectionState& s, std::string_view name,
                                 std::optional<DataType> new_type,
                                 std::optional<uint32_t> new_dimension) {
  model::VectorSchema* column = find_column(s.schema.vectors, name);
  if (!column) return TarnError::not_found(with_name("vector column not found: ", name));
  if (new_type && !types::is_vector(*new_type)) {
    return TarnError::invalid_argument("cannot change vector column to scalar type");
  }
  // The dimension is judged against the type the column will have. Every
  // check runs before anything changes, so a refused dimension also leaves
  // the type as it was.
  const DataType type_after = new_type.value_or(column->data_type);
  if (new_dimension && !types::is_sparse_vector(type_after)) {
    if (*new_dimension == 0) {
      return TarnError::invalid_argument("dense vector column dimension must be > 0");
    }
    for (const Doc& doc : s.store.docs()) {
      const model::StoredVector* stored = doc.vector(name);
      if (!stored) continue;
      if (const auto* dense = std::get_if<model::Dense>(stored);
          dense && dense->size() != *new_dimension) {
        return TarnError::invalid_argument(
            with_name("existing doc vector dimension mismatch for column: ", name));
      }
      if (std::holds_alternative<model::Sparse>(*stored)) {
        return TarnError::invalid_argument(
            with_name("existing doc vector incompatible for column: ", name));
      }
      // int8, fp16 and int4 forms are accepted without a length check.
    }
  }
  if (new_type) column->data_type = *new_type;
  if (new_dimension) column->dimension = *new_dimension;
  s.store.set_columns(s.schema);
  return ok();
}

Result<void> rename_field_column(CollectionState& s, std::string_view old_name,
                                 std::string_view new_name) {
  TARN_RETURN_IF_ERROR(ensure_rename_target_absent(s, new_name));
  model::FieldSchema* column = find_column(s.schema.fields, old_name);
  if (!column) return TarnError::not_found(with_name("field column not found: ", old_name));
  column->name = std::string(new_name);
  // Each document's field moves to the new name, replacing what it held there.
  s.store.modify_all([&](Doc& doc) {
    auto it = doc.fields.find(old_name);
    if (it == doc.fields.end()) return;
    JsonValue value = std::move(it->second);
    doc.fields.erase(it);
    doc.fields.insert_or_assign(std::string(new_name), std::move(value));
  });
  // The field's maps move with it, built from the documents' values under
  // the new name.
  field_maps::rename(s, old_name, new_name);
  return ok();
}

Result<void> rename_vector_column(CollectionState& s, std::string_view old_name,
                                  std::string_view new_name) {
  TARN_RETURN_IF_ERROR(ensure_rename_target_absent(s, new_name));
  model::VectorSchema* column = find_column(s.schema.vectors, old_name);
  if (!column) return TarnError::not_found(with_name("vector column not found: ", old_name));
  column->name = std::string(new_name);
  s.store.rename_vectors(old_name, new_name);
  s.store.set_columns(s.schema);
  return ok();
}

void backfill_field_column(CollectionState& s, std::string_view name, JsonValue default_value) {
  s.store.modify_all([&](Doc& doc) {
    if (!doc.has_field(name)) doc.fields.emplace(std::string(name), default_value);
  });
  // The filled documents join the field's maps.
  field_maps::rebuild(s, name);
}

void backfill_vector_column(CollectionState& s, std::string_view name,
                            model::StoredVector default_value) {
  s.store.modify_all([&](Doc& doc) {
    if (!doc.has_vector(name)) doc.vectors.emplace(std::string(name), default_value);
  });
}

namespace {
bool is_column_name(const model::CollectionSchema& schema, std::string_view name) {
  const auto named = [&](const auto& c) { return c.name == name; };
  return std::any_of(schema.fields.begin(), schema.fields.end(), named) ||
         std::any_of(schema.vectors.begin(), schema.vectors.end(), named);
}
}  // namespace

Result<void> ensure_column_absent(const CollectionState& s, std::string_view name) {
  if (is_column_name(s.schema, name)) {
    return TarnError::invalid_argument(with_name("column already exists: ", name));
  }
  return ok();
}

Result<void> ensure_rename_target_absent(const CollectionState& s, std::string_view name) {
  if (is_column_name(s.schema, name)) {
    return TarnError::invalid_argument(with_name("rename target already exists: ", name));
  }
  return ok();
}

}  // namespace tarn_core::engine::schema_ops
