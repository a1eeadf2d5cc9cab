// Fuzzes the filter language: any byte string must parse to a tree or to an
// invalid-filter error, and a parsed tree must evaluate, copy and destroy
// without a fault on documents holding every kind of value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/parser.h"
#include "unicode/debug_quote.h"

namespace {

using tarn_core::model::Doc;
using tarn_core::model::JsonValue;

const Doc* sample_docs() {
  static Doc docs[3];
  static bool built = false;
  if (!built) {
    const char* const names[] = {"a", "b", "c", "x", "tags", "id", "s", "n"};
    const JsonValue values[3] = {
        JsonValue::parse(R"({"a": 1, "b": -2, "c": 2.5, "x": null, "tags": ["a", 1, true, null],
                             "s": "abc", "n": 18446744073709551615})"),
        JsonValue::parse(R"({"a": "1", "b": true, "c": {"k": 1}, "tags": "a", "id": "f",
                             "s": "\u00e9\u4e2d", "n": -0.0})"),
        JsonValue::parse("{}"),
    };
    for (int i = 0; i < 3; ++i) {
      docs[i].id = i == 0 ? "doc-1" : i == 1 ? "" : "\xE4\xB8\xAD";
      for (const char* name : names) {
        if (values[i].contains(name)) docs[i].fields.emplace(name, values[i][name]);
      }
    }
    built = true;
  }
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarn_core::unicode::debug_quote(text);
  auto expr = tarn_core::filter::parse_filter(text);
  if (!expr) {
    const auto& error = expr.error();
    if (error.kind() != tarn_core::ErrorKind::InvalidArgument ||
        !std::string_view(error.message()).starts_with("invalid filter: ")) {
      __builtin_trap();
    }
    return 0;
  }
  const Doc* docs = sample_docs();
  const auto copy = *expr;
  for (int i = 0; i < 3; ++i) {
    if (expr->matches(docs[i]) != copy.matches(docs[i])) __builtin_trap();
  }
  return 0;
}
