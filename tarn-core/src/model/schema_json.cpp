/*
 * Converts the schema records to and from JSON. Writers emit every member in a fixed order through
 * json::Writer. Readers hand each record to json::read_record with a RecordShape, which gives the
 * member names and a bit mask of required members. A per-record callback then receives each member
 * by its index in that name list. read_collection_schema reads its two column lists through
 * read_list, one item reader per list. collection_schema_from_text parses the text first and reads
 * the root element.
 */
#include "model/schema_json.h"

namespace tarn_core::model {

namespace {

constexpr std::string_view FIELD_MEMBERS[] = {"name", "data_type", "nullable", "index_param"};
// Bits 0 to 2 mark name, data_type and nullable; bit 3, index_param, is clear, matching the
// header's rule that index_param is the one optional member.
constexpr json::RecordShape FIELD_RECORD{"FieldSchema", FIELD_MEMBERS, 0b0111};
constexpr std::string_view VECTOR_MEMBERS[] = {"name", "data_type", "dimension", "index_param"};
constexpr json::RecordShape VECTOR_RECORD{"VectorSchema", VECTOR_MEMBERS, 0b0111};
constexpr std::string_view SCHEMA_MEMBERS[] = {"name", "fields", "vectors"};
// All three members are required, so a schema without "vectors" is refused even when it has none.
constexpr json::RecordShape SCHEMA_RECORD{"CollectionSchema", SCHEMA_MEMBERS, 0b111};

// An absent parameter is written as null, which read_index_param turns back into none, so absence
// survives a round trip.
void write_index_param(json::Writer& w, const std::optional<JsonValue>& index_param) {
  w.key("index_param");
  if (index_param) {
    w.value(*index_param);
  } else {
    w.null();
  }
}

// Schemas are small and read once per load, so the data type goes through
// the one JSON-value reader of data types rather than a second copy of it.
// The conversion keeps one member of a repeated key, so an object is
// counted here first: it must have exactly one member.
Result<void> read_data_type(json::Element e, DataType& out) {
  simdjson::dom::object object;
  // Only an object is counted; a name string or any other element goes straight to the converter,
  // which gives the error for a wrong type.
  if (e.get_object().get(object) == simdjson::SUCCESS) {
    size_t members = 0;
    for ([[maybe_unused]] auto member : object) ++members;
    // Both {} (0 members) and {"Int64": null, "Int64": null} (2 members, since the repeated key is
    // still iterated) are refused here, before the converter could quietly keep one member.
    if (members != 1) {
      return TarnError::invalid_argument(
          "invalid type for data type: expected a data type name or a one-member object");
    }
  }
  // The element is copied into a JsonValue so the shared data-type reader can be used; its error
  // is returned unchanged.
  auto t = types::data_type_from_json(json::to_json_value(e));
  if (!t) return std::move(t).error();
  out = *t;
  return ok();
}

Result<void> read_index_param(json::Element e, std::optional<JsonValue>& out) {
  // Null resets the value, and an absent member leaves the default none, so both mean none. Any
  // other value is stored as given, without checking its shape.
  if (e.is_null()) {
    out.reset();
  } else {
    out = json::to_json_value(e);
  }
  return ok();
}

// Clears `out` first so items from an earlier read are not kept. Items are appended in array
// order, and the first item that fails returns its error from the callback.
template <class T, class ReadOne>
Result<void> read_list(json::Element e, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  return json::read_array(e, [&](json::Element x) -> Result<void> {
    auto item = read_one(x);
    if (!item) return std::move(item).error();
    out.push_back(std::move(*item));
    return ok();
  });
}

}  // namespace

void write_field_schema(json::Writer& w, const FieldSchema& f) {
  w.begin_object();
  w.key("name");
  w.string(f.name);
  w.key("data_type");
  // The type is written as its stored name, never in the one-member object form that reading also
  // accepts.
  w.string(types::data_type_name(f.data_type));
  w.key("nullable");
  w.boolean(f.nullable);
  write_index_param(w, f.index_param);
  w.end_object();
}

void write_vector_schema(json::Writer& w, const VectorSchema& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("data_type");
  w.string(types::data_type_name(v.data_type));
  w.key("dimension");
  // The dimension is written as an unsigned integer; reading takes it back through read_u32, into
  // the 32-bit field.
  w.u64(v.dimension);
  write_index_param(w, v.index_param);
  w.end_object();
}

// Fields and vectors are written as two arrays, each in vector order, so reading gives back the
// same column order.
void write_collection_schema(json::Writer& w, const CollectionSchema& s) {
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("fields");
  w.begin_array();
  for (const auto& f : s.fields) write_field_schema(w, f);
  w.end_array();
  w.key("vectors");
  w.begin_array();
  for (const auto& v : s.vectors) write_vector_schema(w, v);
  w.end_array();
  w.end_object();
}

Result<FieldSchema> read_field_schema(json::Element e) {
  FieldSchema f;
  // `m` indexes FIELD_MEMBERS: 0 name, 1 data_type, 2 nullable; default is 3, index_param.
  auto r = json::read_record(e, FIELD_RECORD, [&](size_t m, json::Element x) -> Result<void> {
    switch (m) {
      case 0:
        return json::read_string(x, f.name);
      case 1:
        return read_data_type(x, f.data_type);
      case 2: {
        auto b = json::read_bool(x);
        if (!b) return b.error();
        f.nullable = *b;
        return ok();
      }
      default:
        return read_index_param(x, f.index_param);
    }
  });
  if (!r) return std::move(r).error();
  return f;
}

Result<VectorSchema> read_vector_schema(json::Element e) {
  VectorSchema v;
  // `m` indexes VECTOR_MEMBERS: 0 name, 1 data_type, 2 dimension; default is 3, index_param.
  auto r = json::read_record(e, VECTOR_RECORD, [&](size_t m, json::Element x) -> Result<void> {
    switch (m) {
      case 0:
        return json::read_string(x, v.name);
      case 1:
        return read_data_type(x, v.data_type);
      case 2: {
        auto d = json::read_u32(x);
        if (!d) return d.error();
        v.dimension = *d;
        return ok();
      }
      default:
        return read_index_param(x, v.index_param);
    }
  });
  if (!r) return std::move(r).error();
  return v;
}

Result<CollectionSchema> read_collection_schema(json::Element e) {
  CollectionSchema s;
  // `m` indexes SCHEMA_MEMBERS: 0 name, 1 fields, default 2 vectors.
  auto r = json::read_record(e, SCHEMA_RECORD, [&](size_t m, json::Element x) -> Result<void> {
    switch (m) {
      case 0:
        return json::read_string(x, s.name);
      case 1:
        return read_list(x, s.fields, read_field_schema);
      default:
        return read_list(x, s.vectors, read_vector_schema);
    }
  });
  if (!r) return std::move(r).error();
  return s;
}

Result<CollectionSchema> collection_schema_from_text(std::string_view text) {
  // The parser stays alive until reading ends, because the parsed elements refer into its
  // document.
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::move(root).error();
  return read_collection_schema(*root);
}

}  // namespace tarn_core::model
