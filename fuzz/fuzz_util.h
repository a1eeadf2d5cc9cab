#pragma once
// Helpers shared by the fuzz targets: a failed property prints what broke
// and aborts, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "model/doc.h"
#include "model/doc_json.h"

namespace tarn_fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                   \
  do {                                             \
    if (!(cond)) ::tarn_fuzz::fail(#cond, detail); \
  } while (0)

// A document as compact JSON with every map's keys in byte order: equal
// texts exactly when the documents hold the same values.
inline std::string canonical(const tarn_core::model::Doc& doc) {
  return tarn_core::json::to_text(tarn_core::model::doc_to_json_value(doc));
}

inline std::string written(const tarn_core::model::Doc& doc, tarn_core::json::Style style) {
  std::string out;
  tarn_core::json::Writer w(out, style);
  tarn_core::model::write_doc(w, doc);
  return out;
}

}  // namespace tarn_fuzz
