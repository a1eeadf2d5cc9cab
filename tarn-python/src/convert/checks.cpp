/*
 * Turns raw numbers and filter texts from Python into engine values, raising ValueError and
 * returning false on rejection. parse_filter_text does the filter check, and validate_filter_expr
 * reuses it and keeps only the text.
 */
#include "convert/checks.h"

#include <memory>
#include <string>
#include <utility>

#include "error.h"
#include "filter/parser.h"
#include "glue/py_ref.h"
#include "unicode/unicode.h"

namespace tarn_native::convert {

using glue::PyRef;

bool parse_data_type(uint32_t n, tarn_core::DataType& out) {
  const auto type = tarn_core::types::data_type_from_number(n);
  if (!type) {
    PyErr_Format(PyExc_ValueError, "unsupported DataType value: %u", n);
    return false;
  }
  out = *type;
  return true;
}

bool parse_metric_type(uint32_t n, tarn_core::MetricType& out) {
  const auto metric = tarn_core::types::metric_type_from_code(n);
  if (!metric) {
    const auto err = tarn_core::TarnError::invalid_argument("unsupported MetricType value: " +
                                                            std::to_string(n));
    PyErr_SetString(PyExc_ValueError, err.to_string().c_str());
    return false;
  }
  out = *metric;
  return true;
}

bool parse_filter_text(std::optional<std::string> text,
                       std::optional<tarn_core::model::FilterText>& out) {
  // Cleared first, so a blank text or a parse failure always leaves `out` empty rather than
  // holding an earlier parse.
  out.reset();
  // Trimming only decides blankness: for "  a == 1 " the untrimmed text is what gets parsed and
  // stored, while "   " returns true with no parse.
  if (!text || tarn_core::unicode::trim(*text).empty()) return true;
  auto parsed = tarn_core::filter::parse_filter(*text);
  if (!parsed) {
    const std::string message = parsed.error().to_string();
    // Decoding with "replace" still yields a str if the error text holds invalid UTF-8; if
    // decoding itself fails, that error stays set and false is still returned.
    PyRef value(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (value) PyErr_SetObject(PyExc_ValueError, value.get());
    return false;
  }
  out.emplace(std::move(*text),
              std::make_shared<const tarn_core::filter::FilterExpr>(std::move(*parsed)));
  return true;
}

bool validate_filter_expr(std::optional<std::string>& text) {
  std::optional<tarn_core::model::FilterText> parsed;
  if (!parse_filter_text(std::move(text), parsed)) return false;
  // The parsed tree is dropped here; only the text moved out of the parse result goes back to the
  // caller.
  text = parsed ? std::optional(std::move(parsed->text)) : std::nullopt;
  return true;
}

}  // namespace tarn_native::convert
