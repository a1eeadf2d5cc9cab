// Fuzzes the schema operations of a collection: any sequence of them either
// succeeds or fails with not-found or invalid-argument, a failing one changes
// neither the schema nor the documents, and column names stay unique.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/collection.h"
#include "fuzz_util.h"
#include "model/schema_json.h"

namespace {

using namespace tarn_core;
using engine::Collection;
using model::JsonValue;

// Schema JSON followed by each document's canonical form, one per line, in docs() order. Equal
// strings mean an operation changed neither the schema nor the documents.
std::string state(const Collection& c) {
  std::string out;
  json::Writer w(out);
  model::write_collection_schema(w, c.schema());
  for (const auto& d : c.docs()) out += "\n" + tarn_fuzz::canonical(d);
  return out;
}

// Document d1 holds field "x" and d2 holds vector "w", which the schema does not declare. d1
// stores an int8 vector in the fp32 column, and d3 has no data at all.
Collection make_collection() {
  model::CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"a", DataType::Int64, true, JsonValue{{"type", 10}, {"built", true}}});
  s.fields.push_back({"b", DataType::String, false, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 2, std::nullopt});
  s.vectors.push_back({"s", DataType::SparseVectorFp32, 0, std::nullopt});
  Collection c(std::move(s));
  std::vector<model::Doc> docs(4);
  docs[0].id = "d0";
  docs[0].fields.emplace("a", JsonValue(-5));
  docs[0].fields.emplace("b", JsonValue("7"));
  docs[0].vectors.emplace("v", model::Dense{1, 2});
  docs[1].id = "d1";
  docs[1].fields.emplace("a", JsonValue(2.5));
  docs[1].fields.emplace("x", JsonValue(nullptr));
  docs[1].vectors.emplace("v", model::DenseInt8{{1, 2, 3}, 0.5f});
  docs[1].vectors.emplace("s", model::Sparse{{"k", 1.0}});
  docs[2].id = "d2";
  docs[2].fields.emplace("b", JsonValue(true));
  docs[2].vectors.emplace("w", model::Dense{1});
  docs[3].id = "d3";
  c.insert(std::move(docs));
  // Gives drop_index an index that exists on "a".
  c.build_inverted_index("a", false);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The list includes names the schema lacks and the empty string.
  static const char* const NAMES[] = {"a", "b", "v", "s", "w", "x", ""};
  static const DataType TYPES[] = {
      DataType::Undefined,        DataType::String,    DataType::Bool,       DataType::Int32,
      DataType::Uint64,           DataType::Double,    DataType::VectorFp32, DataType::VectorInt8,
      DataType::SparseVectorFp32, DataType::ArrayInt64};
  Collection c = make_collection();
  // Each operation takes four bytes: op, name, other name, arg. A short tail is ignored, so a
  // 10-byte input runs two operations.
  for (size_t i = 0; i + 3 < size; i += 4) {
    const uint8_t op = data[i];
    const std::string name = NAMES[data[i + 1] % 7];
    const std::string other = NAMES[data[i + 2] % 7];
    const uint8_t arg = data[i + 3];
    const DataType type = TYPES[arg % 10];
    const std::string before = state(c);
    // Cases 8 and 9 never set r, so the backfills skip the failure checks and only the unique-name
    // check applies to them.
    Result<void> r = ok();
    switch (op % 10) {
      case 0:
        r = c.drop_index(name);
        break;
      case 1:
        r = c.drop_column(name);
        break;
      case 2:
        // Bit 16 of arg sets the third member.
        r = c.add_field_column({name, type, (arg & 16) != 0, std::nullopt});
        break;
      case 3:
        // The dimension is 0..3; for example, arg 37 gives 3.
        r = c.add_vector_column({name, type, static_cast<uint32_t>(arg / 10 % 4), std::nullopt});
        break;
      case 4:
        // Bits 16 and 32 choose which changes are given, and bit 64 gives the second one's value.
        // For example, arg 48 passes the type together with false.
        r = c.alter_field_column(name, arg & 16 ? std::optional(type) : std::nullopt,
                                 arg & 32 ? std::optional((arg & 64) != 0) : std::nullopt);
        break;
      case 5:
        r = c.alter_vector_column(name, arg & 16 ? std::optional(type) : std::nullopt,
                                  arg & 32 ? std::optional<uint32_t>(arg / 64) : std::nullopt);
        break;
      case 6:
        r = c.rename_field_column(name, other);
        break;
      case 7:
        r = c.rename_vector_column(name, other);
        break;
      case 8:
        c.backfill_field_column(name, JsonValue(arg));
        break;
      case 9:
        c.backfill_vector_column(name, model::Dense{static_cast<float>(arg)});
        break;
    }
    if (!r) {
      FUZZ_CHECK(
          r.error().kind() == ErrorKind::NotFound || r.error().kind() == ErrorKind::InvalidArgument,
          r.error().message());
      FUZZ_CHECK(state(c) == before, r.error().message() + "\n" + before + "\n" + state(c));
    }
    // Checked after every operation, successful or not.
    FUZZ_CHECK(c.schema().validate_unique_names(), state(c));
  }
  return 0;
}
