#pragma once
// Helpers of the persistence tests: a small schema, documents, and a view of
// a collection's documents that ignores list order but not multiplicity.

#include <algorithm>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/wal_record.h"
#include "json/writer.h"
#include "model/doc_json.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::testing {

inline model::CollectionSchema small_schema() {
  model::CollectionSchema s;
  s.name = "c";
  s.fields.push_back(field_column("color", DataType::String));
  s.vectors.push_back(vector_column("v", DataType::VectorFp32, 2));
  return s;
}

inline model::Doc colored(const std::string& id, const std::string& color, float x = 0.5f) {
  return make_doc(id, {{"color", color}}, {{"v", model::Dense{x, -x}}});
}

// small_schema with an inverted index on "color" and a full-text index on
// "text", both marked built.
inline model::CollectionSchema indexed_schema() {
  model::CollectionSchema s = small_schema();
  s.fields[0].index_param = model::JsonValue{{"type", 10}, {"built", true}};
  s.fields.push_back(field_column(
      "text", DataType::String,
      model::JsonValue{{"type", 11}, {"built", true}, {"tokenizer_name", "whitespace"}}));
  return s;
}

// The write a logged record stands for, applied straight to `c`, as the
// write road did when it acknowledged it: an insert adds its documents even
// when their ids are present. The oracle of what a load must rebuild.
inline void apply_logged(Collection& c, persistence::WalRecord record) {
  using Op = persistence::WalRecord::Op;
  switch (record.op) {
    case Op::kInsert:
      c.insert(std::move(record.docs));
      break;
    case Op::kUpsert:
      c.upsert(std::move(record.docs));
      break;
    case Op::kUpdate:
      c.update(std::move(record.docs));
      break;
    case Op::kDelete:
      c.delete_docs(record.ids);
      break;
  }
}

// Every document as JSON with its map keys in byte order, sorted: equal
// exactly when the two collections hold the same documents the same number
// of times.
inline std::vector<std::string> doc_texts(const std::vector<model::Doc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(json::to_text(model::doc_to_json_value(d)));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarn_core::engine::testing
