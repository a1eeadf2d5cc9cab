#pragma once
// JSON forms of the schema records.
//
//   FieldSchema      = {"name": string, "data_type": name, "nullable": bool,
//                       "index_param": value | null}
//   VectorSchema     = {"name": string, "data_type": name, "dimension": u32,
//                       "index_param": value | null}
//   CollectionSchema = {"name": string, "fields": [FieldSchema, ...],
//                       "vectors": [VectorSchema, ...]}
//
// "data_type" holds the type's stored name ("Int64", "VectorFp32"); reading
// also takes a one-member object whose key is the name and whose value is
// null. Writing puts every member in the order above; an absent
// "index_param" is written as null. Reading follows the record rules of
// json/reader.h (any member order, unknown members skipped, repeats and
// missing required members refused, the array form of each record); the
// only optional member is "index_param", for which absent and null both
// mean none. Column lists keep their order; names are not checked here.
// Every error is kind invalid argument.
// Thread safety: pure functions.

#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "model/schema.h"

namespace tarn_core::model {

void write_field_schema(json::Writer& w, const FieldSchema& f);
void write_vector_schema(json::Writer& w, const VectorSchema& v);
void write_collection_schema(json::Writer& w, const CollectionSchema& s);

Result<FieldSchema> read_field_schema(json::Element e);
Result<VectorSchema> read_vector_schema(json::Element e);
Result<CollectionSchema> read_collection_schema(json::Element e);

// Parses `text` (a whole "schema.json") and reads the schema from it.
// Errors: the parse error or the record error, unchanged.
Result<CollectionSchema> collection_schema_from_text(std::string_view text);

}  // namespace tarn_core::model
