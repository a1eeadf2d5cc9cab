// Fuzzes the record readers on one JSON value: a Doc, a StoredVector and a
// CollectionSchema. Any input gives a record or an invalid-argument error;
// an accepted record, written (compact and pretty) and read again, gives
// the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "json/reader.h"
#include "model/schema_json.h"

namespace {

using namespace tarn_core;
using tarn_fuzz::canonical;
using tarn_fuzz::written;

// Every rejection, whether by the parser or a record reader, must be an invalid-argument error;
// any other kind aborts with its message.
void check_error(const TarnError& e) {
  FUZZ_CHECK(e.kind() == ErrorKind::InvalidArgument, e.message());
}

// Rejection only checks the error kind. An accepted Doc is written in both styles, parsed and read
// again, and compared by canonical text, so map key order and layout do not count.
void check_doc(json::Element root) {
  auto doc = model::read_doc(root);
  if (!doc) return check_error(doc.error());
  const std::string canon = canonical(*doc);
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    const std::string text = written(*doc, style);
    json::Parser parser;
    auto again = parser.parse(text);
    FUZZ_CHECK(again, text + "\n" + (again ? "" : again.error().message()));
    auto doc2 = model::read_doc(*again);
    FUZZ_CHECK(doc2, text + "\n" + (doc2 ? "" : doc2.error().message()));
    FUZZ_CHECK(canonical(*doc2) == canon, canon + "\n" + canonical(*doc2));
  }
}

void check_vector(json::Element root) {
  auto v = model::read_stored_vector(root);
  if (!v) return check_error(v.error());
  std::string text;
  json::Writer w(text);
  // Written with the writer's default style only, unlike the Doc check.
  model::write_stored_vector(w, *v);
  json::Parser parser;
  auto again = parser.parse(text);
  FUZZ_CHECK(again, text);
  auto v2 = model::read_stored_vector(*again);
  FUZZ_CHECK(v2, text + "\n" + (v2 ? "" : v2.error().message()));
  // Same alternative in the variant, and the same JSON value text, so the element type and values
  // survive the round trip.
  FUZZ_CHECK(v2->index() == v->index(), text);
  FUZZ_CHECK(json::to_text(model::stored_vector_to_json_value(*v)) ==
                 json::to_text(model::stored_vector_to_json_value(*v2)),
             text);
  model::Doc holder;
  holder.vectors.emplace("v", *v);
  // Dense decoding of the stored vector must succeed exactly when it is not Sparse.
  if (auto dense = holder.decode_dense_f32("v")) {
    FUZZ_CHECK(!std::holds_alternative<model::Sparse>(*v), text);
  } else {
    FUZZ_CHECK(std::holds_alternative<model::Sparse>(*v), text);
  }
}

std::string schema_text(const model::CollectionSchema& s, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  model::write_collection_schema(w, s);
  return out;
}

void check_schema(json::Element root) {
  auto s = model::read_collection_schema(root);
  if (!s) return check_error(s.error());
  (void)s->validate_unique_names();
  const std::string text = schema_text(*s, json::Style::Pretty);
  auto s2 = model::collection_schema_from_text(text);
  FUZZ_CHECK(s2, text + "\n" + (s2 ? "" : s2.error().message()));
  // Compared as written text, so writing must be stable: text read back and written again gives
  // the same text.
  FUZZ_CHECK(schema_text(*s2, json::Style::Pretty) == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) {
    check_error(root.error());
    return 0;
  }
  // The same root goes to all three readers; each may accept or reject it on its own.
  check_doc(*root);
  check_vector(*root);
  check_schema(*root);
  return 0;
}
