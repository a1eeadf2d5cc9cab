#pragma once
// Schema operations on a collection's state: dropping a column's index
// parameters, adding, altering, renaming and dropping scalar and vector
// columns, and backfilling added ones. Collection (collection.h) forwards
// its members here; their contracts are written there. A failing operation
// changes neither the schema nor the documents.
//
// The field index maps (field_maps.h) follow: dropping a column or its
// index drops the maps of its name; new index parameters drop a map of
// another kind; adding a field column builds the maps its parameters mark
// built; renaming a field column builds its maps
// under the new name from the documents; a backfill rebuilds the field's
// maps. Altering a column's type changes no value and no map.
// Thread safety: none of its own; see Collection.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/collection_state.h"
#include "model/doc.h"
#include "model/schema.h"
#include "result.h"
#include "types.h"

namespace tarn_core::engine::schema_ops {

Result<void> drop_index(CollectionState& s, std::string_view name);
Result<void> drop_column(CollectionState& s, std::string_view name);
Result<void> add_field_column(CollectionState& s, model::FieldSchema column);
Result<void> add_vector_column(CollectionState& s, model::VectorSchema column);
Result<void> alter_field_column(CollectionState& s, std::string_view name,
                                std::optional<DataType> new_type, std::optional<bool> nullable);
Result<void> alter_vector_column(CollectionState& s, std::string_view name,
                                 std::optional<DataType> new_type,
                                 std::optional<uint32_t> new_dimension);
Result<void> rename_field_column(CollectionState& s, std::string_view old_name,
                                 std::string_view new_name);
Result<void> rename_vector_column(CollectionState& s, std::string_view old_name,
                                  std::string_view new_name);
void backfill_field_column(CollectionState& s, std::string_view name,
                           model::JsonValue default_value);
void backfill_vector_column(CollectionState& s, std::string_view name,
                            model::StoredVector default_value);
Result<void> store_index_param(CollectionState& s, std::string_view name, model::JsonValue param);
Result<void> ensure_column_absent(const CollectionState& s, std::string_view name);
Result<void> ensure_rename_target_absent(const CollectionState& s, std::string_view name);

}  // namespace tarn_core::engine::schema_ops
