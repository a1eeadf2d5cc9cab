// Fuzzes the documents-file reader: a JSON array of Doc read in chunks.
// Whatever the chunk size and thread count, the result is the same, and it
// agrees with reading the whole text in one parse: the same documents, or a
// failure for both. Accepted documents, written as a documents file and read
// again, give the same documents.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/persistence/docs_file.h"
#include "fuzz_util.h"
#include "json/reader.h"
#include "model/doc_array.h"

namespace {

using namespace tarn_core;

// The documents' canonical texts, or the error message.
std::string outcome(const Result<std::vector<model::Doc>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& d : *r) {
    out += tarn_fuzz::canonical(d);
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reference: one parse of the whole text.
  json::Parser parser;
  Result<std::vector<model::Doc>> whole = TarnError::invalid_argument("unset");
  if (auto root = parser.parse(text)) {
    whole = model::read_doc_list(*root);
  } else {
    whole = root.error();
  }

  std::string first;
  const struct {
    size_t chunk;
    unsigned threads;
  } configs[] = {{size_t{1} << 20, 1}, {1, 1}, {7, 1}, {64, 3}, {300, 2}};
  for (const auto& c : configs) {
    model::DocArrayOptions options;
    options.chunk_bytes = c.chunk;
    options.threads = c.threads;
    auto r = model::read_doc_array(text, options);
    if (!r) FUZZ_CHECK(r.error().kind() == ErrorKind::InvalidArgument, r.error().message());
    const std::string got = outcome(r);
    if (first.empty()) {
      first = got;
      FUZZ_CHECK(r.has_value() == whole.has_value(), got + "\nwhole: " + outcome(whole));
      if (r) FUZZ_CHECK(got == outcome(whole), got + "\nwhole: " + outcome(whole));
    } else {
      FUZZ_CHECK(got == first, "chunk " + std::to_string(c.chunk) + "\n" + got + "\nfirst:\n" + first);
    }
  }
  if (!whole) return 0;

  std::vector<const model::Doc*> ptrs;
  for (const auto& d : *whole) ptrs.push_back(&d);
  const std::string file = engine::persistence::docs_to_json(ptrs, 2);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{1} << 20}) {
    model::DocArrayOptions options;
    options.chunk_bytes = chunk;
    options.threads = 2;
    auto again = model::read_doc_array(file, options);
    FUZZ_CHECK(again, file + "\n" + outcome(again));
    FUZZ_CHECK(outcome(again) == outcome(whole), file);
  }
  return 0;
}
