// Schema operations: dropping a column's index parameters, adding, altering,
// renaming and dropping scalar and vector columns, and backfilling added
// ones. Each checks everything before it changes anything, so a failure
// leaves schema and documents as they were. None touches ids, scores, the
// order of the documents or the inverted and full-text index maps.

#include <algorithm>
#include <string>

#include "engine/collection.h"

namespace tarn_core::engine {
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

// Moves every document's entry `old_name` of `member` (fields or vectors) to
// `new_name`, replacing what the document held there.
template <class Map>
void rename_entries(std::vector<Doc>& docs, Map Doc::*member, std::string_view old_name,
                    std::string_view new_name) {
  for (Doc& doc : docs) {
    Map& map = doc.*member;
    auto it = map.find(old_name);
    if (it == map.end()) continue;
    auto value = std::move(it->second);
    map.erase(it);
    map.insert_or_assign(std::string(new_name), std::move(value));
  }
}

// Renames the column `old_name` of `columns` and moves the documents'
// entries with it; not found (`not_found` and the name) when no such column.
template <class Column, class Map>
Result<void> rename_column(std::vector<Column>& columns, std::vector<Doc>& docs, Map Doc::*member,
                           std::string_view not_found, std::string_view old_name,
                           std::string_view new_name) {
  Column* column = find_column(columns, old_name);
  if (!column) return TarnError::not_found(with_name(not_found, old_name));
  column->name = std::string(new_name);
  rename_entries(docs, member, old_name, new_name);
  return ok();
}

}  // namespace

Result<void> Collection::drop_index(std::string_view name) {
  if (auto* column = find_column(schema_.vectors, name)) {
    column->index_param.reset();
    return ok();
  }
  if (auto* column = find_column(schema_.fields, name)) {
    column->index_param.reset();
    return ok();
  }
  return TarnError::not_found(with_name("column not found for drop_index: ", name));
}

Result<void> Collection::drop_column(std::string_view name) {
  const auto named = [&](const auto& c) { return c.name == name; };
  const size_t removed =
      std::erase_if(schema_.fields, named) + std::erase_if(schema_.vectors, named);
  if (removed == 0) {
    return TarnError::not_found(with_name("column not found for drop_column: ", name));
  }
  for (Doc& doc : docs_) {
    if (auto it = doc.fields.find(name); it != doc.fields.end()) doc.fields.erase(it);
    if (auto it = doc.vectors.find(name); it != doc.vectors.end()) doc.vectors.erase(it);
  }
  return ok();
}

Result<void> Collection::add_field_column(model::FieldSchema column) {
  if (types::is_vector(column.data_type)) {
    return TarnError::invalid_argument("field column data_type must be scalar");
  }
  TARN_RETURN_IF_ERROR(ensure_column_absent(column.name));
  schema_.fields.push_back(std::move(column));
  return ok();
}

Result<void> Collection::add_vector_column(model::VectorSchema column) {
  if (!types::is_vector(column.data_type)) {
    return TarnError::invalid_argument("vector column data_type must be vector");
  }
  if (types::is_dense_vector(column.data_type) && column.dimension == 0) {
    return TarnError::invalid_argument("dense vector column dimension must be > 0");
  }
  TARN_RETURN_IF_ERROR(ensure_column_absent(column.name));
  schema_.vectors.push_back(std::move(column));
  return ok();
}

Result<void> Collection::alter_field_column(std::string_view name, std::optional<DataType> new_type,
                                            std::optional<bool> nullable) {
  model::FieldSchema* column = find_column(schema_.fields, name);
  if (!column) return TarnError::not_found(with_name("field column not found: ", name));
  if (new_type) {
    if (types::is_vector(*new_type)) {
      return TarnError::invalid_argument("cannot change scalar field to vector type");
    }
    for (const Doc& doc : docs_) {
      const JsonValue* value = doc.field(name);
      if (value && !value_fits(*value, *new_type)) {
        return TarnError::invalid_argument(
            with_name("existing doc value incompatible with new type for field: ", name));
      }
    }
    column->data_type = *new_type;
  }
  if (nullable) column->nullable = *nullable;
  return ok();
}

Result<void> Collection::alter_vector_column(std::string_view name,
                                             std::optional<DataType> new_type,
                                             std::optional<uint32_t> new_dimension) {
  model::VectorSchema* column = find_column(schema_.vectors, name);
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
    for (const Doc& doc : docs_) {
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
  return ok();
}

Result<void> Collection::rename_field_column(std::string_view old_name, std::string_view new_name) {
  TARN_RETURN_IF_ERROR(ensure_rename_target_absent(new_name));
  return rename_column(schema_.fields, docs_, &Doc::fields, "field column not found: ", old_name,
                       new_name);
}

Result<void> Collection::rename_vector_column(std::string_view old_name,
                                              std::string_view new_name) {
  TARN_RETURN_IF_ERROR(ensure_rename_target_absent(new_name));
  return rename_column(schema_.vectors, docs_, &Doc::vectors, "vector column not found: ", old_name,
                       new_name);
}

void Collection::backfill_field_column(std::string_view name, JsonValue default_value) {
  for (Doc& doc : docs_) {
    if (!doc.has_field(name)) doc.fields.emplace(std::string(name), default_value);
  }
}

void Collection::backfill_vector_column(std::string_view name, model::StoredVector default_value) {
  for (Doc& doc : docs_) {
    if (!doc.has_vector(name)) doc.vectors.emplace(std::string(name), default_value);
  }
}

namespace {
bool is_column_name(const model::CollectionSchema& schema, std::string_view name) {
  const auto named = [&](const auto& c) { return c.name == name; };
  return std::any_of(schema.fields.begin(), schema.fields.end(), named) ||
         std::any_of(schema.vectors.begin(), schema.vectors.end(), named);
}
}  // namespace

Result<void> Collection::ensure_column_absent(std::string_view name) const {
  if (is_column_name(schema_, name)) {
    return TarnError::invalid_argument(with_name("column already exists: ", name));
  }
  return ok();
}

Result<void> Collection::ensure_rename_target_absent(std::string_view name) const {
  if (is_column_name(schema_, name)) {
    return TarnError::invalid_argument(with_name("rename target already exists: ", name));
  }
  return ok();
}

}  // namespace tarn_core::engine
